// The system-root folder under which the client reads and writes the Linux
// system files ("/etc/fstab", "/dev/disk", "/sys", "/etc/systemd/system"):
// the value of ZEMRA_SYSTEM_ROOT, empty (the real root) when unset. Tests
// point it at a fixture tree.
#pragma once

#include <string>

namespace zemractl::common {

inline constexpr const char* kSystemRootEnv = "ZEMRA_SYSTEM_ROOT";

std::string SystemRoot();
// An absolute system path under the system root; other texts unchanged.
std::string RootPath(const std::string& path);

}  // namespace zemractl::common
