// Win32-shaped Configuration Manager device-interface lists and the
// machine-scoped device listing of the simulated host, as the restore command
// of the client uses them: the present interfaces of a class as one
// NUL-separated list, and SetupDiGetClassDevsEx on the local machine.
#pragma once

#include "hostsim/win_setupapi.h"

namespace hostsim::win {

using CONFIGRET = DWORD;
using DEVINSTID_W = LPWSTR;

inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
inline constexpr CONFIGRET CR_FAILURE = 0x13;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_NO_SUCH_DEVICE_INTERFACE = 0x37;

inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;
inline constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1;

// The number of characters (final NUL included) the list of `class_guid`
// interfaces takes. `device_id` must be null here (no device filter).
CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* length, const GUID* class_guid,
                                            DEVINSTID_W device_id, ULONG flags);
// The interface paths of the class, each NUL-terminated, then one more NUL.
// PRESENT lists the interfaces of present devices only. Fault op
// "CM_Get_Device_Interface_List", target: the class GUID text.
CONFIGRET CM_Get_Device_Interface_ListW(const GUID* class_guid, DEVINSTID_W device_id,
                                        LPWSTR buffer, ULONG length, ULONG flags);

// SetupDiGetClassDevsW of the local machine (`machine` null or empty); any
// other machine name is refused with ERROR_INVALID_MACHINENAME.
inline constexpr DWORD ERROR_INVALID_MACHINENAME = 1123;
HDEVINFO SetupDiGetClassDevsExW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                                DWORD flags, HDEVINFO existing, LPCWSTR machine, void* reserved);

}  // namespace hostsim::win
