/*
 * Sets up one GPU for the server and serves the host-side calls made on it later. create runs a
 * fixed chain of CUDA and NVML steps and returns a GPUDevice holding the PCI identity, the UUID
 * and the device addresses of the event counter and event list; once the primary context is
 * retained, any failed step releases it again. Host bus ranges are mapped into both address spaces
 * and kept in one table, with a queue of deferred unmaps; one mutex guards both, and unmap_queued
 * (also run by the destructor) drains the queue. The event readers copy through a short-lived
 * stream into a host buffer of kCcEventMax entries, and the clock calls look up the NVML handle by
 * UUID on every call.
 */
#include "zemraserver/gpu/gpu_device.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "zemraserver/platform/gpu_libs.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/platform/ioctl.h"

namespace zemra {

using namespace cuda;
using namespace nvml;

namespace {

// Written by each create that reaches the compute-capability step, even one that then rejects the
// device, and read by gpu_sm_count; the last create to get there sets the value.
std::atomic<int> g_sm_count{0};

// NVML is initialised once for the process, by the first call that needs it.
bool nvml_ready() {
  static std::mutex m;
  static bool ok = false;
  std::lock_guard<std::mutex> g(m);
  // A failed nvmlInit leaves ok false, so the next caller tries again instead of seeing the
  // failure cached.
  if (!ok) ok = nvmlInit() == NVML_SUCCESS;
  return ok;
}

nvmlReturn_t nvml_device(const std::string& uuid, nvmlDevice_t* dev) {
  // When NVML cannot start, this returns an error code, so callers log and fail exactly as they do
  // for a failed lookup.
  if (!nvml_ready()) return NVML_ERROR_UNINITIALIZED;
  return nvmlDeviceGetHandleByUUID(uuid.c_str(), dev);
}

// Only used to print bus addresses in hex through the pointer formatter.
const void* ptr(uint64_t v) { return reinterpret_cast<const void*>(v); }

}  // namespace

// Prints the 16 bytes as lowercase hex after "GPU-", in groups of 8-4-4-4-12, the text NVML looks
// devices up by. Bytes 00 to 0f give "GPU-00010203-0405-0607-0809-0a0b0c0d0e0f", 40 characters,
// well inside the buffer.
std::string gpu_uuid_text(const uint8_t u[16]) {
  char buf[64];
  std::snprintf(buf, sizeof buf,
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  return buf;
}

bool gpu_major_supported(int major) {
  // Only majors 6, 7, 8 and 12 pass; any other, such as 9, makes create fail.
  return major == 6 || major == 7 || major == 8 || major == 12;
}

int gpu_sm_count() { return g_sm_count.load(); }

bool ensure_tcc_mode(uint32_t ordinal, bool& reboot_needed) {
  // Cleared first, so every early return reports that no reboot is needed.
  reboot_needed = false;
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, int(ordinal)) != cudaSuccess) {
    log()->error("Failed to get CUDA device properties");
    return false;
  }
  std::string uuid = gpu_uuid_text(prop.uuid);
  nvmlDevice_t dev;
  if (nvml_device(uuid, &dev) != NVML_SUCCESS) {
    log()->error("Failed to get NVML Device");
    return false;
  }
  nvmlDriverModel_t current, pending;
  if (nvmlDeviceGetDriverModel(dev, &current, &pending) != NVML_SUCCESS) {
    log()->error("Failed to Get DriverModel!");
    return false;
  }
  // Any model other than WDDM counts as already done; the pending model is read but not used.
  if (current != NVML_DRIVER_WDDM) return true;
  log()->debug("Current not run at TCC mode.");
  if (nvmlDeviceSetDriverModel(dev, NVML_DRIVER_WDM, NVML_FLAG_FORCE) != NVML_SUCCESS) {
    log()->error("Failed to set TCC Mode.");
    return false;
  }
  log()->info("Set TCC mode success, Please rebbot OS.");
  // Only a successful switch sets the flag; the new model takes effect after the reboot.
  reboot_needed = true;
  return true;
}

std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<ZemraHandle> kernel,
                                             uint32_t ordinal) {
  const int ord = int(ordinal);
  // A missing device image only warns; creation goes on.
  if (!device_image_registered()) log()->warn("GPU device image is not registered");
  // 1. Device and primary context.
  if (cudaSetDevice(ord) != cudaSuccess) {
    log()->error("Failed to set current CUDA device");
    return nullptr;
  }
  // Runs between two cudaSetDevice calls, so a fault rule on cudaSetDevice can hit either one,
  // depending on its skip.
  if (cudaError_t e = cudaSetDeviceFlags(cudaDeviceMapHost); e != cudaSuccess) {
    log()->error("Failed to set device flag: {}", int(e));
    return nullptr;
  }
  if (cudaSetDevice(ord) != cudaSuccess) {
    log()->error("Failed to set current CUDA device");
    return nullptr;
  }
  CUdevice cu_dev;
  if (cuDeviceGet(&cu_dev, ord) != CUDA_SUCCESS) {
    log()->error("Failed to get CUdevice");
    return nullptr;
  }
  CUcontext ctx;
  if (cuDevicePrimaryCtxRetain(&ctx, cu_dev) != CUDA_SUCCESS) {
    log()->error("Failed to retain primary context");
    return nullptr;
  }
  // From here on, every failure returns through fail so the retained context is released; the
  // returns above have nothing to release.
  auto fail = [&]() -> std::shared_ptr<GPUDevice> {
    cuDevicePrimaryCtxRelease(cu_dev);
    return nullptr;
  };

  // 2. Properties.
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, ord) != cudaSuccess) {
    log()->error("Failed to get CUDA device properties");
    return fail();
  }
  char pci[32];
  // Gives domain:bus:device with the function always 0; domain 0, bus 0x3b and device 0 print as
  // "0000:3b:00.0".
  std::snprintf(pci, sizeof pci, "%04x:%02x:%02x.0", unsigned(prop.pciDomainID),
                unsigned(prop.pciBusID), unsigned(prop.pciDeviceID));

  // 3. NVML handle.
  std::string uuid = gpu_uuid_text(prop.uuid);
  nvmlDevice_t nv;
  if (nvml_device(uuid, &nv) != NVML_SUCCESS) {
    log()->error("Failed to get NVML Device");
    return fail();
  }

  // 4. Exclusive-process compute mode (best effort).
  if (nvmlDeviceSetComputeMode(nv, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) != NVML_SUCCESS)
    log()->info("Failed to set Exclusive Process Compute Mode");

  // 5. BAR1 probe.
  bool bar1 = false;
  int driver_version = 0;
  // bar1 becomes true only when the driver version is read, is above kDriverPageReleaseBugMax, a 1
  // KiB block is allocated and its P2P tokens are returned; every other outcome leaves it false.
  if (cudaError_t e = cudaDriverGetVersion(&driver_version); e != cudaSuccess) {
    log()->error("Failed to get driver version: {}", int(e));
  } else if (driver_version <= kDriverPageReleaseBugMax) {
    log()->info("Driver have page release bug: {}", driver_version);
  } else {
    CUdeviceptr probe;
    if (CUresult r = cuMemAlloc(&probe, 1024); r != CUDA_SUCCESS) {
      log()->error("Failed to allocate device memory: {}", int(r));
    } else {
      CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens;
      bar1 = cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe) == CUDA_SUCCESS;
      // Freed whatever the attribute query returned, so the probe leaves no allocation behind.
      cuMemFree(probe);
    }
  }
  log()->info("GPU BAR1 support: {}", bar1);
  if (bar1) {
    // The BAR1 window set-up is a platform operation this platform lacks.
    if (unsupported_op(kernel) != 0) {
      log()->warn("Failed to setup bar1 support, disable bar1 support");
      bar1 = false;
    }
  }

  // 6. Compute capability.
  g_sm_count = prop.multiProcessorCount;
  if (!gpu_major_supported(prop.major)) {
    log()->error("Unsupported compute capability: {}.{}", prop.major, prop.minor);
    return fail();
  }

  // 7. Stack size.
  size_t stack = 0;
  if (cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) {
    log()->error("Unable to get Stack Size");
    return fail();
  }
  // The limit is only raised: 1024 or 4095 becomes 4096, while 4096 or 8192 is left alone, and the
  // set call is skipped.
  if (stack < 4096 && cudaDeviceSetLimit(cudaLimitStackSize, 4096) != cudaSuccess) {
    log()->error("Unable to set Stack Size");
    return fail();
  }

  // 8. Event-list variables.
  void* nr_addr = nullptr;
  void* list_addr = nullptr;
  // Resolved once here; fetch_event_list and clear_event_list copy through these addresses without
  // looking them up again.
  if (cudaError_t e = cudaGetSymbolAddress(&nr_addr, "cc_event_nr"); e != cudaSuccess) {
    log()->error("Unable to get symbol address of cc_event_nr, {}", cudaGetErrorString(e));
    return fail();
  }
  if (cudaError_t e = cudaGetSymbolAddress(&list_addr, "cc_event_list"); e != cudaSuccess) {
    log()->error("Unable to get symbol address of cc_event_list, {}", cudaGetErrorString(e));
    return fail();
  }

  // 9. Shared memory.
  int smem = 0, smem_optin = 0;
  if (cudaDeviceGetAttribute(&smem, cudaDevAttrMaxSharedMemoryPerBlock, ord) != cudaSuccess) {
    log()->error("Failed to get MaxSharedMemoryPerBlock attribute");
    return fail();
  }
  if (cudaDeviceGetAttribute(&smem_optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, ord) !=
      cudaSuccess) {
    log()->error("Failed to get MaxSharedMemoryPerBlockOptin attribute");
    return fail();
  }
  log()->info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", smem, smem_optin);
  // Both limits must reach 49152 bytes; an opt-in limit of 49151 fails even when the plain limit
  // is large enough.
  if (smem < 49152 || smem_optin < 49152) {
    log()->error("Not enough shared memory");
    return fail();
  }

  // 10. The object.
  log()->info("GPU PCI Device: {}", pci);
  std::shared_ptr<GPUDevice> d(new GPUDevice());
  d->pci_domain_ = uint32_t(prop.pciDomainID);
  d->pci_bus_ = uint32_t(prop.pciBusID);
  d->pci_device_ = uint32_t(prop.pciDeviceID);
  d->ordinal_ = ordinal;
  // False on every path, whatever the probe found above; bar1 decides only which lines are logged.
  d->bar1_supported_ = false;
  d->kernel_ = std::move(kernel);
  d->uuid_ = uuid;
  d->cc_event_nr_ = nr_addr;
  d->cc_event_list_ = list_addr;
  // Zero-filled host buffer of kCcEventMax entries: fetch_event_list copies into it and hands out
  // a pointer to it, and clear_event_list uses it as its source of zeros.
  d->events_.reset(new uint64_t[kCcEventMax]());
  return d;
}

GPUDevice::~GPUDevice() {
  // Queued unmaps run before the context is released. If cuDeviceGet fails, the release is
  // skipped.
  unmap_queued();
  CUdevice dev;
  if (cuDeviceGet(&dev, int(ordinal_)) != CUDA_SUCCESS) {
    log()->error("Failed to get CUdevice");
    return;
  }
  log()->debug("GPUDevice releasing primary ctx");
  cuDevicePrimaryCtxRelease(dev);
}

int GPUDevice::set_current_device() {
  if (cudaError_t e = cudaSetDevice(int(ordinal_)); e != cudaSuccess) {
    log()->error("Failed to set current CUDA device: {}", int(e));
    // The CUDA error number goes only to the log; callers see -5.
    return -5;
  }
  return 0;
}

DMARegion GPUDevice::map_host_memory(uint64_t bus, uint64_t len, bool normal) {
  std::lock_guard<std::mutex> g(mu_);
  // Mappings are keyed by the exact bus start address. A second request with the same start and
  // length reuses the entry and cancels a queued unmap of it, so a range queued and then mapped
  // again stays mapped. The same start with a different length returns an empty region.
  auto it = mapped_.find(bus);
  if (it != mapped_.end()) {
    if (it->second.len == len) {
      log()->debug("GPUDevice: {}~{} already mapped", ptr(bus), len);
      unmap_queue_.erase(bus);
      return {it->second.host, it->second.gpu, bus};
    }
    log()->error("GPUDevice: {}~{} already mapped with different len {}", ptr(bus), len,
                 it->second.len);
    return {};
  }
  void* host = ioctl_map_address(kernel_, bus, len);
  if (!host) {
    log()->error("GPUDevice: failed to mmap {}", ptr(bus));
    return {};
  }
  unsigned flags = cudaHostRegisterPortable | cudaHostRegisterMapped;
  // Ranges that are not normal memory are registered as I/O memory as well.
  if (!normal) flags |= cudaHostRegisterIoMemory;
  bool ok = false;
  void* dev = nullptr;
  if (cudaError_t e = cudaHostRegister(host, len, flags); e != cudaSuccess) {
    log()->error("Can not register host address: {}, rc = {}", host, int(e));
  } else if (cudaError_t e2 = cudaHostGetDevicePointer(&dev, host, 0); e2 != cudaSuccess) {
    // The registration succeeded, so it is undone here before the mapping is given back below.
    cudaHostUnregister(host);
    log()->error("Failed to get device pointer for: {}, rc = {}", host, int(e2));
  } else {
    ok = true;
  }
  if (!ok) {
    log()->error("GPUDevice: failed to register host mem {}: phy={}, len={}", host, ptr(bus), len);
    // Both failure paths end here, so a failed call leaves neither a registration nor a kernel
    // mapping behind.
    ioctl_unmap_address(kernel_, bus, host, len);
    return {};
  }
  Mapping m{reinterpret_cast<uint64_t>(host), reinterpret_cast<uint64_t>(dev), len};
  mapped_[bus] = m;
  return {m.host, m.gpu, bus};
}

void GPUDevice::unmap_host_memory(uint64_t bus, uint64_t len) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = mapped_.find(bus);
  if (it == mapped_.end()) {
    log()->error("Physical address not mapped");
    return;
  }
  (void)len;
  void* host = reinterpret_cast<void*>(it->second.host);
  cudaHostUnregister(host);
  ioctl_unmap_address(kernel_, bus, host, it->second.len);
  mapped_.erase(it);
  // A queued unmapping of the same range would unmap it a second time.
  unmap_queue_.erase(bus);
}

void GPUDevice::queue_unmap(uint64_t bus, uint64_t len) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = mapped_.find(bus);
  if (it == mapped_.end()) {
    log()->error("Physical address not mapped");
    return;
  }
  // Copies the mapping into the queue; it stays in mapped_ and usable until unmap_queued runs.
  // Queuing the same address twice replaces the entry, so it is unmapped only once.
  unmap_queue_[bus] = it->second;
  log()->debug("GPUDevice: {}~{} queued for unmapping", ptr(bus), len);
}

void GPUDevice::unmap_queued() {
  std::lock_guard<std::mutex> g(mu_);
  // The mutex is held for the whole drain, so no map or unmap call can run between the unregister
  // and the unmap of an entry.
  for (auto& [bus, m] : unmap_queue_) {
    void* host = reinterpret_cast<void*>(m.host);
    cudaHostUnregister(host);
    ioctl_unmap_address(kernel_, bus, host, m.len);
    mapped_.erase(bus);
    log()->debug("GPUDevice: {}~{} unmapped", ptr(bus), m.len);
  }
  unmap_queue_.clear();
}

// Returns the SM clock in MHz; 0 stands for any failure, either the handle lookup or the clock
// query.
uint32_t GPUDevice::get_gpu_clock() {
  nvmlDevice_t dev;
  if (nvmlReturn_t r = nvml_device(uuid_, &dev); r != NVML_SUCCESS) {
    log()->error("Failed to get NVML Device {}", nvmlErrorString(r));
    return 0;
  }
  unsigned mhz = 0;
  if (nvmlReturn_t r = nvmlDeviceGetClockInfo(dev, NVML_CLOCK_SM, &mhz); r != NVML_SUCCESS) {
    log()->error("Failed to get GPU clock {}", nvmlErrorString(r));
    return 0;
  }
  return mhz;
}

void GPUDevice::set_gpu_clock(uint32_t mhz) {
  nvmlDevice_t dev;
  if (nvmlReturn_t r = nvml_device(uuid_, &dev); r != NVML_SUCCESS) {
    log()->error("Failed to get NVML Device {}", nvmlErrorString(r));
    return;
  }
  // Passing mhz as both minimum and maximum locks the clock at one value; a failure is only logged
  // and the earlier lock stays.
  if (nvmlReturn_t r = nvmlDeviceSetGpuLockedClocks(dev, mhz, mhz); r != NVML_SUCCESS)
    log()->error("Failed to set GPU clock {}", nvmlErrorString(r));
}

int GPUDevice::fetch_event_list(uint32_t& count, const uint64_t*& events) {
  // Reset before any work, so every failure returns a count of 0 and a null pointer.
  count = 0;
  events = nullptr;
  if (int rc = set_current_device(); rc != 0) {
    log()->error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  cudaStream_t stream;
  if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
    log()->error("{} Failed to create copy stream, {}", "fetch_event_list", cudaGetErrorString(e));
    return -5;
  }
  // Every path below destroys the stream.
  auto done = [&](int rc) {
    cudaStreamDestroy(stream);
    return rc;
  };
  uint32_t n = 0;
  if (cudaError_t e = cudaMemcpyAsync(&n, cc_event_nr_, 4, cudaMemcpyDeviceToHost, stream);
      e != cudaSuccess) {
    log()->error("Unable to copy cc_event_nr, {}", cudaGetErrorString(e));
    return done(-5);
  }
  // The count is only valid once the copy has completed.
  if (cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) {
    log()->error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(e));
    return done(-5);
  }
  // An empty list also returns -5, with nothing logged.
  if (n == 0) return done(-5);
  if (n > kCcEventMax) {
    log()->error("Reported invalid event number: {}", n);
    return done(-5);
  }
  // Copies n entries of 8 bytes each, so 2 events take 16 bytes. The pointer handed out below
  // points into events_, and the next fetch or clear overwrites what it shows.
  if (cudaError_t e = cudaMemcpyAsync(events_.get(), cc_event_list_, size_t(n) * 8,
                                      cudaMemcpyDeviceToHost, stream);
      e != cudaSuccess) {
    log()->error("Unable to copy cc_event_list, {}", cudaGetErrorString(e));
    return done(-5);
  }
  if (cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) {
    log()->error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(e));
    return done(-5);
  }
  cudaStreamDestroy(stream);
  count = n;
  events = events_.get();
  return 0;
}

int GPUDevice::clear_event_list(uint32_t count) {
  // Checked before any device call: 8192 passes, while 8193 returns -22 and touches nothing.
  if (count > kCcEventMax) {
    log()->error("Invalid event number: {}", count);
    return -22;
  }
  if (int rc = set_current_device(); rc != 0) {
    log()->error("{} Failed to select device", "clear_event_list");
    return -5;
  }
  cudaStream_t stream;
  if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
    log()->error("{} Failed to create copy stream, {}", "clear_event_list", cudaGetErrorString(e));
    return -5;
  }
  int rc = 0;
  // Zeros the whole host buffer, so a pointer from an earlier fetch now reads zeros even if the
  // device copy fails.
  std::memset(events_.get(), 0, kCcEventListBytes);
  // Static so its address stays valid while the asynchronous copy from it is queued.
  static const uint32_t zero = 0;
  // With count 0 only the counter is zeroed; with count 4 the first 32 bytes of the list are
  // zeroed as well.
  if (count > 0) {
    if (cudaError_t e = cudaMemcpyAsync(cc_event_list_, events_.get(), size_t(count) * 8,
                                        cudaMemcpyHostToDevice, stream);
        e != cudaSuccess) {
      log()->error("Unable to zero out cc_event_list, {}", cudaGetErrorString(e));
      rc = -5;
    }
  }
  // The counter is zeroed only after the list copy was queued without error, so the counter never
  // drops to zero while stale entries remain.
  if (rc == 0) {
    if (cudaError_t e = cudaMemcpyAsync(cc_event_nr_, &zero, 4, cudaMemcpyHostToDevice, stream);
        e != cudaSuccess) {
      log()->error("Unable to zero out cc_event_nr, {}", cudaGetErrorString(e));
      rc = -5;
    }
  }
  // Runs even after a failed copy, so any queued copy finishes before the stream is destroyed.
  if (cudaError_t e = cudaStreamSynchronize(stream); e != cudaSuccess) {
    log()->error("Failed to synchronize stream after fetch event list, {}", cudaGetErrorString(e));
    rc = -5;
  }
  cudaStreamDestroy(stream);
  return rc;
}

size_t GPUDevice::mapped_count() {
  std::lock_guard<std::mutex> g(mu_);
  // Includes ranges queued for unmapping, because queue_unmap does not remove them from mapped_.
  return mapped_.size();
}

size_t GPUDevice::queued_count() {
  std::lock_guard<std::mutex> g(mu_);
  // Counts queued unmaps not yet run by unmap_queued or the destructor.
  return unmap_queue_.size();
}

}  // namespace zemra
