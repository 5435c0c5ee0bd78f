// zemractl restore config as an administrator runs it: the real client on a
// simulated host folder whose disks carry configuration copies written with
// the service's own header codec.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "tests/client/client_fixture.h"
#include "tests/server_program.h"
#include "zemractl/internal/subcmd/restore/test_images.h"

namespace {

namespace fs = std::filesystem;
using zemractl_test::ReadFile;
using zemractl_test::RunResult;
using zemractl::restore::testing::kMiB;
using zemractl::restore::testing::SampleConfig;
using zemractl::restore::testing::WriteCopy;

class RestoreSystem : public zemractl_test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fs::create_directories(pf_ / "Vazerazuro" / "conf");
    hostsim::json m = hostsim::basic_machine();
    // Four NVMe drives of a group, on the service's driver (their disks appear
    // only once restore gives the controllers back), and a plain disk.
    for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, 256 * kMiB);
    hostsim::add_scsi_disk(m, {{"id", "plain"}, {"size", 128 * kMiB}})["block_length"] = 4096;
    host_dir_ = dir_ / "host";
    host_ = hostsim::Host::create(host_dir_, m);
    env_["ZEMRA_HOST"] = host_dir_.string();
    env_["TZ"] = "UTC0";
    older_ = SampleConfig(4, 0x1111, 0x2222);
    newer_ = SampleConfig(5, 0x1111, 0x2222);
    (*newer_.mutable_pd_id_map())[0] = "nqn.2024-01.io.zemra:sim:nvme0";
    for (int i = 0; i < 4; ++i) {
      // The last save reached drives 1 and 2 only.
      WriteCopy(*host_, "nvme" + std::to_string(i), i == 1 || i == 2 ? 1700000300 : 1700000000,
                i == 1 || i == 2 ? newer_ : older_);
    }
  }
  fs::path Conf() const { return pf_ / "Vazerazuro" / "conf" / "zemra.conf"; }

  fs::path host_dir_;
  std::shared_ptr<hostsim::Host> host_;
  ::zmapi::ZemraConfig older_, newer_;
};

TEST_F(RestoreSystem, AutoWritesTheNewestCopyAndSwitchesTheDrivers) {
  RunResult r = Run({"restore", "config", "--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Found the following configs:\n"
                       "0: Device \\\\.\\PhysicalDrive0, UUID 11110000-0000-0000-2222-000000000000, Epoch 4, "
                       "Time 2023-11-14 22:13:20 +0000 UTC\n"
                       "1: Device \\\\.\\PhysicalDrive1, UUID 11110000-0000-0000-2222-000000000000, Epoch 5, "
                       "Time 2023-11-14 22:18:20 +0000 UTC\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Automatically selected 1: Device \\\\.\\PhysicalDrive1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Restore to " + Conf().string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Skip \\\\.\\PhysicalDrive4: no config found\nRestore config zemra.conf successfully.\n");
  EXPECT_EQ(ReadFile(Conf()), newer_.SerializeAsString());
  struct stat st{};
  ASSERT_EQ(::stat(Conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every controller on the service's driver got the standard one, and the
  // switch is seen by every process of the machine.
  int installs = 0;
  for (const auto& e : hostsim::Journal::read_file(host_dir_ / "journal.jsonl")) {
    if (e["op"] != "DiInstallDevice") continue;
    ++installs;
    EXPECT_EQ(e["driver"], "Standard NVM Express Controller");
  }
  EXPECT_EQ(installs, 4);
  const hostsim::json machine = host_->machine();
  for (const auto& c : machine["nvme_controllers"]) {
    EXPECT_FALSE(hostsim::controller_bound(*host_, c["id"].get<std::string>()));
  }

  // A second run finds the same copies; no controller is left to switch.
  r = Run({"restore", "config", "--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Conf()), newer_.SerializeAsString());
}

TEST_F(RestoreSystem, NumberedChoiceFromStandardInput) {
  RunResult r = Run({"restore", "config"}, {}, "0\ny\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Please select one config to restore (0-3): Restore to " + Conf().string() + " (y/N)?: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(Conf()), older_.SerializeAsString());

  std::ofstream(Conf()) << "kept";
  r = Run({"restore", "config"}, {}, "2\n\n");  // Enter at the confirmation cancels
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Restore config failed: operation canceled\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Conf()), "kept");
}

TEST_F(RestoreSystem, RefusedWhileAServiceProcessRunsOnTheMachine) {
  // A service of this machine that does not even answer Ping: it could still
  // save over the restored file.
  StartServer({{"ZEMRA_HOST", host_dir_.string()}, {"ZEMRA_TEST_BAD_PING", "1"}});
  RunResult r = Run({"restore", "config", "--auto"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err,
            "Restore config failed: Please stop the zemra service before restoring the config, and restart the zemra "
            "service after restored the config.\n");
  EXPECT_FALSE(fs::exists(Conf()));
  for (const auto& e : hostsim::Journal::read_file(host_dir_ / "journal.jsonl")) EXPECT_NE(e["op"], "DiInstallDevice");
}

TEST_F(RestoreSystem, ServiceOfAnotherMachineDoesNotCount) {
  StartServer({{"ZEMRA_HOST", (dir_ / "other-host").string()}});
  RunResult r = Run({"restore", "config", "--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The service started on the restored file runs with the configuration of
// the copy: the same configuration UUID. (Drive groups and virtual drives
// coming back needs the drive and group bring-up of the service.)
TEST_F(RestoreSystem, RestartedServiceRunsWithTheRestoredConfiguration) {
  for (const char* d : {"logs", "l10n", "bin"}) fs::create_directories(pf_ / "Vazerazuro" / d);
  ASSERT_EQ(Run({"restore", "config", "--auto"}).status, 0);
  int port = zemra_test::free_port();
  zemra_test::Proc server = zemra_test::start_server(dir_, {"debug", "-p", std::to_string(port)});
  std::string seen;
  for (int i = 0; i < 200 && seen.find("Config UUID: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ReadFile(dir_ / "out.txt") + ReadFile(pf_ / "Vazerazuro" / "logs" / "zemra_server.log");
  }
  server.stop();
  EXPECT_NE(seen.find("Config UUID: 11110000-0000-0000-2222-000000000000"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Invalid Zemra config file"), std::string::npos) << seen;
}

}  // namespace
