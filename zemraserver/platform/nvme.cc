/*
 * Talks to NVMe controllers and their disks through Windows storage ioctls: it builds
 * protocol-specific property queries, checks the returned descriptor and copies out Identify,
 * SMART and feature data, and derives an NQN, a namespace size and capability flags from the raw
 * Identify pages. Path-level wrappers open a device path, run one request and close the handle,
 * while NumaNodeQuery and NvmeHandles keep handles open across calls. Controllers are found by NQN
 * through a process-wide cache of path-to-NQN answers per driver kind, which the forget calls
 * share with every live NvmeHandles. An inventory pass combines these into a subsystem list,
 * reusing held handles and listing each kind of controller once.
 */
#include "zemraserver/platform/nvme.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/bytes.h"
#include "zemraserver/platform/devinfo.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

// Only trailing ASCII spaces are dropped, so "ab  " gives "ab". NULs, tabs and leading spaces
// stay, so " ab" stays " ab".
std::string rtrim_blanks(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

// `ctrl` must hold a whole 4096-byte Identify Controller page. The subsystem NQN field is cut at
// the first NUL within 256 bytes. It is used when it is not blank and the 32-bit value at offset
// 80 is non-zero. Otherwise a name is formed from the default prefix, then the 16-bit values at
// offsets 0 and 2 as four lowercase hex digits each, then the 20 serial and 40 model bytes. For
// values 0x1234 and 0xab, the text after the prefix starts "123400ab".
std::string nvme_nqn_from_identify(const uint8_t* ctrl) {
  const char* subnqn = reinterpret_cast<const char*>(ctrl + 768);
  std::string nqn = rtrim_blanks(std::string_view(subnqn, strnlen(subnqn, 256)));
  if (!nqn.empty() && le32(ctrl + 80) != 0) return nqn;
  std::string formed = fmt::format("{}{:04x}{:04x}", kNvmeDefaultNqnPrefix, le16(ctrl), le16(ctrl + 2));
  formed.append(reinterpret_cast<const char*>(ctrl + 4), 20);
  formed.append(reinterpret_cast<const char*>(ctrl + 24), 40);
  // Only the end is trimmed, so spaces after the serial bytes stay, because they sit in the middle
  // of the formed name.
  return rtrim_blanks(formed);
}

// Byte 26's low four bits pick one of the four-byte LBA format entries that start at offset 128.
// The low six bits of that entry's third byte are the block size as a power of two. A value of 0
// is read as 9. Anything outside 9..16 gives -22, and so does an nsze whose shift would overflow
// 64 bits. With nsze 1000 and a value of 12, the size is 1000 << 12 = 4,096,000 bytes. `bytes` is
// written only on success.
int nvme_ns_size(const uint8_t* ns, uint64_t& bytes) {
  uint64_t nsze = le64(ns);
  unsigned index = ns[26] & 0x0F;
  unsigned lbads = ns[128 + 4 * index + 2] & 0x3F;
  if (lbads == 0) lbads = 9;
  if (lbads < 9 || lbads > 16) return -22;
  if (nsze > (UINT64_MAX >> lbads)) return -22;
  bytes = nsze << lbads;
  return 0;
}

// Maps single bits of the controller's 16-bit words at offsets 256 and 520, and bit 0 of byte 525,
// onto kNvmeCap flags. The namespace flag is set only when the low three bits of namespace byte 33
// equal exactly 1. Both arguments must be full Identify pages.
uint64_t nvme_capability_flags(const uint8_t* ctrl, const uint8_t* ns) {
  uint64_t flags = 0;
  uint16_t oacs = le16(ctrl + 256);
  uint16_t oncs = le16(ctrl + 520);
  if (oacs & (1u << 3)) flags |= kNvmeCapNsManagement;
  if (oncs & (1u << 2)) flags |= kNvmeCapDatasetManagement;
  if ((ns[33] & 0x7) == 1) flags |= kNvmeCapDeallocReadsZero;
  if (oncs & (1u << 3)) flags |= kNvmeCapWriteZeroes;
  if (oncs & (1u << 0)) flags |= kNvmeCapCompare;
  if (ctrl[525] & 0x1) flags |= kNvmeCapVolatileWriteCache;
  return flags;
}

// Controllers are keyed in a map, so "first" means the smallest key. An empty subsystem gives an
// empty address here and -1 from first_ctrl_numa_node.
std::string NvmeSubsys::first_ctrl_address() const {
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

int NvmeSubsys::first_ctrl_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

// Transport names compare exactly, so only "pcie" in lower case counts. A subsystem with no
// controllers also answers true.
bool NvmeSubsys::has_no_pcie_ctrl() const {
  for (auto& [name, ctrl] : controllers)
    if (ctrl.transport == "pcie") return false;
  return true;
}

// ---------------------------------------------------------------------------
// Handle-level requests

namespace {

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A query buffer of `header` + `data_len` bytes with the protocol-specific
// fields filled; false when it cannot be allocated.
bool make_query(std::vector<uint8_t>& buf, size_t header, uint32_t property, uint32_t data_type,
                uint32_t value, uint32_t sub, uint32_t data_len) {
  // buf.assign zeroes every byte, so the fields not written below and the whole data area start at
  // 0. Only allocation failure is caught.
  try {
    buf.assign(header + data_len, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The header is filled as: property, a zero dword, protocol type, data type, value, sub-value,
  // data offset and data length. The offset is written relative to byte 8, so the data begins at
  // buf.data() + 8 + (header - 8) = buf.data() + header. That is where the readers below look for
  // it.
  put32(buf.data() + 0, property);
  put32(buf.data() + 4, 0);
  put32(buf.data() + 8, kNvmeProtocolType);
  put32(buf.data() + 12, data_type);
  put32(buf.data() + 16, value);
  put32(buf.data() + 20, sub);
  put32(buf.data() + 24, static_cast<uint32_t>(header - 8));
  put32(buf.data() + 28, data_len);
  return true;
}

// An answer is accepted only when at least 8 bytes came back and its first two dwords both equal
// kNvmeDescriptorSize. The check reads the buffer that the ioctl overwrote with its answer.
bool header_valid(const std::vector<uint8_t>& buf, DWORD returned) {
  return returned >= 8 && le32(buf.data()) == kNvmeDescriptorSize &&
         le32(buf.data() + 4) == kNvmeDescriptorSize;
}

// The answer's data of `need` bytes lies inside what came back.
bool data_in_bounds(const std::vector<uint8_t>& buf, DWORD returned, size_t need,
                    uint32_t& offset) {
  // Requires the 32-byte header. `offset` is then read from the device's answer at byte 24 and
  // counts from byte 8; it is written even when the check fails. The end is the smaller of what
  // came back and the buffer size, so a reported length larger than the buffer does not widen the
  // check. For offset 40 and 512 needed bytes, at least 8 + 40 + 512 = 560 bytes must have come
  // back.
  if (returned < 32) return false;
  offset = le32(buf.data() + 24);
  size_t end = std::min<size_t>(returned, buf.size());
  return offset <= end && 8 + uint64_t(offset) + need <= end;
}

// The Win32 error of this thread's last query that failed, 0 after one that
// did not: the inventory tells a device that left its held handle from any
// other failure by it.
thread_local DWORD t_query_error = 0;

// Input and output share one buffer, so the answer overwrites the request. The thread's last error
// is recorded right after the call, and reset to 0 on success.
BOOL query(HANDLE h, std::vector<uint8_t>& buf, DWORD& returned, uint32_t code) {
  returned = 0;
  const BOOL ok = DeviceIoControl(h, code, buf.data(), static_cast<DWORD>(buf.size()), buf.data(),
                                  static_cast<DWORD>(buf.size()), &returned, nullptr);
  t_query_error = ok ? 0 : GetLastError();
  return ok;
}

// Opened read-write and shared for read and write with other openers. A failure is logged with its
// Win32 error and INVALID_HANDLE_VALUE is returned.
HANDLE open_path(const std::string& path) {
  std::u16string w = mb_to_wide(path.c_str(), CP_UTF8);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) log()->error("Failed to CreateFile {}: {}", path, GetLastError());
  return h;
}

// Turns the thread's current Win32 error into a negative return code. It falls back to
// ERROR_GEN_FAILURE when that error is 0, so a failed open never returns 0.
int open_failure() { return -static_cast<int>(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE); }

}  // namespace

// `data` must have room for 4096 bytes and is written only on success. Returns -12 when the buffer
// cannot be allocated, and -22 for a failed ioctl or a rejected answer. Here the request value 1
// with sub-value 0 selects the controller page; nvme_identify_ns passes 0 and the namespace id
// instead.
int nvme_identify_ctrl(HANDLE h, uint8_t* data) {
  std::vector<uint8_t> buf;
  if (!make_query(buf, kNvmeQueryHeader, kStorageAdapterProtocolSpecificProperty,
                  kNvmeDataTypeIdentify, 1, 0, 4096)) {
    log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query(h, buf, returned, IOCTL_STORAGE_QUERY_PROPERTY)) {
    log()->error("Identify Controller: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  if (!header_valid(buf, returned)) {
    log()->error("Get Identify Controller Data - data descriptor header not valid.");
    return -22;
  }
  uint32_t off = 0;
  if (!data_in_bounds(buf, returned, 4096, off)) {
    log()->error("Get Identify Controller Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  const uint8_t* d = buf.data() + 8 + off;
  // A zero 16-bit value at the start or a zero dword at offset 516 rejects the page, so an
  // all-zero answer is never copied out.
  if (le16(d) == 0 || le32(d + 516) == 0) {
    log()->error("Get Identify Controller Data not valid.");
    return -22;
  }
  std::memcpy(data, d, 4096);
  return 0;
}

// Same query as nvme_identify_ctrl, but for namespace `nsid`. On top of the bounds check, the
// reported offset may be at most 40 and the reported length must be at least 4096.
int nvme_identify_ns(HANDLE h, uint32_t nsid, uint8_t* data) {
  std::vector<uint8_t> buf;
  if (!make_query(buf, kNvmeQueryHeader, kStorageAdapterProtocolSpecificProperty,
                  kNvmeDataTypeIdentify, 0, nsid, 4096)) {
    log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query(h, buf, returned, IOCTL_STORAGE_QUERY_PROPERTY)) {
    log()->error("Identify Namespace: DeviceIoControl failed");
    return -22;
  }
  if (!header_valid(buf, returned)) {
    log()->error("Get Identify Namespace Data - data descriptor header not valid.");
    return -22;
  }
  uint32_t off = 0;
  if (le32(buf.data() + 24) > 40 || le32(buf.data() + 28) < 4096 ||
      !data_in_bounds(buf, returned, 4096, off)) {
    log()->error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(data, buf.data() + 8 + off, 4096);
  return 0;
}

// Asks for the log page with request value 2 and 512 bytes of data. `log_page` must hold 512 bytes
// and is written only on success.
int nvme_get_smart_log(HANDLE h, uint8_t* log_page) {
  std::vector<uint8_t> buf;
  if (!make_query(buf, kNvmeQueryHeader, kStorageAdapterProtocolSpecificProperty,
                  kNvmeDataTypeLogPage, 2, 0, 512)) {
    log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query(h, buf, returned, IOCTL_STORAGE_QUERY_PROPERTY)) {
    log()->error("Get SMART Data: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  if (!header_valid(buf, returned)) {
    log()->error("Get SMART Data - data descriptor header not valid.");
    return -22;
  }
  uint32_t off = 0;
  if (!data_in_bounds(buf, returned, 512, off)) {
    log()->error("Get SMART Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(log_page, buf.data() + 8 + off, 512);
  return 0;
}

// Unlike the identify calls, a failed ioctl gives -5 here. The result is not taken from the data
// area but from the dword at byte 32 of the answer. That needs at least 36 returned bytes, a
// reported offset of at least 40 and a reported length of at least 4.
int nvme_get_feature(HANDLE h, uint8_t feature, uint32_t cdw11, uint32_t& dword0) {
  std::vector<uint8_t> buf;
  if (!make_query(buf, kNvmeQueryHeader, kStorageAdapterProtocolSpecificProperty,
                  kNvmeDataTypeFeature, feature, cdw11, 4)) {
    log()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query(h, buf, returned, IOCTL_STORAGE_QUERY_PROPERTY)) {
    log()->error("nvme_get_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  if (!header_valid(buf, returned)) {
    log()->error("nvme_get_featulre: Data descriptor header not valid.");
    return -22;
  }
  if (returned < 36 || le32(buf.data() + 24) < 40 || le32(buf.data() + 28) < 4) {
    log()->error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
        "offset.");
    return -22;
  }
  dword0 = le32(buf.data() + 32);
  return 0;
}

// Sends the value through the set-property ioctl with kNvmeSetHeader. Success needs only a valid
// descriptor header in the answer, and nothing is read back.
int nvme_set_feature(HANDLE h, uint8_t feature, uint32_t cdw11) {
  std::vector<uint8_t> buf;
  if (!make_query(buf, kNvmeSetHeader, kStorageAdapterProtocolSpecificProperty,
                  kNvmeDataTypeFeature, feature, cdw11, 4)) {
    log()->error("nvme_set_feature: failed to alloc buffer: {}", -12);
    return -12;
  }
  DWORD returned = 0;
  if (!query(h, buf, returned, IOCTL_STORAGE_SET_PROPERTY)) {
    log()->error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  if (!header_valid(buf, returned)) {
    log()->error("nvme_set_featulre: Data descriptor header not valid.");
    return -22;
  }
  return 0;
}

// Sends one 28-byte record asking for a trim of the whole data set, using the same buffer for
// input and output. Any ioctl failure gives -22.
int nvme_dealloc(HANDLE h) {
  std::vector<uint8_t> rec;
  try {
    rec.assign(28, 0);
  } catch (const std::bad_alloc&) {
    log()->error("nvme_dealloc: failed to alloc buffer: {}", -12);
    return -12;
  }
  put32(rec.data() + 0, 0);  // size field stays 0
  put32(rec.data() + 4, 1);  // trim
  put32(rec.data() + 8, 0x80000001);  // non-destructive, whole data set
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, rec.data(), 28, rec.data(), 28,
                       &returned, nullptr)) {
    log()->error("nvme_dealloc: DeviceIoControl failed");
    return -22;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Path-level requests

int nvme_identify_by_path(const std::string& path, uint64_t& flags) {
  // Identifies the controller and namespace 1 on one handle. `flags` is set only when both
  // succeed, and the first failing step's code is returned. The handle is closed on every path
  // after the open.
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return open_failure();
  std::vector<uint8_t> ctrl(4096), ns(4096);
  int rc = nvme_identify_ctrl(h, ctrl.data());
  if (rc < 0) {
    log()->error("Failed to identify {}: {}", path, rc);
  } else if ((rc = nvme_identify_ns(h, 1, ns.data())) < 0) {
    log()->error("Failed to identify {} ns: {}", path, rc);
  } else {
    flags = nvme_capability_flags(ctrl.data(), ns.data());
  }
  CloseHandle(h);
  return rc;
}

int get_smart_log_by_path(const std::string& path, uint8_t* log_page) {
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return open_failure();
  // A local page is filled first, so `log_page` stays untouched when the request fails.
  std::vector<uint8_t> page(512);
  int rc = nvme_get_smart_log(h, page.data());
  if (rc == 0) std::memcpy(log_page, page.data(), 512);
  CloseHandle(h);
  return rc;
}

int nvme_get_write_cache_by_path(const std::string& path, bool& on) {
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return open_failure();
  uint32_t dword0 = 0;
  int rc = nvme_get_feature(h, kNvmeFeatureVolatileWriteCache, 0, dword0);
  // Any non-zero dword0 reads as enabled. `on` keeps its old value on failure.
  if (rc == 0) on = dword0 != 0;
  CloseHandle(h);
  return rc;
}

int nvme_set_write_cache_by_path(const std::string& path, bool on) {
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return open_failure();
  // Writes 1 or 0 as the feature's cdw11 value. The handle is closed whatever the result.
  int rc = nvme_set_feature(h, kNvmeFeatureVolatileWriteCache, on ? 1 : 0);
  CloseHandle(h);
  return rc;
}

int nvme_dealloc_by_path(const std::string& path) {
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return open_failure();
  int rc = nvme_dealloc(h);
  CloseHandle(h);
  return rc;
}

// `node` is -1 whenever no node could be read. The return is 0 or a negated Win32 error.
int get_numa_node_by_path(const std::string& path, int& node) {
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) {
    node = -1;
    return open_failure();
  }
  USHORT n = 0;
  int rc = 0;
  if (GetNumaNodeNumberFromHandle(h, &n)) {
    node = n;
  } else {
    node = -1;
    rc = -static_cast<int>(GetLastError());
  }
  CloseHandle(h);
  return rc;
}

NumaNodeQuery::~NumaNodeQuery() { close(); }

// Takes mu_ like get, so closing cannot interleave with a lookup on another thread.
void NumaNodeQuery::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

// A repeated path returns the cached node without touching the device. The compare is exact, so
// the same path in other letter case reopens. A different path closes the old handle first. path_
// changes even when the open fails, but the handle is then invalid, so the next call opens again.
// When the node query fails, the handle is closed and its Win32 error returned negated.
int NumaNodeQuery::get(const std::string& path, int& node) {
  std::lock_guard<std::mutex> g(mu_);
  if (handle_ != INVALID_HANDLE_VALUE && path == path_) {
    node = node_;
    return 0;
  }
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = open_path(path);
  path_ = path;
  if (handle_ == INVALID_HANDLE_VALUE) {
    node = -1;
    return open_failure();
  }
  USHORT n = 0;
  if (GetNumaNodeNumberFromHandle(handle_, &n)) {
    node = node_ = n;
    return 0;
  }
  node = -1;
  const int rc = -static_cast<int>(GetLastError());
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  return rc;
}

// ---------------------------------------------------------------------------
// Controllers by NQN

int zemra_os_nvme_list(std::set<std::string>& paths, bool own) {
  // Walks present storage-port interfaces. With `own`, a device matches when its driver
  // description equals the fixed controller description; otherwise it matches when its driver INF
  // is stornvme.inf. Both compares ignore ASCII case. Devices whose properties or interface path
  // cannot be read are skipped. Paths are added to `paths`, which is not cleared first, and only a
  // failed enumeration returns -5.
  const bool listed =
      for_each_present_device(GUID_DEVINTERFACE_STORAGEPORT, [&](HDEVINFO set, SP_DEVINFO_DATA& info) {
        std::string desc, inf;
        if (!read_string_property(set, &info, DEVPKEY_Device_DriverDesc, 4096, desc) ||
            !read_string_property(set, &info, DEVPKEY_Device_DriverInfPath, 4096, inf))
          return;
        bool match = own ? iequals_ascii(desc, "Zemra NVMe Controller") : iequals_ascii(inf, "stornvme.inf");
        if (!match) return;
        std::string path;
        if (interface_path(set, &info, GUID_DEVINTERFACE_STORAGEPORT, path,
                           {.enum_failed = "SetupDiEnumDeviceInterfaces failed",
                            .detail_failed = "SetupDiGetDeviceInterfaceDetail failed"}) == 0)
          paths.insert(path);
      });
  if (!listed) {
    log()->error("SetupDiGetClassDevs failed: {}", GetLastError());
    return -5;
  }
  return 0;
}

namespace {

// Identify texts should be UTF-8, yet a SUBNQN cut by its field or a model
// written in a local code page is not: such bytes are written as \xHH, the
// same way on every read, so the drive keeps one name.
std::string identify_text(const std::string& path, const char* field, std::string raw) {
  // Valid input is returned unchanged, so only malformed text costs a warning, on each read.
  if (is_valid_utf8(raw)) return raw;
  std::string text = escape_invalid_utf8(raw);
  log()->warn("{}: the {} is not valid UTF-8; read as \"{}\"", path, field, text);
  return text;
}

}  // namespace

namespace {

// zemra_os_nvme_get_info on a handle open on `path`.
int nvme_get_info_on(HANDLE h, const std::string& path, std::string& nqn, std::string& model,
                     std::string& serial, std::string& firmware, uint64_t& size,
                     std::string& transport) {
  // Outputs from the controller page are set before namespace 1 is asked. A namespace failure
  // therefore leaves nqn, model, serial, firmware and transport filled, but not `size`. transport
  // is always "pcie" once the controller answers. A controller failure leaves every output
  // unchanged.
  std::vector<uint8_t> ctrl(4096), ns(4096);
  int rc = nvme_identify_ctrl(h, ctrl.data());
  if (rc == 0) {
    const char* id = reinterpret_cast<const char*>(ctrl.data());
    nqn = identify_text(path, "NQN", nvme_nqn_from_identify(ctrl.data()));
    model = identify_text(path, "model", std::string(id + 24, 40));
    serial = identify_text(path, "serial", std::string(id + 4, 20));
    firmware = identify_text(path, "firmware", std::string(id + 64, 8));
    transport = "pcie";
    rc = nvme_identify_ns(h, 1, ns.data());
    if (rc < 0) {
      log()->error("Failed to identify {} ns: {}", path, rc);
    } else if ((rc = nvme_ns_size(ns.data(), size)) < 0) {
      log()->error("Namespace 1 of {} has an LBA format that cannot be sized", path);
    }
  }
  return rc;
}

}  // namespace

int zemra_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size,
                           std::string& transport, NvmeCapRecord* caps) {
  // `caps` is only reset to the not-filled record; this call reads no capability data into it.
  if (caps) *caps = {0, 0, kNvmeCapRecordNotFilled};
  HANDLE h = open_path(path);
  if (h == INVALID_HANDLE_VALUE) return open_failure();
  int rc = nvme_get_info_on(h, path, nqn, model, serial, firmware, size, transport);
  CloseHandle(h);
  return rc;
}

namespace {

// The NQN of the controller at `path`, as get_devpath_by_nqn compares it;
// false when the controller cannot be identified.
bool identified_nqn(const std::string& path, std::string& nqn) {
  // Goes through the full get_info, so a controller whose namespace 1 cannot be identified or
  // sized counts as unidentified even though its NQN was read.
  std::string model, serial, firmware, transport;
  uint64_t size = 0;
  if (zemra_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) == 0) return true;
  log()->debug("zemra_os_nvme_get_info failed: {}", path);
  return false;
}

}  // namespace

namespace {

// The controllers' identities by path, per kind ([0] stornvme, [1] the
// service's driver): the NQN each listed controller answered.
struct KnownPaths {
  // Indexed by the `own` bool. std::map keeps paths sorted, which is what "path order" means here.
  std::mutex mu;
  std::map<std::string, std::string> nqn_of[2];

  // The first known path in path order whose NQN is `nqn`; empty if none.
  std::string first_with(bool own, const std::string& nqn) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [p, n] : nqn_of[own])
      if (n == nqn) return p;
    return std::string();
  }
};

// A function-local static, so it is built once on first use; the language makes that
// initialisation thread-safe.
KnownPaths& known_paths() {
  static KnownPaths k;
  return k;
}

// Compares byte by byte after tolower in the current C locale, so only single-byte case
// differences are ignored. A length mismatch is unequal at once.
bool same_path(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

namespace {

// The NvmeHandles alive in this process, which the forget calls reach.
struct LiveHandles {
  std::mutex mu;
  std::set<NvmeHandles*> all;
};

LiveHandles& live_handles() {
  // Never deleted, so an NvmeHandles destroyed during static destruction can still take this lock
  // and remove itself.
  static LiveHandles* l = new LiveHandles;  // lives past static destructors
  return *l;
}

}  // namespace

// KnownPaths' lock is released before the live-handles lock is taken. Each forget_all then takes
// its instance's own lock while the live-handles lock is held. NvmeHandles' constructor and
// destructor take that same live-handles lock, so an instance is never reached here while it
// registers or unregisters.
void forget_nvme_paths() {
  {
    KnownPaths& k = known_paths();
    std::lock_guard<std::mutex> g(k.mu);
    k.nqn_of[0].clear();
    k.nqn_of[1].clear();
  }
  LiveHandles& l = live_handles();
  std::lock_guard<std::mutex> g(l.mu);
  for (NvmeHandles* h : l.all) h->forget_all();
}

// The argument may be a path or an NQN. Cache entries go when their path matches it
// case-insensitively, or when their NQN equals it with trailing spaces trimmed. Every live
// NvmeHandles then forgets it too.
void forget_nvme_path(const std::string& path_or_nqn) {
  {
    KnownPaths& k = known_paths();
    const std::string nqn = rtrim_blanks(path_or_nqn);
    std::lock_guard<std::mutex> g(k.mu);
    for (auto& kind : k.nqn_of)
      std::erase_if(kind, [&](const auto& e) { return same_path(e.first, path_or_nqn) || e.second == nqn; });
  }
  LiveHandles& l = live_handles();
  std::lock_guard<std::mutex> g(l.mu);
  for (NvmeHandles* h : l.all) h->forget(path_or_nqn);
}

// Registers in the live set so the forget calls reach this instance. The destructor leaves the set
// before closing what is still held.
NvmeHandles::NvmeHandles() {
  LiveHandles& l = live_handles();
  std::lock_guard<std::mutex> g(l.mu);
  l.all.insert(this);
}

NvmeHandles::~NvmeHandles() {
  {
    LiveHandles& l = live_handles();
    std::lock_guard<std::mutex> g(l.mu);
    l.all.erase(this);
  }
  for (auto& [path, h] : held_) CloseHandle(h.handle);
}

// A taken handle is removed from held_, so the caller alone owns it until give_back. taken_at_
// records the forget count at the take, for give_back to compare. When nothing is held, a fresh
// handle is opened outside the lock, and it may be INVALID_HANDLE_VALUE.
HANDLE NvmeHandles::take(const std::string& path, bool& reused) {
  {
    std::lock_guard<std::mutex> g(mu_);
    taken_at_[path] = forgets_;
    auto it = held_.find(path);
    if (it != held_.end()) {
      HANDLE h = it->second.handle;
      held_.erase(it);
      reused = true;
      return h;
    }
  }
  reused = false;
  return open_path(path);
}

// Say a handle was taken when forgets_ was 3, and a forget while it was out raised the count to 4.
// give_back then sees 3 != 4 and closes the handle instead of keeping it. A handle is also closed
// when its path already has a held handle, since emplace keeps the existing one. A path never
// taken counts as not forgotten.
void NvmeHandles::give_back(const std::string& path, HANDLE h, const std::string& nqn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto t = taken_at_.find(path);
    // A forget while it was out may have named it: it is not kept.
    const bool forgotten = t != taken_at_.end() && t->second != forgets_;
    if (t != taken_at_.end()) taken_at_.erase(t);
    if (!forgotten && held_.emplace(path, Held{h, nqn}).second) return;
  }
  CloseHandle(h);
}

// Works in two steps. First, the NQNs of held entries whose path matches are gathered. Then every
// entry matching the path or any gathered NQN is dropped; entries with an empty NQN match by path
// only. forgets_ rises even when nothing matched, so every handle taken at that moment is closed
// on give_back. Handles are closed after the lock is released.
void NvmeHandles::forget(const std::string& path_or_nqn) {
  // A controller and its disk answer one NQN: forgetting either path lets
  // go of both, so that no handle stays open on a disk whose controller
  // changes driver.
  std::set<std::string> nqns = {rtrim_blanks(path_or_nqn)};
  std::vector<HANDLE> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++forgets_;
    for (const auto& [path, h] : held_)
      if (same_path(path, path_or_nqn) && !h.nqn.empty()) nqns.insert(h.nqn);
    std::erase_if(held_, [&](const auto& e) {
      const bool named = same_path(e.first, path_or_nqn) || (!e.second.nqn.empty() && nqns.count(e.second.nqn));
      if (named) drop.push_back(e.second.handle);
      return named;
    });
  }
  for (HANDLE h : drop) CloseHandle(h);
}

// Swaps the whole map out under the lock and closes the handles outside it. Raising forgets_ keeps
// any handle now taken from being kept.
void NvmeHandles::forget_all() {
  std::map<std::string, Held> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++forgets_;
    drop.swap(held_);
  }
  for (auto& [path, h] : drop) CloseHandle(h.handle);
}

// Paths compare exactly against `paths`. Unlike forget, this does not raise forgets_, so handles
// now taken are unaffected.
void NvmeHandles::keep_only(const std::set<std::string>& paths) {
  std::vector<HANDLE> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(held_, [&](const auto& e) {
      const bool gone = !paths.count(e.first);
      if (gone) drop.push_back(e.second.handle);
      return gone;
    });
  }
  for (HANDLE h : drop) CloseHandle(h);
}

size_t NvmeHandles::held() const {
  // Counts only handles at rest; taken ones are not included.
  std::lock_guard<std::mutex> g(mu_);
  return held_.size();
}

// NQNs compare with trailing spaces trimmed. First, the path remembered for this NQN is identified
// again and returned if it still answers with it; otherwise it is forgotten. Then the kind is
// listed afresh. Listed paths keep their cached NQN or are identified now, and unlisted ones leave
// the cache. Returns -2 when no path matches, or the listing's error.
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool own) {
  const std::string wanted = rtrim_blanks(nqn);
  KnownPaths& k = known_paths();
  std::string got;
  // The controller found before, if it still answers with that NQN.
  if (std::string known = k.first_with(own, wanted); !known.empty()) {
    if (identified_nqn(known, got) && got == wanted) {
      path = known;
      return 0;
    }
    // Besides the cache entry, this closes handles that any NvmeHandles holds for that path or its
    // NQN.
    forget_nvme_path(known);
  }
  // Else the list of controllers: those not known yet are identified, those
  // no longer listed are forgotten.
  std::set<std::string> paths;
  int rc = zemra_os_nvme_list(paths, own);
  if (rc < 0) return rc;
  // Copied under the lock, so the identify calls below, which open devices, run without holding
  // it.
  std::map<std::string, std::string> known;
  {
    std::lock_guard<std::mutex> g(k.mu);
    known = k.nqn_of[own];
  }
  std::map<std::string, std::string> now;
  for (const auto& p : paths) {
    auto it = known.find(p);
    if (it != known.end()) {
      now.emplace(p, it->second);
    } else if (identified_nqn(p, got)) {
      now.emplace(p, got);
    }
  }
  {
    std::lock_guard<std::mutex> g(k.mu);
    // The map is replaced, not merged: a path absent from this listing, or one not identified now,
    // leaves the cache.
    k.nqn_of[own] = now;
  }
  for (const auto& [p, n] : now) {
    if (n != wanted) continue;
    // One remembered from before is asked again.
    if (known.count(p) && !(identified_nqn(p, got) && got == wanted)) {
      forget_nvme_path(p);
      continue;
    }
    path = p;
    return 0;
  }
  return -2;
}

namespace {

// The location text of the device behind an interface path, or of its
// parent; parsed into `address`.
int location_of(const std::string& path, bool parent, PciAddress& address) {
  // Uses a temporary device-info set, destroyed whenever it was created. With `parent`, the
  // location is read from the device named by DEVPKEY_Device_Parent. Returns -2 when the set
  // cannot be made or the parent cannot be opened, and -22 when a property read fails. Otherwise
  // it returns open_interface_device's code. `address` is parsed only when rc is 0.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  std::u16string w = mb_to_wide(path.c_str(), CP_UTF8);
  SP_DEVINFO_DATA info{};
  std::string text;
  int rc = open_interface_device(set, w.c_str(), info);
  if (rc == 0 && !parent) {
    if (!read_string_property(set, &info, DEVPKEY_Device_LocationInfo, 512, text)) {
      log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    }
  } else if (rc == 0) {
    std::string parent_id;
    SP_DEVINFO_DATA pinfo{};
    pinfo.cbSize = sizeof pinfo;
    if (!read_string_property(set, &info, DEVPKEY_Device_Parent, 512, parent_id)) {
      log()->warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
      rc = -22;
    } else if (std::u16string pw = mb_to_wide(parent_id.c_str(), CP_UTF8);
               !SetupDiOpenDeviceInfoW(set, pw.c_str(), nullptr, 0, &pinfo)) {
      log()->error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
      rc = -2;
    } else if (!read_string_property(set, &pinfo, DEVPKEY_Device_LocationInfo, 512, text)) {
      log()->warn("Get parent device location info failed: {}", GetLastError());
      rc = -22;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  if (rc == 0) parse_pci_location(std::string_view(text), address);
  return rc;
}

}  // namespace

// Reads the controller's own location. get_slot_bdf_by_nqn differs only by reading its parent's.
int get_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool own) {
  std::string path;
  int rc = get_devpath_by_nqn(nqn, path, own);
  if (rc < 0) {
    log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return location_of(path, false, address);
}

int get_slot_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool own) {
  std::string path;
  int rc = get_devpath_by_nqn(nqn, path, own);
  if (rc < 0) {
    log()->error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return location_of(path, true, address);
}

// Tries stornvme controllers first, then the service's driver. When both fail, -2 is returned
// whatever the lookups returned.
int get_numa_node_by_nqn(const std::string& nqn, int& node) {
  std::string path;
  if (get_devpath_by_nqn(nqn, path, false) < 0 && get_devpath_by_nqn(nqn, path, true) < 0) {
    log()->error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return get_numa_node_by_path(path, node);
}

// ---------------------------------------------------------------------------
// Inventory

namespace {

// The devices one inventory pass asks, each request as its path-level form
// would make it: on the handles `held` keeps when there is one, else on a
// handle opened and closed by the request.
class PassDevices {
 public:
  // With a null `held`, every request falls through to its path-level function and nothing is
  // kept. With one, each path is opened at most once per pass, apart from identify's single
  // reopen.
  explicit PassDevices(NvmeHandles* held) : held_(held) {}
  PassDevices(const PassDevices&) = delete;
  PassDevices& operator=(const PassDevices&) = delete;
  // Handles go back to `held` before keep_only runs. The paths asked in this pass therefore stay
  // held, and every other held path is closed. Each handle goes back with its last successful NQN,
  // so a later forget by NQN finds it.
  ~PassDevices() {
    if (!held_) return;
    std::set<std::string> asked;
    for (auto& [path, d] : open_) {
      asked.insert(path);
      if (d.handle != INVALID_HANDLE_VALUE) held_->give_back(path, d.handle, d.nqn);
    }
    held_->keep_only(asked);
  }

  // zemra_os_nvme_get_info.
  int identify(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
               std::string& firmware, uint64_t& size, std::string& transport) {
    // Loops at most twice. t_query_error is reset first, so a stale failure from an earlier
    // request on this thread cannot start a retry. A retry happens only when the handle was held
    // from an earlier pass and the query failed with ERROR_DEVICE_NOT_CONNECTED.
    if (!held_) return zemra_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport);
    for (bool again = false;; again = true) {
      Device& d = device(path, again);
      if (d.handle == INVALID_HANDLE_VALUE) return d.open_rc;
      t_query_error = 0;
      const int rc = nvme_get_info_on(d.handle, path, nqn, model, serial, firmware, size, transport);
      if (rc == 0) d.nqn = nqn;
      // The device behind a held handle left (and a device may be back at
      // its path): the path is opened anew, once.
      if (rc == 0 || again || !d.reused || t_query_error != ERROR_DEVICE_NOT_CONNECTED) return rc;
    }
  }

  // get_numa_node_by_path.
  int numa_node(const std::string& path, int& node) {
    if (!held_) return get_numa_node_by_path(path, node);
    Device& d = device(path, false);
    // `node` stays -1 unless the node query succeeds.
    node = -1;
    if (d.handle == INVALID_HANDLE_VALUE) return d.open_rc;
    USHORT n = 0;
    if (!GetNumaNodeNumberFromHandle(d.handle, &n)) return -static_cast<int>(GetLastError());
    node = n;
    return 0;
  }

  // get_disk_info.
  int disk_info(const std::string& path, std::string& id, std::string& model, uint64_t& length,
                uint8_t& rotational) {
    if (!held_) return get_disk_info(path, id, model, length, rotational);
    Device& d = device(path, false);
    if (d.handle == INVALID_HANDLE_VALUE) return d.open_rc;
    // Runs on the same pass handle that identify used for this path, if it was asked there.
    return scsi_get_dev_info(d.handle, path, id, model, length, rotational);
  }

 private:
  struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool reused = false;  // held from an earlier pass
    int open_rc = 0;      // the open's failure
    std::string nqn;
  };
  // The device at `path` for this pass; `anew`: its handle is closed and the
  // path opened again.
  Device& device(const std::string& path, bool anew) {
    // On the first ask, the handle is taken from `held`, reusing one from an earlier pass or
    // opening a new one. With `anew`, the existing handle is closed and the path is opened
    // directly, so `reused` is false. Assigning into open_[path] keeps the same map node, so
    // earlier references stay valid.
    auto it = open_.find(path);
    if (it != open_.end() && !anew) return it->second;
    Device d;
    if (it != open_.end()) {
      if (it->second.handle != INVALID_HANDLE_VALUE) CloseHandle(it->second.handle);
      d.handle = open_path(path);
    } else {
      d.handle = held_->take(path, d.reused);
    }
    // Read right after the open, so the code reflects that open's failure.
    if (d.handle == INVALID_HANDLE_VALUE) d.open_rc = open_failure();
    return open_[path] = std::move(d);
  }

  NvmeHandles* held_;
  std::map<std::string, Device> open_;
};

// get_devpath_by_nqn for many NQNs: each kind of controller is listed and
// identified once, and every lookup answers what get_devpath_by_nqn would,
// the first controller in path order with that NQN.
class ControllersByNqn {
 public:
  // Holds a reference to the pass's devices, so it must not outlive them. In get_nvme_subsys_list
  // it is declared after them and destroyed first.
  explicit ControllersByNqn(PassDevices& devices) : devices_(devices) {}
  int find(const std::string& nqn, bool own, std::string& path) {
    // The first find for a kind lists and identifies all of that kind's controllers. A listing
    // error is stored and returned by every later find of that kind, and a miss gives -2. Unlike
    // get_devpath_by_nqn, nothing is identified again and KnownPaths is neither read nor written.
    Kind& k = kinds_[own ? 1 : 0];
    if (!k.loaded) load(k, own, devices_);
    if (k.rc < 0) return k.rc;
    auto it = k.paths.find(rtrim_blanks(nqn));
    if (it == k.paths.end()) return -2;
    path = it->second;
    return 0;
  }

 private:
  struct Kind {
    bool loaded = false;
    int rc = 0;
    std::map<std::string, std::string> paths;  // NQN -> path
  };
  static void load(Kind& k, bool own, PassDevices& devices) {
    // Set before listing, so a failed listing is not retried within the pass.
    k.loaded = true;
    std::set<std::string> paths;
    k.rc = zemra_os_nvme_list(paths, own);
    if (k.rc < 0) return;
    for (const auto& p : paths) {
      std::string got, model, serial, firmware, transport;
      uint64_t size = 0;
      if (devices.identify(p, got, model, serial, firmware, size, transport) == 0)
        k.paths.emplace(got, p);  // the first in path order stays
      else
        log()->debug("zemra_os_nvme_get_info failed: {}", p);
    }
  }
  PassDevices& devices_;
  Kind kinds_[2];
};

}  // namespace

// For each disk, the disk path is identified to get its NQN. The stornvme controller with that NQN
// then gives the PCI address and NUMA node, and the disk's own info gives id, model and length. A
// disk that fails identify, the controller lookup, the location or disk info is skipped with a
// log. A NUMA failure only leaves node -1. `list` is not cleared first, and 0 is returned even
// when every disk was skipped.
int get_nvme_subsys_list(NvmeSubsysList& list, NvmeHandles* held) {
  PassDevices devices(held);
  ControllersByNqn controllers(devices);
  std::set<std::string> disks;
  int rc = list_disks(disks, false, true);
  if (rc < 0) {
    log()->error("Failed to list disks");
    return rc;
  }
  for (const auto& path : disks) {
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    if (devices.identify(path, nqn, model, serial, firmware, size, transport) != 0) {
      log()->debug("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    // get_bdf_by_nqn and get_numa_node_by_nqn, on the controllers listed
    // once for the whole inventory.
    PciAddress address = 0;
    std::string ctrl_path;
    int r = controllers.find(nqn, false, ctrl_path);
    if (r < 0) log()->error("Failed to get devpath of nqn {}", nqn);
    if (r < 0 || location_of(ctrl_path, false, address) != 0) {
      log()->warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    int node = -1;
    if (devices.numa_node(ctrl_path, node) != 0) node = -1;
    std::string disk_id, disk_model;
    uint64_t length = 0;
    uint8_t rotational = 0;
    if (devices.disk_info(path, disk_id, disk_model, length, rotational) != 0) {
      log()->warn("Failed to get disk info: {}", path);
      continue;
    }
    // The disk's model, when it reports one, replaces the model from the Identify page.
    if (!disk_model.empty()) model = disk_model;
    NvmeNamespace ns;
    ns.nsid = 1;
    ns.disk_id = disk_id;
    ns.size = length;
    ns.dev_path = path;
    NvmeController ctrl;
    ctrl.address = format_bdf(address);
    ctrl.transport = transport;
    ctrl.dev_path = path;
    ctrl.numa_node = node;
    // Entries are keyed by NQN, and namespaces and controllers are replaced rather than merged.
    // When two disks answer the same NQN, the later disk in path order wins. ctrl.dev_path is the
    // disk path, not ctrl_path.
    NvmeSubsys& sub = list.subsystems[nqn];
    sub.name.clear();
    sub.nqn = nqn;
    sub.model = model;
    sub.serial = serial;
    sub.firmware = firmware;
    sub.namespaces = {{ns.nsid, ns}};
    sub.controllers = {{ctrl.tag, ctrl}};
    // Disk ids key this map, so a repeated id keeps the last disk's entry.
    list.disks[disk_id] = NvmeDiskRef{nqn, 1};
  }
  return 0;
}

}  // namespace zemra
