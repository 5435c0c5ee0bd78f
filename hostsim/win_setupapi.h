// Setup-API-shaped device tree of the simulated host, served from the
// "devices" list of machine.json (see hostsim/README.md):
//
//   "devices": [{
//     "instance_id": "ROOT\\ZEMRA\\0000",
//     "class": "{4D36E97B-E325-11CE-BFC1-08002BE10318}",   // setup class (optional)
//     "present": true,                                        // default true
//     "properties": {"MatchingDeviceId": "root\\zemraworx\\virtual-nvme",
//                    "PDOName": "\\Device\\00000042",
//                    "{A45C254E-DF1C-4EFD-8020-67D146A850E0},14": "Friendly"},
//     "interfaces": [{"class": "{952826E2-F467-4F78-BB22-A3EFC86C4A1D}",
//                     "path": "\\\\?\\root#zemra#0000#{952826e2-...}",
//                     "active": true}]
//   }]
//
// Property names are those of property_names() below or "{fmtid},pid".
// Values: a string is DEVPROP_TYPE_STRING, an array of strings
// DEVPROP_TYPE_STRING_LIST, a number DEVPROP_TYPE_UINT32, a bool
// DEVPROP_TYPE_BOOLEAN, {"type": n, "hex": "..."} any other type as raw bytes.
#pragma once

#include <string>
#include <vector>

#include "hostsim/win.h"

namespace hostsim::win {

using HDEVINFO = void*;
using HWND = void*;
using DEVPROPTYPE = ULONG;
using PBYTE = BYTE*;

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};
inline bool operator==(const DEVPROPKEY& a, const DEVPROPKEY& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}

inline const HDEVINFO INVALID_HANDLE_VALUE_DEVINFO = INVALID_HANDLE_VALUE;

inline constexpr DWORD DIGCF_DEFAULT = 0x1;
inline constexpr DWORD DIGCF_PRESENT = 0x2;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x4;
inline constexpr DWORD DIGCF_PROFILE = 0x8;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD SPINT_ACTIVE = 0x1;
inline constexpr DWORD SPINT_DEFAULT = 0x2;
inline constexpr DWORD SPINT_REMOVED = 0x4;

inline constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x0;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x7;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT64 = 0x9;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0xD;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BOOLEAN = 0x11;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BINARY = 0x1003;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = 0x2012;

inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;

// As on Windows, the caller sets cbSize to the size of the structure before
// a call fills it; a call refuses any other value with
// ERROR_INVALID_USER_BUFFER.
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};

// Interface classes.
inline constexpr GUID GUID_DEVINTERFACE_ZEMRA = {
    0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};
inline constexpr GUID GUID_ZEMRA_DEVICE_EVENT = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Property keys.
inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_HardwareIds = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 3};
inline constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 15};
inline constexpr DEVPROPKEY DEVPKEY_Device_PDOName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 16};
inline constexpr DEVPROPKEY DEVPKEY_Device_BusNumber = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 23};
inline constexpr DEVPROPKEY DEVPKEY_Device_Address = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 30};
inline constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_MatchingDeviceId = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 8};
inline constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR enumerator, HWND parent,
                              DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID* class_guid,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* iface);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detail_size, DWORD* required_size,
                                      SP_DEVINFO_DATA* info);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR path, DWORD flags,
                                 SP_DEVICE_INTERFACE_DATA* iface);
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, PBYTE buffer, DWORD size, DWORD* required,
                               DWORD flags);
// The instance id of a device of the set.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* info, LPWSTR buffer, DWORD size,
                                 DWORD* required);

}  // namespace hostsim::win

namespace hostsim {

// GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) and back.
std::string guid_text(const win::GUID& g);
bool parse_guid(const std::string& text, win::GUID& out);

struct DevPropName {
  const char* name;
  win::DEVPROPKEY key;
};
// The property names machine.json may use.
const std::vector<DevPropName>& property_names();

}  // namespace hostsim
