// The real zemra_server on a host whose zemra.conf (written by the store's
// own save) holds block-device drives, two drive groups and their virtual
// drives: it becomes ready, stops on SIGINT in order with the dirty-mark
// rule, and a second start brings back the same groups and virtual drives.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "hostsim/enclosure.h"
#include "hostsim/host.h"
#include "tests/server_program.h"
#include "zemraapi.grpc.pb.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/raid/physical_drive.h"
#include "zemraserver/service/service_test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostsim::json;
using zemra::ZemraPhysicalDrive;
namespace ZemraConfig = zemra::ZemraConfig;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for the program to end: a stop that hangs is caught by the test's
// own time limit, not by a guess of how long a stop takes on a busy machine.
constexpr auto kUntilItEnds = 10min;

struct StoredGroup {
  int32_t dg_id;
  uint64_t uuid;
  std::vector<std::pair<int32_t, uint64_t>> vds;  // id, uuid
};

class RestartSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_restart_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    zemra::testing_service::ServiceHostOptions o;
    o.blk = 4;
    host_ = hostsim::Host::create(root_ / "host", zemra::testing_service::service_machine(o));
    hostsim::Host::set_current(host_);
    install_ = root_ / "pf" / "Vazerazuro";
    for (const char* d : {"conf", "logs"}) fs::create_directories(install_ / d);
    const char* old = std::getenv("ProgramFiles");
    if (old) old_pf_ = old;
    ::setenv("ProgramFiles", (root_ / "pf").c_str(), 1);
  }
  void TearDown() override {
    ZemraConfig::release();
    hostsim::Host::set_current(nullptr);
    if (old_pf_.empty()) ::unsetenv("ProgramFiles");
    else ::setenv("ProgramFiles", old_pf_.c_str(), 1);
    if (!std::getenv("KEEP_ROOT")) fs::remove_all(root_);
  }

  std::string blk_guid(int i) const {
    return "zemra.blk:" + hostsim::find_disk(host_->description(), "blk" + std::to_string(i))
                              .value("path", std::string());
  }

  // zemra.conf through the store: four block drives, group 0 (clean but
  // marked dirty) and group 1 (marked inconsistent and dirty), each with two
  // virtual drives; saved with the drives' copies.
  void write_configuration() {
    auto cfg = ZemraConfig::load();
    ASSERT_TRUE(cfg);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(ZemraConfig::add_pd(*cfg, blk_guid(i), zmapi::PDT_GENERIC_BLK, 0, -1, 1000, 0, 0), i);
    for (int g = 0; g < 2; ++g) {
      std::vector<ZemraConfig::MemberDrive> members(2);
      for (int k = 0; k < 2; ++k) {
        members[k].guid = blk_guid(2 * g + k);
        members[k].state.pd_id = 2 * g + k;
        members[k].state.dg_id = g;
        members[k].state.flags = zmapi::PDF_USED;
        members[k].state.timeout_ms = 1000;
        members[k].usable_sectors = zemra::usable_sectors(1ull << 30, 0);
      }
      auto dg = ZemraConfig::add_dg(*cfg, zmapi::DGM_RAID1, zmapi::DGIT_FORCE_CLEAN, members);
      ASSERT_EQ(dg.dg_id(), g);
      uint32_t flags = dg.flags() | zmapi::DGF_DIRTY | (g == 1 ? zmapi::DGF_INCONSISTENT : 0);
      (*cfg->mutable_dg_map())[g].set_flags(flags);
      uint64_t offset = 1;
      for (int v = 0; v < 2; ++v, offset += 2048)
        ASSERT_TRUE(ZemraConfig::add_vd(*cfg, g, offset, 2048, [](int32_t id, uint64_t) {
          return "SYSVD" + std::to_string(id);
        }));
    }
    auto kernel = zemra::open_zemra_interface();
    ASSERT_TRUE(kernel);
    zemra::IPCPage page{};
    std::vector<std::shared_ptr<ZemraPhysicalDrive>> drives;
    std::vector<ZemraConfig::MetadataTarget> targets;
    for (const auto& [id, rec] : cfg->pd_map_v3()) {
      auto pd = ZemraPhysicalDrive::create(kernel, nullptr, nullptr, nullptr, &page, rec);
      ASSERT_TRUE(pd);
      targets.push_back(pd->metadata_target());
      drives.push_back(pd);
    }
    ASSERT_EQ(ZemraConfig::save(*cfg, targets), 0);
    uuid_low_ = cfg->uuid_low();
    targets.clear();
    drives.clear();
    ZemraConfig::release();
  }

  // The groups zemra.conf holds now (read as a new process would).
  std::vector<StoredGroup> stored_groups(std::vector<uint32_t>* flags = nullptr) {
    ZemraConfig::release();
    auto cfg = ZemraConfig::load();
    std::vector<StoredGroup> out;
    if (!cfg) return out;
    EXPECT_EQ(cfg->uuid_low(), uuid_low_);
    std::map<int32_t, StoredGroup> by_id;
    for (const auto& [id, dg] : cfg->dg_map()) {
      StoredGroup g{dg.dg_id(), dg.uuid(), {}};
      std::map<int32_t, uint64_t> vds;
      for (const auto& [vid, vd] : dg.virtual_drives_map()) vds[vid] = vd.uuid();
      g.vds.assign(vds.begin(), vds.end());
      by_id[dg.dg_id()] = g;
      if (flags) {
        if (flags->size() <= static_cast<size_t>(dg.dg_id())) flags->resize(dg.dg_id() + 1);
        (*flags)[dg.dg_id()] = dg.flags();
      }
    }
    for (auto& [id, g] : by_id) out.push_back(g);
    ZemraConfig::release();
    return out;
  }

  // Starts zemra_server and asks ServiceStatus until it says ready (a new
  // channel each time, so no reconnect backoff from the attempts before the
  // server listened); false when it ended first. A free port found here can
  // be taken by another program before the server binds it (the server then
  // ends): another port is tried.
  bool start_ready(zemra_test::Proc& p, int& port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = zemra_test::free_port();
      p = zemra_test::start_server(root_, {"debug", "-p", std::to_string(port)});
      if (wait_ready(p, port)) return true;
      if (read_text(install_ / "logs" / "zemra_server.log").find("is in use") == std::string::npos) return false;
    }
    return false;
  }
  bool wait_ready(zemra_test::Proc& p, int port) {
    while (p.pid > 0 && p.wait(0ms) == -2000) {
      auto stub = zmapi::ZemraAPI::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 1s);
      zmapi::ServiceStatusRequest req;
      zmapi::ServiceStatusReply rep;
      if (stub->ServiceStatus(&ctx, req, &rep).ok() && rep.service_ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  uint64_t version_uuid_low(int port) {
    auto stub = zmapi::ZemraAPI::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    zmapi::VersionRequest req;
    zmapi::VersionReply rep;
    EXPECT_TRUE(stub->Version(&ctx, req, &rep).ok());
    return rep.uuid_low();
  }

  // One run: start, ready, SIGINT, exit 0; answers the debug log of the run.
  std::string run_once() {
    fs::remove(install_ / "logs" / "zemra_server.log");
    int port = 0;
    zemra_test::Proc p;
    EXPECT_TRUE(start_ready(p, port)) << read_text(install_ / "logs" / "zemra_server.stdout.log");
    EXPECT_EQ(version_uuid_low(port), uuid_low_);
    // Both groups live in the kernel driver while the service runs.
    json driver = host_->load_state("driver");
    EXPECT_TRUE(driver["drive_groups"].contains("0")) << driver.dump();
    EXPECT_TRUE(driver["drive_groups"].contains("1"));
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.wait(kUntilItEnds), 0);
    // A stop gives the groups back to the driver.
    driver = host_->load_state("driver");
    EXPECT_TRUE(!driver.contains("drive_groups") || driver["drive_groups"].empty()) << driver.dump();
    return read_text(install_ / "logs" / "zemra_server.log");
  }

  fs::path root_, install_;
  std::shared_ptr<hostsim::Host> host_;
  std::string old_pf_;
  uint64_t uuid_low_ = 0;
};

size_t pos_of(const std::string& text, const std::string& needle) {
  size_t p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << needle;
  return p;
}

TEST_F(RestartSystem, ReadyStopInOrderAndRestoreTheSame) {
  write_configuration();
  const auto before = stored_groups();
  ASSERT_EQ(before.size(), 2u);

  const std::string log1 = run_once();
  // The teardown after the stop signal, in order.
  const size_t sigint = pos_of(log1, "Ctrl-C received: stopping");
  const size_t shutting = pos_of(log1, "Shutting down...");
  const size_t gpu_exit = pos_of(log1, "gpu thread: exited");
  const size_t vd_stop = pos_of(log1, "DG0: Stop VD0 start");
  const size_t dg0_stop = pos_of(log1, "DG0: Stop DG0 start");
  const size_t dg1_stop = pos_of(log1, "DG1: Stop DG1 start");
  const size_t pd_gone = pos_of(log1, "destroyed: guid");
  EXPECT_LT(sigint, shutting);
  EXPECT_LT(shutting, gpu_exit);
  EXPECT_LT(gpu_exit, vd_stop);
  EXPECT_LT(vd_stop, dg0_stop);
  EXPECT_LT(dg0_stop, dg1_stop);
  EXPECT_LT(dg1_stop, pd_gone);

  // The dirty mark: cleared for the consistent group, kept for the other.
  std::vector<uint32_t> flags;
  const auto after = stored_groups(&flags);
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_FALSE(flags[0] & zmapi::DGF_DIRTY);
  EXPECT_TRUE(flags[1] & zmapi::DGF_DIRTY);
  EXPECT_TRUE(flags[1] & zmapi::DGF_INCONSISTENT);

  // The second start brings back the same groups and virtual drives.
  const std::string log2 = run_once();
  for (const char* line : {"DG0: Create VD0 end", "DG0: Create VD1 end", "DG1: Create VD0 end",
                           "DG1: Create VD1 end"})
    EXPECT_NE(log2.find(line), std::string::npos) << line;
  EXPECT_EQ(log2.find("Device not found"), std::string::npos);
  EXPECT_EQ(log2.find("invalid metadata header"), std::string::npos);
  const auto again = stored_groups();
  ASSERT_EQ(again.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(again[i].dg_id, before[i].dg_id);
    EXPECT_EQ(again[i].uuid, before[i].uuid);
    EXPECT_EQ(again[i].vds, before[i].vds);
  }
}

// One byte that is not UTF-8 in the product file of the LED configuration
// (0xE8, as a local code page writes "e" with a grave accent): the service
// reads it written out, every save stays loadable, in zemra.conf and in
// each drive's copy, and the next start is ready with the same groups.
TEST_F(RestartSystem, BadByteInAnLedFileKeepsTheConfigurationLoadable) {
  write_configuration();
  host_->update_machine([](json& m) {
    hostsim::set_system_identity(m, hostsim::kDefaultManufacturer, hostsim::kDefaultModel);
  });
  const fs::path led = install_ / "led_conf";
  hostsim::write_led_conf_folder(host_->machine(), led);
  const fs::path product_file = led / "zemra" / "ZS-4000.yaml";
  std::string text = read_text(product_file);
  const std::string quoted = std::string("product: \"") + hostsim::kDefaultModel + "\"";
  ASSERT_NE(text.find(quoted), std::string::npos);
  text.replace(text.find(quoted), quoted.size(), "product: ZS\xE8-4000");
  std::ofstream(product_file, std::ios::binary | std::ios::trunc) << text;
  const auto before = stored_groups();

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "restart");
    const std::string log = run_once();
    EXPECT_NE(log.find("ZS-4000.yaml: LED config key \"product\" is not valid UTF-8"),
              std::string::npos);
    zmapi::ZemraConfig stored;
    ASSERT_TRUE(stored.ParseFromString(read_text(install_ / "conf" / "zemra.conf")));
    EXPECT_EQ(stored.led_conf().product(), "ZS\\xE8-4000");
    const auto groups = stored_groups();
    ASSERT_EQ(groups.size(), before.size());
    for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].uuid, before[i].uuid);

    // Every drive's copy is the same loadable configuration.
    auto kernel = zemra::open_zemra_interface();
    ASSERT_TRUE(kernel);
    zemra::IPCPage page{};
    for (const auto& [id, rec] : stored.pd_map_v3()) {
      auto pd = ZemraPhysicalDrive::create(kernel, nullptr, nullptr, nullptr, &page, rec);
      ASSERT_TRUE(pd);
      std::string header(zemra::kMetaHeaderSize, '\0');
      ASSERT_EQ(pd->read_metadata(zemra::kMetaAreaHeader, header.data(), header.size()), 0);
      uint32_t len = 0;
      for (int b = 0; b < 4; ++b) len |= uint32_t{static_cast<unsigned char>(header[56 + b])} << (8 * b);
      std::string copy((len + 4095) / 4096 * 4096, '\0');
      ASSERT_EQ(pd->read_metadata(zemra::kMetaAreaConfig, copy.data(), copy.size()), 0) << id;
      copy.resize(len);
      zmapi::ZemraConfig on_drive;
      ASSERT_TRUE(on_drive.ParseFromString(copy)) << "PD" << id;
      EXPECT_EQ(on_drive.config_epoch(), stored.config_epoch());
      EXPECT_EQ(on_drive.led_conf().product(), "ZS\\xE8-4000");
    }
  }
}

// SIGKILL, as a crash ends it: the driver keeps the groups and the attached
// block devices; the next start takes the devices back, replaces the groups
// and brings back the same groups and virtual drives, every drive online.
TEST_F(RestartSystem, KilledServiceStartsAgainWithTheSameGroups) {
  write_configuration();
  const auto before = stored_groups();
  ASSERT_EQ(before.size(), 2u);
  int port = 0;
  zemra_test::Proc p;
  ASSERT_TRUE(start_ready(p, port)) << read_text(install_ / "logs" / "zemra_server.stdout.log");
  ::kill(p.pid, SIGKILL);
  ASSERT_EQ(p.wait(kUntilItEnds), -1000 - SIGKILL);
  const json left = host_->load_state("driver");
  ASSERT_TRUE(left["drive_groups"].contains("0")) << left.dump();

  fs::remove(install_ / "logs" / "zemra_server.log");
  ASSERT_TRUE(start_ready(p, port)) << read_text(install_ / "logs" / "zemra_server.stdout.log");
  const std::string log = read_text(install_ / "logs" / "zemra_server.log");
  for (const char* line : {"DG0: the kernel driver still holds DG0 from an earlier instance",
                           "DG1: the kernel driver still holds DG1 from an earlier instance",
                           "DG0: Create VD1 end", "DG1: Create VD1 end"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("IOCTL_BLK_CREATE with error"), std::string::npos);
  auto stub = zmapi::ZemraAPI::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  zmapi::PhysicalDriveListRequest req;
  req.set_all(true);
  zmapi::PhysicalDriveListReply reply;
  ASSERT_TRUE(stub->PhysicalDriveList(&ctx, req, &reply).ok());
  ASSERT_EQ(reply.physical_drives_size(), 4);
  for (const auto& d : reply.physical_drives())
    EXPECT_EQ(d.state(), zmapi::PDS_ONLINE) << d.pd_id();
  ::kill(p.pid, SIGINT);
  EXPECT_EQ(p.wait(kUntilItEnds), 0);
  const auto again = stored_groups();
  ASSERT_EQ(again.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(again[i].uuid, before[i].uuid);
    EXPECT_EQ(again[i].vds, before[i].vds);
  }
}

}  // namespace
