// Shell folder query of the simulated host. CSIDL_PROGRAM_FILES answers the
// `ProgramFiles` environment variable, "/opt" when it is unset; CSIDL_WINDOWS
// answers `SystemRoot`, "/windows" when unset. Paths longer than MAX_PATH - 1
// fail.
#pragma once

#include "hostsim/win.h"

namespace hostsim::win {

using HWND = void*;
inline constexpr int CSIDL_WINDOWS = 0x24;
inline constexpr int CSIDL_PROGRAM_FILES = 0x26;

BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

}  // namespace hostsim::win
