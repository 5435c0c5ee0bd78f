// Small helpers shared by the host's Win32-shaped modules.
#pragma once

#include <cstdio>
#include <string>

#include "hostsim/win.h"

namespace hostsim {

// Ends a failing Win32-shaped call: sets the thread's last error to `e` and
// answers FALSE.
inline win::BOOL fail(win::DWORD e) {
  win::SetLastError(e);
  return win::FALSE;
}

// A control code as the journal and the fault targets write it ("0x%08X").
inline std::string code_text(win::DWORD code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

// `v` in upper-case hexadecimal, zero-padded to `digits`.
inline std::string fmt_hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace hostsim
