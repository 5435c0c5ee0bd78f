// Win32-shaped calls of the simulated host for volumes, folders and the NUMA
// node of a device handle (served from machine.json "volumes", "windows_dir"
// and the disks' "numa_node"; see hostsim/storage.h).
#pragma once

#include "hostsim/win.h"

namespace hostsim::win {

using UINT = unsigned int;
using USHORT = uint16_t;

inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

// Volume enumeration: names are "\\?\Volume{GUID}\".
HANDLE FindFirstVolumeA(LPSTR name, DWORD size);
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD size);
BOOL FindVolumeClose(HANDLE find);
// Bit mask of drive letters with a volume (A = bit 0).
DWORD GetLogicalDrives();

// The Windows folder ("C:\Windows" unless machine.json says otherwise);
// answers the length without the terminator, or the size needed.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
// Mount point of the volume holding `file` ("C:\").
BOOL GetVolumePathNameW(LPCWSTR file, LPWSTR buffer, DWORD size);
// "\\?\Volume{GUID}\" of a mount point.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR buffer, DWORD size);

// NUMA node of the device behind a handle.
BOOL GetNumaNodeNumberFromHandle(HANDLE h, USHORT* node);

}  // namespace hostsim::win

namespace hostsim {
// Control code by which GetNumaNodeNumberFromHandle asks a device its node.
inline constexpr uint32_t IOCTL_HOSTSIM_GET_NUMA_NODE = 0x00FF0004;
}  // namespace hostsim
