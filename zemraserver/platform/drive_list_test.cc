/*
 * Tests the three drive listings against one simulated machine: four NVMe controllers (one set as
 * the system disk, one that the test's predicate reports as a physical drive), two SCSI disks and
 * a virtual disk. The fixture builds the machine for each test. Each test calls a listing with a
 * GUID predicate and checks which entries remain, their order and their fields. One test injects a
 * fault into the device inventory and checks the error status and the warning log.
 */
#include "zemraserver/platform/drive_list.h"

#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/disk.h"

namespace zemra {
namespace {

using hostsim::json;

class DriveListHost : public ::testing::Test {
 protected:
  static json machine() {
    json m = hostsim::basic_machine();
    // nvme0 is added first but has the NQN that sorts last, so the expected order a then b shows
    // the listing sorts by NQN, not by controller order. Only nvme0 gets a NUMA node and a PCI
    // address, and the first test reads both back.
    hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 8 << 20}, {"subnqn", "nqn.x:b"},
                                     {"numa_node", 1}, {"bdf", "0000:5e:00.0"}});
    hostsim::add_nvme_controller(m, {{"id", "nvme1"}, {"size", 4 << 20}, {"subnqn", "nqn.x:a"}});
    hostsim::add_nvme_controller(m, {{"id", "nvme2"}, {"size", 4 << 20}, {"subnqn", "nqn.x:sys"}});
    hostsim::add_nvme_controller(m, {{"id", "nvme3"}, {"size", 4 << 20}, {"subnqn", "nqn.x:pd"}});
    hostsim::add_scsi_disk(m, {{"id", "sata0"}, {"size", 2 << 20}});
    hostsim::add_scsi_disk(m, {{"id", "sata1"}, {"size", 2 << 20}});
    hostsim::add_virtual_disk(m, {{"id", "vd0"}});
    // Marking nvme2 as the system disk is what removes nqn.x:sys from the NVMe list.
    hostsim::set_system_disk(m, "nvme2");
    return m;
  }
  // Runs in both the constructor and the destructor, so it also runs on teardown after a test
  // whose assertions failed.
  DriveListHost() : host_(machine()) { reset_rootfs_disk_ids(); }
  ~DriveListHost() override { reset_rootfs_disk_ids(); }
  hostsim::ScopedHost host_;
};

TEST_F(DriveListHost, NvmeDrivesSkipSystemDiskAndPhysicalDrives) {
  auto is_pd = [](const std::string& g) { return g == "nqn.x:pd"; };
  zmapi::NVMeDriveListReply reply;
  ASSERT_TRUE(nvme_drive_list(is_pd, &reply).ok());
  // Four controllers, minus the system disk and the one the predicate accepts, leave two.
  ASSERT_EQ(reply.nvme_drives_size(), 2);
  const auto& a = reply.nvme_drives(0);
  const auto& b = reply.nvme_drives(1);
  EXPECT_EQ(a.nqn(), "nqn.x:a");
  EXPECT_EQ(b.nqn(), "nqn.x:b");
  EXPECT_EQ(b.capacity(), 8u << 20);
  EXPECT_EQ(b.address(), "0000:5e:00.0");
  EXPECT_EQ(b.numa_node(), 1);
  EXPECT_EQ(b.nsid(), 1);
  EXPECT_FALSE(b.binded());
  EXPECT_EQ(b.dev_path(), hostsim::find_disk(host_->machine(), "nvme0")["path"]);
  EXPECT_EQ(b.serial().size(), 20u);

  zmapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(nvme_drive_list_path(is_pd, &paths).ok());
  ASSERT_EQ(paths.nvme_paths_size(), 2);
  // The path reply uses the same selection and order, so index 1 is nvme0's device path.
  EXPECT_EQ(paths.nvme_paths(1), b.dev_path());
}

TEST_F(DriveListHost, ScsiDrivesMarkPhysicalDrives) {
  std::string w1;
  {
    std::string model;
    uint64_t size;
    uint8_t rot;
    ASSERT_EQ(scsi_get_dev_info(hostsim::find_disk(host_->machine(), "sata1")["path"], w1, model,
                                size, rot), 0);
  }
  zmapi::SCSIDriveListReply reply;
  // The predicate matches only the WWID read above, so exactly one disk should come back with
  // binded set instead of being left out.
  ASSERT_TRUE(scsi_drive_list([&](const std::string& g) { return g == w1; }, &reply).ok());
  // Only sata0 and sata1 are expected, so neither the virtual disk nor the NVMe controllers appear
  // in the SCSI list.
  ASSERT_EQ(reply.scsi_drives_size(), 2);
  EXPECT_LT(reply.scsi_drives(0).dev_path(), reply.scsi_drives(1).dev_path());
  int binded = 0;
  for (const auto& d : reply.scsi_drives()) {
    EXPECT_EQ(d.capacity(), 2u << 20);
    if (d.binded()) {
      ++binded;
      EXPECT_EQ(d.wwid(), w1);
    }
  }
  EXPECT_EQ(binded, 1);
}

TEST_F(DriveListHost, FailedInventoryAnswersInternal) {
  host_->faults().add({.op = "SetupDiGetClassDevs", .target = "{53F56307", .count = -1});
  testing::LogCapture logs;
  zmapi::NVMeDriveListReply reply;
  // The predicate is null, so the inventory failure must be answered before any GUID is checked.
  grpc::Status s = nvme_drive_list(nullptr, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Failed to get system NVMe device: -5");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "ListNVMe: Failed to get system NVMe device: -5"));
  zmapi::SCSIDriveListReply scsi;
  // The same fault also fails the SCSI listing, which uses its own message and log prefix.
  s = scsi_drive_list(nullptr, &scsi);
  EXPECT_EQ(s.error_message(), "Failed to get system SCSI device: -5");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "SCSIDriveList: Failed to get system SCSI device: -5"));
}

}  // namespace
}  // namespace zemra
