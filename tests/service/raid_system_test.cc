// A RAID5 built over the API of the real zemra_server on a simulated host:
// drives created by NQN, a drive group with a hot spare, a virtual drive,
// the on-drive configuration copies, a restart and the deletion order.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>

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
using zemra_test::free_port;
using zemra_test::Proc;
using zemra_test::start_server;

constexpr uint64_t kDriveBytes = 2ull << 30;
constexpr uint64_t kReserve = 64ull << 20;

std::string nqn(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class RaidOverApi : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_raid_sys_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    json m = hostsim::basic_machine(4);
    for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, kDriveBytes);
    // A GPU in TCC mode with hardware scheduling on: nothing waits for a reboot.
    m["gpus"] = json::array({{{"driver_model", "TCC"}}});
    m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 2;
    host_ = hostsim::Host::create(root_ / "host", m);
    hostsim::Host::set_current(host_);
    install_ = root_ / "pf" / "Vazerazuro";
    for (const char* d : {"conf", "logs", "l10n", "bin"}) fs::create_directories(install_ / d);
  }
  void TearDown() override {
    stub_.reset();
    server_.stop();
    hostsim::Host::set_current(nullptr);
    fs::remove_all(root_);
  }

  // Starts the program and waits until the service is ready.
  void start() {
    port_ = free_port();
    server_ = start_server(root_, {"debug", "-p", std::to_string(port_)});
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                             grpc::InsecureChannelCredentials(), args);
    stub_ = zmapi::ZemraAPI::NewStub(channel);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      zmapi::ServiceStatusReply st;
      grpc::Status s = stub_->ServiceStatus(ctx().get(), zmapi::ServiceStatusRequest(), &st);
      if (s.ok() && st.service_ready()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "service not ready: " << log_text();
  }
  // Ctrl-C and the ordered stop.
  void stop() {
    stub_.reset();
    ASSERT_EQ(::kill(server_.pid, SIGINT), 0);
    ASSERT_EQ(server_.wait(30s), 0) << log_text();
  }
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }
  std::string log_text() const { return read_text(install_ / "logs" / "zemra_server.log"); }

  // Drive id -> (uuid, state, drive group).
  std::map<uint32_t, std::tuple<uint64_t, int, int>> drives() {
    zmapi::PhysicalDriveListRequest req;
    req.set_all(true);
    zmapi::PhysicalDriveListReply reply;
    EXPECT_TRUE(stub_->PhysicalDriveList(ctx().get(), req, &reply).ok());
    std::map<uint32_t, std::tuple<uint64_t, int, int>> out;
    for (const auto& d : reply.physical_drives())
      out[d.pd_id()] = {d.uuid(), d.state(), d.dg_id()};
    return out;
  }
  // Virtual-drive id -> uuid of drive group 0.
  std::map<int32_t, uint64_t> virtual_drives() {
    zmapi::VirtualDriveListRequest req;
    req.set_all(true);
    zmapi::VirtualDriveListReply reply;
    EXPECT_TRUE(stub_->VirtualDriveList(ctx().get(), req, &reply).ok());
    std::map<int32_t, uint64_t> out;
    for (const auto& v : reply.virtual_drives()) out[v.vd_id()] = v.uuid();
    return out;
  }
  // Whether the configuration copy header starts at `offset` of a drive's disk.
  bool copy_at(int drive, uint64_t offset) {
    const json d = hostsim::find_disk(host_->description(), "nvme" + std::to_string(drive));
    std::ifstream f(host_->dir() / d.value("file", std::string()), std::ios::binary);
    char magic[16] = {};
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(magic, sizeof magic);
    return std::string(magic, 15) == "ZemraWorx Magic";
  }

  fs::path root_;
  fs::path install_;
  std::shared_ptr<hostsim::Host> host_;
  int port_ = 0;
  Proc server_;
  std::unique_ptr<zmapi::ZemraAPI::Stub> stub_;
};

TEST_F(RaidOverApi, Raid5WithHotSpareSurvivesARestart) {
  start();
  if (HasFatalFailure()) return;

  zmapi::PhysicalDriveCreateRequest create;
  for (int i = 0; i < 4; ++i) create.add_nvme_devs(nqn(i));
  zmapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(stub_->PhysicalDriveCreate(ctx().get(), create, &created).ok());
  ASSERT_EQ(created.pds_size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(created.pds(i).code(), 0) << created.pds(i).error_message();
    EXPECT_EQ(created.pds(i).pd_id(), i);
    EXPECT_EQ(created.pds(i).guid(), nqn(i));
  }

  zmapi::DriveGroupCreateRequest dg_req;
  for (uint32_t id : {0u, 1u, 2u}) dg_req.add_pd_ids(id);
  dg_req.set_mode(zmapi::DGM_RAID5);
  zmapi::DriveGroupCreateReply dg_reply;
  grpc::Status s = stub_->DriveGroupCreate(ctx().get(), dg_req, &dg_reply);
  if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED)
    GTEST_SKIP() << "drive-group requests are not built in this program";
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(dg_reply.dg_id(), 0);

  zmapi::PhysicalDriveEditRequest spare;
  spare.set_pd_id(3);
  spare.set_attr("hotspare");
  spare.set_val("0");
  zmapi::PhysicalDriveEditReply edited;
  ASSERT_TRUE(stub_->PhysicalDriveEdit(ctx().get(), spare, &edited).ok());

  zmapi::VirtualDriveCreateRequest vd_req;
  vd_req.set_dg_id(0);
  vd_req.set_size(256ull << 20);
  zmapi::VirtualDriveCreateReply vd_reply;
  s = stub_->VirtualDriveCreate(ctx().get(), vd_req, &vd_reply);
  ASSERT_TRUE(s.ok()) << s.error_message();

  const auto before = drives();
  ASSERT_EQ(before.size(), 4u);
  for (uint32_t id : {0u, 1u, 2u}) EXPECT_EQ(std::get<2>(before.at(id)), 0) << id;
  EXPECT_EQ(std::get<1>(before.at(3)), zmapi::PDS_HOTSPARE);
  const auto vds_before = virtual_drives();
  ASSERT_EQ(vds_before.size(), 1u);

  // Every drive carries the configuration copy at its size - 64 MiB, which
  // is where its usable sectors end.
  for (int i = 0; i < 4; ++i) {
    zmapi::PhysicalDriveDescribeRequest dreq;
    dreq.set_pd_id(i);
    zmapi::PhysicalDriveDescribeReply drep;
    ASSERT_TRUE(stub_->PhysicalDriveDescribe(ctx().get(), dreq, &drep).ok());
    EXPECT_EQ(drep.physical_drive().sector_num() * 512, kDriveBytes - kReserve) << i;
    EXPECT_TRUE(copy_at(i, kDriveBytes - kReserve)) << i;
  }

  // Deleting in the wrong order is refused, and changes nothing.
  zmapi::PhysicalDriveDeleteRequest pd_del;
  pd_del.add_pd_ids(0);
  zmapi::PhysicalDriveDeleteReply pd_del_reply;
  ASSERT_TRUE(stub_->PhysicalDriveDelete(ctx().get(), pd_del, &pd_del_reply).ok());
  ASSERT_EQ(pd_del_reply.failed_pds_size(), 1);
  EXPECT_EQ(pd_del_reply.failed_pds(0).code(), 9u);
  EXPECT_EQ(pd_del_reply.failed_pds(0).error_message(), "PD0 is still used by DG0");
  zmapi::DriveGroupDeleteRequest dg_del;
  dg_del.add_dg_ids(0);
  zmapi::DriveGroupDeleteReply dg_del_reply;
  ASSERT_TRUE(stub_->DriveGroupDelete(ctx().get(), dg_del, &dg_del_reply).ok());
  ASSERT_EQ(dg_del_reply.failed_dgs_size(), 1);
  EXPECT_EQ(dg_del_reply.failed_dgs(0).code(), 9u);
  EXPECT_EQ(dg_del_reply.failed_dgs(0).error_message(), "DG0 still has 1VD(s)");

  stop();
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  const auto after = drives();
  EXPECT_EQ(after, before);
  EXPECT_EQ(virtual_drives(), vds_before);
  stop();
}

}  // namespace
