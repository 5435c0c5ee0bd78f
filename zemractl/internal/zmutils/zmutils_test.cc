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

namespace zemractl::zmutils {
namespace {

TEST(ParseAndReplace, Placeholders) {
  EXPECT_EQ(ParseAndReplace("PD${pd_id} failed", {{"pd_id", "3"}}), "PD3 failed");
  EXPECT_EQ(ParseAndReplace("PD${pd_id} failed", {}), "PD${pd_id} failed");
  EXPECT_EQ(ParseAndReplace("${a}${b} ${a", {{"a", "${b}"}, {"b", "x"}}), "${b}x ${a");
  EXPECT_EQ(ParseAndReplace("${}", {{"", "e"}}), "e");
}

TEST(NumaNodeStr, Text) {
  EXPECT_EQ(NumaNodeStr(-1), "N/A");
  EXPECT_EQ(NumaNodeStr(0), "0");
}

TEST(FilterFailedIds, KeepsOrderAndRepeats) {
  ::zmapi::FailedIDStatus f;
  f.set_id(1);
  EXPECT_EQ(zmapi::FilterFailedIds({0, 1, 2, 1}, {f}), (std::vector<uint32_t>{0, 2}));
}

TEST(SetPort, Bounds) {
  EXPECT_TRUE(zmapi::SetPort(50056).ok());
  EXPECT_EQ(zmapi::Port(), ":50056");
  EXPECT_FALSE(zmapi::SetPort(0).ok());
  EXPECT_FALSE(zmapi::SetPort(65536).ok());
  EXPECT_EQ(zmapi::Port(), ":50056");
  EXPECT_TRUE(zmapi::SetPort(65535).ok());
}

class L10nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zemractl_l10n_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& text) {
    std::ofstream(dir_ / "en-us.json") << text;
    return (dir_ / "en-us.json").string();
  }
  fs::path dir_;
};

TEST_F(L10nTest, ReadsEntriesByCode) {
  std::map<std::string, ZemraEvent> m;
  ASSERT_TRUE(GetEventL10nMap(&m, Write(R"({"ov.raid.vd.created": {"code": 1201, "severity": "INFO",
      "messages": {"1": "DG${dg_id}/VD${vd_id} created"}, "extra": true}})")).ok());
  ASSERT_EQ(m.count("1201"), 1u);
  EXPECT_EQ(m["1201"].Severity, "INFO");
  EXPECT_EQ(m["1201"].Messages["1"], "DG${dg_id}/VD${vd_id} created");
}

TEST_F(L10nTest, BadFilesFail) {
  std::map<std::string, ZemraEvent> m;
  EXPECT_FALSE(GetEventL10nMap(&m, (dir_ / "missing.json").string()).ok());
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
    rep->set_seed(zemra::ping_answer(req->seed()) ^ (wrong ? 1u : 0u));
    return grpc::Status::OK;
  }
};

class CommonCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    zmapi::SetServiceProcessNameForTesting(self);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(zmapi::SetPort(port_).ok());
    zmoutput::SetStreams(&out_, &err_);
    common::BindSetting(common::kFormatKey, [this] { return format_; });
    list_ = root_.AddCommand(cli::NewCommand("list", {}, "", ""));
    pd_ = list_->AddCommand(cli::NewCommand("physical_drive", {}, "", ""));
    root_.persistent_pre_run = [this](cli::Command&, const cli::Args&) {
      ++root_hook_runs_;
      return Error();
    };
  }
  void TearDown() override {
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
  EXPECT_EQ(e.code(), 9u);
  EXPECT_EQ(err_.str(), "List physical drive failed: output format 'JSON' not supported\n");
}

TEST_F(CommonCheckTest, WrongPingAnswerIsNotRunning) {
  service_.wrong = true;
  format_ = "json";
  Error e = CommonCheck(*pd_, {});
  EXPECT_EQ(e.code(), 9u);
  EXPECT_EQ(err_.str(), "List physical drive failed: ZEMRA service is not running\n");
  EXPECT_EQ(out_.str(),
            "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"ZEMRA service is not running\",\n"
            "    \"Result\": null\n}\n");
}

TEST_F(CommonCheckTest, NoProcessMeansNoDial) {
  zmapi::SetServiceProcessNameForTesting("ZEMRA_SERVER");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zmapi::GetAPIClient(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(CommonCheck(*pd_, {}).code(), 9u);
}

TEST_F(CommonCheckTest, ProcessWithoutListenerFailsAfterTheDialBound) {
  server_->Shutdown();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckZemraServer());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
}  // namespace zemractl::zmutils
