// Install locations. The Program Files folder is the value of the
// ProgramFiles environment variable, "/opt" when it is unset or empty; the
// product lives in its folder "Vazerazuro".
#pragma once

#include <string>

namespace zemractl::common {

inline constexpr const char* kDefaultProgramFiles = "/opt";
inline constexpr const char* kServiceProgramName = "zemra_server";

std::string ProgramFilesDir();
std::string InstallDir();         // <ProgramFiles>/Vazerazuro
std::string ZemraServerBin();     // <install>/bin/zemra_server
std::string ClientLogPath();      // <install>/logs/zemractl.log
std::string EventL10nPath();      // <install>/l10n/en-us.json


}  // namespace zemractl::common
