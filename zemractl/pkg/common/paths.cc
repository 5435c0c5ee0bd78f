/*
 * Builds install paths by appending fixed folders to ProgramFilesDir, which reads the environment
 * on every call.
 */
#include "zemractl/pkg/common/paths.h"

#include <cstdlib>

namespace zemractl::common {

std::string ProgramFilesDir() {
  const char* v = std::getenv("ProgramFiles");
  if (v == nullptr || *v == '\0') return kDefaultProgramFiles;
  return v;
}

std::string InstallDir() { return ProgramFilesDir() + "/Vazerazuro"; }
std::string ZemraServerBin() { return InstallDir() + "/bin/" + kServiceProgramName; }
std::string ClientLogPath() { return InstallDir() + "/logs/zemractl.log"; }
std::string EventL10nPath() { return InstallDir() + "/l10n/en-us.json"; }

}  // namespace zemractl::common
