// Volumes of the simulated host (machine.json "volumes"), the Windows folder
// and the volume-enumeration calls.
#include <cstring>
#include <memory>
#include <mutex>

#include "hostsim/device.h"
#include "hostsim/handles.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"
#include "hostsim/win_storage.h"
#include "hostsim/helpers.h"

namespace hostsim {

namespace {

// Serves the host's volumes from machine.json "volumes" and the Win32 calls that list and locate
// them. open_volume matches a path to a volume by name and returns a VolumeDevice, which answers
// lock, unlock, dismount and disk-extent codes itself and passes every other code to a disk device
// built from its first extent whose disk is found. FindFirstVolumeA takes a snapshot of the volume
// names into a VolumeFind handle that FindNextVolumeA steps through. GetLogicalDrives,
// GetVolumePathNameW and GetVolumeNameForVolumeMountPointW read each volume's "mount".
constexpr uint32_t kLockVolume = 0x00090018;
constexpr uint32_t kUnlockVolume = 0x0009001C;
constexpr uint32_t kDismountVolume = 0x00090020;
constexpr uint32_t kGetDiskExtents = 0x00560000;

// Drops at most one trailing backslash, so "C:\\" and "C:" compare equal.
std::string strip_slash(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

class VolumeDevice : public Device {
 public:
  // Extents whose disk is not found are skipped, so they are neither reported nor counted; disk_
  // comes from the first extent found, even when a volume spans several disks.
  VolumeDevice(Host& host, std::string path, json volume)
      : host_(host), path_(std::move(path)), volume_(std::move(volume)) {
    auto m_view = host_.view();
  const json& m = *m_view;
    for (const auto& e : section(volume_, "extents")) {
      json d = find_disk(m, e.value("disk", std::string()));
      if (d.is_null()) continue;
      if (!disk_) disk_ = make_disk_device_for_volume(host_, path_, d);
      extents_.push_back({d.value("device_number", 0u), e.value("offset", uint64_t{0}),
                          e.value("length", uint64_t{0})});
    }
  }
  std::string path() const override { return path_; }

  uint32_t ioctl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                 uint32_t* returned, json& detail) override {
    std::string name = volume_.value("name", std::string());
    switch (code) {
      case kLockVolume:
        detail = {{"volume", name}, {"op", "lock"}};
        // A refused lock leaves locked_ false, so a following unlock returns 158.
        if (volume_.value("refuse_lock", false)) return win::ERROR_ACCESS_DENIED;
        locked_ = true;
        return 0;
      case kUnlockVolume:
        detail = {{"volume", name}, {"op", "unlock"}};
        if (!locked_) return 158;  // ERROR_NOT_LOCKED
        locked_ = false;
        return 0;
      case kDismountVolume:
        // Succeeds whether or not the volume is locked and leaves locked_ as it is; the lock state
        // only goes into detail.
        detail = {{"volume", name}, {"op", "dismount"}, {"locked", locked_}};
        return 0;
      case kGetDiskExtents: {
        // Output layout: 8 bytes holding the count in the first 4, then 24 bytes an extent (device
        // number at 0, offset at 8, length at 16). Two extents need 8 + 2*24 = 56 bytes.
        size_t need = 8 + 24 * extents_.size();
        if (out_size < 8) return win::ERROR_INSUFFICIENT_BUFFER;
        std::memset(out, 0, out_size);
        uint32_t n = static_cast<uint32_t>(extents_.size());
        std::memcpy(out, &n, 4);
        // A buffer of at least 8 bytes but short of need (say 32 for two extents) gets only the
        // count, with returned = 8, so the caller can size a second call.
        if (out_size < need) {
          *returned = 8;
          return win::ERROR_MORE_DATA;
        }
        auto* p = static_cast<uint8_t*>(out) + 8;
        for (const auto& e : extents_) {
          std::memcpy(p, &e.number, 4);
          std::memcpy(p + 8, &e.offset, 8);
          std::memcpy(p + 16, &e.length, 8);
          p += 24;
        }
        *returned = static_cast<uint32_t>(need);
        return 0;
      }
      default:
        // Storage queries reach the disk below the volume.
        if (disk_) return disk_->ioctl(code, in, in_size, out, out_size, returned, detail);
        return win::ERROR_INVALID_FUNCTION;
    }
  }

 private:
  struct Extent {
    uint32_t number;
    uint64_t offset;
    uint64_t length;
  };
  Host& host_;
  std::string path_;
  json volume_;
  std::shared_ptr<Device> disk_;
  std::vector<Extent> extents_;
  bool locked_ = false;
};

// The access argument is ignored. The first volume whose name matches wins, and error is set only
// when none matches.
std::shared_ptr<Device> open_volume(Host& host, const std::string& path, uint32_t,
                                    uint32_t& error) {
  auto m_view = host.view();
  const json& m = *m_view;
  for (const auto& v : section(m, "volumes")) {
    if (iequals(strip_slash(v.value("name", std::string())), strip_slash(path)))
      return std::make_shared<VolumeDevice>(host, path, v);
  }
  error = win::ERROR_FILE_NOT_FOUND;
  return nullptr;
}

// names is fixed when FindFirstVolumeA runs; next indexes the name the next FindNextVolumeA
// returns.
class VolumeFind : public Object {
 public:
  std::vector<std::string> names;
  size_t next = 0;
};


// size counts the terminator: "C:\\" needs 4. A null or short buffer fails without writing
// anything.
win::BOOL copy_narrow(const std::string& s, win::LPSTR buf, win::DWORD size) {
  if (!buf || size < s.size() + 1) return fail(win::ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return win::TRUE;
}

// The size check is in UTF-16 units after conversion, not in UTF-8 bytes.
win::BOOL copy_wide(const std::string& s, win::LPWSTR buf, win::DWORD size) {
  std::u16string w = utf8_to_utf16(s);
  if (!buf || size < w.size() + 1) return fail(win::ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  return win::TRUE;
}

std::string windows_dir(const json& m) { return m.value("windows_dir", std::string("C:\\Windows")); }

}  // namespace

void register_volumes() { add_device_opener(open_volume); }

namespace win {

HANDLE FindFirstVolumeA(LPSTR name, DWORD size) {
  auto host = host_or_fail();
  if (!host) return INVALID_HANDLE_VALUE;
  auto find = std::make_shared<VolumeFind>();
  for (const auto& v : section((*host->view()), "volumes"))
    find->names.push_back(v.value("name", std::string()));
  if (find->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // If the first name does not fit, no handle is made and the snapshot is dropped.
  if (!copy_narrow(find->names[0], name, size)) return INVALID_HANDLE_VALUE;
  find->next = 1;
  return add_handle(find);
}

BOOL FindNextVolumeA(HANDLE h, LPSTR name, DWORD size) {
  auto find = find_handle_as<VolumeFind>(h);
  if (!find) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return fail(ERROR_NO_MORE_FILES);
  // next is not advanced on failure, so a retry with a larger buffer returns the same name.
  if (!copy_narrow(find->names[find->next], name, size)) return FALSE;
  ++find->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE h) {
  if (!find_handle_as<VolumeFind>(h)) return fail(ERROR_INVALID_HANDLE);
  remove_handle(h);
  return TRUE;
}

DWORD GetLogicalDrives() {
  auto host = host_or_fail();
  if (!host) return 0;
  DWORD mask = 0;
  for (const auto& v : section((*host->view()), "volumes")) {
    std::string mount = v.value("mount", std::string());
    // Only mounts that begin with a letter and a colon count; bit 0 is A, so "d:\\" sets bit 3
    // (value 8).
    if (mount.size() >= 2 && mount[1] == ':') {
      char c = mount[0];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (c >= 'A' && c <= 'Z') mask |= 1u << (c - 'A');
    }
  }
  host->journal().record("GetLogicalDrives", {{"mask", mask}});
  return mask;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  auto host = host_or_fail();
  if (!host) return 0;
  std::u16string w = utf8_to_utf16(windows_dir(*host->view()));
  // A short buffer gets the size needed with the terminator. With "C:\\Windows" (10 characters),
  // size 10 returns 11, and size 11 copies it and returns 10.
  if (!buffer || size < w.size() + 1) return static_cast<UINT>(w.size() + 1);
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  return static_cast<UINT>(w.size());
}

BOOL GetVolumePathNameW(LPCWSTR file_w, LPWSTR buffer, DWORD size) {
  auto host = host_or_fail();
  if (!host) return FALSE;
  if (!file_w) return fail(ERROR_INVALID_PARAMETER);
  std::string file = utf16_to_utf8(std::u16string_view(file_w, wlen(file_w)));
  std::string best;
  for (const auto& v : section((*host->view()), "volumes")) {
    std::string mount = v.value("mount", std::string());
    // Mounts no longer than the current best are skipped, so the longest matching mount wins and
    // the first of equal length stays. Mounts "C:\\" and "C:\\data\\" give "C:\\data\\" for
    // "C:\\data\\x", but only "C:\\" for "C:\\database".
    if (mount.empty() || mount.size() <= best.size()) continue;
    std::string bare = strip_slash(mount);
    if (file.size() >= bare.size() && iequals(file.substr(0, bare.size()), bare) &&
        (file.size() == bare.size() || file[bare.size()] == '\\'))
      best = mount;
  }
  // Falls back to the drive root even when no volume is mounted there.
  if (best.empty() && file.size() >= 2 && file[1] == ':') best = file.substr(0, 2) + "\\";
  if (best.empty()) return fail(ERROR_PATH_NOT_FOUND);
  return copy_wide(best, buffer, size);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_w, LPWSTR buffer, DWORD size) {
  auto host = host_or_fail();
  if (!host) return FALSE;
  if (!mount_w) return fail(ERROR_INVALID_PARAMETER);
  std::string mount = utf16_to_utf8(std::u16string_view(mount_w, wlen(mount_w)));
  // The mount must end with a backslash and must match a volume's mount exactly apart from case;
  // no slash is stripped.
  if (mount.empty() || mount.back() != '\\') return fail(ERROR_INVALID_PARAMETER);
  for (const auto& v : section((*host->view()), "volumes"))
    if (iequals(v.value("mount", std::string()), mount))
      return copy_wide(v.value("name", std::string()), buffer, size);
  return fail(ERROR_FILE_NOT_FOUND);
}

}  // namespace win
}  // namespace hostsim
