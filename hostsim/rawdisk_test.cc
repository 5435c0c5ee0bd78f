// Disk interface lists, capacity with a block length per disk, and the
// 32-bit-halves file pointer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "hostsim/win_cfgmgr.h"
#include "hostsim/win_rawdisk.h"

namespace hostsim {
namespace {

using namespace win;

// Asks for the size, then the list, and splits the UTF-16 multi-string at each null. The split
// stops at the empty string that ends the list. Each char16_t is narrowed by a plain cast, so only
// single-byte text comes through intact.
std::vector<std::string> DiskInterfaces(ULONG flags) {
  ULONG len = 0;
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&len, &GUID_DEVINTERFACE_DISK, nullptr, flags), CR_SUCCESS);
  std::u16string buf(len, u'x');
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, buf.data(), len, flags), CR_SUCCESS);
  std::vector<std::string> out;
  for (size_t s = 0; s < buf.size() && buf[s];) {
    size_t e = buf.find(u'\0', s);
    std::string p;
    for (size_t i = s; i < e; ++i) p.push_back(static_cast<char>(buf[i]));
    out.push_back(p);
    s = e + 1;
  }
  return out;
}

TEST(DiskInterfaceList, PresentDisksInDeviceOrder) {
  json m = basic_machine();
  std::string a = add_scsi_disk(m, {{"id", "a"}})["path"];
  // This disk is counted with CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES (three entries) but missing
  // from the present list, which keeps a and b in device order.
  add_nvme_drive(m, 0, 1 << 30);  // bound to the kernel driver: its disk is not present
  std::string b = add_scsi_disk(m, {{"id", "b"}})["path"];
  ScopedHost host(m);
  EXPECT_EQ(DiskInterfaces(CM_GET_DEVICE_INTERFACE_LIST_PRESENT), (std::vector<std::string>{a, b}));
  EXPECT_EQ(DiskInterfaces(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES).size(), 3u);

  ULONG len = 0;
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&len, &GUID_DEVINTERFACE_DISK, nullptr, 0), CR_SUCCESS);
  // One character short of the size the host asked for must give CR_BUFFER_SMALL rather than a
  // cut-off list.
  std::u16string small(len - 1, u'x');
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, small.data(), len - 1, 0),
            CR_BUFFER_SMALL);
  // The fault's target is the start of the disk interface class GUID, so even the size query fails
  // with CR_FAILURE.
  host->faults().add({.op = "CM_Get_Device_Interface_List", .target = "53F56307", .error = CR_FAILURE});
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&len, &GUID_DEVINTERFACE_DISK, nullptr, 0), CR_FAILURE);
}

TEST(DiskCapacity, BlockLengthPerDisk) {
  json m = basic_machine();
  add_scsi_disk(m, {{"id", "d512"}, {"size", 1 << 20}});
  // (1 << 20) + 4096 + 100 bytes over 4096 gives 256 + 1 = 257 blocks; the 100 leftover bytes do
  // not make a block.
  add_scsi_disk(m, {{"id", "d4k"}, {"size", (1 << 20) + 4096 + 100}})["block_length"] = 4096;
  // A zero block length yields zero blocks, while DiskLength still reports the full 1 MiB.
  add_scsi_disk(m, {{"id", "d0"}, {"size", 1 << 20}})["block_length"] = 0;
  ScopedHost host(m);
  struct {
    const char* path;
    ULONG length;
    int64_t blocks;
    int64_t bytes;
  } cases[] = {{"\\\\.\\PhysicalDrive0", 512, 2048, 1 << 20},
               {"\\\\.\\PhysicalDrive1", 4096, 257, (1 << 20) + 4096 + 100},
               {"\\\\.\\PhysicalDrive2", 0, 0, 1 << 20}};
  for (const auto& c : cases) {
    HANDLE h = CreateFileA(c.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
    STORAGE_READ_CAPACITY cap;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, sizeof cap, &returned, nullptr));
    // 32 is the size of STORAGE_READ_CAPACITY, which is what a successful answer always returns.
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(cap.BlockLength, c.length) << c.path;
    EXPECT_EQ(cap.NumberOfBlocks.QuadPart, c.blocks) << c.path;
    EXPECT_EQ(cap.DiskLength.QuadPart, c.bytes) << c.path;
    // 16 bytes is less than the structure, so the call fails with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, 16, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(h);
  }
}

TEST(FilePointer, HighAndLowHalves) {
  json m = basic_machine();
  add_scsi_disk(m, {{"id", "big"}, {"size", uint64_t{8} << 30}});
  ScopedHost host(m);
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // high 1 with low 0x1000 is 2^32 + 0x1000; after the call `high` holds the upper half of the new
  // position.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(h, 0x1000, &high, FILE_BEGIN), 0x1000u);  // 4 GiB + 4 KiB
  EXPECT_EQ(high, 1);
  LARGE_INTEGER zero{}, now{};
  ASSERT_TRUE(SetFilePointerEx(h, zero, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, (int64_t{1} << 32) + 0x1000);
  // high -1 with low -1 is a distance of -1 from the start, which is refused. The nonzero last
  // error tells this failure apart from a position whose low half is 0xFFFFFFFF.
  LONG neg = -1;
  EXPECT_EQ(SetFilePointer(h, -1, &neg, FILE_BEGIN), INVALID_SET_FILE_POINTER);  // before the start
  EXPECT_NE(GetLastError(), 0u);
  CloseHandle(h);
}

}  // namespace
}  // namespace hostsim
