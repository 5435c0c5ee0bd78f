// The real zemra_server: a client listening for resource changes hears of a
// change made through the management API within two seconds.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"
#include "zemraapiv2.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zemra_test::free_port;
using zemra_test::Proc;
using zemra_test::start_server;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ResourceChange : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zemra_rc_sys_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    hostsim::json m = hostsim::basic_machine(4);
    hostsim::add_nvme_drive(m, 0, 1ull << 30);
    host_ = hostsim::Host::create(root_ / "host", m);
    hostsim::Host::set_current(host_);
    for (const char* d : {"conf", "logs", "l10n", "bin"})
      fs::create_directories(root_ / "pf" / "Vazerazuro" / d);
  }
  void TearDown() override {
    hostsim::Host::set_current(nullptr);
    fs::remove_all(root_);
  }
  std::string log_text() const {
    return read_text(root_ / "pf" / "Vazerazuro" / "logs" / "zemra_server.log");
  }

  fs::path root_;
  std::shared_ptr<hostsim::Host> host_;
};

// Reads the next message of a stream on a thread of its own, so that the
// test can bound the wait.
struct StreamReader {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<zmapiv2::ResourceChangeInfo>> reader;
  zmapiv2::ResourceChangeInfo message;
  std::thread thread;
  std::atomic<bool> got{false};

  void start(zmapiv2::ZemraAPIV2::Stub& stub) {
    reader = stub.ListenResourceChange(&ctx, zmapi::Void());
    thread = std::thread([this] { got = reader->Read(&message); });
  }
  ~StreamReader() {
    ctx.TryCancel();
    if (thread.joinable()) thread.join();
  }
};

TEST_F(ResourceChange, ClientHearsOfAConsistencyCheckSettingWithinTwoSeconds) {
  const int port = free_port();
  Proc p = start_server(root_, {"debug", "-p", std::to_string(port)});
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 15s)) << log_text();
  auto api = zmapi::ZemraAPI::NewStub(channel);
  auto v2 = zmapiv2::ZemraAPIV2::NewStub(channel);

  // Wait until the service is ready.
  const auto ready_by = std::chrono::steady_clock::now() + 15s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < ready_by) {
    grpc::ClientContext ctx;
    zmapi::ServiceStatusRequest req;
    zmapi::ServiceStatusReply rep;
    ready = api->ServiceStatus(&ctx, req, &rep).ok() && rep.service_ready();
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << log_text();

  StreamReader stream;
  stream.start(*v2);
  // The stream sends nothing until something changes; give it a moment to
  // register before the change.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stream.got.load());

  grpc::ClientContext ctx;
  zmapi::CCSetPolicyRequest req;
  req.set_policy(zmapi::CCP_AUTO_FIX);
  zmapi::Void rep;
  ASSERT_TRUE(api->CCSetPolicy(&ctx, req, &rep).ok());
  const auto changed_at = std::chrono::steady_clock::now();
  while (!stream.got.load() && std::chrono::steady_clock::now() - changed_at < 2s)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stream.got.load()) << "no notice within 2 s";
  bool has_cc = false;
  for (int t : stream.message.types()) has_cc |= t == zmapiv2::ZEMRA_CC;
  EXPECT_TRUE(has_cc) << stream.message.ShortDebugString();

  // The snapshot shows the new setting.
  grpc::ClientContext sctx;
  zmapiv2::ManagedResourcesInfo info;
  ASSERT_TRUE(v2->ManagedResources(&sctx, zmapi::Void(), &info).ok());
  EXPECT_EQ(info.cc_info().setting().cc_policy(), zmapi::CCP_AUTO_FIX);
}

}  // namespace
