// Switching an NVMe controller between Windows' standard NVMe driver and the
// service's kernel driver.
#pragma once

#include <string>
#include <vector>

namespace zemra {

inline constexpr const char* kZemraNvmeControllerDesc = "Zemra NVMe Controller";
inline constexpr const char* kStornvmeInfPath = "C:\\Windows\\INF\\stornvme.inf";

// Installs the compatible driver of the wanted kind on the controller behind
// an interface path. 0 done or already in the wanted state; -2 the path
// cannot be opened in the setup API; -19 no compatible driver of that kind;
// -22 any later setup-API failure.
int set_nvme_driver(const std::u16string& interface_path, bool bind);

// Binds the stornvme controller with this NQN to the service's driver.
int nvme_bind(const std::string& nqn);
// Gives the service-bound controller with this NQN back to stornvme.
int nvme_unbind(const std::string& nqn);
int nvme_unbind_by_path(const std::string& name, const std::string& interface_path);
// Gives back every service-bound controller whose NQN is not in `nqns`; a
// controller whose identity cannot be read stays bound.
int unbind_unused_nvme(const std::vector<std::string>& nqns);

// The command lines run around a switch, in order (before, before, before,
// after), each by its full path under the Windows system folder.
std::vector<std::string> nvme_switch_commands();

}  // namespace zemra
