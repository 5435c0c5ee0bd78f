/*
 * Implements the CUDA runtime and driver entry points on top of an in-process GPU simulator
 * reached through current(), which yields the host and its Sim. Most calls take the same path:
 * fetch the current host, ask its fault rules for an injected error keyed by the call name, then
 * check the device list and this thread's ordinal, and read or change Sim state under Sim's mutex.
 * Memory calls turn simulated device addresses into host byte pointers through resolve or
 * resolve_locked and copy with memmove. Async variants check and translate at once and queue only
 * the copy or fill on a stream's worker thread. Each thread keeps its own current device and last
 * launch error.
 */
#include "hostsim/cuda.h"

#include <cstring>

#include "hostsim/gpu_internal.h"
#include "hostsim/gpu_sim.h"

namespace hostsim::cuda {

using hostsim::gpu::detail::current;
using hostsim::gpu::detail::Current;
using hostsim::gpu::detail::KernelCall;
using hostsim::gpu::detail::kMapTag;
using hostsim::gpu::detail::is_device_address;
using hostsim::gpu::detail::Sim;
using hostsim::gpu::detail::Stream;

namespace {

// Per-thread current device ordinal, 0 until cudaSetDevice checks and stores another; CUDA_ENTER
// re-checks it against the device list on every call.
thread_local int t_device = 0;
// Written only by cudaLaunchKernel's failure path; cudaGetLastError reads it and resets it to
// cudaSuccess.
thread_local cudaError_t t_last_error = cudaSuccess;

// A fault rule for this call, as its error.
bool injected(Current& c, const std::string& target, int& error) {
  // Rules are looked up by the "cuda" family and the target string, which for symbol and kernel
  // calls carries the name after the call name, so one rule can hit a single kernel or symbol.
  auto rule = c.host->faults().check("cuda", target);
  if (!rule) return false;
  // Kept as a plain int so runtime callers can cast it to cudaError_t and driver callers to
  // CUresult.
  error = int(rule->error);
  return true;
}

// Common preamble: the host, a device, the current device valid.
#define CUDA_ENTER(target)                                                        \
  Current c = current();                                                          \
  if (!c) return cudaErrorInitializationError;                                    \
  {                                                                               \
    int inj_;                                                                     \
    if (injected(c, target, inj_)) return cudaError_t(inj_);                      \
  }                                                                               \
  if (c.sim->gpus.empty()) return cudaErrorNoDevice;                              \
  if (t_device < 0 || size_t(t_device) >= c.sim->gpus.size()) return cudaErrorInvalidDevice;

// Integer form of a pointer, as taken by is_device_address, resolve and the free and symbol
// helpers.
uint64_t u(const void* p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace

// Codes not listed here, including any injected value outside the enum, give "unknown error".
const char* cudaGetErrorString(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorMissingConfiguration: return "__global__ function call is not configured";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotPermitted: return "operation not permitted";
    case cudaErrorNotSupported: return "operation not supported";
    default: return "unknown error";
  }
}

// Covers fewer codes than cudaGetErrorString; for example cudaErrorIllegalAddress yields
// "cudaErrorUnknown".
const char* cudaGetErrorName(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    default: return "cudaErrorUnknown";
  }
}

// No fault rule is consulted; the count is written even when it is zero, and then
// cudaErrorNoDevice is returned.
cudaError_t cudaGetDeviceCount(int* count) {
  Current c = current();
  if (!c) return cudaErrorInitializationError;
  *count = int(c.sim->gpus.size());
  return c.sim->gpus.empty() ? cudaErrorNoDevice : cudaSuccess;
}

// The fault check runs before validation, and on any error the thread's ordinal stays unchanged.
cudaError_t cudaSetDevice(int device) {
  Current c = current();
  if (!c) return cudaErrorInitializationError;
  int inj;
  if (injected(c, "cudaSetDevice", inj)) return cudaError_t(inj);
  if (c.sim->gpus.empty()) return cudaErrorNoDevice;
  if (device < 0 || size_t(device) >= c.sim->gpus.size()) return cudaErrorInvalidDevice;
  t_device = device;
  return cudaSuccess;
}

// Needs no current host; it returns this thread's ordinal, which is 0 if cudaSetDevice never
// succeeded.
cudaError_t cudaGetDevice(int* device) {
  *device = t_device;
  return cudaSuccess;
}

// Replaces the device's flags outright; cudaHostGetDevicePointer later tests the cudaDeviceMapHost
// bit from them.
cudaError_t cudaSetDeviceFlags(unsigned flags) {
  CUDA_ENTER("cudaSetDeviceFlags");
  std::lock_guard<std::mutex> g(c.sim->mu);
  c.sim->gpus[t_device].flags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  Current c = current();
  if (!c) return cudaErrorInitializationError;
  int inj;
  if (injected(c, "cudaGetDeviceProperties", inj)) return cudaError_t(inj);
  if (c.sim->gpus.empty()) return cudaErrorNoDevice;
  if (device < 0 || size_t(device) >= c.sim->gpus.size()) return cudaErrorInvalidDevice;
  const auto& d = c.sim->gpus[device];
  *prop = cudaDeviceProp{};
  std::strncpy(prop->name, d.name.c_str(), sizeof prop->name - 1);
  std::memcpy(prop->uuid, d.uuid, 16);
  prop->totalGlobalMem = d.memory;
  prop->sharedMemPerBlock = d.smem;
  prop->sharedMemPerBlockOptin = d.smem_optin;
  prop->major = d.major;
  prop->minor = d.minor;
  prop->multiProcessorCount = d.sm_count;
  prop->pciDomainID = d.pci_domain;
  prop->pciBusID = d.pci_bus;
  prop->pciDeviceID = d.pci_device;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  Current c = current();
  if (!c) return cudaErrorInitializationError;
  int inj;
  if (injected(c, "cudaDeviceGetAttribute", inj)) return cudaError_t(inj);
  // An empty device list also fails this test, so it returns cudaErrorInvalidDevice here, not
  // cudaErrorNoDevice.
  if (device < 0 || size_t(device) >= c.sim->gpus.size()) return cudaErrorInvalidDevice;
  const auto& d = c.sim->gpus[device];
  switch (attr) {
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = int(d.smem); return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = int(d.smem_optin); return cudaSuccess;
    case cudaDevAttrMultiProcessorCount: *value = d.sm_count; return cudaSuccess;
  }
  // Any attribute outside the three handled cases ends here.
  return cudaErrorInvalidValue;
}

cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  CUDA_ENTER("cudaDeviceGetLimit");
  // Only the stack size limit is kept, per device, for this thread's current device.
  if (limit != cudaLimitStackSize) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> g(c.sim->mu);
  *value = c.sim->gpus[t_device].stack_size;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  CUDA_ENTER("cudaDeviceSetLimit");
  if (limit != cudaLimitStackSize) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> g(c.sim->mu);
  c.sim->gpus[t_device].stack_size = value;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  CUDA_ENTER("cudaDriverGetVersion");
  *version = c.sim->gpus[t_device].driver_version;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  CUDA_ENTER("cudaDeviceSynchronize");
  // Returns success whatever synchronize_all does, once the preamble passes.
  c.sim->synchronize_all();
  return cudaSuccess;
}

cudaError_t cudaGetLastError() {
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaMalloc(void** dev_ptr, size_t size) {
  CUDA_ENTER("cudaMalloc");
  std::lock_guard<std::mutex> g(c.sim->mu);
  // The only bound is the device's total memory, so the sum of allocations is not checked and a
  // size of 0 is not rejected; false marks a runtime allocation, matching cudaFree's call.
  if (size > c.sim->gpus[t_device].memory) return cudaErrorMemoryAllocation;
  *dev_ptr = reinterpret_cast<void*>(c.sim->alloc_locked(size, false));
  return cudaSuccess;
}

cudaError_t cudaFree(void* dev_ptr) {
  CUDA_ENTER("cudaFree");
  // A null pointer is a successful no-op, but only after the preamble, so injected faults and a
  // missing device still show.
  if (!dev_ptr) return cudaSuccess;
  std::lock_guard<std::mutex> g(c.sim->mu);
  return c.sim->free_locked(u(dev_ptr), false);
}

namespace {

// Validates a copy and answers the two host views.
cudaError_t prepare_copy(Sim& s, void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                         uint8_t*& d, const uint8_t*& sp) {
  // The lock covers only checking and translation; the caller copies after it is released.
  std::lock_guard<std::mutex> g(s.mu);
  cudaError_t e = cudaSuccess;
  bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  // Kinds outside HostToHost..DeviceToDevice are rejected before either flag is used.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice)
    return cudaErrorInvalidMemcpyDirection;
  // For cudaMemcpyHostToDevice dst must resolve over all count bytes while src must not be a
  // device address; a device address passed as a host side is cudaErrorInvalidValue.
  if (dst_dev) {
    d = s.resolve_locked(u(dst), count, e);
    if (!d) return e;
  } else {
    if (is_device_address(u(dst))) return cudaErrorInvalidValue;
    d = static_cast<uint8_t*>(dst);
  }
  if (src_dev) {
    uint8_t* p = s.resolve_locked(u(src), count, e);
    if (!p) return e;
    sp = p;
  } else {
    if (is_device_address(u(src))) return cudaErrorInvalidValue;
    sp = static_cast<const uint8_t*>(src);
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  CUDA_ENTER("cudaMemcpy");
  uint8_t* d;
  const uint8_t* s;
  cudaError_t e = prepare_copy(*c.sim, dst, src, count, kind, d, s);
  if (e != cudaSuccess) return e;
  // memmove keeps overlapping ranges correct, as in a DeviceToDevice copy inside one buffer; a
  // zero count touches nothing.
  if (count) std::memmove(d, s, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  CUDA_ENTER("cudaMemcpyAsync");
  uint8_t* d;
  const uint8_t* s;
  cudaError_t e = prepare_copy(*c.sim, dst, src, count, kind, d, s);
  if (e != cudaSuccess) return e;
  // The lambda holds raw pointers, so the host buffer is read or written when the stream's worker
  // runs it, not when this call returns.
  return c.sim->enqueue(stream, [d, s, count] {
    if (count) std::memmove(d, s, count);
    return cudaSuccess;
  });
}

cudaError_t cudaMemset(void* dev_ptr, int value, size_t count) {
  CUDA_ENTER("cudaMemset");
  cudaError_t e;
  // resolve is called without this function holding mu; a failure leaves its code in e.
  uint8_t* d = c.sim->resolve(u(dev_ptr), count, e);
  if (!d) return e;
  // memset uses only the low byte of value, so 0x1FF fills with 0xFF.
  std::memset(d, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* dev_ptr, int value, size_t count, cudaStream_t stream) {
  CUDA_ENTER("cudaMemsetAsync");
  cudaError_t e;
  uint8_t* d = c.sim->resolve(u(dev_ptr), count, e);
  if (!d) return e;
  // The range is checked now; only the fill is deferred to the stream.
  return c.sim->enqueue(stream, [d, value, count] {
    std::memset(d, value, count);
    return cudaSuccess;
  });
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags) {
  CUDA_ENTER("cudaHostRegister");
  // Rejects null, empty ranges and pointers inside simulated device space.
  if (!ptr || size == 0 || is_device_address(u(ptr))) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> g(c.sim->mu);
  uintptr_t h = reinterpret_cast<uintptr_t>(ptr);
  // upper_bound on the last byte, stepped back once, gives the registration with the highest start
  // at or below that byte; since accepted ranges never overlap, only that one can overlap.
  // Example: with {0x1000, 0x100} held, h=0x10F0 size 0x20 hits it (0x1100 > 0x10F0), while
  // h=0x1100 is accepted.
  auto it = c.sim->regs.upper_bound(h + size - 1);
  if (it != c.sim->regs.begin()) {
    --it;
    if (it->second.host + it->second.size > h) return cudaErrorHostMemoryAlreadyRegistered;
  }
  c.sim->regs[h] = {h, size, flags};
  // The journal records size and flags, not the address.
  c.host->journal().record("cudaHostRegister", {{"size", size}, {"flags", flags}});
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  CUDA_ENTER("cudaHostUnregister");
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Lookup is by exact start address; a pointer inside a registration but past its start gives
  // cudaErrorHostMemoryNotRegistered.
  auto it = c.sim->regs.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == c.sim->regs.end()) return cudaErrorHostMemoryNotRegistered;
  c.host->journal().record("cudaHostUnregister", {{"size", it->second.size}});
  // Process-wide atomic counter, bumped once per successful unregister.
  hostsim::gpu::detail::g_unmapped.fetch_add(1, std::memory_order_acq_rel);
  c.sim->regs.erase(it);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** dev_ptr, void* host_ptr, unsigned flags) {
  CUDA_ENTER("cudaHostGetDevicePointer");
  if (flags != 0 || is_device_address(u(host_ptr))) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Mapping needs cudaDeviceMapHost set earlier on this device through cudaSetDeviceFlags.
  if (!(c.sim->gpus[t_device].flags & cudaDeviceMapHost)) return cudaErrorInvalidValue;
  uintptr_t h = reinterpret_cast<uintptr_t>(host_ptr);
  // Finds the registration with the highest start at or below h; h must lie inside it and it must
  // carry cudaHostRegisterMapped.
  auto it = c.sim->regs.upper_bound(h);
  if (it == c.sim->regs.begin()) return cudaErrorInvalidValue;
  --it;
  if (h >= it->second.host + it->second.size || !(it->second.flags & cudaHostRegisterMapped))
    return cudaErrorInvalidValue;
  *dev_ptr = reinterpret_cast<void*>(kMapTag + h);
  return cudaSuccess;
}

cudaError_t cudaGetSymbolAddress(void** dev_ptr, const char* symbol) {
  CUDA_ENTER(std::string("cudaGetSymbolAddress ") + symbol);
  std::lock_guard<std::mutex> g(c.sim->mu);
  uint64_t a;
  size_t sz;
  cudaError_t e = c.sim->symbol_locked(symbol, a, sz);
  // dev_ptr is written only on success.
  if (e == cudaSuccess) *dev_ptr = reinterpret_cast<void*>(a);
  return e;
}

namespace {

cudaError_t symbol_view(Sim& s, const char* symbol, size_t count, size_t offset, uint8_t*& p) {
  std::lock_guard<std::mutex> g(s.mu);
  uint64_t a;
  size_t sz;
  cudaError_t e = s.symbol_locked(symbol, a, sz);
  if (e != cudaSuccess) return e;
  // Checked by subtraction so the sum cannot overflow: with sz=16 and offset=12, count 4 passes
  // and count 5 fails.
  if (offset > sz || count > sz - offset) return cudaErrorInvalidValue;
  p = s.resolve_locked(a + offset, count, e);
  return p ? cudaSuccess : e;
}

}  // namespace

cudaError_t cudaMemcpyToSymbol(const char* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  CUDA_ENTER(std::string("cudaMemcpyToSymbol ") + symbol);
  // Only HostToDevice is accepted, and src must be host memory.
  if (kind != cudaMemcpyHostToDevice || is_device_address(u(src))) return cudaErrorInvalidValue;
  uint8_t* p;
  cudaError_t e = symbol_view(*c.sim, symbol, count, offset, p);
  if (e != cudaSuccess) return e;
  if (count) std::memmove(p, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbolAsync(const char* symbol, const void* src, size_t count,
                                    size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
  CUDA_ENTER(std::string("cudaMemcpyToSymbolAsync ") + symbol);
  if (kind != cudaMemcpyHostToDevice || is_device_address(u(src))) return cudaErrorInvalidValue;
  uint8_t* p;
  cudaError_t e = symbol_view(*c.sim, symbol, count, offset, p);
  if (e != cudaSuccess) return e;
  // src is read when the stream runs this, so it has to stay valid until then.
  return c.sim->enqueue(stream, [p, src, count] {
    if (count) std::memmove(p, src, count);
    return cudaSuccess;
  });
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const char* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind) {
  CUDA_ENTER(std::string("cudaMemcpyFromSymbol ") + symbol);
  // Only DeviceToHost is accepted, and dst must be host memory.
  if (kind != cudaMemcpyDeviceToHost || is_device_address(u(dst))) return cudaErrorInvalidValue;
  uint8_t* p;
  cudaError_t e = symbol_view(*c.sim, symbol, count, offset, p);
  if (e != cudaSuccess) return e;
  if (count) std::memmove(dst, p, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const char* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
  CUDA_ENTER(std::string("cudaMemcpyFromSymbolAsync ") + symbol);
  if (kind != cudaMemcpyDeviceToHost || is_device_address(u(dst))) return cudaErrorInvalidValue;
  uint8_t* p;
  cudaError_t e = symbol_view(*c.sim, symbol, count, offset, p);
  if (e != cudaSuccess) return e;
  // dst is written on the stream's worker thread, after this call has returned.
  return c.sim->enqueue(stream, [dst, p, count] {
    if (count) std::memmove(dst, p, count);
    return cudaSuccess;
  });
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  CUDA_ENTER("cudaStreamCreate");
  // The worker gets a raw pointer; the shared_ptr in streams, or later in retired, keeps the
  // Stream alive for it.
  auto st = std::make_shared<Stream>();
  st->th = std::thread(hostsim::gpu::detail::stream_worker, st.get());
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Handles are counter values stepping by 0x10, so each is distinct; they are map keys, never
  // dereferenced.
  auto h = reinterpret_cast<cudaStream_t>(c.sim->next_stream);
  c.sim->next_stream += 0x10;
  c.sim->streams[h] = st;
  *stream = h;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  CUDA_ENTER("cudaStreamDestroy");
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> g(c.sim->mu);
    st = c.sim->find_stream_locked(stream);
    if (!st) return cudaErrorInvalidResourceHandle;
    // Moving the Stream to retired keeps its object and thread alive after the handle is gone.
    c.sim->streams.erase(stream);
    c.sim->retired.push_back(st);
  }
  {
    std::lock_guard<std::mutex> g(st->m);
    st->stop = true;  // the worker ends once its queue is done
  }
  // Returns without waiting for queued work to finish.
  st->cv.notify_all();
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  // The stream's work is done when this answers, also when a fault makes it
  // report a failure: nothing queued runs after the caller has moved on.
  Current c = current();
  if (!c) return cudaErrorInitializationError;
  std::shared_ptr<Stream> st;
  // A null stream means every stream, through synchronize_all.
  if (stream) {
    std::lock_guard<std::mutex> g(c.sim->mu);
    st = c.sim->find_stream_locked(stream);
  }
  cudaError_t e = cudaSuccess;
  if (!stream) {
    c.sim->synchronize_all();
  } else if (st) {
    std::unique_lock<std::mutex> l(st->m);
    st->cv.wait(l, [&] { return st->q.empty() && !st->busy; });
    // The stored error is taken and cleared, so the next synchronize reports success unless new
    // work fails.
    e = st->error;
    st->error = cudaSuccess;
  }
  // Fault and device checks come only after the wait, and an unknown handle is reported last.
  int inj;
  if (injected(c, "cudaStreamSynchronize", inj)) return cudaError_t(inj);
  if (c.sim->gpus.empty()) return cudaErrorNoDevice;
  if (stream && !st) return cudaErrorInvalidResourceHandle;
  return e;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  CUDA_ENTER("cudaStreamQuery");
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> g(c.sim->mu);
    st = c.sim->find_stream_locked(stream);
  }
  if (!st) return cudaErrorInvalidResourceHandle;
  std::lock_guard<std::mutex> l(st->m);
  // Not ready while work is queued or the worker is busy; unlike cudaStreamSynchronize, the
  // stream's error is left in place.
  return (st->q.empty() && !st->busy) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaFuncSetAttribute(const char* func, cudaFuncAttribute attr, int value) {
  CUDA_ENTER(std::string("cudaFuncSetAttribute ") + func);
  if (!hostsim::gpu::detail::image_has_function(func)) return cudaErrorInvalidDeviceFunction;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Attributes are kept per function name in Sim, not per device, and operator[] makes a default
  // entry on first use.
  auto& fa = c.sim->func_attrs[func];
  if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
    // The bound is the current device's opt-in shared memory.
    if (value < 0 || size_t(value) > c.sim->gpus[t_device].smem_optin) return cudaErrorInvalidValue;
    fa.max_dynamic = value;
  } else if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
    // Carveout accepts -1 through 100.
    if (value < -1 || value > 100) return cudaErrorInvalidValue;
    fa.carveout = value;
  } else {
    return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const char* func) {
  CUDA_ENTER(std::string("cudaFuncGetAttributes ") + func);
  if (!hostsim::gpu::detail::image_has_function(func)) return cudaErrorInvalidDeviceFunction;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // operator[] means a function never set through cudaFuncSetAttribute reports default values.
  auto& fa = c.sim->func_attrs[func];
  *attr = cudaFuncAttributes{};
  attr->maxThreadsPerBlock = 1024;
  attr->maxDynamicSharedSizeBytes = fa.max_dynamic;
  attr->preferredShmemCarveout = fa.carveout;
  return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const char* func, dim3 grid, dim3 block, void** args,
                             size_t shared_mem, cudaStream_t stream) {
  // Every failure here is also stored for cudaGetLastError; success leaves any earlier error in
  // place.
  auto fail = [](cudaError_t e) {
    t_last_error = e;
    return e;
  };
  Current c = current();
  if (!c) return fail(cudaErrorInitializationError);
  int inj;
  if (injected(c, std::string("cudaLaunchKernel ") + func, inj)) return fail(cudaError_t(inj));
  if (c.sim->gpus.empty()) return fail(cudaErrorNoDevice);
  // The kernel must exist in the image and have a body.
  const auto* k = hostsim::gpu::detail::image_find_function(func);
  if (!k || !k->body) return fail(cudaErrorInvalidDeviceFunction);
  KernelCall call;
  call.name = func;
  call.grid = grid;
  call.block = block;
  call.shared_mem = shared_mem;
  // The argument count comes from the image, not the caller; each argument is copied by its
  // declared size into the start of a zeroed 64-bit slot. A kernel with no arguments accepts a
  // null args.
  for (size_t i = 0; i < k->arg_sizes.size(); ++i) {
    uint64_t v = 0;
    if (!args || !args[i]) return fail(cudaErrorInvalidValue);
    std::memcpy(&v, args[i], k->arg_sizes[i]);
    call.args.push_back(v);
  }
  // The call record and stream go to Sim::launch, and any error it returns is stored as the last
  // error.
  cudaError_t e = c.sim->launch(call, stream);
  if (e != cudaSuccess) return fail(e);
  return cudaSuccess;
}

// ---- Driver API ----------------------------------------------------------------
namespace {

// Driver calls share the "cuda" rule family; the int is cast to CUresult by each caller.
bool cu_injected(Current& c, const char* name, int& error) { return injected(c, name, error); }

}  // namespace

// A CUdevice here is just the checked ordinal.
CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  Current c = current();
  if (!c) return CUDA_ERROR_NOT_INITIALIZED;
  int inj;
  if (cu_injected(c, "cuDeviceGet", inj)) return CUresult(inj);
  if (c.sim->gpus.empty()) return CUDA_ERROR_NO_DEVICE;
  if (ordinal < 0 || size_t(ordinal) >= c.sim->gpus.size()) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device) {
  Current c = current();
  if (!c) return CUDA_ERROR_NOT_INITIALIZED;
  int inj;
  if (cu_injected(c, "cuDevicePrimaryCtxRetain", inj)) return CUresult(inj);
  // An empty list fails this range test as CUDA_ERROR_INVALID_DEVICE.
  if (device < 0 || size_t(device) >= c.sim->gpus.size()) return CUDA_ERROR_INVALID_DEVICE;
  std::lock_guard<std::mutex> g(c.sim->mu);
  ++c.sim->gpus[device].ctx_refs;
  *ctx = reinterpret_cast<CUcontext>(uintptr_t(0x100 + device));
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice device) {
  Current c = current();
  if (!c) return CUDA_ERROR_NOT_INITIALIZED;
  int inj;
  if (cu_injected(c, "cuDevicePrimaryCtxRelease", inj)) return CUresult(inj);
  if (device < 0 || size_t(device) >= c.sim->gpus.size()) return CUDA_ERROR_INVALID_DEVICE;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // A count already at 0 gives CUDA_ERROR_INVALID_CONTEXT instead of wrapping.
  if (c.sim->gpus[device].ctx_refs == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --c.sim->gpus[device].ctx_refs;
  return CUDA_SUCCESS;
}

CUresult cuMemAlloc(CUdeviceptr* dptr, size_t size) {
  Current c = current();
  if (!c) return CUDA_ERROR_NOT_INITIALIZED;
  int inj;
  if (cu_injected(c, "cuMemAlloc", inj)) return CUresult(inj);
  if (c.sim->gpus.empty()) return CUDA_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Unlike cudaMalloc, size 0 is rejected and the device memory size is not checked; true marks a
  // driver allocation, matching cuMemFree.
  if (size == 0) return CUDA_ERROR_INVALID_VALUE;
  *dptr = c.sim->alloc_locked(size, true);
  return CUDA_SUCCESS;
}

CUresult cuMemFree(CUdeviceptr dptr) {
  Current c = current();
  if (!c) return CUDA_ERROR_NOT_INITIALIZED;
  int inj;
  if (cu_injected(c, "cuMemFree", inj)) return CUresult(inj);
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Any runtime error from free_locked becomes CUDA_ERROR_INVALID_VALUE; a zero pointer gets no
  // special case.
  return c.sim->free_locked(dptr, true) == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attr, CUdeviceptr ptr) {
  Current c = current();
  if (!c) return CUDA_ERROR_NOT_INITIALIZED;
  int inj;
  if (cu_injected(c, "cuPointerGetAttribute", inj)) return CUresult(inj);
  if (attr != CU_POINTER_ATTRIBUTE_P2P_TOKENS) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> g(c.sim->mu);
  cudaError_t e;
  // The pointer must resolve over at least one byte of simulated memory.
  if (!c.sim->resolve_locked(ptr, 1, e)) return CUDA_ERROR_INVALID_VALUE;
  // Support comes from this thread's current device, falling back to device 0 when the ordinal is
  // negative.
  if (c.sim->gpus.empty() || !c.sim->gpus[t_device < 0 ? 0 : t_device].p2p_tokens)
    return CUDA_ERROR_NOT_SUPPORTED;
  auto* tok = static_cast<CUDA_POINTER_ATTRIBUTE_P2P_TOKENS*>(data);
  // The token mixes in the pointer's low byte: a ptr ending 0x34 gives 0x5A34.
  tok->p2pToken = 0x5A00 + ptr % 0x100;
  tok->vaSpaceToken = 1;
  return CUDA_SUCCESS;
}

}  // namespace hostsim::cuda
