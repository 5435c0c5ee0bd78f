/*
 * Sends the kernel driver's private requests through one overlapped DeviceIoControl path.
 * zemra_ioctl issues a request with its own event and, when the driver leaves it pending, waits
 * for it to complete. send adapts that path to a ZemraHandle; send_wrapped, send_u32 and send_pair
 * build the common payload shapes. Each public ioctl_* wrapper fixes its request's code and buffer
 * sizes, logs a failure with the Win32 error and maps the outcome to 0 or a negative result.
 * ioctl_blk_create first looks up the device's PDO name through SetupAPI with get_pdo_name and
 * sends that name in place of the path.
 */
#include "zemraserver/platform/ioctl.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/devinfo.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

// Needs a handle opened with FILE_FLAG_OVERLAPPED, as open_zemra_interface opens it.
BOOL zemra_ioctl(HANDLE h, uint32_t code, void* in, uint32_t in_size, void* out,
                 uint32_t out_size, uint32_t* returned, uint32_t* error) {
  OVERLAPPED ov{};
  // A new auto-reset event for each call lets several threads send on one handle at once, each
  // waiting only for its own completion.
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  *error = 0;
  DWORD count = 0;
  BOOL ok = DeviceIoControl(h, code, in, in_size, out, out_size, &count, &ov);
  if (!ok) {
    DWORD e = GetLastError();
    // A pending request is not a failure: GetOverlappedResult with wait TRUE blocks until the
    // driver completes it, and its result and error replace the first ones. Only an immediate
    // failure gets this function's own log line, with the code printed in decimal.
    if (e == ERROR_IO_PENDING) {
      DWORD transferred = 0;
      ok = GetOverlappedResult(h, &ov, &transferred, TRUE);
      if (!ok) *error = GetLastError();
      // For a pending request the byte count comes from the completion, not from the count
      // DeviceIoControl returned.
      count = transferred;
    } else {
      *error = e;
      log()->error("[{}]DeviceIoControl failed, error{}", code, e);
    }
  }
  if (returned) *returned = count;
  // Closed on every outcome, so no event handle is left open.
  CloseHandle(ov.hEvent);
  return ok;
}

namespace {

// A request with plain buffers; false (error logged by the caller) on failure.
bool send(const std::shared_ptr<ZemraHandle>& h, uint32_t code, void* in, uint32_t in_size,
          void* out, uint32_t out_size, uint32_t& error, uint32_t* returned = nullptr) {
  // h is dereferenced, so callers must pass a non-empty handle.
  uint32_t count = 0;
  BOOL ok = zemra_ioctl(h->NativeHandle(), code, in, in_size, out, out_size, &count, &error);
  if (returned) *returned = count;
  return ok != FALSE;
}

// A wrapped request: the payload inside a ServiceIrpHeader envelope.
// `win_error`, when given, receives the Win32 error of a failed request.
int send_wrapped(const std::shared_ptr<ZemraHandle>& h, uint32_t code, const void* payload,
                 uint32_t len, const char* what, uint32_t* win_error = nullptr) {
  if (win_error) *win_error = 0;
  // Envelope size: the 8-byte header, the payload and 8 reserved bytes; a 16-byte DgCreateParams
  // gives 32 bytes.
  size_t size = len + kServiceIrpOverhead;
  // With nothrow new, a failed allocation becomes -12 instead of an exception.
  auto* buf = new (std::nothrow) uint8_t[size];
  if (!buf) {
    log()->error("Failed to alloc buffer");
    return -12;
  }
  // Zeroing leaves the 8 trailing reserved bytes at 0.
  std::memset(buf, 0, size);
  ServiceIrpHeader head{code, len};
  std::memcpy(buf, &head, sizeof head);
  std::memcpy(buf + sizeof head, payload, len);
  uint32_t error = 0;
  // The same buffer serves as input and output; whatever the driver writes back is freed with it,
  // so a wrapped request yields only a result.
  bool ok = send(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, buf, static_cast<uint32_t>(size), buf,
                 static_cast<uint32_t>(size), error);
  delete[] buf;
  if (!ok) {
    log()->error("{} with error {}", what, error);
    if (win_error) *win_error = error;
    return -5;
  }
  return 0;
}

// A request whose input is one 32-bit value and which has no output.
int send_u32(const std::shared_ptr<ZemraHandle>& h, uint32_t code, uint32_t value,
             const char* what) {
  uint32_t error = 0;
  if (!send(h, code, &value, sizeof value, nullptr, 0, error)) {
    log()->error("{} with error {}", what, error);
    return -5;
  }
  return 0;
}

// Two 32-bit values sent as 8 bytes, a first and then b, with no output.
int send_pair(const std::shared_ptr<ZemraHandle>& h, uint32_t code, uint32_t a, uint32_t b,
              const char* what) {
  uint32_t v[2] = {a, b};
  uint32_t error = 0;
  if (!send(h, code, v, sizeof v, nullptr, 0, error)) {
    log()->error("{} with error {}", what, error);
    return -5;
  }
  return 0;
}

}  // namespace

int ioctl_get_dma_pool(const std::shared_ptr<ZemraHandle>& h, ZEMRA_DMA_Pool* pool) {
  uint32_t error = 0;
  // The driver writes the pool record straight into pool, so pool must hold kDmaPoolSize bytes.
  if (!send(h, IOCTL_GET_DMA_POOL, nullptr, 0, pool, kDmaPoolSize, error)) {
    log()->error("Failed to get DMA pool, error = {}", error);
    return -5;
  }
  return 0;
}

void* ioctl_map_address(const std::shared_ptr<ZemraHandle>& h, uint64_t physical,
                        uint64_t length) {
  MapAddressRequest req{physical, 0, length};
  uint32_t error = 0;
  // The request is also the output buffer, so the driver answers with the mapped address in
  // req.mapped.
  if (!send(h, IOCTL_MAP_ADDRESS, &req, sizeof req, &req, sizeof req, error)) {
    log()->error("Failed to map address, error = {}", error);
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(req.mapped));
}

void ioctl_unmap_address(const std::shared_ptr<ZemraHandle>& h, uint64_t physical,
                         void* mapped, uint64_t length) {
  // The mapped address goes back in the request along with the physical address and length; a
  // failure is only logged.
  MapAddressRequest req{physical, reinterpret_cast<uintptr_t>(mapped), length};
  uint32_t error = 0;
  if (!send(h, IOCTL_UNMAP_ADDRESS, &req, sizeof req, nullptr, 0, error))
    log()->error("Failed to unmap address, error = {}", error);
}

int ioctl_get_prealloc_memory(const std::shared_ptr<ZemraHandle>& h, PreallocMemoryInfo* info) {
  uint32_t error = 0;
  if (!send(h, IOCTL_GET_PREALLOC_MEM, nullptr, 0, info, kPreallocMemoryInfoSize, error)) {
    log()->error("Failed to get prealloc memory, error = {}", error);
    return -5;
  }
  return 0;
}

int ioctl_query_pci_nvme(const std::shared_ptr<ZemraHandle>& h, PciNvmeQuery* query) {
  // The key text, read within its field, for the error line.
  std::string key(query->guid, strnlen(query->guid, sizeof query->guid));
  uint32_t error = 0;
  // One struct for input and output: the caller's NQN goes in, and the driver fills in the other
  // fields.
  if (!send(h, IOCTL_QUERY_PCI_NVME, query, sizeof *query, query, sizeof *query, error)) {
    log()->error("Failed to query pci-nvme {}, error = {}", key, error);
    return -5;
  }
  // A completed query that reports zero sectors, as for an unknown controller, gives -12 without a
  // log line.
  return query->nr_sects == 0 ? -12 : 0;
}

int ioctl_pci_nvme_dealloc(const std::shared_ptr<ZemraHandle>& h, uint32_t driver_instance) {
  return send_u32(h, IOCTL_PCI_NVME_DEALLOC, driver_instance, "IOCTL_PCI_NVME_DEALLOC");
}

int ioctl_pci_nvme_reset(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id,
                         uint32_t driver_instance) {
  return send_pair(h, IOCTL_PCI_NVME_RESET, dg_id, driver_instance, "IOCTL_PCI_NVME_RESET");
}

int ioctl_alloc_id(const std::shared_ptr<ZemraHandle>& h) {
  uint32_t id = 0, error = 0;
  // On success the id itself is the result, so a value of 0 or more is an id and -5 a failure.
  if (!send(h, IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof id, error)) {
    log()->error("Failed to alloc ID, error = {}", error);
    return -5;
  }
  return static_cast<int>(id);
}

int ioctl_free_id(const std::shared_ptr<ZemraHandle>& h, uint32_t id) {
  uint32_t error = 0;
  if (!send(h, IOCTL_FREE_ID, &id, sizeof id, nullptr, 0, error)) {
    log()->error("Failed to free ID, error = {}", error);
    return -5;
  }
  return 0;
}

int get_pdo_name(const std::string& path, char16_t (&pdo_name)[256]) {
  std::u16string wpath = mb_to_wide(path.c_str(), CP_UTF8);
  // An empty device-info list for open_interface_device to fill with the device behind wpath; it
  // is destroyed on every path once it exists.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVINFO_DATA info{};
  DEVPROPTYPE type = 0;
  // A nonzero result passes through unchanged; the tests see -2 for a path with no interface and
  // -22 when the interface detail fails.
  int rc = open_interface_device(set, wpath.c_str(), info);
  if (rc == 0) {
    // Zeroed first so that a name shorter than the 512-byte buffer ends in NUL code units.
    std::memset(pdo_name, 0, sizeof pdo_name);
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_PDOName, &type,
                                   reinterpret_cast<PBYTE>(pdo_name), sizeof pdo_name, nullptr,
                                   0) ||
        type != DEVPROP_TYPE_STRING) {
      // A property that cannot be read and a value whose type is not a string both give -22.
      log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

int ioctl_blk_create(const std::shared_ptr<ZemraHandle>& h, BlkCreateParams* params) {
  // The path is read only within its 256-byte field, even if it has no NUL.
  std::string path(params->path, strnlen(params->path, sizeof params->path));
  int rc = get_pdo_name(path, params->pdo_name);
  if (rc != 0) {
    log()->error("Failed to get PDO name of {}", path);
    return rc;
  }
  // The driver receives the PDO name with the path cleared; when the lookup fails the request is
  // never sent and the path is left as it was.
  params->path[0] = '\0';
  uint32_t error = 0;
  // Input and output share the struct, so the driver's driver_instance comes back in params.
  if (!send(h, IOCTL_BLK_CREATE, params, sizeof *params, params, sizeof *params, error)) {
    log()->error("IOCTL_BLK_CREATE with error {}", error);
    return -5;
  }
  return 0;
}

int ioctl_blk_destroy(const std::shared_ptr<ZemraHandle>& h, uint32_t driver_instance) {
  return send_u32(h, IOCTL_BLK_DESTROY, driver_instance, "IOCTL_BLK_DESTROY");
}

int ioctl_blk_reset(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id,
                    uint32_t driver_instance) {
  return send_pair(h, IOCTL_BLK_RESET, dg_id, driver_instance, "IOCTL_BLK_RESET");
}

int ioctl_dg_create(const std::shared_ptr<ZemraHandle>& h, const DgCreateParams& params,
                    uint32_t* win_error) {
  // Goes out on IOCTL_MINIPORT_PROCESS_SERVICE_IRP with IOCTL_DG_CREATE as the inner code;
  // win_error lets the caller tell which Win32 error a failure had.
  return send_wrapped(h, IOCTL_DG_CREATE, &params, sizeof params, "IOCTL_DG_CREATE", win_error);
}

int ioctl_dg_destroy(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id) {
  return send_wrapped(h, IOCTL_DG_DESTROY, &dg_id, sizeof dg_id, "IOCTL_DG_DESTROY");
}

int ioctl_vd_create(const std::shared_ptr<ZemraHandle>& h, const VdCreateParams& params) {
  return send_wrapped(h, IOCTL_VD_CREATE, &params, sizeof params, "IOCTL_VD_CREATE");
}

int ioctl_vd_destroy(const std::shared_ptr<ZemraHandle>& h, uint32_t vd_key) {
  return send_wrapped(h, IOCTL_VD_DESTROY, &vd_key, sizeof vd_key, "IOCTL_VD_DESTROY");
}

int ioctl_vd_resume(const std::shared_ptr<ZemraHandle>& h, uint64_t payload) {
  // Sent as its 8 bytes; the tests put a virtual-drive key in the low 32 bits.
  return send_wrapped(h, IOCTL_VD_RESUME, &payload, sizeof payload, "IOCTL_VD_RESUME");
}

int ioctl_get_cpu_nr(const std::shared_ptr<ZemraHandle>& h) {
  uint32_t n = 0, error = 0;
  if (!send(h, IOCTL_GET_CPU_NR, nullptr, 0, &n, sizeof n, error)) {
    log()->error("Failed to get cpu nr, {}", error);
    return -5;
  }
  return static_cast<int>(n);
}

int ioctl_dg_reset(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id) {
  return send_wrapped(h, IOCTL_DG_RESET, &dg_id, sizeof dg_id, "IOCTL_DG_RESET");
}

int ioctl_dblfw_setup(const std::shared_ptr<ZemraHandle>& h, const DblfwSetupParams& params) {
  // A local copy, because send takes a non-const input pointer.
  DblfwSetupParams p = params;
  uint32_t error = 0;
  if (!send(h, IOCTL_DBLFW_SETUP, &p, sizeof p, nullptr, 0, error)) {
    log()->error("IOCTL_DBLFW_SETUP with error {}", error);
    return -5;
  }
  return 0;
}

int ioctl_dblfw_clear(const std::shared_ptr<ZemraHandle>& h, uint32_t driver_instance) {
  return send_u32(h, IOCTL_DBLFW_CLEAR, driver_instance, "IOCTL_DBLFW_CLEAR");
}

int ioctl_get_driver_version(const std::shared_ptr<ZemraHandle>& h, std::string& version) {
  DriverVersionReply reply;
  // Zeroed so bytes the driver leaves unwritten read as NUL.
  std::memset(&reply, 0, sizeof reply);
  uint32_t error = 0;
  // On failure version keeps its earlier value.
  if (!send(h, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &reply, sizeof reply, error)) {
    log()->error("Failed to get driver version, error = {}", error);
    return -5;
  }
  // Within the 64 bytes, also when the driver left no NUL.
  version.assign(reply.text, strnlen(reply.text, sizeof reply.text));
  return 0;
}

int ioctl_forcekmem_set(const std::shared_ptr<ZemraHandle>& h, const std::string& nqn) {
  ForceKmemRequest req;
  // A text of exactly 223 bytes fits and is sent without a NUL; 224 bytes is refused with -22
  // before any request.
  if (nqn.size() > sizeof req.nqn) {
    log()->error("IOCTL_FORCEKMEM_SET: NQN of {} bytes does not fit {} bytes", nqn.size(),
                 sizeof req.nqn);
    return -22;
  }
  // The zero fill provides the NUL after a shorter text and clears the rest of the field.
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.nqn, nqn.data(), nqn.size());
  uint32_t error = 0;
  if (!send(h, IOCTL_FORCEKMEM_SET, &req, sizeof req, nullptr, 0, error)) {
    log()->error("IOCTL_FORCEKMEM_SET with error {}", error);
    return -5;
  }
  return 0;
}

int ioctl_pci_internal_io(const std::shared_ptr<ZemraHandle>& h, const InternalIoRequest& req) {
  uint32_t error = 0;
  // A copy of the caller's header, sent as the first 40 bytes in every direction.
  InternalIoRequest head = req;
  if (req.direction == kIoWrite) {
    // 40 + N must fit the 32-bit input size.
    if (req.len > std::numeric_limits<uint32_t>::max() - sizeof head) {
      log()->error("IOCTL_PCI_INTERNAL_IO: write of {} bytes is too large", req.len);
      return -22;
    }
    // For a write the data follows the header in one input buffer; a bad_alloc from resize becomes
    // -12.
    std::vector<uint8_t> buf;
    try {
      buf.resize(sizeof head + req.len);
    } catch (const std::bad_alloc&) {
      log()->error("Failed to alloc buffer");
      return -12;
    }
    std::memcpy(buf.data(), &head, sizeof head);
    // data holds the caller's buffer address as an integer; a zero length skips the copy.
    if (req.len) std::memcpy(buf.data() + sizeof head, reinterpret_cast<const void*>(req.data), req.len);
    if (!send(h, IOCTL_PCI_INTERNAL_IO, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0,
              error)) {
      log()->error("IOCTL_PCI_INTERNAL_IO with error {}", error);
      return -5;
    }
    return 0;
  }
  if (req.direction == kIoRead) {
    // For a read the caller's buffer is the output buffer, so len must fit the 32-bit output size;
    // 1 << 32 is refused.
    if (req.len > std::numeric_limits<uint32_t>::max()) {
      log()->error("IOCTL_PCI_INTERNAL_IO: read of {} bytes is too large", req.len);
      return -22;
    }
    uint32_t got = 0;
    if (!send(h, IOCTL_PCI_INTERNAL_IO, &head, sizeof head, reinterpret_cast<void*>(req.data),
              static_cast<uint32_t>(req.len), error, &got)) {
      log()->error("IOCTL_PCI_INTERNAL_IO with error {}", error);
      return -5;
    }
    // A completed read that returned fewer bytes than asked for still counts as a failure.
    if (got != req.len) {
      log()->error("IOCTL_PCI_INTERNAL_IO short read: {} of {} bytes", got, req.len);
      return -5;
    }
    return 0;
  }
  // A flush, or any other direction, sends the header alone; its len travels only inside the
  // header.
  if (!send(h, IOCTL_PCI_INTERNAL_IO, &head, sizeof head, nullptr, 0, error)) {
    log()->error("IOCTL_PCI_INTERNAL_IO with error {}", error);
    return -5;
  }
  return 0;
}

int ioctl_set_pd_dg_id(const std::shared_ptr<ZemraHandle>& h, const std::string& guid,
                       uint32_t dg_id) {
  SetPdDgIdRequest req;
  // A GUID of exactly 224 bytes fits without a NUL, and dg_id then follows at offset 224.
  if (guid.size() > sizeof req.guid) {
    log()->error("IOCTL_SET_PD_DG_ID: GUID of {} bytes does not fit {} bytes", guid.size(),
                 sizeof req.guid);
    return -22;
  }
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.guid, guid.data(), guid.size());
  req.dg_id = dg_id;
  uint32_t error = 0;
  if (!send(h, IOCTL_SET_PD_DG_ID, &req, sizeof req, nullptr, 0, error)) {
    log()->error("IOCTL_SET_PD_DG_ID with error {}", error);
    return -5;
  }
  return 0;
}

int ioctl_pci_nvme_ctrler_disable(const std::shared_ptr<ZemraHandle>& h,
                                  uint32_t driver_instance) {
  return send_u32(h, IOCTL_PCI_NVME_CTRLER_DISABLE, driver_instance,
                  "IOCTL_PCI_NVME_CTRLER_DISABLE");
}

}  // namespace zemra
