// Linux device-name look-ups of the md support: the device behind an fstab
// entry and the backing device of a stripe-cache mapping.
#pragma once

#include <string>

#include "zemractl/pkg/common/error.h"

namespace zemractl::common {

// "UUID=..." or a device path -> the kernel's device name ("nvme0n1").
Error GetFSTABDevName(const std::string& field, std::string* name);

// The backing device of a "stripecache" device-mapper target, or the name
// itself for anything else (including output that cannot be read).
std::string GetStripecacheBackendDev(const std::string& name);
// The same from given "dmsetup table" output; `sys_dev_block` is the folder
// of major:minor links ("/sys/dev/block").
std::string StripecacheBackendFromTable(const std::string& name, const std::string& table,
                                        const std::string& sys_dev_block);

}  // namespace zemractl::common
