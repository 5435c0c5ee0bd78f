// The kernel driver's private requests: one overlapped DeviceIoControl path
// and one wrapper per request with its fixed code, sizes, envelope, result
// and error text. Results: 0 success, -5 the request failed, -12 an envelope
// could not be allocated (or the query found nothing), -2 / -22 from the PDO
// name lookup, -22 also for arguments that do not fit their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zemraserver/platform/win32.h"
#include "zemraserver/platform/handle.h"

namespace zemra {

using win::BOOL;

// Driver control codes: device type 4, function 0x900 + n, METHOD_BUFFERED,
// FILE_ANY_ACCESS (0x42400 + 4 * n).
inline constexpr uint32_t IOCTL_GET_DMA_POOL = 0x42400;
inline constexpr uint32_t IOCTL_MAP_ADDRESS = 0x42404;
inline constexpr uint32_t IOCTL_UNMAP_ADDRESS = 0x42408;
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEM = 0x4240C;
inline constexpr uint32_t IOCTL_QUERY_PCI_NVME = 0x42410;
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = 0x42414;
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = 0x42418;
inline constexpr uint32_t IOCTL_ALLOC_ID = 0x4241C;
inline constexpr uint32_t IOCTL_FREE_ID = 0x42420;
inline constexpr uint32_t IOCTL_BLK_CREATE = 0x42424;
inline constexpr uint32_t IOCTL_BLK_DESTROY = 0x42428;
inline constexpr uint32_t IOCTL_BLK_RESET = 0x4242C;
inline constexpr uint32_t IOCTL_DG_CREATE = 0x42430;
inline constexpr uint32_t IOCTL_DG_DESTROY = 0x42434;
inline constexpr uint32_t IOCTL_VD_CREATE = 0x42438;
inline constexpr uint32_t IOCTL_VD_DESTROY = 0x4243C;
inline constexpr uint32_t IOCTL_VD_RESUME = 0x42444;
inline constexpr uint32_t IOCTL_GET_CPU_NR = 0x4244C;
inline constexpr uint32_t IOCTL_DG_RESET = 0x42454;
inline constexpr uint32_t IOCTL_DBLFW_SETUP = 0x42458;
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = 0x4245C;
inline constexpr uint32_t IOCTL_GET_DRIVER_VERSION = 0x42460;
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = 0x42464;
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = 0x4246C;
inline constexpr uint32_t IOCTL_SECURITY_SEND = 0x42474;
inline constexpr uint32_t IOCTL_SECURITY_RECV = 0x42478;
inline constexpr uint32_t IOCTL_SET_PD_DG_ID = 0x4247C;
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = 0x42480;
inline constexpr uint32_t IOCTL_PCI_CONFIG_READ = 0x8D103448;
inline constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = 0x8D10344C;
// The storage-port code that carries the wrapped requests.
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

#pragma pack(push, 1)

// Head of every IOCTL_MINIPORT_PROCESS_SERVICE_IRP buffer: code, payload
// length, then the payload and 8 reserved bytes.
struct ServiceIrpHeader {
  uint32_t code;
  uint32_t length;
  // uint8_t payload[length]; uint8_t reserved[8];
};
static_assert(sizeof(ServiceIrpHeader) == 8);
inline constexpr size_t kServiceIrpOverhead = 16;

struct MapAddressRequest {
  uint64_t physical;
  uint64_t mapped;
  uint64_t length;
};
static_assert(sizeof(MapAddressRequest) == 24);

struct SetPdDgIdRequest {
  char guid[224];
  uint32_t dg_id;
};
static_assert(sizeof(SetPdDgIdRequest) == 228);

struct ForceKmemRequest {
  char nqn[223];
};
static_assert(sizeof(ForceKmemRequest) == 223);

struct DriverVersionReply {
  char text[64];
};
static_assert(sizeof(DriverVersionReply) == 64);

// Payload of IOCTL_DG_CREATE.
struct DgCreateParams {
  uint64_t block_num;
  uint32_t dg_id;
  uint32_t reserved;
};
static_assert(sizeof(DgCreateParams) == 16);

// Payload of IOCTL_VD_CREATE.
struct VdCreateParams {
  uint64_t block_offset;
  uint64_t block_num;
  uint32_t dg_id;
  uint32_t vd_id;
  uint32_t ready;
  uint32_t max_xfer;
  uint32_t parity_data_nr;
  uint8_t reserved1[32];
  char nqn[223];
  char model[40];
  char serial[20];
  char fw_rev[8];
  uint8_t nguid[16];
  uint8_t eui64[8];
  uint8_t max_xfer_shift;
  uint8_t redundant;
  uint8_t reserved2;
  uint8_t device_queues;
  uint8_t reserved3[5];
};
static_assert(sizeof(VdCreateParams) == 392);
static_assert(offsetof(VdCreateParams, nqn) == 68);
static_assert(offsetof(VdCreateParams, max_xfer_shift) == 383);

struct DblfwSetupParams {
  uint32_t driver_instance;
  uint32_t nrq;
  uint32_t dg_id;
};
static_assert(sizeof(DblfwSetupParams) == 12);

// A read, write or flush of a drive through the driver.
struct InternalIoRequest {
  uint32_t pd_id;
  uint32_t driver_instance;
  uint32_t direction;  // 0 read, 1 write, 2 flush
  uint32_t reserved;
  uint64_t data;       // the caller's buffer
  uint64_t pos;        // byte position
  uint64_t len;        // bytes
};
static_assert(sizeof(InternalIoRequest) == 40);
inline constexpr uint32_t kIoRead = 0;
inline constexpr uint32_t kIoWrite = 1;
inline constexpr uint32_t kIoFlush = 2;

// The driver's description of an NVMe controller (in and out).
struct PciNvmeQuery {
  uint64_t register_base;   // 0
  uint8_t reserved0[8];     // 8
  uint64_t nr_sects;        // 16: 0 = unknown controller
  uint32_t driver_instance; // 24
  int32_t nr_queues;        // 28
  uint16_t doorbell_stride; // 32
  uint16_t force_dblfw;     // 34
  uint16_t qlen_shift;      // 36
  uint16_t mdts_pages;      // 38
  uint16_t lba_shift;       // 40
  uint16_t mpsmin;          // 42
  uint8_t reserved1[32];    // 44
  char guid[223];           // 76: the NQN, in
  char model[40];           // 299
  char serial[20];          // 339
  uint8_t reserved2[9];     // 359
  uint32_t timeout_ms;      // 368
  uint32_t ipc_param;       // 372
  uint8_t reserved3[8];     // 376
};
static_assert(sizeof(PciNvmeQuery) == 384);
static_assert(offsetof(PciNvmeQuery, guid) == 76);
static_assert(offsetof(PciNvmeQuery, timeout_ms) == 368);

// Payload of IOCTL_BLK_CREATE.
struct BlkCreateParams {
  uint32_t driver_instance;  // out
  uint32_t nrq;              // in: 65
  char path[256];            // in: UTF-8 device path
  char16_t pdo_name[256];    // in: filled by ioctl_blk_create
};
static_assert(sizeof(BlkCreateParams) == 776);
static_assert(offsetof(BlkCreateParams, pdo_name) == 264);

#pragma pack(pop)

// Records laid out by the GPU I/O engine.
struct ZEMRA_DMA_Pool;
struct PreallocMemoryInfo;
inline constexpr uint32_t kDmaPoolSize = 4264;
inline constexpr uint32_t kPreallocMemoryInfoSize = 43840;

// The one I/O path: an overlapped request with its own event. Answers the
// Win32 result; `error` receives the Win32 error of a failure, else 0.
BOOL zemra_ioctl(HANDLE h, uint32_t code, void* in, uint32_t in_size, void* out,
                 uint32_t out_size, uint32_t* returned, uint32_t* error);

int ioctl_get_dma_pool(const std::shared_ptr<ZemraHandle>& h, ZEMRA_DMA_Pool* pool);
void* ioctl_map_address(const std::shared_ptr<ZemraHandle>& h, uint64_t physical,
                        uint64_t length);
void ioctl_unmap_address(const std::shared_ptr<ZemraHandle>& h, uint64_t physical,
                         void* mapped, uint64_t length);
int ioctl_get_prealloc_memory(const std::shared_ptr<ZemraHandle>& h, PreallocMemoryInfo* info);
int ioctl_query_pci_nvme(const std::shared_ptr<ZemraHandle>& h, PciNvmeQuery* query);
int ioctl_pci_nvme_dealloc(const std::shared_ptr<ZemraHandle>& h, uint32_t driver_instance);
int ioctl_pci_nvme_reset(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id,
                         uint32_t driver_instance);
int ioctl_alloc_id(const std::shared_ptr<ZemraHandle>& h);
int ioctl_free_id(const std::shared_ptr<ZemraHandle>& h, uint32_t id);
int ioctl_blk_create(const std::shared_ptr<ZemraHandle>& h, BlkCreateParams* params);
int ioctl_blk_destroy(const std::shared_ptr<ZemraHandle>& h, uint32_t driver_instance);
int ioctl_blk_reset(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id,
                    uint32_t driver_instance);
// `win_error`, when given, receives the Win32 error of a failed request
// (ERROR_ALREADY_EXISTS: the driver holds a group with this id already).
int ioctl_dg_create(const std::shared_ptr<ZemraHandle>& h, const DgCreateParams& params,
                    uint32_t* win_error = nullptr);
int ioctl_dg_destroy(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id);
int ioctl_vd_create(const std::shared_ptr<ZemraHandle>& h, const VdCreateParams& params);
int ioctl_vd_destroy(const std::shared_ptr<ZemraHandle>& h, uint32_t vd_key);
int ioctl_vd_resume(const std::shared_ptr<ZemraHandle>& h, uint64_t payload);
int ioctl_get_cpu_nr(const std::shared_ptr<ZemraHandle>& h);
int ioctl_dg_reset(const std::shared_ptr<ZemraHandle>& h, uint32_t dg_id);
int ioctl_dblfw_setup(const std::shared_ptr<ZemraHandle>& h, const DblfwSetupParams& params);
int ioctl_dblfw_clear(const std::shared_ptr<ZemraHandle>& h, uint32_t driver_instance);
int ioctl_get_driver_version(const std::shared_ptr<ZemraHandle>& h, std::string& version);
int ioctl_forcekmem_set(const std::shared_ptr<ZemraHandle>& h, const std::string& nqn);
int ioctl_pci_internal_io(const std::shared_ptr<ZemraHandle>& h, const InternalIoRequest& req);
int ioctl_set_pd_dg_id(const std::shared_ptr<ZemraHandle>& h, const std::string& guid,
                       uint32_t dg_id);
int ioctl_pci_nvme_ctrler_disable(const std::shared_ptr<ZemraHandle>& h,
                                  uint32_t driver_instance);

// The PDO name of a device interface path (used by ioctl_blk_create):
// 0, -2 or -22.
int get_pdo_name(const std::string& path, char16_t (&pdo_name)[256]);

// Operations this platform does not offer.
template <class... Args>
int remove_stripe_cache_dev(Args&&...) {
  return -130;
}
template <class... Args>
int unsupported_op(Args&&...) {
  return -1;
}

}  // namespace zemra
