// Win32-shaped driver installation of the simulated host: compatible driver
// lists of a device (its "drivers" in machine.json "devices") and installing
// one of them, which switches an NVMe controller between the standard driver
// and the service's driver (see hostsim/storage.h).
#pragma once

#include "hostsim/win_setupapi.h"

namespace hostsim::win {

using DWORDLONG = uint64_t;

inline constexpr DWORD SPDIT_NODRIVER = 0;
inline constexpr DWORD SPDIT_CLASSDRIVER = 1;
inline constexpr DWORD SPDIT_COMPATDRIVER = 2;
inline constexpr DWORD LINE_LEN = 256;

// Callers set cbSize = sizeof(SP_DRVINFO_DATA_W); calls refuse any other.
struct SP_DRVINFO_DATA_W {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[LINE_LEN];
  WCHAR MfgName[LINE_LEN];
  WCHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;
};

struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  WCHAR SectionName[LINE_LEN];
  WCHAR InfFileName[MAX_PATH];
  WCHAR DrvDescription[LINE_LEN];
  WCHAR HardwareID[1];
};

inline constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5};
inline constexpr DEVPROPKEY DEVPKEY_Device_Parent = {
    {0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}}, 8};

// Adds the device with this instance id to the set.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instance_id, HWND parent, DWORD flags,
                            SP_DEVINFO_DATA* info);
BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface);
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type, DWORD index,
                            SP_DRVINFO_DATA_W* driver);
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type);
BOOL DiInstallDevice(HWND parent, HDEVINFO set, SP_DEVINFO_DATA* info, SP_DRVINFO_DATA_W* driver,
                     DWORD flags, BOOL* need_reboot);

}  // namespace hostsim::win
