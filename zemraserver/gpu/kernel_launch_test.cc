/*
 * Drives run_gpu_kernels on a simulated host the way the service does, and checks what each
 * generation leaves behind. The Generation fixture opens a simulated GPU, DMA space and device
 * tables, marks drive-group slots active in the IPC page, starts one generation on its own thread,
 * and waits for the kick acknowledgement; kick raises requested_version and wakes that thread so
 * it returns. The host journal records each CUDA launch and NVML call, fault rules make chosen
 * CUDA calls fail, and inspect() counts the grids, streams and device allocations still live.
 * PrintfBuffer tests write device printf records straight into the buffer and check what
 * get_assert_info logs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

#include "hostsim/testing.h"
#include "hostsim/win_clock.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/gpu/kernel_launch.h"
#include "zemraserver/gpu/supervision.h"
#include "zemraserver/common/test_wait.h"

namespace zemra {
namespace {

using testing::eventually;

using hostsim::json;
using namespace std::chrono_literals;

// One GPU thread generation driven by the test as the service would.
class Generation : public ::testing::Test {
 protected:
  // Set-up order matters: the GPU before the DMA space, and the host-side queue-pair table filled
  // before init_gpu_resources hands the tables to the device.
  void open(const json& gpu = json::object()) {
    env.reset();  // one simulated host at a time
    env = std::make_unique<testing::GpuEnv>(testing::gpu_machine(gpu, {{"nodes", {0}}}));
    ASSERT_TRUE(env->open_gpu());
    ASSERT_TRUE(env->open_dma());
    fill_nvme_qp_table();
    ASSERT_EQ(init_gpu_resources(env->dma->descriptor(), env->dma->addr_offs(), 0, 0, 0, nullptr,
                                 0, 0, nullptr),
              0);
    // Each test starts from a cleared page, so only the slots and flags the test itself sets are
    // seen by the generation.
    ipc = static_cast<IPCPage*>(env->dma->ipc_page().host_ptr());
    clear_ipc_page(*ipc);
    // Cleared last so that launches() sees only the calls made by the generation, not those made
    // during set-up.
    env->host->journal().clear();
  }
  // A generation still running would block join forever, so it is kicked first; kick also releases
  // a thread parked after an assertion.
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
    // Slot layout as the code writes it: mode in bytes 0–1, state in bytes 2–3, member count in
    // byte 4, block count in bytes 16–23, and all ones in bytes 24–31. A member count of 0 leaves
    // the slot inactive, as NoActiveDriveGroups shows.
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
      // The thread marks the raised version as running before it starts, as the service's GPU
      // thread does. The 65 passed below is the queue-pair count.
      ipc_store(ipc->running_version, ipc->requested_version);
      run_gpu_kernels(*env->gpu, *env->dma, g, wake, ack_cv, env->dma->ipc_page(), cpus, 65,
                      changed);
      // Set only once run_gpu_kernels has returned, so a true value after join shows the kicker
      // was woken even when set-up failed.
      acked = true;
      ack_cv.notify_all();
    });
    ack_cv.wait_for(l, 5s);
  }
  // A kick: raise the version, wake the thread, wait for it to return.
  void kick() {
    {
      // Raising the version under mu and notifying wake ends the supervision wait. Without the
      // raise, the generation would take the wake-up as spurious.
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

  std::unique_ptr<testing::GpuEnv> env;
  IPCPage* ipc = nullptr;
  std::mutex mu;
  std::condition_variable wake, ack_cv;
  bool acked = false;
  std::thread thread;
};

// A slot with a nonzero first byte but member count 0 is not active. Nothing is launched and the
// versions stay equal.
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

// 129 exceeds kMaxCpuNr and is refused before any launch. The limit itself, 128, is accepted and
// brings up both grids.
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

// 5 SMs give 5 − 3 = 2 primary blocks. At 384 threads per block there are 12 warps per block, so
// word 12 + 11 is the last warp of block 1 and word 24 is the first warp of the unlaunched block
// 2.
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

// With 3 SMs primary_block_count gives 0, so the launch is refused before anything is written. The
// preset 77 and 12345 survive, yet the kicker is still acknowledged.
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

// A kick must end the generation within 400 ms. It must also destroy both streams and free the one
// extra allocation, the printf buffer, and leave bg_dg_id at -1.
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

// The primary grid is already running when gpu_k2 fails to launch with error 719. The generation
// must stop the primary grid and free what it set up.
TEST_F(Generation, SecondGridFailureStopsTheFirst) {
  testing::LogCapture cap;
  open();
  activate(0);
  size_t allocations = env->inspect().device_allocations;
  // The rule fails one matching call with the given CUDA error; the final field is how many
  // matching calls are let through first.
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

// Reports are posted after launch so the running supervision copies them into the page: PD states
// into pd_state, and DMA error counts as a log line.
TEST_F(Generation, DeviceReportsReachThePage) {
  testing::LogCapture cap;
  open();
  activate(0);
  ipc->pd_rebuild_pos[9] = ~0ull;
  launch();
  hostsim::gpu::post_report(*env->host, {{"kind", "pd_state"}, {"instance", 9}, {"state", 6}});
  hostsim::gpu::post_report(*env->host, {{"kind", "dma_errors"}, {"instance", 4}, {"count", 5}});
  hostsim::gpu::post_report(*env->host, {{"kind", "pd_state"}, {"instance", 2}, {"state", 3}});
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->pd_state[9]) == 6; }));
  EXPECT_TRUE(eventually([&] { return ipc_load(ipc->pd_state[2]) == 3; }));
  EXPECT_TRUE(eventually([&] { return cap.has("PDInst[4] have 5 DMA errors"); }));
  // Consistency-check events reach the host through the event list, which
  // the device fills before it raises cc_event_pending.
  const uint64_t found[] = {0x11, 0x22, 0x33};
  const uint32_t three = 3;
  ASSERT_EQ(hostsim::cuda::cudaMemcpyToSymbol("cc_event_list", found, sizeof found), hostsim::cuda::cudaSuccess);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyToSymbol("cc_event_nr", &three, 4), hostsim::cuda::cudaSuccess);
  ipc_store(ipc->cc_event_pending, uint16_t{1});
  uint32_t count = 0;
  const uint64_t* events = nullptr;
  // The three events written to the device symbols come back in order; after clear_event_list the
  // list is gone and fetch returns -5.
  ASSERT_EQ(env->gpu->fetch_event_list(count, events), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(events[0], 0x11u);
  EXPECT_EQ(events[2], 0x33u);
  EXPECT_EQ(env->gpu->clear_event_list(count), 0);
  EXPECT_EQ(env->gpu->fetch_event_list(count, events), -5);
  kick();
}

// The stall report is posted before launch so it is in place when the grids start. Only warp 3 of
// block 1 of kernel 2 may be logged; its neighbour warp 4 must not be.
TEST_F(Generation, StalledWarpIsReported) {
  testing::LogCapture cap;
  open();
  activate(0);
  hostsim::gpu::post_report(*env->host, {{"kind", "stall"}, {"kernel", 2}, {"block", 1}, {"warp", 3}});
  launch();
  ASSERT_TRUE(eventually([&] { return ipc_load(ipc->secondary_heartbeat[0]) == 0; }));
  // The stalled word ages in real time: it is exactly 3 seconds old for a
  // whole second, which a pass every 500 ms cannot miss. (Stepping the clock
  // made each age last shorter than a pass and the report could be missed.)
  EXPECT_TRUE(eventually([&] {
    return cap.has(spdlog::level::err, "GPU Kernel 2 Block 1 Warp 3 no response over 3 seconds");
  }));
  EXPECT_FALSE(cap.has("Warp 4 no response"));
  kick();
}

// After an assertion report the GPU thread sets gpu_assert, releases the GPU-thread mutex and
// parks. get_assert_info then logs each printf record once, even when called twice.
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

  // copy_diag_pools writes kDiagPoolBytes, so the buffer must be at least that large.
  std::vector<uint8_t> diag(kDiagPoolBytes);
  EXPECT_EQ(copy_diag_pools(diag.data()), 0);
  release_parked_gpu_threads();
  thread.join();
}

// Each case fails one set-up step. Whatever the step, the kicker must be acknowledged, gpu_k2 must
// not be launched, nothing may stay live, and the versions must be equal again.
TEST_F(Generation, EachSetUpFailureWakesTheKickerAndLeavesNothing) {
  struct Case {
    hostsim::FaultRule rule;
    std::string text;
    QpIndexSet changed;
  };
  auto fault = [](const std::string& target, uint32_t error, int skip = 0) {
    return hostsim::FaultRule{"cuda", target, hostsim::FaultMode::kImmediate, error, 1, skip};
  };
  // The cudaMemcpy case needs changed entries, {5, 2100}, so that update_nvme_qps copies
  // something. The second stream-create case lets one call through, so stream 2 fails instead of
  // stream 1.
  const std::vector<Case> cases = {
      {fault("cudaGetSymbolAddress nvme_qps", 13), "Failed to update nvme qps", {}},
      {fault("cudaMemcpy", 700), "cudaMemcpy launch error", {5, 2100}},
      {fault("cudaStreamCreate", 2), "Failed to create stream 1", {}},
      {fault("cudaStreamCreate", 2, 1), "Failed to create stream 2", {}},
      {fault("cudaMalloc", 2), "Failed to init cuPrintf", {}},
      {fault("cudaFuncSetAttribute gpu_nvme_main", 1), "Set grid attribute Error: invalid argument", {}},
      {fault("cudaFuncGetAttributes gpu_k2", 1), "Set grid attribute Error: invalid argument", {}},
      {fault("cudaLaunchKernel gpu_nvme_main", 719), "Launch primary grid Error: unspecified launch failure", {}},
  };
  open();
  activate(0);
  for (const auto& c : cases) {
    testing::LogCapture cap;
    // The journal is cleared per case so launched("gpu_k2") sees only this round's calls. Faults
    // are cleared after join so a rule no call matched cannot leak into the next case.
    env->host->journal().clear();
    size_t allocations = env->inspect().device_allocations;
    env->host->faults().add(c.rule);
    launch(8, c.changed);
    thread.join();
    env->host->faults().clear();
    EXPECT_TRUE(acked) << c.text;
    EXPECT_TRUE(cap.has(spdlog::level::err, c.text)) << c.text;
    EXPECT_FALSE(launched("gpu_k2")) << c.text;
    auto after = env->inspect();
    EXPECT_EQ(after.running_grids, 0) << c.text;
    EXPECT_EQ(after.live_streams, 0u) << c.text;
    EXPECT_EQ(after.device_allocations, allocations) << c.text;
    EXPECT_EQ(ipc->requested_version, ipc->running_version) << c.text;
  }
  // With the faults gone the same set-up runs the grids.
  launch();
  EXPECT_TRUE(eventually([&] { return env->inspect().running_grids == 2; }));
  kick();
}

// 40 SMs give min(40 − 3, 3) = 3 primary blocks. The 16 processors and queue-pair count 65 show up
// as arguments to f78, f79, gpu_nvme_main and gpu_k2.
TEST_F(Generation, SetUpOrderGeometryAndPrintfBuffer) {
  open({{"sm_count", 40}});
  activate(3);
  // Only the host table is changed here. Passing {2100} as the changed set must carry qid 21 to
  // device entry 2100, read back at offset 2100 * sizeof entry.
  nvme_qp_table()[2100].qid = 21;
  // Flags and counters preset to 9 must read 0 once the grids run, showing they are cleared during
  // set-up.
  ipc->primary_block_flag[0] = ipc->primary_block_flag[2] = 9;
  ipc->secondary_warp_flag[95] = 9;
  ipc->dma_err_cnt[31] = 9;
  ipc->primary_block_nr = 0;
  launch(16, {2100});
  ASSERT_TRUE(eventually([&] { return env->inspect().running_grids == 2; }));
  // Step 5 before anything runs.
  EXPECT_EQ(ipc->primary_block_nr, 3u);
  EXPECT_EQ(ipc->primary_block_flag[0], 0);
  EXPECT_EQ(ipc->primary_block_flag[2], 0);
  EXPECT_EQ(ipc->secondary_warp_flag[95], 0);
  EXPECT_EQ(ipc->dma_err_cnt[31], 0u);
  // The changed entry reached the device.
  NVMeQueuePair dev{};
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&dev, "nvme_qps", sizeof dev, 2100 * sizeof dev), 0);
  EXPECT_EQ(dev.qid, 21);
  // The printf buffer's address and length on the device.
  uint64_t buf = 0, ptr = 0;
  uint32_t len = 0;
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&buf, "globalPrintfBuffer", 8), 0);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&ptr, "printfBufferPtr", 8), 0);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&len, "printfBufferLength", 4), 0);
  EXPECT_NE(buf, 0u);
  EXPECT_EQ(ptr, buf);
  // 65536 bytes is the 256 records of 256 bytes each that the PrintfBuffer tests address as buf +
  // 256 * slot.
  EXPECT_EQ(len, 65536u);

  struct Want {
    const char* kernel;
    unsigned grid, block;
    size_t smem;
    std::vector<uint64_t> args;
  };
  const std::vector<Want> want = {
      {"f78", 4, 512, 0, {env->dma->ipc_page().gpu, 16}},
      {"f79", 1, 1, 0, {65, 3}},
      {"f80", 4, 512, 0, {}},
      {"gpu_nvme_main", 3, 384, 37376, {65}},
      {"gpu_k2", 3, 1024, 15808, {16}},
  };
  auto got = launches();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["kernel"], want[i].kernel) << i;
    EXPECT_EQ(got[i]["grid"], want[i].grid) << i;
    EXPECT_EQ(got[i]["block"], want[i].block) << i;
    EXPECT_EQ(got[i]["shared_mem"], want[i].smem) << i;
    EXPECT_EQ(got[i]["args"].get<std::vector<uint64_t>>(), want[i].args) << i;
  }
  // The IPC page handed to f78 is its GPU address, never the host one.
  EXPECT_NE(env->dma->ipc_page().gpu, env->dma->ipc_page().host);
  kick();
}

// 4 SMs give 1 block, 6 give 3, and 84 are capped at 3. The tables are freed each round because
// open initialises them again; TearDown frees the last round's.
TEST_F(Generation, PrimaryBlocksFollowTheSmCount) {
  // 5 SMs (2 blocks) is FiveSmsRunTwoPrimaryBlocks.
  for (auto [sms, blocks] : std::vector<std::pair<int, unsigned>>{{4, 1}, {6, 3}, {84, 3}}) {
    open({{"sm_count", sms}});
    activate(0);
    launch();
    ASSERT_TRUE(eventually([&] { return env->inspect().running_grids == 2; })) << sms;
    EXPECT_EQ(ipc->primary_block_nr, blocks) << sms;
    for (auto& e : launches()) {
      if (e["kernel"] == "gpu_nvme_main") {
        EXPECT_EQ(e["grid"], blocks) << sms;
      }
    }
    kick();
    free_gpu_tables();
  }
}

// The scripted clocks fall by 100, 115 and 120 below the limit. The first lock pins both min and
// max to limit − 115, a second lock caps max at limit − 135, and the throttle's limit ends there
// too.
TEST_F(Generation, ThermalThrottleLocksTheFallingClock) {
  testing::LogCapture cap;
  open();
  activate(0);
  const uint32_t limit = process_thermal_throttle().limit();
  ASSERT_GE(limit, 465u + 135u);
  // As 1800, 1700, 1685, 1680 against a limit of 1800.
  hostsim::gpu::script_clocks(*env->host, {limit, limit - 100, limit - 115, limit - 120});
  launch();
  auto locks = [&] { return env->host->journal().entries("nvmlDeviceSetGpuLockedClocks"); };
  ASSERT_TRUE(eventually([&] { return locks().size() >= 2; }, 5s));
  kick();
  auto l = locks();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["max"], limit - 115);
  EXPECT_EQ(l[0]["min"], limit - 115);
  EXPECT_EQ(l[1]["max"], limit - 135);
  EXPECT_TRUE(cap.has(spdlog::level::warn,
                      "GPU Thermal Throttled: Under clock to " + std::to_string(limit - 115) + " MHz"));
  EXPECT_EQ(process_thermal_throttle().limit(), limit - 135);
}

// A count is logged once per generation however many passes see it, and is logged again when it
// changes. The next generation starts with dma_err_cnt at 0, so the same count 5 is logged a
// second time.
TEST_F(Generation, DmaErrorsReportedOncePerGeneration) {
  testing::LogCapture cap;
  open();
  activate(0);
  launch();
  hostsim::gpu::post_report(*env->host, {{"kind", "dma_errors"}, {"instance", 4}, {"count", 5}});
  ASSERT_TRUE(eventually([&] { return cap.has("PDInst[4] have 5 DMA errors"); }));
  std::this_thread::sleep_for(1100ms);  // two more supervision passes
  EXPECT_EQ(cap.find("PDInst[4] have 5 DMA errors").size(), 1u);
  hostsim::gpu::post_report(*env->host, {{"kind", "dma_errors"}, {"instance", 4}, {"count", 6}});
  ASSERT_TRUE(eventually([&] { return cap.has(spdlog::level::err, "PDInst[4] have 6 DMA errors"); }));
  kick();
  // The next generation starts from zero on both sides.
  launch();
  EXPECT_EQ(ipc_load(ipc->dma_err_cnt[4]), 0u);
  hostsim::gpu::post_report(*env->host, {{"kind", "dma_errors"}, {"instance", 4}, {"count", 5}});
  EXPECT_TRUE(eventually([&] { return cap.find("PDInst[4] have 5 DMA errors").size() == 2; }));
  kick();
}

// A printf record as the device writes it: magic, text offset, argument
// slots, text.
std::vector<uint8_t> printf_record(const std::string& text, uint32_t arg_size = 4,
                                   uint64_t arg = 0, bool with_arg = false) {
  // Record of 256 bytes: the marker at bytes 0–1, text offset 16 at bytes 2–3, an optional
  // argument size at 8 and value at 16, and text from 8 + 16 = 24. The text is capped at 256 − 24
  // − 1 = 231 bytes so a zero byte always ends it.
  std::vector<uint8_t> r(256, 0);
  const uint16_t magic = 0xC811, off = 16;
  std::memcpy(r.data(), &magic, 2);
  std::memcpy(r.data() + 2, &off, 2);
  if (with_arg) {
    std::memcpy(r.data() + 8, &arg_size, 4);
    std::memcpy(r.data() + 16, &arg, 8);
  }
  std::memcpy(r.data() + 8 + off, text.data(), std::min<size_t>(text.size(), 256 - 8 - off - 1));
  return r;
}

class PrintfBuffer : public Generation {
 protected:
  // Each test runs against a live generation; buf is the device address of its printf buffer.
  void SetUp() override {
    open();
    activate(0);
    launch();
    ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&buf, "globalPrintfBuffer", 8), 0);
    ASSERT_NE(buf, 0u);
  }
  void put(size_t slot, const std::vector<uint8_t>& rec) {
    ASSERT_EQ(hostsim::cuda::cudaMemcpy(reinterpret_cast<void*>(buf + 256 * slot), rec.data(), 256,
                                        hostsim::cuda::cudaMemcpyHostToDevice),
              0);
  }
  // The position names the slot after the newest record, where the device would write next.
  void write_position(uint64_t slot) {
    uint64_t p = buf + 256 * slot;
    ASSERT_EQ(hostsim::cuda::cudaMemcpyToSymbol("printfBufferPtr", &p, 8), 0);
  }
  std::vector<std::string> logged(testing::LogCapture& cap, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : cap.find(prefix))
      if (l.level == spdlog::level::err) out.push_back(l.text);
    return out;
  }
  uint64_t buf = 0;
};

// The record at the position slot shows the buffer wrapped, so reading starts there: slots 2 to
// 255, then 0 and 1, 256 lines. "rec old %u" with argument 2 prints "rec old 2".
TEST_F(PrintfBuffer, WrappedRecordsAreReadOldestFirst) {
  testing::LogCapture cap;
  // The device wrapped: slots 0 and 1 are the newest, 2..255 the oldest.
  for (size_t s = 2; s < 256; ++s) put(s, printf_record("rec old %u", 4, s, true));
  put(0, printf_record("rec new A"));
  put(1, printf_record("rec new B"));
  write_position(2);
  get_assert_info();
  auto lines = logged(cap, "rec ");
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines[0], "rec old 2");
  EXPECT_EQ(lines[253], "rec old 255");
  EXPECT_EQ(lines[254], "rec new A");
  EXPECT_EQ(lines[255], "rec new B");
  // Later records are read from where the last reading ended.
  put(2, printf_record("rec new C"));
  write_position(3);
  get_assert_info();
  lines = logged(cap, "rec ");
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines[256], "rec new C");
  kick();
}

// Slot 1 has text offset 0 and is reported as buffer overflow, and reading stops there. The bad
// argument size in slot 2 and the record in slot 3 are never reached.
TEST_F(PrintfBuffer, CorruptRecordEndsTheReadingWithoutALine) {
  testing::LogCapture cap;
  put(0, printf_record("rec first"));
  auto lost = printf_record("x");
  const uint16_t zero = 0;
  std::memcpy(lost.data() + 2, &zero, 2);  // lost to overflow
  put(1, lost);
  put(2, printf_record("rec corrupt %d", 257, 1, true));
  put(3, printf_record("rec after"));
  write_position(4);
  get_assert_info();
  EXPECT_EQ(logged(cap, "rec "), (std::vector<std::string>{"rec first"}));
  EXPECT_TRUE(cap.has(spdlog::level::err, "Printf buffer overflow"));
  EXPECT_FALSE(cap.has("Corrupt printf buffer data"));
  kick();
}

// Slot 1 is not logged, because reading starts neither at the position slot 2 nor at slot 0 while
// both are empty.
TEST_F(PrintfBuffer, NoMagicAtTheStartReadsNothing) {
  testing::LogCapture cap;
  put(1, printf_record("rec hidden"));
  write_position(2);
  get_assert_info();
  EXPECT_TRUE(logged(cap, "rec ").empty());
  kick();
}

// Only the GPU is opened here, so there is no printf buffer to read and the CUDA error is logged.
TEST(AssertInfo, WithoutPrintfBuffer) {
  testing::LogCapture cap;
  testing::GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  get_assert_info();
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to get assert info, 52"));
}

// The count is not clamped: 0 SMs give −3, and 3 SMs give 0, the point below which no primary grid
// runs.
TEST(LaunchGeometry, PrimaryBlocks) {
  for (auto [sms, blocks] : std::vector<std::pair<int, int>>{{0, -3}, {3, 0}, {4, 1}, {5, 2}, {6, 3}, {80, 3}})
    EXPECT_EQ(primary_block_count(sms), blocks) << sms;
}

}  // namespace
}  // namespace zemra
