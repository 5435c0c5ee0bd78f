/*
 * Provides disk access for the platform requests on Windows. It lists disk interfaces through the
 * Setup API and reads each disk's WWID, model and size with storage IOCTLs, then maps WWIDs back
 * to device paths. It finds the volumes on a disk so it can dismount them while the disk's offline
 * and read-only attributes change, and it does raw sector-rounded reads and writes. Functions
 * return 0 or a negative code and log their failures. Each function that opens a disk or volume
 * for its own work closes it before returning, while open_disk_volumes hands its open handles to
 * the caller. The system disk's identities are cached behind a mutex until reset.
 */
#include "zemraserver/platform/disk.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/bytes.h"
#include "zemraserver/platform/devinfo.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

namespace {

// Records which kind of identifier the WWID text currently comes from; this decides whether a
// later identifier in the chain may replace it.
enum class Taken { kNone, kT10, kEui, kNaa, kName };

constexpr uint32_t kIdTypeVendorId = 1;
constexpr uint32_t kIdTypeEui64 = 2;
constexpr uint32_t kIdTypeFcphName = 3;  // NAA
constexpr uint32_t kIdTypeScsiNameString = 8;
constexpr size_t kIdHeader = 16;  // code set, type, size, next offset, association

}  // namespace

// STORAGE_DEVICE_ID_DESCRIPTOR: uint32 version (16), uint32 size, uint32
// count, then the identifiers from byte 12, each chained by its next offset.
int parse_device_id_descriptor(const uint8_t* buf, size_t len, std::string& wwid) {
  // The descriptor head needs 12 bytes and version 16, else -22; a descriptor that lists no
  // identifiers gives -2.
  if (len < 12 || le32(buf) != 16) return -22;
  uint32_t count = le32(buf + 8);
  if (count == 0) return -2;
  std::string text;
  Taken taken = Taken::kNone;
  size_t pos = 12;
  // Walks at most `count` identifiers; each step checks that the 16-byte header and then its
  // `size` payload bytes lie inside `len` before reading them, so a chain running past the answer
  // gives -22.
  for (uint32_t i = 0; i < count; ++i) {
    if (pos > len || len - pos < kIdHeader) return -22;
    const uint8_t* id = buf + pos;
    uint32_t type = le32(id + 4);
    uint16_t size = le16(id + 8);
    uint16_t next = le16(id + 10);
    uint32_t association = le32(id + 12);
    if (len - pos - kIdHeader < size) return -22;
    const char* bytes = reinterpret_cast<const char*>(id + kIdHeader);
    // Only identifiers with association 0 are considered, and later ones override earlier ones by
    // rank. A T10 id replaces only nothing or another T10 id, and an EUI-64 of 8, 12 or 16 bytes
    // replaces anything but NAA. An NAA of 8 or 16 bytes and a SCSI name string replace anything.
    // Example: T10, then EUI, then T10 ends with the EUI text.
    if (association == 0) {
      if (type == kIdTypeVendorId && (taken == Taken::kNone || taken == Taken::kT10)) {
        text = "t10." + std::string(bytes, size);
        taken = Taken::kT10;
      } else if (type == kIdTypeEui64 && (size == 8 || size == 12 || size == 16) &&
                 taken != Taken::kNaa) {
        text = "eui." + std::string(bytes, size);
        taken = Taken::kEui;
      } else if (type == kIdTypeFcphName && (size == 8 || size == 16)) {
        text = "naa.";
        // NAA bytes are printed as two uppercase hex digits each, so 8 bytes give a 16-digit text
        // after the 'naa.' prefix.
        for (uint16_t b = 0; b < size; ++b) text += fmt::format("{:02X}", uint8_t(bytes[b]));
        taken = Taken::kNaa;
      } else if (type == kIdTypeScsiNameString) {
        text = std::string(bytes, size);
        taken = Taken::kName;
      }
    }
    // A zero next offset ends the chain even when fewer than `count` identifiers were read;
    // otherwise the offset is relative to the current identifier.
    if (next == 0) break;
    pos += next;
  }
  // -2 when no identifier qualified under the rules above.
  if (taken == Taken::kNone) return -2;
  // The text ends at its first NUL and is capped at 255 bytes before any escaping.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.size() > 255) text.resize(255);
  // EUI-64 and T10 bytes are taken as they are; the WWID names the drive in
  // the stored configuration, whose texts must be UTF-8.
  wwid = escape_invalid_utf8(text);
  return 0;
}

// Three ways to match. The texts may be identical. A disk WWID starting with 'i' may equal the
// wanted text from the second character on, whatever the wanted first character is. Or a disk WWID
// of at least 12 characters may have a tail after its first 12 that equals the wanted text.
bool wwid_equal(std::string_view disk, std::string_view wanted) {
  if (disk == wanted) return true;
  if (!disk.empty() && disk[0] == 'i' && !wanted.empty() && disk.substr(1) == wanted.substr(1))
    return true;
  return disk.size() >= 12 && disk.substr(12) == wanted;
}

// Own disks are those whose friendly name starts with 'zemra' in any letter case.
bool is_own_disk_name(std::string_view name) { return iequal_prefix(name, "zemra"); }

// NVMe disks are recognised by 'ven_nvme' in all-lower or all-upper case anywhere in the path;
// mixed case does not match.
bool is_nvme_disk_path(std::string_view path) {
  return path.find("ven_nvme") != std::string_view::npos ||
         path.find("VEN_NVME") != std::string_view::npos;
}

// True only when the path starts with the four-character interface prefix \\?\.
bool is_interface_path(std::string_view path) { return path.substr(0, 4) == "\\\\?\\"; }

// ---------------------------------------------------------------------------
// Setup-API helpers

bool read_string_property(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY& key,
                          size_t max_bytes, std::string& out) {
  std::vector<BYTE> buf(max_bytes + 2, 0);
  DEVPROPTYPE type = 0;
  DWORD need = 0;
  // The call is told the buffer holds max_bytes, so the two extra zero bytes are never written; a
  // longer property makes the call fail and the function return false.
  if (!SetupDiGetDevicePropertyW(set, info, &key, &type, buf.data(),
                                 static_cast<DWORD>(max_bytes), &need, 0))
    return false;
  // Only plain string properties are accepted; any other type fails with ERROR_INVALID_PARAMETER
  // as the last error.
  if (type != DEVPROP_TYPE_STRING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The two spare zero bytes end the text even when the device filled the buffer.
  out = wide_to_mb(reinterpret_cast<const char16_t*>(buf.data()), CP_UTF8);
  return true;
}

namespace {

// Opens for read and write with shared read and write access, converting the UTF-8 path to UTF-16
// for the wide API; used for interface paths.
HANDLE open_rw_wide(const std::string& path) {
  std::u16string w = mb_to_wide(path.c_str(), CP_UTF8);
  return CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Narrow-API open with shared read and write; `flags` replaces the normal-file attribute, as in
// the backup-semantics open of disk_has_volume and the 0 passed by the raw I/O functions.
HANDLE open_a(const std::string& path, DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// Input record of IOCTL_STORAGE_QUERY_PROPERTY: property id, query type (always 0 from
// query_descriptor) and four spare bytes; the static_assert pins its 12-byte layout.
struct PropertyQuery {
  uint32_t property_id;
  uint32_t query_type;
  uint8_t additional[4];
};
static_assert(sizeof(PropertyQuery) == 12);

constexpr size_t kQueryBufferSize = 1036;
constexpr UINT MAX_PATH_CHARS = 260;

// The disk numbers of the extents in a VOLUME_DISK_EXTENTS answer, bounded
// by the bytes the volume returned.
std::vector<uint32_t> extent_disks(const uint8_t* buf, size_t returned) {
  std::vector<uint32_t> out;
  // Fewer than 8 bytes cannot hold the extent count and the 8-byte head, so no disks are reported.
  if (returned < 8) return out;
  uint32_t count = le32(buf);
  // Each extent takes 24 bytes after the 8-byte head, with its disk number first. Only extents
  // lying wholly inside the answer are read, so a count larger than the data stops early. Example:
  // returned 56 gives fit 2 even if count says 3.
  size_t fit = (returned - 8) / 24;
  for (size_t i = 0; i < count && i < fit; ++i) out.push_back(le32(buf + 8 + 24 * i));
  return out;
}

// Uses a 1024-byte answer buffer; on IOCTL failure the error is logged, false is returned and
// `disks` is left untouched.
bool volume_extents(HANDLE vol, const std::string& name, std::vector<uint32_t>& disks) {
  std::vector<uint8_t> buf(1024, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(vol, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(),
                       static_cast<DWORD>(buf.size()), &returned, nullptr)) {
    log()->error("{} IOCTL failed. last error = 0x{:08X}", name, GetLastError());
    return false;
  }
  disks = extent_disks(buf.data(), std::min<size_t>(returned, buf.size()));
  return true;
}

// Every volume name without its trailing backslash.
std::vector<std::string> volume_names() {
  std::vector<std::string> names;
  char name[1024];
  HANDLE find = FindFirstVolumeA(name, sizeof(name));
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    // Forces a terminator in case the name filled the whole buffer.
    name[sizeof(name) - 1] = 0;
    std::string n(name);
    // Strips the trailing backslash so that opening the name reaches the volume itself rather than
    // its root folder.
    if (!n.empty() && n.back() == '\\') n.pop_back();
    names.push_back(n);
  } while (FindNextVolumeA(find, name, sizeof(name)));
  FindVolumeClose(find);
  return names;
}

// Unlock failures are ignored, and every volume in the list gets its unlock attempt.
void unlock_volumes(const std::vector<HANDLE>& volumes) {
  for (HANDLE v : volumes) {
    DWORD returned = 0;
    DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    GetLogicalDrives();
  }
}

// Caches the system disk's NQN and WWID; get_rootfs_disk_ids fills it and reset_rootfs_disk_ids
// clears it, both under g_rootfs_mu.
std::mutex g_rootfs_mu;
std::set<std::string> g_rootfs_ids;

}  // namespace

// ---------------------------------------------------------------------------
// Listing and identity

int list_disks(std::set<std::string>& out, bool own, bool nvme) {
  // A device is skipped when its friendly name cannot be read, when its own-disk flag or NVMe flag
  // differs from the wanted one, or when its interface path cannot be read; inactive interfaces
  // are kept.
  const bool listed = for_each_present_device(GUID_DEVINTERFACE_DISK, [&](HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::string name;
    if (!read_string_property(set, &info, DEVPKEY_Device_FriendlyName, 8192, name)) return;
    if (is_own_disk_name(name) != own) return;
    std::string path;
    if (interface_path(set, &info, GUID_DEVINTERFACE_DISK, path,
                       {.enum_failed = "SetupDiEnumDeviceInterfaces failed",
                        .detail_failed = "SetupDiGetDeviceInterfaceDetail failed",
                        .skip_inactive = false}) != 0)
      return;
    if (is_nvme_disk_path(path) != nvme) return;
    out.insert(path);
  });
  // -5 only when the devices cannot be listed at all; an empty set still returns 0.
  if (!listed) {
    log()->error("SetupDiGetClassDevs failed: {}", GetLastError());
    return -5;
  }
  return 0;
}

// Lists disks that are neither own disks nor NVMe.
int list_scsi_disks(std::set<std::string>& out) { return list_disks(out, false, false); }

namespace {

// Queries storage property `property` into `buf` and checks the descriptor's
// header: at least `min_len` bytes answered, its version `version`. Failures
// are logged under `caller`.
int query_descriptor(HANDLE h, uint32_t property, size_t min_len, uint32_t version,
                     const char* caller, std::vector<uint8_t>& buf, size_t& len) {
  try {
    // The buffer is reset to kQueryBufferSize zero bytes on each call, so stale data from a
    // previous answer never remains.
    buf.assign(kQueryBufferSize, 0);
  } catch (const std::bad_alloc&) {
    log()->error("{}: allocate buffer failed", caller);
    return -12;
  }
  PropertyQuery q{property, 0, {0, 0, 0, 0}};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), buf.data(),
                       static_cast<DWORD>(buf.size()), &returned, nullptr)) {
    log()->error("{}: DeviceIoControl failed: {}", caller, GetLastError());
    return -22;
  }
  // Only the bytes actually returned count; the header check then needs min_len of them and the
  // expected version word at byte 0.
  len = std::min<size_t>(returned, buf.size());
  if (len < min_len || le32(buf.data()) != version) {
    log()->error("{}: data descriptor header not valid.", caller);
    return -22;
  }
  return 0;
}

}  // namespace

int scsi_get_dev_wwid(HANDLE h, std::string& wwid) {
  std::vector<uint8_t> buf;
  size_t len = 0;
  // The device-id descriptor must answer at least 12 bytes with version 16, the same head that
  // parse_device_id_descriptor checks again.
  if (int rc = query_descriptor(h, kStorageDeviceIdProperty, 12, 16, "scsi_get_dev_wwid", buf, len))
    return rc;
  int rc = parse_device_id_descriptor(buf.data(), len, wwid);
  // -22 from the parser means a malformed identifier chain; -2 (no usable identifier) is passed up
  // without a log line.
  if (rc == -22) log()->error("scsi_get_dev_wwid: identifier runs past the answer");
  return rc;
}

int scsi_get_dev_model(HANDLE h, std::string& model) {
  std::vector<uint8_t> buf;
  size_t len = 0;
  if (int rc = query_descriptor(h, kStorageDeviceProperty, 20, 40, "scsi_get_dev_model", buf, len))
    return rc;
  // The word at byte 16 is the offset of the product id text inside the answer; 0 means the device
  // reports none and gives -2.
  uint32_t off = le32(buf.data() + 16);
  if (off == 0) {
    log()->error("scsi_get_dev_model: no product id found");
    return -2;
  }
  if (off >= len) {
    log()->error("scsi_get_dev_model: product id offset {} past the answer", off);
    return -22;
  }
  const char* text = reinterpret_cast<const char*>(buf.data() + off);
  // strnlen stops at the end of the answer when the text has no terminator, and invalid UTF-8 is
  // escaped so the model can be stored as UTF-8.
  model = escape_invalid_utf8(std::string_view(text, strnlen(text, len - off)));
  return 0;
}

int scsi_get_dev_size(HANDLE h, uint64_t& size) {
  uint64_t length = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length),
                       &returned, nullptr)) {
    log()->error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  // A short answer is treated as failure; `size` keeps its old value on every failure path.
  if (returned < sizeof(length)) {
    log()->error("scsi_get_dev_size: short answer of {} bytes", returned);
    return -5;
  }
  size = length;
  return 0;
}

int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                      uint64_t& size, uint8_t& rotational) {
  HANDLE h = open_rw_wide(path);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    log()->error("Failed to CreateFile {}: {}", path, e);
    // An open failure returns the Win32 error negated, unlike the fixed codes used elsewhere; for
    // example, error 2 gives -2.
    return -static_cast<int>(e);
  }
  int rc = scsi_get_dev_info(h, path, wwid, model, size, rotational);
  CloseHandle(h);
  return rc;
}

int scsi_get_dev_info(HANDLE h, const std::string& path, std::string& wwid, std::string& model,
                      uint64_t& size, uint8_t& rotational) {
  // WWID and model failures are only logged; each query runs regardless of the others, and the
  // return code reflects the size query alone. Rotational is always reported as 0.
  int rc = scsi_get_dev_wwid(h, wwid);
  if (rc < 0) log()->warn("Faid to get WWID of {}: {}", path, rc);
  rc = scsi_get_dev_model(h, model);
  if (rc < 0) log()->warn("Faid to get model of {}: {}", path, rc);
  rc = scsi_get_dev_size(h, size);
  if (rc < 0) log()->error("Faid to get size of {}: {}", path, rc);
  rotational = 0;
  return rc < 0 ? rc : 0;
}

int get_disk_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                  uint8_t& rotational) {
  return scsi_get_dev_info(path, wwid, model, size, rotational);
}

int get_dev_size_by_path(const std::string& path, uint64_t& size) {
  // Returns -13 when the path cannot be opened, otherwise the size query's code.
  HANDLE h = open_a(path, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  int rc = scsi_get_dev_size(h, size);
  CloseHandle(h);
  if (rc < 0) {
    log()->error("Faid to get size of {}: {}", path, rc);
    return rc;
  }
  log()->debug("Got total size of {} => {}", path, size);
  return 0;
}

int get_dev_type_by_path(const std::string& path, std::string& id, int& type) {
  int rc;
  // The path prefix, compared without case, picks the query. NVMe disks report their NVMe identity
  // and own disks are refused with -22 without setting `type`. Anything else is read as SCSI, and
  // its WWID becomes `id`.
  if (iequal_prefix(path, "\\\\?\\scsi#disk&ven_nvme")) {
    type = kPdtNvmePci;
    std::string model, serial, firmware, transport;
    uint64_t size = 0;
    rc = zemra_os_nvme_get_info(path, id, model, serial, firmware, size, transport);
  } else if (iequal_prefix(path, "\\\\?\\scsi#disk&ven_zemra")) {
    return -22;
  } else {
    type = kPdtScsi;
    std::string model;
    uint64_t size = 0;
    uint8_t rotational = 0;
    rc = scsi_get_dev_info(path, id, model, size, rotational);
  }
  // Positive codes are folded to 0.
  return rc < 0 ? rc : 0;
}

std::set<std::string> get_rootfs_disk_ids() {
  std::lock_guard<std::mutex> g(g_rootfs_mu);
  // A cached non-empty set is returned at once. An empty set means the lookup runs again, so a
  // failed lookup is retried on every call.
  if (!g_rootfs_ids.empty()) return g_rootfs_ids;
  WCHAR win_dir[MAX_PATH_CHARS] = {};
  // A result of 0 means failure, and a result of MAX_PATH_CHARS or more means the directory did
  // not fit the buffer.
  UINT n = GetWindowsDirectoryW(win_dir, MAX_PATH_CHARS);
  if (n == 0 || n >= MAX_PATH_CHARS) {
    log()->error("Failed to get Windows directory");
    return g_rootfs_ids;
  }
  log()->debug("win path: {}\n", wide_to_mb(win_dir, CP_UTF8));
  WCHAR vol_path[MAX_PATH_CHARS] = {};
  if (!GetVolumePathNameW(win_dir, vol_path, MAX_PATH_CHARS)) {
    log()->error("Failed to get windows volume path: {}", GetLastError());
    return g_rootfs_ids;
  }
  log()->debug("vol path: {}", wide_to_mb(vol_path, CP_UTF8));
  WCHAR vol_name[MAX_PATH_CHARS] = {};
  if (!GetVolumeNameForVolumeMountPointW(vol_path, vol_name, MAX_PATH_CHARS)) {
    log()->error("Failed to get windows volume name: {}", GetLastError());
    return g_rootfs_ids;
  }
  std::string name = wide_to_mb(vol_name, CP_UTF8);
  // The volume name loses its trailing backslash so that it opens as the volume device for the
  // queries below.
  if (!name.empty() && name.back() == '\\') name.pop_back();
  log()->debug("vol name: {}", name);
  std::string nqn, model, serial, firmware, transport;
  uint64_t size = 0;
  // The same volume is asked both for an NVMe NQN and for a SCSI WWID; each non-empty answer joins
  // the set, so the set may hold zero, one or two ids.
  if (zemra_os_nvme_get_info(name, nqn, model, serial, firmware, size, transport) == 0 &&
      !nqn.empty()) {
    log()->debug("got nqn {}", nqn);
    g_rootfs_ids.insert(nqn);
  }
  std::string wwid;
  uint8_t rotational = 0;
  if (scsi_get_dev_info(name, wwid, model, size, rotational) == 0 && !wwid.empty()) {
    log()->debug("got wwid {}", wwid);
    g_rootfs_ids.insert(wwid);
  }
  return g_rootfs_ids;
}

// Empties the cache so the next get_rootfs_disk_ids call looks the ids up again.
void reset_rootfs_disk_ids() {
  std::lock_guard<std::mutex> g(g_rootfs_mu);
  g_rootfs_ids.clear();
}

// ---------------------------------------------------------------------------
// Lookups

int scsi_get_devpath_by_wwid(const std::string& wanted, std::string& path) {
  std::set<std::string> disks;
  // Only non-own, non-NVMe disks are searched; disks that fail to open or to answer are skipped,
  // and the first exact WWID match wins, so -2 means none matched.
  int rc = list_disks(disks, false, false);
  if (rc < 0) return rc;
  for (const auto& p : disks) {
    HANDLE h = open_rw_wide(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string wwid;
    int r = scsi_get_dev_wwid(h, wwid);
    CloseHandle(h);
    if (r < 0) continue;
    log()->info("scsi_get_dev_wwid: {}: {}", p, wwid);
    if (wwid == wanted) {
      path = p;
      return 0;
    }
  }
  return -2;
}

bool get_device_number(HANDLE h, uint32_t& number) {
  // STORAGE_DEVICE_NUMBER: device type, device number, partition number.
  uint32_t answer[3] = {0, 0, 0};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, answer, sizeof(answer),
                       &returned, nullptr))
    return false;
  // At least the device type and device number words (8 bytes) must come back; the partition
  // number is not used.
  if (returned < 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  number = answer[1];
  return true;
}

// For example, 3 gives \\.\PHYSICALDRIVE3.
std::string physical_drive_path(uint32_t number) {
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
}

int get_vd_disk_path_by_wwid(const std::string& wanted, std::string& path) {
  // `path` stays N/A unless an own disk matches.
  path = "N/A";
  std::set<std::string> disks;
  int rc = list_disks(disks, true, false);
  if (rc < 0) return rc;
  for (const auto& p : disks) {
    HANDLE h = open_rw_wide(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string wwid;
    // Own disks are matched with the looser rules of wwid_equal, and the first match ends the
    // search.
    if (scsi_get_dev_wwid(h, wwid) == 0 && wwid_equal(wwid, wanted)) {
      uint32_t number = 0;
      // The PHYSICALDRIVE form is preferred; when the device number cannot be read, the interface
      // path is given instead, still with result 0.
      if (get_device_number(h, number)) {
        path = physical_drive_path(number);
      } else {
        log()->error("error: {}", GetLastError());
        path = p;
      }
      CloseHandle(h);
      return 0;
    }
    CloseHandle(h);
  }
  return -2;
}

// ---------------------------------------------------------------------------
// Volumes and attributes

std::vector<HANDLE> open_disk_volumes(HANDLE disk) {
  std::vector<HANDLE> out;
  uint32_t number = 0;
  // Without the disk's number no volume can be matched, so the list stays empty.
  if (!get_device_number(disk, number)) return out;
  for (const auto& name : volume_names()) {
    HANDLE v = open_a(name, GENERIC_READ);
    if (v == INVALID_HANDLE_VALUE) {
      log()->error("open {} failed. last error = 0x{:08X}", name, GetLastError());
      continue;
    }
    std::vector<uint32_t> disks;
    // A volume is kept when any of its extents lies on this disk; kept handles stay open, and the
    // caller must close them.
    if (volume_extents(v, name, disks) &&
        std::find(disks.begin(), disks.end(), number) != disks.end())
      out.push_back(v);
    else
      CloseHandle(v);
  }
  return out;
}

bool disk_has_volume(const std::string& disk_path) {
  std::set<uint32_t> numbers;
  for (const auto& name : volume_names()) {
    // Access 0 with backup semantics opens the volume just for the extent query.
    HANDLE v = open_a(name, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (v == INVALID_HANDLE_VALUE) {
      log()->error("open {} failed. last error = 0x{:08X}", name, GetLastError());
      continue;
    }
    std::vector<uint32_t> disks;
    // The disk numbers of every volume that answered are gathered before this disk's own number is
    // read.
    if (volume_extents(v, name, disks)) numbers.insert(disks.begin(), disks.end());
    CloseHandle(v);
  }
  HANDLE d = open_a(disk_path, GENERIC_READ);
  if (d == INVALID_HANDLE_VALUE) {
    // A disk that cannot be checked counts as in use.
    log()->error("open {} failed. last error = 0x{:08X}", disk_path, GetLastError());
    return true;
  }
  uint32_t number = 0;
  bool ok = get_device_number(d, number);
  if (!ok) log()->error("{} IOCTL failed. last error = 0x{:08X}", disk_path, GetLastError());
  CloseHandle(d);
  // A disk whose number cannot be read also counts as in use.
  return !ok || numbers.count(number) > 0;
}

void lock_and_dismount_volume(HANDLE volume) {
  bool locked = false;
  // Makes up to five lock attempts; the dismount below runs even when none of them succeeded.
  for (int i = 0; i < 5 && !locked; ++i) {
    DWORD returned = 0;
    locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
  }
  if (!locked) log()->warn("lock volume failed. last error = 0x{:08X}", GetLastError());
  DWORD returned = 0;
  DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool set_disk_attributes(HANDLE disk, uint64_t mask, bool set) {
  // The 40-byte record holds version 40 at byte 0, the persist flag at byte 4, the new attribute
  // values at byte 8 and the mask of attributes to change at byte 16. With `set` false, the masked
  // attributes are written as 0.
  uint8_t rec[40] = {};
  uint32_t version = 40;
  uint64_t attributes = set ? mask : 0;
  std::memcpy(rec, &version, 4);
  rec[4] = 0;  // the change does not survive a reboot
  std::memcpy(rec + 8, &attributes, 8);
  std::memcpy(rec + 16, &mask, 8);
  DWORD returned = 0;
  return DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, rec, sizeof(rec), nullptr, 0,
                         &returned, nullptr) != FALSE;
}

int set_disk_offline(const std::string& path, bool offline) {
  HANDLE disk = open_a(path, GENERIC_READ | GENERIC_WRITE);
  if (disk == INVALID_HANDLE_VALUE) {
    log()->debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    return -11;
  }
  // Volumes on the disk are found first, and their handles are closed at the end whatever happens.
  std::vector<HANDLE> volumes = open_disk_volumes(disk);
  bool failed = false;
  // Going offline takes two rounds: dismount, set read-only, unlock, then dismount again, set
  // offline, unlock. Each step runs even after an earlier one failed, and any failure gives -5.
  if (offline) {
    for (HANDLE v : volumes) lock_and_dismount_volume(v);
    if (!set_disk_attributes(disk, kDiskAttributeReadOnly, true)) {
      log()->error("Set {} readonly failed. last error = 0x{:08X}", path, GetLastError());
      failed = true;
    }
    unlock_volumes(volumes);
    for (HANDLE v : volumes) lock_and_dismount_volume(v);
    if (!set_disk_attributes(disk, kDiskAttributeOffline, true)) {
      log()->error("Set {} offline failed. last error = 0x{:08X}", path, GetLastError());
      failed = true;
    }
    unlock_volumes(volumes);
  } else {
    // Going online clears read-only, then offline, without locking or dismounting the volumes.
    if (!set_disk_attributes(disk, kDiskAttributeReadOnly, false)) {
      log()->error("Clear {} readonly failed. last error = 0x{:08X}", path, GetLastError());
      failed = true;
    }
    if (!set_disk_attributes(disk, kDiskAttributeOffline, false)) {
      log()->error("Set {} online failed. last error = 0x{:08X}", path, GetLastError());
      failed = true;
    }
  }
  for (HANDLE v : volumes) CloseHandle(v);
  CloseHandle(disk);
  return failed ? -5 : 0;
}

int set_disk_readonly(const std::string& path, bool read_only) {
  HANDLE disk = open_a(path, GENERIC_READ | GENERIC_WRITE);
  if (disk == INVALID_HANDLE_VALUE) {
    log()->debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    return -11;
  }
  std::vector<HANDLE> volumes = open_disk_volumes(disk);
  bool failed = false;
  // Making a disk writable clears read-only before the volumes are dismounted; making it read-only
  // sets the flag after they are dismounted.
  if (!read_only && !set_disk_attributes(disk, kDiskAttributeReadOnly, false)) {
    log()->error("Clear {} readonly failed. last error = 0x{:08X}", path, GetLastError());
    failed = true;
  }
  for (HANDLE v : volumes) lock_and_dismount_volume(v);
  if (read_only && !set_disk_attributes(disk, kDiskAttributeReadOnly, true)) {
    log()->error("Set {} readonly failed. last error = 0x{:08X}", path, GetLastError());
    failed = true;
  }
  unlock_volumes(volumes);
  for (HANDLE v : volumes) CloseHandle(v);
  CloseHandle(disk);
  return failed ? -5 : 0;
}

// ---------------------------------------------------------------------------
// Raw I/O

int dev_rw(const std::string& path, void* buf, uint64_t offset, uint64_t length, bool read) {
  constexpr uint64_t kSector = 4096;
  // These bounds keep the rounded span within 32 bits for the DWORD transfer size and keep offset
  // plus span from wrapping past 64 bits.
  if (length > UINT32_MAX - kSector || offset > UINT64_MAX - length - kSector) return -22;
  // The transfer is rounded up to whole 4096-byte sectors, and a zero length still moves one
  // sector. Example: length 5000 gives span 8192 and a bounce buffer, while length 8192 transfers
  // straight from `buf`.
  uint64_t span = (length + kSector - 1) / kSector * kSector;
  if (span == 0) span = kSector;
  bool bounce = span != length;
  HANDLE h = open_a(path, GENERIC_READ | GENERIC_WRITE, 0);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  auto seek = [&]() {
    LARGE_INTEGER dist, pos;
    dist.QuadPart = static_cast<int64_t>(offset);
    pos.QuadPart = -1;
    if (!SetFilePointerEx(h, dist, &pos, FILE_BEGIN) || static_cast<uint64_t>(pos.QuadPart) != offset) {
      log()->error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                   pos.QuadPart);
      return false;
    }
    return true;
  };
  int rc = 0;
  std::vector<uint8_t> tmp;
  uint8_t* data = static_cast<uint8_t*>(buf);
  DWORD want = static_cast<DWORD>(span);
  if (bounce) {
    tmp.assign(span, 0);
    data = tmp.data();
  }
  // The do/while(false) lets each failure break out to the single CloseHandle below.
  do {
    if (read || bounce) {
      // A write of part of a sector keeps the bytes around it.
      if (!seek()) {
        rc = -5;
        break;
      }
      DWORD done = 0;
      // A short read counts as failure and is logged with ERROR_HANDLE_EOF in place of the last
      // error.
      if (!ReadFile(h, data, want, &done, nullptr) || done != want) {
        log()->error("Failed to read offset({})-({})bytes => {}", offset, want,
                     done != want ? ERROR_HANDLE_EOF : GetLastError());
        rc = -5;
        break;
      }
      // A read ends here, copying `length` bytes out of the bounce buffer. A bounced write instead
      // copies the caller's bytes over the start of the sectors just read and writes them back.
      // Example: a write of 5000 bytes reads 8192, replaces the first 5000 and writes all 8192.
      if (read) {
        if (bounce) std::memcpy(buf, data, length);
        break;
      }
      std::memcpy(data, buf, length);
    }
    // The read moved the file position, so the write seeks back to `offset` first.
    if (!seek()) {
      rc = -5;
      break;
    }
    DWORD done = 0;
    if (!WriteFile(h, data, want, &done, nullptr) || done != want) {
      log()->error("Failed to write offset({})-({})bytes => {}", offset, want,
                   done != want ? ERROR_HANDLE_EOF : GetLastError());
      rc = -5;
    }
  } while (false);
  CloseHandle(h);
  return rc;
}

// Returns -13 when the path cannot be opened and -5 when the flush fails.
int dev_flush(const std::string& path) {
  HANDLE h = open_a(path, GENERIC_READ | GENERIC_WRITE, 0);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  int rc = 0;
  if (!FlushFileBuffers(h)) {
    log()->error("Failed to flush {}: {}", path, GetLastError());
    rc = -5;
  }
  CloseHandle(h);
  return rc;
}

}  // namespace zemra
