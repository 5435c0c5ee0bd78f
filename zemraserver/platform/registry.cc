/*
 * Makes the HwSchMode DWORD under HKLM GraphicsDrivers equal 2. It reads the value first, so a
 * value that is already 2 causes no write, and it reports through the out flag whether this call
 * wrote it.
 */
#include "zemraserver/platform/registry.h"

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"

namespace zemra {

using namespace win;

void set_hw_sch_mode(bool& reboot_needed) {
  // Cleared first so that every early return below reports that no write happened.
  reboot_needed = false;
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  DWORD value = 0, size = sizeof value;
  LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, key, "HwSchMode", RRF_RT_REG_DWORD | RRF_NOEXPAND,
                            nullptr, &value, &size);
  if (rc != ERROR_SUCCESS) {
    log()->debug("Failed to read reg HwSchMode. rc={}", rc);
    // A missing or unreadable value counts as 0, so the write below is still tried.
    value = 0;
  }
  if (value == 2) return;
  HKEY h = nullptr;
  rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) {
    log()->error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  DWORD two = 2;
  rc = RegSetValueExA(h, "HwSchMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two),
                      sizeof two);
  // Closed before rc is checked, so the handle is released when the write fails too.
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) {
    log()->error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  reboot_needed = true;
}

}  // namespace zemra
