// Device information lookups shared by the platform requests.
#pragma once

#include "hostsim/win_setupapi.h"

namespace zemra {

// Opens interface `path` in `set` and fills `info` with the device behind it.
// 0, or -2 when the interface cannot be opened and -22 when its device
// cannot be read; failures are logged.
int open_interface_device(hostsim::win::HDEVINFO set, const char16_t* path,
                          hostsim::win::SP_DEVINFO_DATA& info);

}  // namespace zemra
