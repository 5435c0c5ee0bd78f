#include "zemraserver/platform/devinfo.h"

#include "zemraserver/common/log.h"

namespace zemra {

using namespace hostsim::win;

int open_interface_device(HDEVINFO set, const char16_t* path, SP_DEVINFO_DATA& info) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  info.cbSize = sizeof info;
  if (!SetupDiOpenDeviceInterfaceW(set, path, 0, &iface)) {
    log()->error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &info) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    log()->error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    return -22;
  }
  return 0;
}

}  // namespace zemra
