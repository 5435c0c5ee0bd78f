// Registry-shaped calls of the simulated host. Keys and values live in
// state/registry.json (shared by every process of the host), seeded from the
// "registry" section of machine.json:
//
//   "registry": {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers":
//                  {"HwSchMode": 1, "Name": "text"}}
//
// A number is a REG_DWORD, a string a REG_SZ. Key names compare
// case-insensitively. Faults: "RegGetValue", "RegCreateKeyEx",
// "RegSetValueEx" with the key path (and "\\" + value name for values) as
// target. Writes are journalled as "RegSetValueEx".
#pragma once

#include "hostsim/win.h"

namespace hostsim::win {

using HKEY = void*;
using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
inline constexpr DWORD RRF_RT_REG_SZ = 0x2;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x10;
inline constexpr DWORD RRF_RT_ANY = 0xFFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x1;
inline constexpr REGSAM KEY_SET_VALUE = 0x2;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr LSTATUS ERROR_UNSUPPORTED_TYPE = 1630;

LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value, DWORD flags, LPDWORD type,
                     LPVOID data, LPDWORD data_size);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR cls, DWORD options,
                        REGSAM sam, SECURITY_ATTRIBUTES* attrs, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LSTATUS RegSetValueExA(HKEY key, LPCSTR value, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD data_size);
LSTATUS RegCloseKey(HKEY key);

}  // namespace hostsim::win
