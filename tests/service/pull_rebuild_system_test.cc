// A member drive pulled out of the running zemra_server's host with the host
// tool, as an administrator would: the RAID5 degrades, the hot spare takes
// the drive's slot and is rebuilt until the group is optimal again; the drive
// put back comes back outside the group; event.db holds every step in order.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using hostsim::json;
using namespace std::chrono_literals;
using zemra_test::free_port;
using zemra_test::Proc;
using zemra_test::start_server;

// Small drives (192 MiB usable each) and a fast device: a rebuild takes a
// fraction of a second.
constexpr uint64_t kDriveBytes = 256ull << 20;
constexpr const char* kBgRate = "1073741824";

std::string nqn(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }

std::string hostsim_bin() {
  const char* b = std::getenv("ZEMRA_HOSTSIM_BIN");
  if (b && *b) return b;
  return ZEMRA_HOSTSIM_BIN_PATH;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One event of event.db: type and the id it names (pd_id, else dg_id).
struct Ev {
  int64_t type;
  std::string id;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) { return o << e.type << "(" << e.id << ")"; }

class PullRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_pull_sys_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    json m = hostsim::basic_machine(4);
    for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, kDriveBytes);
    m["gpus"] = json::array({{{"driver_model", "TCC"}}});
    m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 2;
    host_ = hostsim::Host::create(root_ / "host", m);
    install_ = root_ / "pf" / "Vazerazuro";
    for (const char* d : {"conf", "logs", "l10n", "bin"}) fs::create_directories(install_ / d);
  }
  void TearDown() override {
    stub_.reset();
    server_.stop();
    host_.reset();
    fs::remove_all(root_);
  }

  void start() {
    const int port = free_port();
    server_ = start_server(root_, {"debug", "-p", std::to_string(port)});
    // A new channel for each try: one that failed to connect backs off for
    // seconds before it tries again.
    ASSERT_TRUE(until(30s, [&] {
      stub_ = zmapi::ZemraAPI::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials()));
      zmapi::ServiceStatusReply st;
      return stub_->ServiceStatus(ctx().get(), zmapi::ServiceStatusRequest(), &st).ok() &&
             st.service_ready();
    })) << "service not ready: " << log_text();
  }
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }
  std::string log_text() const { return read_text(install_ / "logs" / "zemra_server.log"); }

  // Polls `cond` every 100 ms for at most `limit`.
  static bool until(std::chrono::seconds limit, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  }

  // Runs the host tool on this host: zemra-hostsim VERB <host> ARGS...
  int hostsim_tool(const std::vector<std::string>& words) {
    std::vector<std::string> all{hostsim_bin(), words[0], (root_ / "host").string()};
    all.insert(all.end(), words.begin() + 1, words.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Proc p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return p.wait(30s);
  }

  zmapi::DriveGroupInfo group() {
    zmapi::DriveGroupDescribeRequest req;
    req.set_dg_id(0);
    zmapi::DriveGroupDescribeReply reply;
    EXPECT_TRUE(stub_->DriveGroupDescribe(ctx().get(), req, &reply).ok());
    return reply.drive_group();
  }
  std::vector<int32_t> members() {
    auto g = group();
    return {g.pd_ids().begin(), g.pd_ids().end()};
  }
  zmapi::PhysicalDriveInfo drive(uint32_t id) {
    zmapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(id);
    zmapi::PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(stub_->PhysicalDriveDescribe(ctx().get(), req, &reply).ok());
    return reply.physical_drive();
  }

  // event.db, opened read-only as another program would while the service runs.
  std::vector<Ev> stored_events() {
    std::vector<Ev> out;
    sqlite3* db = nullptr;
    const std::string file = (install_ / "conf" / "event.db").string();
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT event_type, event_keys FROM events_v2 ORDER BY id", -1,
                                 &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      json keys = json::parse(text ? text : "{}", nullptr, false);
      std::string id;
      if (keys.is_object()) id = keys.value("pd_id", keys.value("dg_id", std::string()));
      out.push_back({sqlite3_column_int64(st, 0), id});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  fs::path root_;
  fs::path install_;
  std::shared_ptr<hostsim::Host> host_;
  Proc server_;
  std::unique_ptr<zmapi::ZemraAPI::Stub> stub_;
};

TEST_F(PullRebuild, SpareRebuildsThePulledMembersSlotAndTheDriveComesBack) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(hostsim_tool({"bg-rate", kBgRate}), 0);

  // RAID5 of PD0..PD2, PD3 the spare of DG0, one virtual drive.
  zmapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < 4; ++i) create.add_nvme_devs(nqn(i));
  zmapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(stub_->PhysicalDriveCreate(ctx().get(), create, &created).ok());
  ASSERT_EQ(created.pds_size(), 4);
  for (const auto& pd : created.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();
  zmapi::DriveGroupCreateRequest dg_req;
  for (uint32_t id : {0u, 1u, 2u}) dg_req.add_pd_ids(id);
  dg_req.set_mode(zmapi::DGM_RAID5);
  zmapi::DriveGroupCreateReply dg_reply;
  grpc::Status s = stub_->DriveGroupCreate(ctx().get(), dg_req, &dg_reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  zmapi::PhysicalDriveEditRequest spare;
  spare.set_pd_id(3);
  spare.set_attr("hotspare");
  spare.set_val("0");
  zmapi::PhysicalDriveEditReply edited;
  ASSERT_TRUE(stub_->PhysicalDriveEdit(ctx().get(), spare, &edited).ok());
  zmapi::VirtualDriveCreateRequest vd_req;
  vd_req.set_dg_id(0);
  vd_req.set_size(64ull << 20);
  zmapi::VirtualDriveCreateReply vd_reply;
  s = stub_->VirtualDriveCreate(ctx().get(), vd_req, &vd_reply);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(until(60s, [&] { return group().state() == zmapi::DGS_OPTIMAL; }))
      << zmapi::DriveGroupState_Name(group().state());
  ASSERT_EQ(members(), (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(drive(3).state(), zmapi::PDS_HOTSPARE);
  const size_t before = stored_events().size();

  // Pulled: the spare takes slot 1 and is rebuilt.
  ASSERT_EQ(hostsim_tool({"pull", "nvme1"}), 0);
  ASSERT_TRUE(until(60s, [&] {
    return group().state() == zmapi::DGS_OPTIMAL && members() == std::vector<int32_t>{0, 3, 2};
  })) << zmapi::DriveGroupState_Name(group().state()) << "\n" << log_text();
  EXPECT_EQ(drive(3).state(), zmapi::PDS_ONLINE);
  EXPECT_EQ(drive(3).dg_id(), 0);
  EXPECT_EQ(drive(1).state(), zmapi::PDS_MISSING);
  EXPECT_EQ(drive(1).dg_id(), -1);

  // Put back: hot-plugged, and no member any more; the group keeps the spare.
  ASSERT_EQ(hostsim_tool({"insert", "nvme1"}), 0);
  ASSERT_TRUE(until(60s, [&] { return drive(1).state() != zmapi::PDS_MISSING; })) << log_text();
  EXPECT_EQ(drive(1).state(), zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive(1).dg_id(), -1);
  EXPECT_EQ(group().state(), zmapi::DGS_OPTIMAL);
  EXPECT_EQ(members(), (std::vector<int32_t>{0, 3, 2}));

  // Every step in event.db, in order.
  std::vector<Ev> after;
  ASSERT_TRUE(until(10s, [&] {
    after = stored_events();
    return !after.empty() && after.back() == Ev{10009, "1"};
  })) << ::testing::PrintToString(after);
  ASSERT_GE(after.size(), before);
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(after, (std::vector<Ev>{{10003, "1"},    // PD1 online -> missing
                                    {10010, "1"},    // hot removed
                                    {20002, "0"},    // DG0 optimal -> degraded
                                    {10005, "3"},    // PD3 hot spare -> rebuild
                                    {20006, "0"},    // DG0 degraded -> recovery
                                    {10004, "3"},    // PD3 rebuild -> online
                                    {20005, "0"},    // DG0 recovery -> optimal
                                    {10006, "1"},    // PD1 missing -> unconfigured good
                                    {10009, "1"}}))  // hot plugged
      << ::testing::PrintToString(after);

  stub_.reset();
  ASSERT_EQ(::kill(server_.pid, SIGINT), 0);
  EXPECT_EQ(server_.wait(30s), 0) << log_text();
}

}  // namespace
