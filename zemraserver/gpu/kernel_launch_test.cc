#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostsim/win_clock.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/gpu/kernel_launch.h"

namespace zemra {
namespace {

using hostsim::json;
using namespace std::chrono_literals;

// One GPU thread generation driven by the test as the service would.
class Generation : public ::testing::Test {
 protected:
  void open(const json& gpu = json::object()) {
    env = std::make_unique<testing::GpuEnv>(testing::gpu_machine(gpu, {{"nodes", {0}}}));
    ASSERT_TRUE(env->open_gpu());
    ASSERT_TRUE(env->open_dma());
    fill_nvme_qp_table();
    ASSERT_EQ(init_gpu_resources(env->dma->descriptor(), env->dma->addr_offs(), 0, 0, 0, nullptr,
                                 0, 0, nullptr),
              0);
    ipc = static_cast<IPCPage*>(env->dma->ipc_page().host_ptr());
    clear_ipc_page(*ipc);
    env->host->journal().clear();
  }
  void TearDown() override {
    if (thread.joinable()) {
      kick();
      thread.join();
    }
    free_gpu_tables();
  }
  // Slot of a drive group: mode, state, members, blocks.
  void activate(int dg, uint16_t mode = 2, uint16_t state = 2, uint8_t members = 2,
                uint64_t blocks = 1000) {
    uint8_t* s = ipc->dg_slot[dg];
    std::memcpy(s, &mode, 2);
    std::memcpy(s + 2, &state, 2);
    s[4] = members;
    std::memcpy(s + 16, &blocks, 8);
    uint64_t none = ~0ull;
    std::memcpy(s + 24, &none, 8);
  }
  // Starts the generation of the next version on its own thread and waits
  // for the acknowledgement as a kicker does.
  void launch(int cpus = 8, QpIndexSet changed = {}) {
    std::unique_lock<std::mutex> l(mu);
    ipc_store(ipc->requested_version, ipc->requested_version + 1);
    acked = false;
    thread = std::thread([this, cpus, changed] {
      std::unique_lock<std::mutex> g(mu);
      ipc_store(ipc->running_version, ipc->requested_version);
      run_gpu_kernels(*env->gpu, *env->dma, g, wake, ack_cv, env->dma->ipc_page(), cpus, 65,
                      changed);
      acked = true;
      ack_cv.notify_all();
    });
    ack_cv.wait_for(l, 5s);
  }
  // A kick: raise the version, wake the thread, wait for it to return.
  void kick() {
    {
      std::lock_guard<std::mutex> l(mu);
      ipc_store(ipc->requested_version, ipc->requested_version + 1);
      wake.notify_one();
    }
    release_parked_gpu_threads();
    thread.join();
  }
  std::vector<json> launches() { return env->host->journal().entries("cudaLaunchKernel"); }
  bool launched(const std::string& kernel) {
    for (auto& e : launches())
      if (e["kernel"] == kernel) return true;
    return false;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  std::unique_ptr<testing::GpuEnv> env;
  IPCPage* ipc = nullptr;
  std::mutex mu;
  std::condition_variable wake, ack_cv;
  bool acked = false;
  std::thread thread;
};

TEST_F(Generation, NoActiveDriveGroups) {
  testing::LogCapture cap;
  open();
  ipc->dg_slot[1][0] = 5;  // other bytes set, member_nr 0: inactive
  launch();
  thread.join();
  EXPECT_TRUE(cap.has(spdlog::level::info, "No active DGs"));
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(ipc->requested_version, ipc->running_version);
}

TEST_F(Generation, ProcessorCountAbove128IsRefused) {
  testing::LogCapture cap;
  open();
  activate(0);
  launch(129);
  thread.join();
  EXPECT_TRUE(cap.has(spdlog::level::err, "cpunr(129) > NVMeMaxDGQNR(128)"));
  EXPECT_TRUE(launches().empty());
  launch(128);
  EXPECT_TRUE(eventually([&] { return env->inspect().running_grids == 2; }));
  kick();
}

TEST_F(Generation, FiveSmsRunTwoPrimaryBlocks) {
  open({{"sm_count", 5}});
  activate(0);
  launch();
  ASSERT_TRUE(eventually([&] { return env->inspect().running_grids == 2; }));
  EXPECT_EQ(ipc->primary_block_nr, 2u);
  for (auto& e : launches()) {
    if (e["kernel"] == "gpu_nvme_main") {
      EXPECT_EQ(e["grid"], 2);
    }
  }
  // Every running warp clears its word; block 2 was never launched.
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->primary_heartbeat[12 + 11]) == 0; }));
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->secondary_heartbeat[95]) == 0; }));
  kick();
  EXPECT_EQ(ipc_load(ipc->primary_heartbeat[24]), 0u);
}

TEST_F(Generation, ThreeSmsLaunchAndWriteNothing) {
  testing::LogCapture cap;
  open({{"sm_count", 3}});
  activate(0);
  ipc->primary_block_nr = 77;
  ipc->secondary_heartbeat[0] = 12345;
  launch();
  thread.join();
  EXPECT_TRUE(acked);
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(ipc->primary_block_nr, 77u);
  EXPECT_EQ(ipc->secondary_heartbeat[0], 12345u);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Launch primary grid Error"));
}

TEST_F(Generation, KickEndsTheGenerationPromptly) {
  open();
  activate(0);
  size_t allocations = env->inspect().device_allocations;
  launch();
  ASSERT_TRUE(eventually([&] { return env->inspect().running_grids == 2; }));
  EXPECT_EQ(env->inspect().device_allocations, allocations + 1);  // the printf buffer
  auto t0 = std::chrono::steady_clock::now();
  kick();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  auto after = env->inspect();
  EXPECT_EQ(after.running_grids, 0);
  EXPECT_EQ(after.live_streams, 0u);
  EXPECT_EQ(after.device_allocations, allocations);
  EXPECT_EQ(ipc->bg_dg_id, -1);
}

TEST_F(Generation, SecondGridFailureStopsTheFirst) {
  testing::LogCapture cap;
  open();
  activate(0);
  size_t allocations = env->inspect().device_allocations;
  env->host->faults().add({"cuda", "cudaLaunchKernel gpu_k2", hostsim::FaultMode::kImmediate, 719, 1, 0});
  launch();
  thread.join();
  EXPECT_TRUE(cap.has(spdlog::level::err, "Launch secondary grid Error"));
  EXPECT_TRUE(launched("gpu_nvme_main"));
  auto after = env->inspect();
  EXPECT_EQ(after.running_grids, 0);
  EXPECT_EQ(after.live_streams, 0u);
  EXPECT_EQ(after.device_allocations, allocations);
  // The versions are equal again: the GPU thread waits for the next kick.
  EXPECT_EQ(ipc->requested_version, ipc->running_version);
  EXPECT_EQ(ipc->requested_version, 2u);
}

TEST_F(Generation, DeviceReportsReachThePage) {
  testing::LogCapture cap;
  open();
  activate(0);
  ipc->pd_rebuild_pos[9] = ~0ull;
  launch();
  hostsim::gpu::post_report(*env->host, {{"kind", "pd_state"}, {"instance", 9}, {"state", 6}});
  hostsim::gpu::post_report(*env->host, {{"kind", "dma_errors"}, {"instance", 4}, {"count", 5}});
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->pd_state[9]) == 6; }));
  EXPECT_TRUE(eventually([&] { return cap.has("PDInst[4] have 5 DMA errors"); }));
  kick();
}

TEST_F(Generation, StalledWarpIsReported) {
  testing::LogCapture cap;
  open();
  activate(0);
  hostsim::gpu::post_report(*env->host, {{"kind", "stall"}, {"kernel", 2}, {"block", 1}, {"warp", 3}});
  launch();
  ASSERT_TRUE(eventually([&] { return ipc_load(ipc->secondary_heartbeat[0]) == 0; }));
  // Age the stalled word second by second, each age seen by a watchdog pass.
  for (int i = 0; i < 4; ++i) {
    hostsim::step_system_clock(*env->host, 1000ms);
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_TRUE(cap.has(spdlog::level::err, "GPU Kernel 2 Block 1 Warp 3 no response over 3 seconds"));
  EXPECT_FALSE(cap.has("Warp 4 no response"));
  kick();
}

TEST_F(Generation, InitialisationRunsToCompletion) {
  open({{"bg_rate", 1e7}});
  activate(1, /*RAID1*/ 2, /*INIT*/ 7, 2, 1000);
  launch();
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->bg_dg_id) == 1; }));
  EXPECT_EQ(ipc_load(ipc->bg_total), 8000u);
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->bg_done) == 8000u; }));
  kick();
  EXPECT_EQ(ipc->bg_dg_id, -1);
}

TEST_F(Generation, AssertionParksWithoutTheMutexAndLogsRecordsOnce) {
  testing::LogCapture cap;
  open();
  activate(0);
  launch();
  json records = json::array(
      {{{"format", "assert at %s:%d"}, {"args", {{{"s", "raid.cu"}}, {{"u", 812}}}}},
       {{"format", "pool %u of %u used"}, {"args", {{{"u", 3}}, {{"u", 4}}}}}});
  hostsim::gpu::post_report(*env->host, {{"kind", "assert"}, {"printf", records}});
  ASSERT_TRUE(eventually([] { return gpu_thread_parked(); }));
  EXPECT_EQ(ipc_load(ipc->gpu_assert), 1u);
  // A later kick can take the GPU-thread mutex.
  {
    std::unique_lock<std::mutex> l(mu, std::try_to_lock);
    EXPECT_TRUE(l.owns_lock());
  }
  get_assert_info();
  EXPECT_EQ(cap.find("assert at raid.cu:812").size(), 1u);
  EXPECT_EQ(cap.find("pool 3 of 4 used").size(), 1u);
  get_assert_info();
  EXPECT_EQ(cap.find("assert at raid.cu:812").size(), 1u);

  std::vector<uint8_t> diag(kDiagPoolBytes);
  EXPECT_EQ(copy_diag_pools(diag.data()), 0);
  release_parked_gpu_threads();
  thread.join();
}

TEST(AssertInfo, WithoutPrintfBuffer) {
  testing::LogCapture cap;
  testing::GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  get_assert_info();
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to get assert info, 52"));
}

TEST(LaunchGeometry, PrimaryBlocks) {
  for (auto [sms, blocks] : std::vector<std::pair<int, int>>{{0, -3}, {3, 0}, {4, 1}, {5, 2}, {6, 3}, {80, 3}})
    EXPECT_EQ(primary_block_count(sms), blocks) << sms;
}

}  // namespace
}  // namespace zemra
