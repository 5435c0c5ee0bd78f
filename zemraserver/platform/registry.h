// The one registry value the service sets.
#pragma once

namespace zemra {

// Makes HKLM\SYSTEM\CurrentControlSet\Control\GraphicsDrivers HwSchMode the
// REG_DWORD 2; `reboot_needed` is set when it wrote the value.
void set_hw_sch_mode(bool& reboot_needed);

}  // namespace zemra
