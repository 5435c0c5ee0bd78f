// zemra_server's system drive listings over gRPC on a simulated host: NVMe
// controllers on the standard driver, SCSI disks, a virtual disk and a
// system disk, answered before the service is ready.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using hostsim::json;
using namespace std::chrono_literals;

class DriveListings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_disks_sys_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    machine_ = hostsim::basic_machine(4);
    hostsim::add_nvme_drive(machine_, 0, 64 << 20);  // bound to the kernel driver, given back at start
    hostsim::add_nvme_controller(machine_, {{"id", "stornvme0"}, {"size", 32 << 20},
                                            {"subnqn", "nqn.2023-04.io.sys:b"}, {"numa_node", 1}});
    hostsim::add_nvme_controller(machine_, {{"id", "stornvme1"}, {"size", 32 << 20},
                                            {"subnqn", "nqn.2023-04.io.sys:a"}});
    hostsim::add_nvme_controller(machine_, {{"id", "rootnvme"}, {"size", 32 << 20},
                                            {"subnqn", "nqn.2023-04.io.sys:root"}});
    hostsim::add_scsi_disk(machine_, {{"id", "scsi0"}, {"size", 16 << 20}});
    hostsim::add_scsi_disk(machine_, {{"id", "scsi1"}, {"size", 16 << 20}});
    hostsim::add_virtual_disk(machine_, {{"id", "vd0"}});
    hostsim::set_system_disk(machine_, "rootnvme");
    for (const json& c : more_controllers_) hostsim::add_nvme_controller(machine_, c);
    hostsim::Host::create(root_ / "host", machine_);
    zemra_test::make_install_folder(root_);
    port_ = zemra_test::free_port();
    server_ = zemra_test::start_server(root_, {"debug", "-p", std::to_string(port_)});
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 10s);
    return c;
  }
  // A stub on the server's port once it listens; empty when it never does.
  std::unique_ptr<zmapi::ZemraAPI::Stub> connect() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) return nullptr;
    return zmapi::ZemraAPI::NewStub(channel);
  }
  std::string disk_path(const std::string& id) { return hostsim::find_disk(machine_, id)["path"]; }

  std::vector<json> more_controllers_;  // set by a derived fixture before SetUp
  fs::path root_;
  json machine_;
  int port_ = 0;
  zemra_test::Proc server_;
};

TEST_F(DriveListings, ListDrivesOfTheHostBeforeTheServiceIsReady) {
  auto stub = connect();
  ASSERT_TRUE(stub);

  {
    zmapi::PhysicalDriveListReply rep;
    grpc::Status s = stub->PhysicalDriveList(ctx().get(), zmapi::PhysicalDriveListRequest(), &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  {
    zmapi::NVMeDriveListReply rep;
    grpc::Status s = stub->NVMeDriveList(ctx().get(), zmapi::NVMeDriveListRequest(), &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
    // The system disk is skipped; the controller bound to the kernel driver
    // that no stored drive names was given back to the standard driver at
    // start, so it is offered too.
    ASSERT_EQ(rep.nvme_drives_size(), 3);
    EXPECT_EQ(rep.nvme_drives(0).nqn(), "nqn.2023-04.io.sys:a");
    EXPECT_EQ(rep.nvme_drives(1).nqn(), "nqn.2023-04.io.sys:b");
    EXPECT_EQ(rep.nvme_drives(2).nqn(), "nqn.2024-01.io.zemra:sim:nvme0");
    EXPECT_EQ(rep.nvme_drives(1).capacity(), 32u << 20);
    EXPECT_EQ(rep.nvme_drives(1).numa_node(), 1);
    EXPECT_EQ(rep.nvme_drives(1).address(),
              hostsim::find_controller(machine_, "stornvme0")["bdf"].get<std::string>());
    EXPECT_EQ(rep.nvme_drives(1).dev_path(), disk_path("stornvme0"));
  }
  {
    zmapi::NVMeDriveListPathReply rep;
    ASSERT_TRUE(stub->NVMeDriveListPath(ctx().get(), zmapi::NVMeDriveListPathRequest(), &rep).ok());
    EXPECT_EQ(std::set<std::string>(rep.nvme_paths().begin(), rep.nvme_paths().end()),
              (std::set<std::string>{disk_path("stornvme0"), disk_path("stornvme1"),
                                     disk_path("nvme0")}));
  }
  {
    zmapi::SCSIDriveListReply rep;
    grpc::Status s = stub->SCSIDriveList(ctx().get(), zmapi::SCSIDriveListRequest(), &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_EQ(rep.scsi_drives_size(), 2);  // not the virtual disk, not the NVMe disks
    std::set<std::string> paths;
    for (const auto& d : rep.scsi_drives()) {
      paths.insert(d.dev_path());
      EXPECT_EQ(d.wwid().rfind("naa.", 0), 0u);
      EXPECT_EQ(d.capacity(), 16u << 20);
      EXPECT_FALSE(d.binded());
    }
    EXPECT_EQ(paths, (std::set<std::string>{disk_path("scsi0"), disk_path("scsi1")}));
  }
}

// A controller whose fixed-width identify fields end inside a character (a
// SUBNQN longer than its 256 bytes, a model longer than its 40): the listing
// still answers, with every text valid UTF-8 and the bad bytes written out.
class DriveListingsWithCutTexts : public DriveListings {
 protected:
  DriveListingsWithCutTexts() {
    more_controllers_.push_back({{"id", "cutnvme"},
                                 {"size", 32 << 20},
                                 {"subnqn", "nqn.2023-04.io.sys:" + std::string(236, 'c') + "\xC3\xA9"},
                                 {"serial", std::string(19, 'S') + "\xE2\x82\xAC"}});
  }
};

TEST_F(DriveListingsWithCutTexts, ListingAnswersWithTheBadBytesWrittenOut) {
  auto stub = connect();
  ASSERT_TRUE(stub);
  zmapi::NVMeDriveListReply rep;
  grpc::Status s = stub->NVMeDriveList(ctx().get(), zmapi::NVMeDriveListRequest(), &rep);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const std::string want = "nqn.2023-04.io.sys:" + std::string(236, 'c') + "\\xC3";
  bool found = false;
  for (const auto& d : rep.nvme_drives()) {
    if (d.nqn() != want) continue;
    found = true;
    EXPECT_EQ(d.serial().substr(0, 20), std::string(19, 'S') + "\\");
    EXPECT_EQ(d.dev_path(), disk_path("cutnvme"));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(rep.nvme_drives_size(), 4);  // the other drives are listed as before
}

}  // namespace
