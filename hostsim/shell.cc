/*
 * Fills `path` with the Program Files or Windows folder, taken from the ProgramFiles or SystemRoot
 * environment variables, or from a fixed fallback when the variable is unset or empty; any other
 * CSIDL fails.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostsim/win_shell.h"

namespace hostsim::win {

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL) {
  if (!path) return FALSE;
  const char* env = nullptr;
  std::string fallback;
  if (csidl == CSIDL_PROGRAM_FILES) {
    env = std::getenv("ProgramFiles");
    fallback = "/opt";
  } else if (csidl == CSIDL_WINDOWS) {
    env = std::getenv("SystemRoot");
    fallback = "/windows";
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string v = env && *env ? env : fallback;
  // The copy below writes the path plus its terminator, so the path must be shorter than MAX_PATH.
  if (v.size() >= static_cast<size_t>(MAX_PATH)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(path, v.c_str(), v.size() + 1);
  return TRUE;
}

}  // namespace hostsim::win
