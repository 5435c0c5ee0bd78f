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
    // What the service's start needs: a TCC GPU, hardware GPU scheduling on
    // and the kernel driver's DMA pool.
    m["gpus"] = hostsim::json::array({{{"driver_model", "TCC"}}});
    m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 2;
    m["dma"] = {{"nodes", hostsim::json::array({0})}};
    host_ = hostsim::Host::create(root_ / "host", m);
    hostsim::Host::set_current(host_);
    zemra_test::make_install_folder(root_);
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

// A ready server and one open change stream that has heard nothing yet.
class ReadyServer {
 public:
  explicit ReadyServer(const std::filesystem::path& root)
      : port_(free_port()), proc_(start_server(root, {"debug", "-p", std::to_string(port_)})) {
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    api = zmapi::ZemraAPI::NewStub(channel_);
    v2 = zmapiv2::ZemraAPIV2::NewStub(channel_);
  }
  // True once the service answers ready and the stream is open.
  bool wait_ready() {
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 15s)) return false;
    const auto by = std::chrono::steady_clock::now() + 15s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < by) {
      grpc::ClientContext ctx;
      zmapi::ServiceStatusReply rep;
      ready = api->ServiceStatus(&ctx, zmapi::ServiceStatusRequest(), &rep).ok() &&
              rep.service_ready();
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    if (!ready) return false;
    stream.start(*v2);
    // Let the stream register before the change; it sends nothing unasked.
    std::this_thread::sleep_for(300ms);
    return !stream.got.load();
  }
  // True when a notice naming `type` arrives within 2 s.
  bool notice_within_two_seconds(zmapiv2::ResourceType type) {
    const auto from = std::chrono::steady_clock::now();
    while (!stream.got.load() && std::chrono::steady_clock::now() - from < 2s)
      std::this_thread::sleep_for(10ms);
    if (!stream.got.load()) return false;
    for (int t : stream.message.types())
      if (t == type) return true;
    return false;
  }

  std::unique_ptr<zmapi::ZemraAPI::Stub> api;
  std::unique_ptr<zmapiv2::ZemraAPIV2::Stub> v2;
  StreamReader stream;

 private:
  int port_;
  Proc proc_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ResourceChange, ClientHearsOfAConsistencyCheckSettingWithinTwoSeconds) {
  ReadyServer server(root_);
  ASSERT_TRUE(server.wait_ready()) << log_text();
  grpc::ClientContext ctx;
  zmapi::CCSetPolicyRequest req;
  req.set_policy(zmapi::CCP_AUTO_FIX);
  zmapi::Void rep;
  ASSERT_TRUE(server.api->CCSetPolicy(&ctx, req, &rep).ok());
  EXPECT_TRUE(server.notice_within_two_seconds(zmapiv2::ZEMRA_CC))
      << server.stream.message.ShortDebugString();

  // The snapshot shows the new setting.
  grpc::ClientContext sctx;
  zmapiv2::ManagedResourcesInfo info;
  ASSERT_TRUE(server.v2->ManagedResources(&sctx, zmapi::Void(), &info).ok());
  EXPECT_EQ(info.cc_info().setting().cc_policy(), zmapi::CCP_AUTO_FIX);
}

TEST_F(ResourceChange, ClientHearsOfANewPhysicalDriveWithinTwoSeconds) {
  ReadyServer server(root_);
  ASSERT_TRUE(server.wait_ready()) << log_text();
  grpc::ClientContext ctx;
  zmapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs("nqn.2024-01.io.zemra:sim:nvme0");
  req.add_pd_ids(-1);
  zmapi::PhysicalDriveCreateReply rep;
  grpc::Status s = server.api->PhysicalDriveCreate(&ctx, req, &rep);
  if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED)
    GTEST_SKIP() << "PhysicalDriveCreate is not built in this tree";
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(server.notice_within_two_seconds(zmapiv2::ZEMRA_PD))
      << server.stream.message.ShortDebugString();
  grpc::ClientContext sctx;
  zmapiv2::ManagedResourcesInfo info;
  ASSERT_TRUE(server.v2->ManagedResources(&sctx, zmapi::Void(), &info).ok());
  EXPECT_EQ(info.pds_size(), 1);
}

}  // namespace
