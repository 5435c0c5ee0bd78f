// The real zemractl against the real zemra_server on a simulated host with
// four NVMe drives: a RAID5 built from the shell, its zemra.conf lost and
// brought back from the copies the service wrote on the drives, and the
// consistency-check commands on the running service.
#include <signal.h>
#include <sys/stat.h>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <tuple>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "tests/client/client_fixture.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"

namespace zemractl_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kDriveBytes = 2ull << 30;
constexpr uint64_t kReserve = 64ull << 20;

std::string Nqn(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }

// One configuration copy as it lies on a drive.
struct DriveCopy {
  int64_t timestamp = 0;
  std::string body;
  zmapi::ZemraConfig config;
};

// The UUID text of a configuration: the stored bytes of uuid_low, then of
// uuid_high, least significant first.
std::string UuidText(const zmapi::ZemraConfig& c) {
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(c.uuid_low() >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(c.uuid_high() >> (8 * i));
  }
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Whether `file` holds the serialized `config` (written anew from the parsed
// copy, so map entries may come in another order than on the drive).
::testing::AssertionResult HoldsConfig(const fs::path& file, const zmapi::ZemraConfig& config) {
  zmapi::ZemraConfig got;
  if (!got.ParseFromString(ReadFile(file))) return ::testing::AssertionFailure() << file << " does not parse";
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  if (!d.Compare(config, got)) return ::testing::AssertionFailure() << diff;
  return ::testing::AssertionSuccess();
}

// A Unix time as the client shows it with TZ=UTC0.
std::string UtcText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return out;
}

class ServiceTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    json m = hostsim::basic_machine(4);
    for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, drive_bytes_);
    // A GPU in TCC mode with hardware scheduling on: the service becomes ready.
    m["gpus"] = json::array({{{"driver_model", "TCC"}}});
    m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 2;
    host_dir_ = dir_ / "host";
    host_ = hostsim::Host::create(host_dir_, m);
    install_ = zemra_test::make_install_folder(dir_);
    // The event texts the client shows come from the localisation file.
    fs::copy_file(fs::path(ZEMRA_SOURCE_DIR) / "l10n" / "en-us.json",
                  install_ / "l10n" / "en-us.json");
    env_["ZEMRA_HOST"] = host_dir_.string();
    env_["TZ"] = "UTC0";
  }
  void TearDown() override {
    stub_.reset();
    server_.stop();
    ClientTest::TearDown();
  }

  fs::path Conf() const { return install_ / "conf" / "zemra.conf"; }
  std::string Log() const { return ReadFile(install_ / "logs" / "zemra_server.log"); }

  // Starts the real service and waits until it says it is ready (a new
  // channel for each try: no reconnect backoff from the tries before the
  // server listened).
  void StartService() {
    port_ = zemra_test::free_port();
    server_ = zemra_test::start_server(dir_, {"debug", "-p", std::to_string(port_)});
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      stub_ = zmapi::ZemraAPI::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
      zmapi::ServiceStatusReply st;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 1s);
      if (stub_->ServiceStatus(&ctx, zmapi::ServiceStatusRequest(), &st).ok() && st.service_ready()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "service not ready: " << ReadFile(install_ / "logs" / "zemra_server.stdout.log");
  }
  // Ctrl-C: the ordered stop, exit code 0.
  void StopService() {
    stub_.reset();
    ASSERT_EQ(::kill(server_.pid, SIGINT), 0);
    ASSERT_EQ(server_.wait(30s), 0) << Log();
  }

  // zemractl against the running service.
  RunResult Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--daemon-port");
    args.push_back(std::to_string(port_));
    return Run(args, {}, input);
  }
  // Runs a command that must succeed with this result line.
  void CtlOk(const std::vector<std::string>& args, const std::string& line) {
    RunResult r = Ctl(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  // The "Result" of a command's JSON record; the command must succeed.
  json CtlJson(std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    RunResult r = Ctl(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("Result")) {
      ADD_FAILURE() << "no JSON record: " << r.out;
      return json();
    }
    EXPECT_EQ(doc["ErrorCode"], 0);
    return doc["Result"];
  }

  std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }

  // Drive group 0 RAID5 of drives 0 1 2, drive 3 its hot spare, and a
  // virtual drive of 256 MiB; all through the shell.
  void BuildRaid5() {
    CtlOk({"create", "pd", Nqn(0), Nqn(1), Nqn(2), Nqn(3)}, "Create physical drive PD3 (" + Nqn(3) + ") successfully.");
    CtlOk({"create", "dg", "RAID5", "0", "1", "2"}, "Create drive group DG0 successfully.\n");
    CtlOk({"edit", "pd", "3", "hotspare", "0"}, "Edit physical drive PD3 successfully.\n");
    CtlOk({"create", "vd", "0", "256MB"}, "Create virtual drive DG0/VD0 successfully.\n");
  }

  // The configuration copy on the disk of NVMe drive `i`: header at the
  // disk size less 64 MiB, the body behind it.
  DriveCopy CopyOn(int i) {
    const json d = hostsim::find_disk(host_->machine(), "nvme" + std::to_string(i));
    std::ifstream f(host_dir_ / d["file"].get<std::string>(), std::ios::binary);
    std::string header(4096, '\0');
    f.seekg(static_cast<std::streamoff>(kDriveBytes - kReserve));
    f.read(header.data(), header.size());
    DriveCopy c;
    EXPECT_EQ(header.substr(0, 16), std::string("ZemraWorx Magic\0", 16)) << "nvme" << i;
    uint32_t size = 0;
    std::memcpy(&c.timestamp, header.data() + 32, 8);
    std::memcpy(&size, header.data() + 56, 4);
    c.body.resize(size);
    f.read(c.body.data(), size);
    EXPECT_TRUE(c.config.ParseFromString(c.body)) << "nvme" << i;
    return c;
  }

  // Which NVMe controllers the service's driver holds.
  std::vector<bool> Bound() {
    std::vector<bool> out;
    for (int i = 0; i < 4; ++i) out.push_back(hostsim::controller_bound(*host_, "nvme" + std::to_string(i)));
    return out;
  }

  uint64_t drive_bytes_ = kDriveBytes;  // of every drive, set before SetUp
  fs::path host_dir_, install_;
  std::shared_ptr<hostsim::Host> host_;
  int port_ = 0;
  zemra_test::Proc server_;
  std::unique_ptr<zmapi::ZemraAPI::Stub> stub_;
};

// What the running service holds of groups and virtual drives, from the API
// (the client's listings do not show the UUIDs).
struct Held {
  std::vector<std::tuple<int32_t, uint64_t, int, uint64_t, int, std::vector<int32_t>, int32_t>> dgs;
  std::vector<std::tuple<int32_t, int32_t, uint64_t, uint64_t, int>> vds;
  uint64_t uuid_low = 0, uuid_high = 0;
  bool operator==(const Held&) const = default;
};

class RecoverySystem : public ServiceTest {
 protected:
  Held HeldByService() {
    Held h;
    zmapi::DriveGroupListRequest dreq;
    dreq.set_all(true);
    zmapi::DriveGroupListReply drep;
    EXPECT_TRUE(stub_->DriveGroupList(Ctx().get(), dreq, &drep).ok());
    for (const auto& g : drep.drive_groups())
      h.dgs.emplace_back(g.dg_id(), g.uuid(), g.mode(), g.block_num(), g.state(),
                         std::vector<int32_t>(g.pd_ids().begin(), g.pd_ids().end()), g.vd_num());
    zmapi::VirtualDriveListRequest vreq;
    vreq.set_all(true);
    zmapi::VirtualDriveListReply vrep;
    EXPECT_TRUE(stub_->VirtualDriveList(Ctx().get(), vreq, &vrep).ok());
    for (const auto& v : vrep.virtual_drives())
      h.vds.emplace_back(v.dg_id(), v.vd_id(), v.uuid(), v.block_num(), v.state());
    zmapi::VersionReply ver;
    EXPECT_TRUE(stub_->Version(Ctx().get(), zmapi::VersionRequest(), &ver).ok());
    h.uuid_low = ver.uuid_low();
    h.uuid_high = ver.uuid_high();
    return h;
  }
};

TEST_F(RecoverySystem, RestoredConfigurationBringsTheGroupBack) {
  StartService();
  if (HasFatalFailure()) return;
  BuildRaid5();
  CtlOk({"set", "cc", "policy", "auto_fix"}, "Set consistency check successfully.\n");
  CtlOk({"set", "cc", "excluded_dgs", "0"}, "Set consistency check successfully.\n");

  const json dgs = CtlJson({"list", "dg"}), vds = CtlJson({"list", "vd"}), pds = CtlJson({"list", "pd"});
  const json cc = CtlJson({"describe", "cc"});
  ASSERT_EQ(dgs.size(), 1u) << dgs.dump();
  EXPECT_EQ(dgs[0]["Mode"], "RAID5");
  EXPECT_EQ(dgs[0]["State"], "OPTIMAL");
  ASSERT_EQ(vds.size(), 1u) << vds.dump();
  ASSERT_EQ(pds.size(), 4u) << pds.dump();
  EXPECT_EQ(pds[3]["State"], "HOTSPARE");
  const Held before = HeldByService();
  ASSERT_EQ(before.dgs.size(), 1u);
  ASSERT_EQ(before.vds.size(), 1u);
  EXPECT_EQ(Bound(), std::vector<bool>(4, true));

  StopService();
  if (HasFatalFailure()) return;
  zmapi::ZemraConfig stored;
  ASSERT_TRUE(stored.ParseFromString(ReadFile(Conf())));
  EXPECT_EQ(stored.uuid_low(), before.uuid_low);
  EXPECT_EQ(stored.uuid_high(), before.uuid_high);
  ASSERT_TRUE(fs::remove(Conf()));

  // Every drive, the hot spare included, holds the last save.
  std::vector<DriveCopy> copies;
  for (int i = 0; i < 4; ++i) copies.push_back(CopyOn(i));
  for (const auto& c : copies) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(c.config, stored));
    EXPECT_GT(c.timestamp, 0);
  }
  size_t newest = 0;
  for (size_t i = 1; i < copies.size(); ++i)
    if (copies[i].timestamp > copies[newest].timestamp) newest = i;

  RunResult r = Run({"restore", "config", "--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto line = [&](size_t i) {
    return "Device \\\\.\\PhysicalDrive" + std::to_string(i) + ", UUID " + UuidText(stored) + ", Epoch " +
           std::to_string(stored.config_epoch()) + ", Time " + UtcText(copies[i].timestamp) + "\n";
  };
  std::string want =
      "SetupDiGetDeviceProperty() failed. err=Element not found.\n"
      "Found the following configs:\n";
  for (size_t i = 0; i < copies.size(); ++i) want += std::to_string(i) + ": " + line(i);
  want += "Automatically selected " + std::to_string(newest) + ": " + line(newest);
  want += "Restore to " + Conf().string() + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "Restore config zemra.conf successfully.\n");
  EXPECT_TRUE(HoldsConfig(Conf(), copies[newest].config));
  EXPECT_EQ(fs::file_size(Conf()), copies[newest].body.size());
  struct stat st{};
  ASSERT_EQ(::stat(Conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The controllers went back to the standard driver so their disks could
  // be read.
  EXPECT_EQ(Bound(), std::vector<bool>(4, false));

  // The service started on the restored file binds its drives again and
  // brings back the same group, virtual drive and settings.
  StartService();
  if (HasFatalFailure()) return;
  EXPECT_EQ(CtlJson({"list", "dg"}), dgs);
  EXPECT_EQ(CtlJson({"list", "vd"}), vds);
  EXPECT_EQ(CtlJson({"list", "pd"}), pds);
  EXPECT_EQ(CtlJson({"describe", "cc"}), cc);
  EXPECT_TRUE(HeldByService() == before);
  EXPECT_EQ(Bound(), std::vector<bool>(4, true));
  EXPECT_EQ(Log().find("Invalid Zemra config file"), std::string::npos);
  StopService();
}

// A drive that missed the last saves keeps its older copy: restore lists
// each copy with its epoch in disk order, the numbered choice takes the one
// asked for and --auto the newest.
TEST_F(RecoverySystem, CopiesOfDifferentSavesOfferTheChoice) {
  StartService();
  if (HasFatalFailure()) return;
  BuildRaid5();
  // The hot spare leaves; a second virtual drive is saved without it.
  ASSERT_EQ(hostsim::pull_disk(*host_, "nvme3"), 0);
  json pds;
  for (int i = 0; i < 200; ++i) {
    pds = CtlJson({"list", "pd"});
    if (pds.size() == 4 && pds[3]["State"] == "MISSING") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(pds[3]["State"], "MISSING") << pds.dump();
  CtlOk({"create", "vd", "0", "256MB"}, "Create virtual drive DG0/VD1 successfully.\n");
  StopService();
  if (HasFatalFailure()) return;
  ASSERT_EQ(hostsim::insert_disk(*host_, "nvme3"), 0);
  ASSERT_TRUE(fs::remove(Conf()));

  std::vector<DriveCopy> copies;
  for (int i = 0; i < 4; ++i) copies.push_back(CopyOn(i));
  const uint64_t epoch = copies[0].config.config_epoch();
  EXPECT_EQ(copies[1].config.config_epoch(), epoch);
  EXPECT_EQ(copies[2].config.config_epoch(), epoch);
  ASSERT_LT(copies[3].config.config_epoch(), epoch);
  ASSERT_EQ(copies[0].config.dg_map().at(0).virtual_drives_map().size(), 2u);
  ASSERT_EQ(copies[3].config.dg_map().at(0).virtual_drives_map().size(), 1u);

  RunResult r = Run({"restore", "config"}, {}, "3\ny\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string listed = "Found the following configs:\n";
  for (int i = 0; i < 4; ++i)
    listed += std::to_string(i) + ": Device \\\\.\\PhysicalDrive" + std::to_string(i) + ", UUID " +
              UuidText(copies[i].config) + ", Epoch " + std::to_string(copies[i].config.config_epoch()) +
              ", Time " + UtcText(copies[i].timestamp) + "\n";
  listed += "Please select one config to restore (0-3): Restore to " + Conf().string() + " (y/N)?: ";
  EXPECT_NE(r.out.find(listed), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Restore config zemra.conf successfully.\n");
  EXPECT_TRUE(HoldsConfig(Conf(), copies[3].config));

  r = Run({"restore", "config", "--auto"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Automatically selected 0: Device \\\\.\\PhysicalDrive0, UUID " +
                       UuidText(copies[0].config) + ", Epoch " + std::to_string(epoch) + ","),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(HoldsConfig(Conf(), copies[0].config));
}

// The consistency-check commands on a RAID5 of the running service: the
// settings, a manual check at the lowest speed stopped while it runs, one
// run to its end, and the events of both.
class CCOnService : public ServiceTest {
 protected:
  // Drives small enough for the device to check them through in seconds
  // at full speed.
  CCOnService() { drive_bytes_ = 256ull << 20; }
  // Polls `describe cc` until the current task no longer runs.
  json WaitCheckEnded() {
    json cc;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      cc = CtlJson({"describe", "cc"});
      if (cc.is_null() || !cc["CurrentTask"]["Running"].get<bool>()) break;
      std::this_thread::sleep_for(50ms);
    }
    return cc;
  }
};

TEST_F(CCOnService, SettingsManualCheckStopAndCompletion) {
  StartService();
  if (HasFatalFailure()) return;
  CtlOk({"create", "pd", Nqn(0), Nqn(1), Nqn(2)}, "Create physical drive PD2 (" + Nqn(2) + ") successfully.");
  CtlOk({"create", "dg", "RAID5", "0", "1", "2"}, "Create drive group DG0 successfully.\n");

  // A schedule whose base lies ahead: nothing starts by itself, and the next
  // scheduled check is the base.
  const std::string ok = "Set consistency check successfully.\n";
  CtlOk({"set", "cc", "schedule_mode", "daily", "2099/01/01", "13"}, ok);
  CtlOk({"set", "cc", "policy", "stop_on_error"}, ok);
  CtlOk({"set", "cc", "excluded_dgs", "0"}, ok);
  std::tm base_tm{};
  base_tm.tm_year = 199;
  base_tm.tm_mon = 0;
  base_tm.tm_mday = 1;
  base_tm.tm_hour = 13;
  const int64_t base = timegm(&base_tm);
  json cc = CtlJson({"describe", "cc"});
  EXPECT_EQ(cc["ScheduleMode"], "daily");
  EXPECT_EQ(cc["ScheduleBaseTime"], base);
  EXPECT_EQ(cc["ExcludedDgs"], json::array({0}));
  EXPECT_EQ(cc["Policy"], "stop_on_error");
  EXPECT_EQ(cc["NextScheduleTime"], base);
  EXPECT_EQ(cc["CurrentTask"]["Running"], false);
  RunResult r = Ctl({"describe", "cc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Schedule Mode:      daily\n"
            "Schedule Base:      2099-01-01 13:00:00 +0000 UTC\n"
            "Excluded DGs:       [0]\n"
            "Policy:             stop_on_error\n"
            "Next Schedule:      2099-01-01 13:00:00 +0000 UTC\n");

  // The only group is excluded, and nothing runs yet.
  r = Ctl({"start", "cc", "manual_task"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Start consistency check failed: Failed to start manual CC: No suitable DGs for CC.\n");
  r = Ctl({"stop", "cc", "current_task"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Stop consistency check failed: Failed to stop current CC: No running CC task.\n");

  // At the lowest speed the device's check of the members takes minutes, so
  // it is still running below; naming the group checks it although it is
  // excluded.
  CtlOk({"edit", "dg", "0", "rebuild_speed", "low"}, "Edit drive group successfully.\n");
  CtlOk({"start", "cc", "manual_task", "-p", "auto_fix", "0"}, "Start consistency check successfully.\n");
  r = Ctl({"start", "cc", "manual_task", "0"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "Start consistency check failed: Failed to start manual CC: Another CC task is running.\n");
  cc = CtlJson({"describe", "cc"});
  const json& task = cc["CurrentTask"];
  EXPECT_EQ(task["Running"], true);
  EXPECT_EQ(task["Policy"], 2);  // auto_fix
  ASSERT_EQ(task["SubTasks"].size(), 1u) << cc.dump();
  EXPECT_EQ(task["SubTasks"][0]["DgId"], 0);
  EXPECT_GT(task["SubTasks"][0]["EndPos"].get<uint64_t>(), 0u);
  EXPECT_EQ(task["SubTasks"][0]["EndEpoch"], 0);
  const int64_t started = task["SubTasks"][0]["StartedEpoch"].get<int64_t>();
  EXPECT_GT(started, 0);
  r = Ctl({"describe", "cc"});
  // The progress is wherever the device is by now.
  const std::string shown = std::regex_replace(r.out, std::regex("progress: [0-9]+\\.[0-9]{2}%"), "progress: N%");
  EXPECT_NE(shown.find("Current Task:       1 DG(s)\n"
                       "                    -DG0: Checking (progress: N%)\n"
                       "                    \tStart Time: " +
                       UtcText(started) +
                       "\n"
                       "                    \tEnd Time: \n"),
            std::string::npos)
      << r.out;

  CtlOk({"stop", "cc", "current_task"}, "Stop consistency check successfully.\n");
  cc = CtlJson({"describe", "cc"});
  EXPECT_EQ(cc["CurrentTask"]["Running"], false);
  EXPECT_EQ(cc["CurrentTask"]["SubTasks"], json::array());

  // At full speed the next check runs to its end; without -p it takes the
  // stored policy.
  CtlOk({"edit", "dg", "0", "rebuild_speed", "high"}, "Edit drive group successfully.\n");
  CtlOk({"start", "cc", "manual_task", "0"}, "Start consistency check successfully.\n");
  cc = WaitCheckEnded();
  const json& done = cc["CurrentTask"];
  EXPECT_EQ(done["Running"], false) << cc.dump();
  EXPECT_EQ(done["Policy"], 1);  // stop_on_error
  ASSERT_EQ(done["SubTasks"].size(), 1u) << cc.dump();
  EXPECT_EQ(done["SubTasks"][0]["Aborted"], false);
  EXPECT_EQ(done["SubTasks"][0]["CurPos"], done["SubTasks"][0]["EndPos"]);
  EXPECT_GT(done["SubTasks"][0]["EndEpoch"].get<int64_t>(), 0);
  EXPECT_NE(Log().find("CC task finished"), std::string::npos);

  // The events of both checks, in order.
  json events = CtlJson({"list", "event"});
  std::vector<std::pair<int, std::string>> cc_events;
  for (const auto& e : events) {
    int type = e["EventType"].get<int>();
    if (type >= 20011 && type <= 20030) {
      const std::string msg = e["Message"].get<std::string>();
      cc_events.emplace_back(type, msg.substr(msg.find("][") + 1));
    }
  }
  EXPECT_EQ(cc_events, (std::vector<std::pair<int, std::string>>{
                           {20027, "[INFO] DG0 CC has started."},
                           {20011, "[INFO] Consistency Check for Drive Group 0 has been manually aborted."},
                           {20027, "[INFO] DG0 CC has started."},
                           {20030, "[INFO] DG0 CC has completed."}}));
  r = Ctl({"list", "event"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[INFO] DG0 CC has completed.\n"), std::string::npos) << r.out;
  StopService();
}

}  // namespace
}  // namespace zemractl_test
