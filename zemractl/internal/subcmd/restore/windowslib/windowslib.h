// The Windows steps of the restore command: the disks through the
// Configuration Manager and their device numbers and capacities, raw
// positioning, and the switch of NVMe controllers from the service's driver
// to another compatible one through the setup API. On this platform the
// Windows calls are those of the simulated host (ZEMRA_HOST).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zemraserver/platform/win32.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::windowslib {

namespace win = zemra::win;
using win::DWORD;
using win::HANDLE;

// The system's message text of a Win32 error code.
std::string ErrorText(DWORD code);
// A plain error carrying that text.
Error Win32Error(DWORD code);

// "\\.\PhysicalDrive<n>" of every disk interface that could be opened and
// numbered, in the order the interfaces are listed; an error only when the
// interface list cannot be obtained.
Error EnumPhysicalDrives(std::vector<std::string>* paths);
// Opens an interface path and numbers it; an open failure prints
// "CreateFile() failed, errmsg = %s\n" to standard output.
Error QueryPhysicalDriveByName(const std::string& interface_path, std::string* name);
Error QueryPhysicalDriveByHandle(HANDLE h, std::string* name);
// (NumberOfBlocks, BlockLength) of IOCTL_STORAGE_READ_CAPACITY; a failure
// prints "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=%s\n".
Error QueryDiskSizeByHandle(HANDLE h, uint64_t* blocks, uint32_t* block_length);
// Positions the handle at `offset` from the start of the device.
Error SeekFile(HANDLE h, int64_t offset);

// Opens a disk path for reading (shared read and write).
HANDLE OpenForRead(const std::string& path, DWORD* error);

Error DiInstallDevice(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                      win::SP_DRVINFO_DATA_W* driver, DWORD flags, bool* need_reboot);
// Installs the first compatible driver whose description is not `keyword`.
void UnbindDriverByDevice(win::HDEVINFO set, win::SP_DEVINFO_DATA* info,
                          const std::string& keyword);
// Every present storage-port device whose driver description is `keyword`
// (case-insensitively) gets another compatible driver.
void FindAndUnbindDriver(const std::string& keyword);

// True when a process named `name` runs on this machine: on a simulated host,
// a process started with the same ZEMRA_HOST; without one, any process of
// that name. A process list that cannot be read counts as a running service.
bool ServiceProcessExists(const std::string& name);

// Why the machine named by ZEMRA_HOST cannot be read: not set, not a folder,
// no machine.json in it. Empty when it can.
std::string HostProblem();

}  // namespace zemractl::windowslib
