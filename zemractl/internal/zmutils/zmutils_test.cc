/*
 * Unit tests for placeholder filling, failed-ID filtering, port bounds, the localisation reader
 * and the service pre-check. The pre-check fixture starts an in-process gRPC server on a free
 * loopback port. It sets the service process name to this test program's own name, read from
 * /proc/self/comm, so that the process check finds it. The output streams and the format setting
 * are redirected to fixture fields. TearDown closes the client connection and restores the process
 * name "zemra_server" and the streams before shutting the server down.
 */
#include "zemractl/internal/zmutils/zmutils.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zemraapi.grpc.pb.h"
#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/pkg/common/settings.h"
#include "zemraserver/common/ping.h"

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: c-ares 1.18 (the system's DNS resolver library under
// gRPC) loses its copy of the name "localhost" on every dial; that leak is
// not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
// Leaves the list of applied suppressions out of the leak report.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace zemractl::zmutils {
namespace {

TEST(ParseAndReplace, Placeholders) {
  EXPECT_EQ(ParseAndReplace("PD${pd_id} failed", {{"pd_id", "3"}}), "PD3 failed");
  EXPECT_EQ(ParseAndReplace("PD${pd_id} failed", {}), "PD${pd_id} failed");
  // The value "${b}" is put in as it is and never expanded, and the unclosed "${a" at the end is
  // copied unchanged.
  EXPECT_EQ(ParseAndReplace("${a}${b} ${a", {{"a", "${b}"}, {"b", "x"}}), "${b}x ${a");
  // An empty name is looked up like any other.
  EXPECT_EQ(ParseAndReplace("${}", {{"", "e"}}), "e");
  // A placeholder name ends at the first closing brace and never spans lines.
  EXPECT_EQ(ParseAndReplace("${a${b}", {{"a${b", "v"}, {"b", "x"}}), "v");
  EXPECT_EQ(ParseAndReplace("${\n${b} $${b}", {{"b", "x"}}), "${\nx $x");
  // Each "${b}" becomes "$", and the stray closing brace after them stays.
  EXPECT_EQ(ParseAndReplace("${b}${b}}", {{"b", "$"}}), "$$}");
}

TEST(NumaNodeStr, Text) {
  EXPECT_EQ(NumaNodeStr(-1), "N/A");
  EXPECT_EQ(NumaNodeStr(0), "0");
}

// Both copies of the failed ID 1 are dropped, and the other IDs keep their order.
TEST(FilterFailedIds, KeepsOrderAndRepeats) {
  ::zmapi::FailedIDStatus f;
  f.set_id(1);
  EXPECT_EQ(zmapi::FilterFailedIds({0, 1, 2, 1}, {f}), (std::vector<uint32_t>{0, 2}));
}

TEST(SetPort, Bounds) {
  EXPECT_TRUE(zmapi::SetPort(50056).ok());
  EXPECT_EQ(zmapi::Port(), ":50056");
  // A rejected port leaves the port set earlier in place, as the next check shows.
  EXPECT_FALSE(zmapi::SetPort(0).ok());
  EXPECT_FALSE(zmapi::SetPort(65536).ok());
  EXPECT_EQ(zmapi::Port(), ":50056");
  // 65535 is the highest port accepted.
  EXPECT_TRUE(zmapi::SetPort(65535).ok());
}

class L10nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zemractl_l10n_XXXXXX";
    // mkdtemp fills in the X's of t in place, so t then names the created directory.
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned. Each call overwrites the same file.
    std::ofstream(dir_ / "en-us.json") << text;
    return (dir_ / "en-us.json").string();
  }
  fs::path dir_;
};

TEST_F(L10nTest, ReadsEntriesByCode) {
  std::map<std::string, ZemraEvent> m;
  // The unknown key "extra" is ignored; the entry is found by its code text "1201", not by its
  // event name.
  ASSERT_TRUE(GetEventL10nMap(&m, Write(R"({"ov.raid.vd.created": {"code": 1201, "severity": "INFO",
      "messages": {"1": "DG${dg_id}/VD${vd_id} created"}, "extra": true}})")).ok());
  ASSERT_EQ(m.count("1201"), 1u);
  EXPECT_EQ(m["1201"].Severity, "INFO");
  EXPECT_EQ(m["1201"].Messages["1"], "DG${dg_id}/VD${vd_id} created");
}

// Entries a and b share code 7 and collapse into one. Which of them survives depends on iteration
// order, so either severity is accepted. The null entry c adds code 0, giving two entries.
TEST_F(L10nTest, SameCodeKeepsOneEntryAndNullsAreEmpty) {
  std::map<std::string, ZemraEvent> m;
  ASSERT_TRUE(GetEventL10nMap(&m, Write(R"({"a": {"code": 7, "severity": "INFO"},
      "b": {"code": 7, "severity": "WARN", "messages": {"1": null}}, "c": null})")).ok());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m["7"].Severity == "INFO" || m["7"].Severity == "WARN");
  EXPECT_EQ(m.count("0"), 1u);  // the null entry: an entry of code 0
  // A document that is just null replaces the old map with an empty one rather than merging into
  // it.
  ASSERT_TRUE(GetEventL10nMap(&m, Write("null")).ok());
  EXPECT_TRUE(m.empty());
}

TEST_F(L10nTest, BadFilesFail) {
  std::map<std::string, ZemraEvent> m;
  EXPECT_FALSE(GetEventL10nMap(&m, (dir_ / "missing.json").string()).ok());
  // The bad inputs are: a fractional code, a quoted code, truncated JSON, a top-level array, a
  // non-string message and a non-object entry.
  for (std::string bad : {R"({"e": {"code": 1.5}})", R"({"e": {"code": "7"}})", "{", "[]",
                          R"({"e": {"code": 1, "messages": {"1": 5}}})", R"({"e": 3})"}) {
    EXPECT_FALSE(GetEventL10nMap(&m, Write(bad)).ok()) << bad;
  }
}

// An in-process service; the process check looks for this test program.
class PingService final : public ::zmapi::ZemraAPI::Service {
 public:
  bool wrong = false;
  grpc::Status Ping(grpc::ServerContext*, const ::zmapi::PingRequest* req, ::zmapi::PingReply* rep) override {
    // When wrong is set, the low bit of the correct answer is flipped, so the reply never matches.
    rep->set_seed(zemra::ping_answer(req->seed()) ^ (wrong ? 1u : 0u));
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveListID(grpc::ServerContext*, const ::zmapi::PhysicalDriveListIDRequest*,
                                   ::zmapi::PhysicalDriveListIDReply* rep) override {
    // The IDs are sent unsorted so the listing tests can see that the service's order is kept.
    for (uint32_t id : {3u, 0u, 17u}) rep->add_pd_ids(id);
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupListID(grpc::ServerContext*, const ::zmapi::DriveGroupListIDRequest*,
                                ::zmapi::DriveGroupListIDReply*) override {
    // This request is always refused, so the tests can show how a refusal is handled.
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Service not activated");
  }
  grpc::Status VirtualDriveListID(grpc::ServerContext*, const ::zmapi::VirtualDriveListIDRequest* req,
                                  ::zmapi::VirtualDriveListIDReply* rep) override {
    // The IDs come from the request's group, so group 2 gives 20 and 21.
    rep->add_vd_ids(req->dg_id() * 10);
    rep->add_vd_ids(req->dg_id() * 10 + 1);
    return grpc::Status::OK;
  }
  grpc::Status NVMeDriveListPath(grpc::ServerContext*, const ::zmapi::NVMeDriveListPathRequest*,
                                 ::zmapi::NVMeDriveListPathReply* rep) override {
    rep->add_nvme_paths("/dev/nvme1");
    rep->add_nvme_paths("/dev/nvme0");
    return grpc::Status::OK;
  }
};

class CommonCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /proc/self/comm holds the kernel's name for this process.
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    zmapi::SetServiceProcessNameForTesting(self);
    grpc::ServerBuilder b;
    // Port 0 asks for any free port; the chosen port is written into port_ once the server starts.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(zmapi::SetPort(port_).ok());
    zmoutput::SetStreams(&out_, &err_);
    // The setting is read through this lambda, so a test can change format_ after SetUp.
    common::BindSetting(common::kFormatKey, [this] { return format_; });
    // The command path list then physical_drive matches the "List physical drive failed:" prefix
    // expected in the error text.
    list_ = root_.AddCommand(cli::NewCommand("list", {}, "", ""));
    pd_ = list_->AddCommand(cli::NewCommand("physical_drive", {}, "", ""));
    // Counts the runs of the root hook, so tests can check that CommonCheck calls it exactly once.
    root_.persistent_pre_run = [this](cli::Command&, const cli::Args&) {
      ++root_hook_runs_;
      return Error();
    };
  }
  void TearDown() override {
    // The client connection is closed before the server shuts down.
    zmapi::CloseConnection();
    zmapi::SetServiceProcessNameForTesting("zemra_server");
    zmoutput::SetStreams(nullptr, nullptr);
    server_->Shutdown();
  }
  PingService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::ostringstream out_, err_;
  std::string format_ = "default";
  cli::Command root_;
  cli::Command* list_;
  cli::Command* pd_;
  int root_hook_runs_ = 0;
};

TEST_F(CommonCheckTest, PassesWithAnsweringService) {
  EXPECT_TRUE(CommonCheck(*pd_, {}).ok());
  EXPECT_EQ(root_hook_runs_, 1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommonCheckTest, FormatIsCheckedExactly) {
  format_ = "JSON";
  Error e = CommonCheck(*pd_, {});
  // Only the lowercase format names pass; "JSON" fails with code 9.
  EXPECT_EQ(e.code(), 9u);
  EXPECT_EQ(err_.str(), "List physical drive failed: output format 'JSON' not supported\n");
}

TEST_F(CommonCheckTest, WrongPingAnswerIsNotRunning) {
  service_.wrong = true;
  // With the json format, the failure is also written to the output stream as a JSON object with a
  // null Result.
  format_ = "json";
  Error e = CommonCheck(*pd_, {});
  EXPECT_EQ(e.code(), 9u);
  // The refusal names the port it tried.
  const std::string text = "ZEMRA service is not running on port " + zmapi::Port().substr(1);
  EXPECT_EQ(err_.str(), "List physical drive failed: " + text + "\n");
  EXPECT_EQ(out_.str(), "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"" + text + "\",\n    \"Result\": null\n}\n");
}

TEST_F(CommonCheckTest, NoProcessMeansNoDial) {
  // A differently cased name finds no process, so no client is made and no call is dialled.
  zmapi::SetServiceProcessNameForTesting("ZEMRA_SERVER");
  // With both an unsupported format and no service, only the service error is reported.
  format_ = "xml";  // the service check comes first
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zmapi::GetAPIClient(), nullptr);
  Error e = CommonCheck(*pd_, {});
  // No dial is made, so the check fails well within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(e.code(), 9u);
  EXPECT_EQ(err_.str(), "List physical drive failed: ZEMRA service is not running on port " + zmapi::Port().substr(1) + "\n");
  // The root hook still runs once, before the service check.
  EXPECT_EQ(root_hook_runs_, 1);
  // Nothing was cached: the next call looks again and finds the service.
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  zmapi::SetServiceProcessNameForTesting(self);
  EXPECT_NE(zmapi::GetAPIClient(), nullptr);
}

TEST(ProcessRunning, ExactProgramName) {
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The name must match exactly: an uppercased name or one cut short by one character is not
  // found.
  EXPECT_TRUE(zmapi::ProcessRunning(self));
  EXPECT_FALSE(zmapi::ProcessRunning(upper));
  EXPECT_FALSE(zmapi::ProcessRunning(self.substr(0, self.size() - 1)));
}

TEST_F(CommonCheckTest, IdListings) {
  // Each listing keeps the order the service sent.
  EXPECT_EQ(zmapi::GetExistPDIDs(), (std::vector<std::string>{"3", "0", "17"}));
  EXPECT_EQ(zmapi::GetExistVDIDs(2), (std::vector<std::string>{"20", "21"}));
  EXPECT_EQ(zmapi::GetAvailableNVMes(), (std::vector<std::string>{"/dev/nvme1", "/dev/nvme0"}));
  // A refused request gives an empty list and no error.
  EXPECT_TRUE(zmapi::GetExistDGIDs().empty());
  zmapi::CloseConnection();
  // After closing the connection, a name that finds no process makes the listing empty.
  zmapi::SetServiceProcessNameForTesting("ZEMRA_SERVER");
  EXPECT_TRUE(zmapi::GetExistPDIDs().empty());
}

TEST_F(CommonCheckTest, ProcessWithoutListenerFailsAfterTheDialBound) {
  // The process is still found, but nothing listens on the port any more.
  server_->Shutdown();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckZemraServer());
  auto took = std::chrono::steady_clock::now() - t0;
  // The failure is expected to take from 2.9 s up to 6 s, so the check waits out a bound on the
  // dial rather than failing at once.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
}  // namespace zemractl::zmutils
