/*
 * Opens the driver's device interfaces, or any path, as shared handles that close themselves. Each
 * opener wraps the Win32 handle in a ZemraWinHandle held by shared_ptr, so the destructor closes
 * it through close_handle when the last holder lets go. The main interface is found by collecting
 * each present device's interface path and opening the paths in sorted order for overlapped I/O,
 * which zemra_ioctl needs. The virtual NVMe adapter is picked by its matching device id and opened
 * for synchronous I/O.
 */
#include "zemraserver/platform/handle.h"

#include <cstring>
#include <set>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/devinfo.h"
#include "zemraserver/platform/text.h"

namespace zemra {

using namespace win;

ZemraWinHandle::~ZemraWinHandle() { close_handle(handle_); }

// Takes the handle by reference so it can mark it closed; a second call on the same variable then
// does nothing.
void close_handle(HANDLE& h) {
  // Both 0 and INVALID_HANDLE_VALUE count as no handle, so neither reaches CloseHandle.
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

std::shared_ptr<ZemraHandle> open_zemra_interface() {
  // A std::set drops duplicate paths and orders them, so the path lowest in string order is tried
  // first whatever order the devices enumerate in.
  std::set<std::u16string> paths;
  for_each_present_device(GUID_DEVINTERFACE_ZEMRA, [&](HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::u16string path;
    // A nonzero result from interface_path skips only this device; enumeration goes on with the
    // next one.
    if (interface_path(set, &info, GUID_DEVINTERFACE_ZEMRA, path,
                       {.enum_failed = "SetupDiEnumDeviceInterfaces failed",
                        .detail_failed = "SetupDiGetDeviceInterfaceDetail failed"}) != 0)
      return;
    log()->debug("found path: {}", wide_to_mb(path.c_str(), win::CP_UTF8));
    paths.insert(path);
  });
  for (const auto& p : paths) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    // The first path that opens wins, and later paths are not tried.
    if (h != INVALID_HANDLE_VALUE) return std::make_shared<ZemraWinHandle>(h);
  }
  // Reached when no path opened or none was found; GetLastError then gives the error left by the
  // last failed call.
  log()->error("Failed to CreateFile: {}", GetLastError());
  return nullptr;
}

std::shared_ptr<ZemraHandle> open_vnvme_interface() {
  std::u16string candidate;
  for_each_present_device(GUID_DEVINTERFACE_STORAGEPORT, [&](HDEVINFO set, SP_DEVINFO_DATA& info) {
    // 520 bytes and one more code unit, so the text always ends.
    char16_t id[261] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_MatchingDeviceId, &type,
                                   reinterpret_cast<PBYTE>(id), 520, nullptr, 0))
      return;
    if (type != DEVPROP_TYPE_STRING) return;
    std::string narrow = wide_to_mb(id, win::CP_UTF8);
    std::string want = "ROOT\\ZEMRAWORX\\VIRTUAL-NVME";
    // The length check comes first, so a longer id that merely starts with the wanted text is
    // refused.
    if (narrow.size() != want.size()) return;
    bool same = true;
    // Only the device's text is upper-cased, so the wanted id must stay in upper case; any letter
    // case of the device's id then matches.
    for (size_t k = 0; k < want.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(narrow[k])) != want[k]) same = false;
    if (!same) return;
    std::u16string path;
    if (interface_path(set, &info, GUID_DEVINTERFACE_STORAGEPORT, path,
                       {.enum_failed = "Failed to  SetupDiEnumDeviceInterfaces(): {}",
                        .detail_failed = "Failed to SetupDiGetDeviceInterfaceDetail(): {}",
                        .with_error = true,
                        .alloc_failed = "Failed to alloc memory for devIfDetailData"}) != 0)
      return;
    // Each match overwrites the candidate, so the last matching device enumerated is the one
    // opened, not the one that sorts first.
    candidate = path;
  });
  // With no match the candidate is still empty, CreateFileW gets an empty path, and the error line
  // shows an empty name.
  HANDLE h = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile() {}: {}", wide_to_mb(candidate.c_str(), win::CP_UTF8),
                 GetLastError());
    return nullptr;
  }
  return std::make_shared<ZemraWinHandle>(h);
}

// Takes a narrow path and opens it directly with CreateFileA, with no enumeration.
std::shared_ptr<ZemraHandle> open_handle_by_path(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    log()->error("Failed to CreateFile() {}: {}", path, GetLastError());
    return nullptr;
  }
  return std::make_shared<ZemraWinHandle>(h);
}

}  // namespace zemra
