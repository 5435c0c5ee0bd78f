/*
 * Puts absolute system paths under the root named in the environment, which is read again on every
 * call.
 */
#include "zemractl/pkg/common/sysroot.h"

#include <cstdlib>

namespace zemractl::common {

std::string SystemRoot() {
  const char* v = std::getenv(kSystemRootEnv);
  std::string root = v ? v : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  // For example, with the variable set to "/fx/", the trailing slash is dropped and "/etc/fstab"
  // becomes "/fx/etc/fstab".
  return SystemRoot() + path;
}

}  // namespace zemractl::common
