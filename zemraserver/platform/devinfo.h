// Device information lookups shared by the platform requests.
#pragma once

#include <string>

#include "zemraserver/platform/win32.h"

namespace zemra {

// Opens interface `path` in `set` and fills `info` with the device behind it.
// 0, or -2 when the interface cannot be opened and -22 when its device
// cannot be read; failures are logged.
int open_interface_device(win::HDEVINFO set, const char16_t* path,
                          win::SP_DEVINFO_DATA& info);

// Runs `body(set, info)` for each device with a present interface of class
// `guid`; false (last error set) when they cannot be listed.
template <class F>
bool for_each_present_device(const win::GUID& guid, F body) {
  win::HDEVINFO set =
      win::SetupDiGetClassDevsW(&guid, nullptr, nullptr, win::DIGCF_DEVICEINTERFACE | win::DIGCF_PRESENT);
  if (set == win::INVALID_HANDLE_VALUE) return false;
  win::SP_DEVINFO_DATA info{};
  for (win::DWORD i = 0;; ++i) {
    info.cbSize = sizeof info;
    if (!win::SetupDiEnumDeviceInfo(set, i, &info)) break;
    body(set, info);
  }
  win::SetupDiDestroyDeviceInfoList(set);
  return true;
}

// The texts an interface lookup logs its failures with.
struct InterfaceLogTexts {
  const char* enum_failed;                     // error level
  const char* detail_failed;                   // debug level
  bool with_error = false;                     // "{}" in the texts receives the Win32 error
  bool skip_inactive = true;                   // "Skip inactive interface" for inactive ones
  const char* alloc_failed = "Failed to alloc memory for detailed interface data";  // error level
};

// The device path of interface 0 of class `cls` of device `info`: 0; -2 no
// interface; -19 inactive (when skipped); -12 no memory; -22 the detail
// cannot be read. Failures are logged with `texts`.
int interface_path(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                   const win::GUID& cls, std::u16string& path, const InterfaceLogTexts& texts);
// The same path in UTF-8.
int interface_path(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                   const win::GUID& cls, std::string& path, const InterfaceLogTexts& texts);

}  // namespace zemra
