// Service initialisation on the simulated host: the failure table, the
// reboot paths and their gate texts, a configuration without groups, and the
// store handed over or loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostsim/gpu_sim.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/service/request_frame.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;
using Gpu = ServiceHostOptions::Gpu;

// The answer of a gated request.
grpc::Status gated_answer(ZemraService& s) {
  zmapi::PhysicalDriveListRequest req;
  zmapi::PhysicalDriveListReply rep;
  return s.PhysicalDriveList(nullptr, &req, &rep);
}

uint64_t requested_version(ServiceEnv& env) {
  return ipc_load(env.service().ipc_page_->requested_version);
}

TEST(ServiceInit, EmptyConfigurationStartsBothThreadsAndKicksNothing) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  EXPECT_TRUE(s.ready());
  ASSERT_TRUE(s.gpu_thread_);
  EXPECT_TRUE(s.gpu_thread_->joinable());
  EXPECT_TRUE(s.gpu_thread_->run_flag());
  EXPECT_TRUE(s.worker_.joinable());
  EXPECT_TRUE(s.worker_run_.load());
  EXPECT_EQ(requested_version(env), 0u);
  EXPECT_EQ(s.gpu_thread_->generations(), 0u);
  EXPECT_EQ(ipc_load(s.ipc_page_->bg_dg_id), -1);
  EXPECT_NE(gated_answer(s).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The configuration was saved once and the change told.
  EXPECT_EQ(env.notices.count(), 1u);
  // A second initialisation of a ready service is refused and changes nothing.
  EXPECT_EQ(env.initialize(), -103);
  EXPECT_TRUE(s.ready());
  EXPECT_TRUE(env.stop());
  EXPECT_FALSE(s.ready());
  EXPECT_FALSE(s.worker_.joinable());
  EXPECT_EQ(s.gpu_thread_, nullptr);
  EXPECT_EQ(s.gpu_, nullptr);
  EXPECT_EQ(s.dma_, nullptr);
  EXPECT_EQ(s.ipc_page_, nullptr);
  EXPECT_EQ(s.event_db_, nullptr);
  EXPECT_EQ(s.cc_, nullptr);
}

// Each step failing through the simulated host.
struct FailCase {
  const char* name;
  std::function<void(ServiceHostOptions&)> options;
  std::function<void(ServiceEnv&)> setup;
  int rc;
  const char* log;        // error line of the step (contained)
  const char* gate_text;  // what the gated requests answer afterwards
};

// The step's own negative result, whatever it is.
constexpr int kAnyNegative = 1;

void tcc_off(ServiceHostOptions& o) { o.server_conf = "[global]\ntcc = false\n"; }

TEST(ServiceInit, FailureTable) {
  const std::vector<FailCase> cases = {
      {"event database", nullptr,
       [](ServiceEnv& e) { std::filesystem::create_directories(e.install() / "conf" / "event.db"); },
       -22, "Failed to initialize event DB", kGateNotReadyText},
      {"GPU in WDDM mode", [](ServiceHostOptions& o) { o.gpu = Gpu::kWddm; }, nullptr, -22,
       "Set TCC mode success", kGateTccText},
      {"TCC switch fails without a GPU", [](ServiceHostOptions& o) { o.gpu = Gpu::kNone; }, nullptr,
       -22, "Failed to get CUDA device properties", kGateNotReadyText},
      {"hardware scheduling switched",
       [](ServiceHostOptions& o) {
         tcc_off(o);
         o.hags = false;
       },
       nullptr, -22, "", kGateHagsText},
      {"no GPU",
       [](ServiceHostOptions& o) {
         o.gpu = Gpu::kNone;
         o.server_conf = "[global]\ntcc = false\nhags = false\n";
       },
       nullptr, -22, "Failed to get GPU device", kGateNotReadyText},
      {"DMA space", nullptr,
       [](ServiceEnv& e) {
         e.host().faults().add({.op = "DeviceIoControl", .target = "0x00042400", .count = -1});
       },
       -12, "Failed to setup host DMA memory", kGateNotReadyText},
      {"GPU resources", nullptr,
       [](ServiceEnv& e) {
         e.host().faults().add({.op = "cuda", .target = "cudaMemcpyToSymbol", .count = -1});
       },
       -12, "Failed to init GPU device resources", kGateNotReadyText},
      {"a drive that makes no object", nullptr,
       [](ServiceEnv& e) {
         ASSERT_EQ(e.store_pd("nqn.2024-01.io.zemra:fabric", zmapi::PDT_NVME_FABRIC_NS), 0);
       },
       -5, "Initialize failed: some PD got error: -5", kGateNotReadyText},
      {"a member not in the drive map", [](ServiceHostOptions& o) { o.blk = 1; },
       [](ServiceEnv& e) {
         ASSERT_EQ(e.store_pd(e.blk_guid(0), zmapi::PDT_GENERIC_BLK), 0);
         ZemraConfig::MemberDrive a, b;
         a.guid = e.blk_guid(0);
         a.state.pd_id = 0;
         b.guid = "zemra.blk:gone";
         ZemraConfig::add_dg(e.store(), zmapi::DGM_RAID1, zmapi::DGIT_FORCE_CLEAN, {a, b});
         ASSERT_EQ(e.save_store(), 0);
       },
       -5, "Device not found: guid = zemra.blk:gone", kGateNotReadyText},
      {"a member slot outside the member count", [](ServiceHostOptions& o) { o.blk = 2; },
       [](ServiceEnv& e) {
         e.store_pd(e.blk_guid(0), zmapi::PDT_GENERIC_BLK);
         e.store_pd(e.blk_guid(1), zmapi::PDT_GENERIC_BLK);
         auto dg = e.store_dg(zmapi::DGM_RAID1, {e.blk_guid(0), e.blk_guid(1)});
         // Slots 0 and 2 of a two-member record.
         auto& slots = *(*e.store().mutable_dg_map())[dg.dg_id()].mutable_physical_drives_map();
         slots.erase(1);
         slots[2] = e.blk_guid(1);
         ASSERT_EQ(e.save_store(), 0);
       },
       -22, "DG0: member slot 2 outside 0..1", kGateNotReadyText},
      {"a group that does not start", [](ServiceHostOptions& o) { o.blk = 2; },
       [](ServiceEnv& e) {
         e.store_pd(e.blk_guid(0), zmapi::PDT_GENERIC_BLK);
         e.store_pd(e.blk_guid(1), zmapi::PDT_GENERIC_BLK);
         e.store_dg(zmapi::DGM_RAID1, {e.blk_guid(0), e.blk_guid(1)});
         ASSERT_EQ(e.save_store(), 0);
         // The driver refuses the group (the first wrapped request).
         e.host().faults().add({.op = "DeviceIoControl", .target = "0x0004D038", .count = 1});
       },
       kAnyNegative, "Failed to create DG0: ", kGateNotReadyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHostOptions o;
    if (c.options) c.options(o);
    ServiceEnv env(o);
    if (c.setup) c.setup(env);
    testing::LogCapture logs;
    const int rc = env.initialize();
    if (c.rc == kAnyNegative) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
    if (*c.log) {
      EXPECT_TRUE(logs.has(c.log)) << c.log;
    }
    TestService& s = env.service();
    EXPECT_FALSE(s.ready());
    grpc::Status st = gated_answer(s);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), c.gate_text);
    // The member list gave everything back; no thread runs.
    EXPECT_EQ(s.event_db_, nullptr);
    EXPECT_EQ(s.cc_, nullptr);
    EXPECT_EQ(s.gpu_, nullptr);
    EXPECT_EQ(s.dma_, nullptr);
    EXPECT_EQ(s.gpu_thread_, nullptr);
    EXPECT_FALSE(s.worker_.joinable());
    // A failed initialisation is not retried; a stop has nothing to do.
    EXPECT_TRUE(env.stop());
  }
}

// The stored hot spares (a dedicated one and a global one) are in the pools
// again after a start, and after one more restart.
TEST(ServiceInit, StoredHotSparesAreLoadedAtStart) {
  ServiceHostOptions o;
  o.blk = 4;
  ServiceEnv env(o);
  for (int i = 0; i < 4; ++i) ASSERT_GE(env.store_pd(env.blk_guid(i), zmapi::PDT_GENERIC_BLK), 0);
  auto dg = env.store_dg(zmapi::DGM_RAID1, {env.blk_guid(0), env.blk_guid(1)});
  ZemraConfig::set_hotspares(env.store(), {{dg.dg_id(), {env.blk_guid(2)}}, {-1, {env.blk_guid(3)}}});
  ASSERT_EQ(env.save_store(), 0);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "restart");
    if (start) env.restart();
    ASSERT_EQ(env.initialize(), 0);
    TestService& s = env.service();
    std::lock_guard<std::mutex> g(s.mu_);
    const auto& spares = s.hotspares_.spares();
    EXPECT_EQ(spares.size(), 2u);
    EXPECT_TRUE(spares.contains(env.blk_guid(2)));
    EXPECT_TRUE(spares.contains(env.blk_guid(3)));
    const auto& by_dg = s.hotspares_.dg_spares();
    ASSERT_TRUE(by_dg.contains(dg.dg_id()));
    EXPECT_EQ(by_dg.at(dg.dg_id()), std::set<std::string>{env.blk_guid(2)});
    ASSERT_TRUE(by_dg.contains(-1));
    EXPECT_EQ(by_dg.at(-1), std::set<std::string>{env.blk_guid(3)});
    for (int i : {2, 3}) EXPECT_EQ(s.pd_map_.at(env.blk_guid(i))->state, zmapi::PDS_HOTSPARE) << i;
    // A spare for the group is found among them.
    std::set<std::string> candidates;
    EXPECT_EQ(s.hotspares_.find_candidates(dg.dg_id(), 1, candidates), 0);
    EXPECT_FALSE(candidates.empty());
  }
  env.stop();
}

// SED keys stored for two ordinary NVMe drives (no security protocol): the
// next start brings both up and their group stays whole.
TEST(ServiceInit, SedKeysForDrivesWithoutSedSupportKeepTheGroupWhole) {
  ServiceHostOptions o;
  o.nvme = 2;
  ServiceEnv env(o);
  for (int i = 0; i < 2; ++i) {
    ASSERT_GE(env.store_pd(ServiceEnv::nvme_guid(i), zmapi::PDT_NVME_PCI), 0);
    ASSERT_EQ(ZemraConfig::set_sed_key(env.store(), ServiceEnv::nvme_guid(i), 0, "key" + std::to_string(i)), 0);
  }
  auto rec = env.store_dg(zmapi::DGM_RAID1, {ServiceEnv::nvme_guid(0), ServiceEnv::nvme_guid(1)});
  ASSERT_EQ(env.save_store(), 0);
  testing::LogCapture logs;
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  {
    std::lock_guard<std::mutex> g(s.mu_);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(s.pd_map_.at(ServiceEnv::nvme_guid(i))->state, zmapi::PDS_ONLINE) << i;
    EXPECT_EQ(s.dg_map_.at(rec.dg_id())->state, zmapi::DGS_OPTIMAL);
  }
  EXPECT_TRUE(logs.has(spdlog::level::warn, "which is no self-encrypting drive"));
  EXPECT_FALSE(logs.has("SED unlock failed"));
  // The keys are left as they were stored.
  EXPECT_TRUE(ZemraConfig::has_sed_key(env.store(), ServiceEnv::nvme_guid(0), 0));
  env.stop();
}

// A driver outlives the service: after an unclean end it still holds the
// group (and a virtual drive of it); the start replaces them and is ready.
TEST(ServiceInit, GroupLeftInTheDriverIsReplacedAtStart) {
  ServiceHostOptions o;
  o.blk = 2;
  ServiceEnv env(o);
  env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK);
  env.store_pd(env.blk_guid(1), zmapi::PDT_GENERIC_BLK);
  env.store_dg(zmapi::DGM_RAID1, {env.blk_guid(0), env.blk_guid(1)});
  ASSERT_TRUE(env.store_vd(0, 16));
  ASSERT_EQ(env.save_store(), 0);
  ASSERT_EQ(ioctl_dg_create(env.kernel, DgCreateParams{8, 0, 0}), 0);
  VdCreateParams left{};
  left.block_num = 1;
  left.vd_id = 3;
  ASSERT_EQ(ioctl_vd_create(env.kernel, left), 0);
  testing::LogCapture logs;
  ASSERT_EQ(env.initialize(), 0);
  TestService& s = env.service();
  EXPECT_TRUE(s.ready());
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "DG0: the kernel driver still holds DG0 from an earlier instance"));
  const auto driver = env.host().load_state("driver");
  ASSERT_TRUE(driver["drive_groups"].contains("0"));
  EXPECT_EQ(driver["drive_groups"]["0"]["block_num"].get<uint64_t>(), s.dg_map_.at(0)->block_num);
  // The stored virtual drive, not the one the earlier instance left.
  ASSERT_TRUE(driver.contains("virtual_drives")) << driver.dump();
  EXPECT_FALSE(driver["virtual_drives"].contains("3")) << driver.dump();
  ASSERT_TRUE(driver["virtual_drives"].contains("0")) << driver.dump();
  EXPECT_EQ(driver["virtual_drives"]["0"]["block_num"].get<uint64_t>(), 16u);
  EXPECT_TRUE(env.stop());
}

TEST(ServiceInit, RebootFlagsReachServiceStatus) {
  ServiceHostOptions o;
  o.gpu = Gpu::kWddm;
  ServiceEnv env(o);
  EXPECT_EQ(env.initialize(), -22);
  zmapi::ServiceStatusRequest req;
  zmapi::ServiceStatusReply rep;
  ASSERT_TRUE(env.service().ServiceStatus(nullptr, &req, &rep).ok());
  EXPECT_FALSE(rep.service_ready());
  EXPECT_TRUE(rep.need_reboot());
  // The switch was asked of the GPU: it waits for the reboot.
  EXPECT_EQ(hostsim::gpu::inspect(env.host()).pending_driver_model, 1);
}

TEST(ServiceInit, HardwareSchedulingAlreadyOnNeedsNoReboot) {
  ServiceHostOptions o;
  tcc_off(o);
  ServiceEnv env(o);
  EXPECT_EQ(env.initialize(), 0);
  EXPECT_FALSE(env.service().reboot_pending());
  EXPECT_TRUE(env.journal("RegSetValueEx").empty());
}

TEST(ServiceInit, CcManagerWithoutConfiguration) {
  ServiceEnv env;
  // The service holds a store of its own, but the process's store cannot be
  // loaded: the consistency-check manager has no configuration.
  std::ofstream(env.conf_file()) << "not a configuration";
  auto store = std::make_shared<zmapi::ZemraConfig>();
  TestService s(env.kernel, 8, env.notifier, store);
  s.led_settle_ = std::chrono::milliseconds(0);
  testing::LogCapture logs;
  EXPECT_EQ(s.initialize(), -22);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to initialize CC manager"));
  EXPECT_EQ(s.event_db_, nullptr);
  EXPECT_FALSE(s.ready());
}

TEST(ServiceInit, WithoutStoreTheProcessStoreIsLoaded) {
  ServiceEnv env;
  const uint64_t low = env.store().uuid_low();
  TestService s(env.kernel, 8, env.notifier, nullptr);
  s.led_settle_ = std::chrono::milliseconds(0);
  ASSERT_EQ(s.initialize(), 0);
  ASSERT_NE(s.store_, nullptr);
  EXPECT_EQ(s.store_.get(), &env.store());
  EXPECT_EQ(s.store_->uuid_low(), low);
  s.stop();
}

TEST(ServiceInit, LedConfigurationFromFilesIsAppliedAndStored) {
  ServiceHostOptions o;
  o.enclosure = true;
  o.nvme = 1;
  ServiceEnv env(o);
  env.write_led_conf();
  ASSERT_EQ(env.initialize(), 0);
  ASSERT_TRUE(env.store().has_led_conf());
  EXPECT_TRUE(env.service().led_->has_active_config());
  env.stop();
}

TEST(ServiceInit, StoredLedConfigurationWithoutImportIsApplied) {
  ServiceHostOptions o;
  o.enclosure = true;
  ServiceEnv env(o);
  env.write_led_conf();
  zmapi::LedConfig led;
  led.set_auto_import(false);
  ZemraConfig::set_led_conf(env.store(), led);
  ASSERT_EQ(env.initialize(), 0);
  // The files were not read: the stored record stays as it was.
  EXPECT_EQ(env.store().led_conf().SerializeAsString(), led.SerializeAsString());
  EXPECT_TRUE(env.service().led_->has_active_config());
  env.stop();
}

TEST(ServiceInit, NoLedFilesAppliesNothing) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  EXPECT_FALSE(env.store().has_led_conf());
  EXPECT_FALSE(env.service().led_->has_active_config());
  env.stop();
}

}  // namespace
}  // namespace zemra
