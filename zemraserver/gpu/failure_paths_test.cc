// Every failing platform call of the GPU engine's set-up and readers: the
// text and level it logs, the result, and what it leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostsim/cuda.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/gpu/kernel_launch.h"

namespace zemra {
namespace {

using hostsim::FaultMode;
using hostsim::FaultRule;
using hostsim::json;
using spdlog::level::level_enum;
using testing::GpuEnv;
using testing::gpu_machine;
using namespace hostsim::cuda;

// Builds a rule that makes the next call of op whose name contains target fail at once with error.
// The first skip matching calls pass, so skip 1 hits the second match.
FaultRule fault(const std::string& op, const std::string& target, uint32_t error, int skip = 0) {
  return {op, target, FaultMode::kImmediate, error, 1, skip};
}

// Each case uses a fresh machine, a fresh log capture and one fault. The primary-context count
// must be 1 after a successful open and 0 after a failure, because create releases the context on
// every failure after it was retained.
TEST(CreateFailures, EachStepLogsAndReleasesTheContext) {
  struct Case {
    FaultRule rule;
    bool opens;
    level_enum level;
    std::string text;
  };
  // Only the compute-mode, driver-version, probe-allocation and P2P-attribute faults still open
  // the GPU, since create treats those steps as best effort. A cudaDeviceGetAttribute fault with
  // skip 1 hits the second query, the opt-in limit.
  const std::vector<Case> cases = {
      {fault("cuda", "cudaSetDevice", 101), false, level_enum::err, "Failed to set current CUDA device"},
      {fault("cuda", "cudaSetDeviceFlags", 3), false, level_enum::err, "Failed to set device flag: 3"},
      // The target names every call that contains it: skip the first call and
      // cudaSetDeviceFlags.
      {fault("cuda", "cudaSetDevice", 101, 2), false, level_enum::err, "Failed to set current CUDA device"},
      {fault("cuda", "cuDeviceGet", 101), false, level_enum::err, "Failed to get CUdevice"},
      {fault("cuda", "cuDevicePrimaryCtxRetain", 201), false, level_enum::err, "Failed to retain primary context"},
      {fault("cuda", "cudaGetDeviceProperties", 101), false, level_enum::err, "Failed to get CUDA device properties"},
      {fault("nvml", "nvmlDeviceGetHandleByUUID", 6), false, level_enum::err, "Failed to get NVML Device"},
      {fault("nvml", "nvmlDeviceSetComputeMode", 4), true, level_enum::info, "Failed to set Exclusive Process Compute Mode"},
      {fault("cuda", "cudaDriverGetVersion", 999), true, level_enum::err, "Failed to get driver version: 999"},
      {fault("cuda", "cuMemAlloc", 2), true, level_enum::err, "Failed to allocate device memory: 2"},
      {fault("cuda", "cuPointerGetAttribute", 801), true, level_enum::info, "GPU BAR1 support: false"},
      {fault("cuda", "cudaDeviceGetLimit", 1), false, level_enum::err, "Unable to get Stack Size"},
      {fault("cuda", "cudaDeviceSetLimit", 1), false, level_enum::err, "Unable to set Stack Size"},
      {fault("cuda", "cudaGetSymbolAddress cc_event_nr", 13), false, level_enum::err,
       "Unable to get symbol address of cc_event_nr, invalid device symbol"},
      {fault("cuda", "cudaGetSymbolAddress cc_event_list", 13), false, level_enum::err,
       "Unable to get symbol address of cc_event_list, invalid device symbol"},
      {fault("cuda", "cudaDeviceGetAttribute", 1), false, level_enum::err,
       "Failed to get MaxSharedMemoryPerBlock attribute"},
      {fault("cuda", "cudaDeviceGetAttribute", 1, 1), false, level_enum::err,
       "Failed to get MaxSharedMemoryPerBlockOptin attribute"},
  };
  for (const auto& c : cases) {
    // Labels each failed expectation, for example "cudaSetDevice skip 2".
    const std::string what = c.rule.target + " skip " + std::to_string(c.rule.skip);
    zemra::testing::LogCapture cap;
    GpuEnv env;
    env.host->faults().add(c.rule);
    EXPECT_EQ(env.open_gpu(), c.opens) << what;
    EXPECT_TRUE(cap.has(c.level, c.text)) << what;
    EXPECT_EQ(env.inspect().primary_ctx_refs, c.opens ? 1 : 0) << what;
    if (c.opens) {
      // A probe that failed leaves BAR1 off without asking the platform.
      bool probe_failed = c.rule.target != "nvmlDeviceSetComputeMode";
      // Only the compute-mode case lets the probe succeed, so only it reaches the BAR1 set-up and
      // logs its warning.
      EXPECT_EQ(cap.has("GPU BAR1 support: false"), probe_failed) << what;
      EXPECT_EQ(cap.has("Failed to setup bar1 support"), !probe_failed) << what;
      // Off even in the compute-mode case, where the probe succeeded, because create builds the
      // device with BAR1 off.
      EXPECT_FALSE(env.gpu->bar1_supported()) << what;
      EXPECT_EQ(env.inspect().device_allocations, 0u) << what;  // the probe block is freed
    }
  }
}

// Starting limits below 4096 rise to exactly 4096; those at or above it are kept, because create
// only sets the limit when it is lower.
TEST(CreateFailures, StackLimitIsOnlyRaised) {
  for (auto [given, want] : std::vector<std::pair<size_t, size_t>>{{1024, 4096}, {4095, 4096},
                                                                   {4096, 4096}, {8192, 8192}}) {
    GpuEnv env(gpu_machine({{"stack_size", given}}));
    ASSERT_TRUE(env.open_gpu());
    size_t stack = 0;
    // Read back through the simulated runtime after open, so this shows the limit create left
    // behind.
    ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(stack, want) << given;
  }
}

// The machine runs WDDM, so every query is reached. The three cases follow ensure_tcc_mode's
// order: properties, NVML handle, driver model.
TEST(TccModeFailures, EachQueryFails) {
  struct Case {
    FaultRule rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fault("cuda", "cudaGetDeviceProperties", 101), "Failed to get CUDA device properties"},
      {fault("nvml", "nvmlDeviceGetHandleByUUID", 6), "Failed to get NVML Device"},
      {fault("nvml", "nvmlDeviceGetDriverModel", 3), "Failed to Get DriverModel!"},
  };
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    GpuEnv env(gpu_machine({{"driver_model", "WDDM"}}));
    env.host->faults().add(c.rule);
    // Starts true to show that a failing call clears it.
    bool reboot = true;
    EXPECT_FALSE(ensure_tcc_mode(0, reboot)) << c.text;
    EXPECT_FALSE(reboot) << c.text;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << c.text;
    // No failure gets as far as nvmlDeviceSetDriverModel, so the pending model must still read -1.
    EXPECT_EQ(env.inspect().pending_driver_model, -1) << c.text;
  }
  zemra::testing::LogCapture cap;
  GpuEnv env(gpu_machine({{"driver_model", "WDDM"}}));
  // The success path on a WDDM machine must issue exactly one driver-model change.
  bool reboot = false;
  EXPECT_TRUE(ensure_tcc_mode(0, reboot));
  EXPECT_TRUE(cap.has(level_enum::debug, "Current not run at TCC mode."));
  auto calls = env.host->journal().entries("nvmlDeviceSetDriverModel");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["model"], 1);  // the WDM (TCC) model
  EXPECT_EQ(calls[0]["flags"], 1);  // forced
}

// Opens the GPU before each test; a failed ASSERT in SetUp stops that test.
class OpenGpu : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.open_gpu()); }
  GpuEnv env;
};

TEST_F(OpenGpu, ClockCalls) {
  zemra::testing::LogCapture cap;
  // Sets the reading the simulated NVML returns for the next clock query.
  hostsim::gpu::script_clocks(*env.host, {1234});
  EXPECT_EQ(env.gpu->get_gpu_clock(), 1234u);
  env.gpu->set_gpu_clock(1500);
  EXPECT_EQ(env.inspect().locked_clock, 1500u);
  auto calls = env.host->journal().entries("nvmlDeviceSetGpuLockedClocks");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["min"], 1500);
  EXPECT_EQ(calls[0]["max"], 1500);

  // Faults are added one after another without clearing; each read must fall back to 0 and each
  // failed set must log the NVML error text.
  env.host->faults().add(fault("nvml", "nvmlDeviceGetClockInfo", 999));
  EXPECT_EQ(env.gpu->get_gpu_clock(), 0u);
  EXPECT_TRUE(cap.has(level_enum::err, "Failed to get GPU clock Unknown Error"));
  env.host->faults().add(fault("nvml", "nvmlDeviceGetHandleByUUID", 6));
  EXPECT_EQ(env.gpu->get_gpu_clock(), 0u);
  EXPECT_TRUE(cap.has(level_enum::err, "Failed to get NVML Device Not Found"));
  env.host->faults().add(fault("nvml", "nvmlDeviceSetGpuLockedClocks", 4));
  env.gpu->set_gpu_clock(1400);
  EXPECT_TRUE(cap.has(level_enum::err, "Failed to set GPU clock Insufficient Permissions"));
  // Still the value from the first set, since the failed set changed nothing.
  EXPECT_EQ(env.inspect().locked_clock, 1500u);
  env.host->faults().add(fault("cuda", "cudaSetDevice", 101));
  // The failing call's number, 101, must show up in the log while the caller sees only -5.
  EXPECT_EQ(env.gpu->set_current_device(), -5);
  EXPECT_TRUE(cap.has(level_enum::err, "Failed to set current CUDA device: 101"));
}

TEST_F(OpenGpu, FetchEventListFailures) {
  struct Case {
    FaultRule rule;
    std::string text;
  };
  // The first cudaMemcpyAsync copies the count and the second, skip 1, copies the list;
  // cudaStreamSynchronize with skip 1 is the sync after the list copy.
  const std::vector<Case> cases = {
      {fault("cuda", "cudaSetDevice", 101), "fetch_event_list Failed to select device"},
      {fault("cuda", "cudaStreamCreate", 2), "fetch_event_list Failed to create copy stream, out of memory"},
      {fault("cuda", "cudaMemcpyAsync", 700), "an illegal memory access was encountered"},
      {fault("cuda", "cudaMemcpyAsync", 700, 1), "an illegal memory access was encountered"},
      {fault("cuda", "cudaStreamSynchronize", 700, 1),
       "Failed to synchronize stream after fetch event list, an illegal memory access"},
  };
  // Two events and a count of 2 are placed on the device, so the success path at the end has data.
  // The count is written as 4 bytes, the size fetch_event_list reads.
  uint64_t ev[2] = {11, 22};
  uint32_t n = 2;
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_list", ev, sizeof ev), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_nr", &n, 4), cudaSuccess);
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    env.host->faults().add(c.rule);
    // Non-zero and non-null beforehand, to prove every failure resets both outputs.
    uint32_t count = 7;
    const uint64_t* events = ev;
    EXPECT_EQ(env.gpu->fetch_event_list(count, events), -5) << c.text;
    EXPECT_EQ(count, 0u) << c.text;
    EXPECT_EQ(events, nullptr) << c.text;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << c.text;
    // Every failure path must destroy the stream it created.
    EXPECT_EQ(env.inspect().live_streams, 0u) << c.text;
    // Cleared so the next case runs with only its own rule.
    env.host->faults().clear();
  }
  uint32_t count = 0;
  const uint64_t* events = nullptr;
  // After every failure the seeded device data is still there, so the fetch returns both events.
  ASSERT_EQ(env.gpu->fetch_event_list(count, events), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(events[1], 22u);
}

TEST_F(OpenGpu, ClearEventListFailures) {
  struct Case {
    FaultRule rule;
    std::string text;
  };
  // With count 4 the list copy is queued first, so cudaMemcpyAsync with skip 0 hits the list and
  // skip 1 hits the counter.
  const std::vector<Case> cases = {
      {fault("cuda", "cudaSetDevice", 101), "clear_event_list Failed to select device"},
      {fault("cuda", "cudaStreamCreate", 2), "clear_event_list Failed to create copy stream, out of memory"},
      {fault("cuda", "cudaMemcpyAsync", 700), "Unable to zero out cc_event_list, an illegal memory access"},
      {fault("cuda", "cudaMemcpyAsync", 700, 1), "Unable to zero out cc_event_nr, an illegal memory access"},
      {fault("cuda", "cudaStreamSynchronize", 700),
       "Failed to synchronize stream after fetch event list, an illegal memory access"},
  };
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    env.host->faults().add(c.rule);
    // Count 4 asks for 4 entries of 8 bytes, 32 bytes, to be zeroed.
    EXPECT_EQ(env.gpu->clear_event_list(4), -5) << c.text;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << c.text;
    EXPECT_EQ(env.inspect().live_streams, 0u) << c.text;
    env.host->faults().clear();
  }
  zemra::testing::LogCapture cap;
  // One more than the maximum is refused with -22 before any device is selected.
  EXPECT_EQ(env.gpu->clear_event_list(8193), -22);
  EXPECT_TRUE(cap.has(level_enum::err, "Invalid event number: 8193"));
  // 8,192 is the whole list: every event and the count become zero.
  std::vector<uint64_t> ev(8192, 0xABCD);
  uint32_t n = 8192;
  // 8192 entries of 8 bytes fill 65536 bytes.
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_list", ev.data(), ev.size() * 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_nr", &n, 4), cudaSuccess);
  EXPECT_EQ(env.gpu->clear_event_list(8192), 0);
  ASSERT_EQ(cudaMemcpyFromSymbol(ev.data(), "cc_event_list", ev.size() * 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&n, "cc_event_nr", 4), cudaSuccess);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ev[0], 0u);
  EXPECT_EQ(ev[8191], 0u);
}

// For every failing step of the DMA set-up, nothing may remain mapped or registered, and every
// kernel mapping made must have been given back.
TEST(DmaSpaceFailures, NothingStaysMapped) {
  struct Case {
    FaultRule rule;
    std::string text;  // empty: no particular line
  };
  // 0x00042404 runs four times, a Kern then a GPU pool for node 0 and then for node 5, so skip 2
  // is node 5's Kern pool. cudaHostRegister with skip 4 fails the fifth registration. The last
  // case lets 1029 registrations pass, all of which must then be undone.
  const std::vector<Case> cases = {
      {fault("DeviceIoControl", "0x00042400", 31), "Failed to get DMA pool from kernel"},
      {fault("DeviceIoControl", "0x00042404", 31), "Failed to map Kern DMA pools from kernel"},
      {fault("DeviceIoControl", "0x00042404", 31, 1), "Failed to map GPU DMA pools from kernel"},
      {fault("DeviceIoControl", "0x00042404", 31, 2), "Failed to map Kern DMA pools from kernel"},
      {fault("DeviceIoControl", "0x00042404", 31, 3), "Failed to map GPU DMA pools from kernel"},
      {fault("DeviceIoControl", "0x0004240C", 31), "Failed to get DMA addrs from kernel"},
      {fault("cuda", "cudaHostRegister", 712, 4), "Can not register host address"},  // the IPC page
      {fault("cuda", "cudaHostRegister", 712, 4 + 1 + 1024), "Can not register host address"},
  };
  for (const auto& c : cases) {
    const std::string what = c.rule.target + " skip " + std::to_string(c.rule.skip);
    zemra::testing::LogCapture cap;
    // Nodes 0 and 5 are described, so two pools are mapped per node.
    GpuEnv env(gpu_machine({}, {{"nodes", {0, 5}}}));
    ASSERT_TRUE(env.open_gpu());
    env.host->faults().add(c.rule);
    EXPECT_FALSE(env.open_dma()) << what;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << what;
    EXPECT_EQ(env.gpu->mapped_count(), 0u) << what;
    EXPECT_EQ(env.inspect().host_registrations, 0u) << what;
    // Every kernel mapping that was made was given back.
    size_t maps = 0, unmaps = 0;
    for (auto& e : env.host->journal().entries("DeviceIoControl")) {
      // Only calls that succeeded are counted, so a failed map needs no matching unmap.
      if (e["error"] != 0) continue;
      if (e["code"] == "0x00042404") ++maps;
      if (e["code"] == "0x00042408") ++unmaps;
    }
    EXPECT_EQ(maps, unmaps) << what;
  }
}

// Opens the GPU and the DMA space on a machine with nodes 0 and 7 and fills the queue-pair table.
// The device allocation count recorded afterwards lets tests count only what init adds.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.open_gpu());
    ASSERT_TRUE(env.open_dma());
    fill_nvme_qp_table();
    base_allocations = env.inspect().device_allocations;
  }
  // Runs after every test, so tables from a successful init never carry over into another test.
  void TearDown() override { free_gpu_tables(); }
  int init(uint64_t page_nr = 0, const uint64_t* pages = nullptr,
           const uint64_t* counters = nullptr) {
    return init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, page_nr, pages,
                              0, 0, counters);
  }
  GpuEnv env{gpu_machine({}, {{"nodes", {0, 7}}})};
  size_t base_allocations = 0;
};

TEST_F(Resources, EachCopyFailureFreesTheTables) {
  struct Case {
    FaultRule rule;
    int rc;
    std::string text;
  };
  // cudaMalloc runs for Kern 0, GPU 0, Kern 7 and GPU 7, so skip 3 is node 7's GPU table;
  // allocation failures return -12 and copy failures -5. With cudaMemcpy, skips 0 to 2 hit the
  // symbol copies and 3, 4 and 5 hit the Kern 0, GPU 0 and Kern 7 tables.
  const std::vector<Case> cases = {
      {fault("cuda", "cudaMemcpyToSymbol dma_pool", 13), -5, "Unable to copy ZEMRA_DMA_Pool to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol addr_offs", 13), -5, "Unable to copy dmapool_paddr to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol nvme_qps", 13), -5, "Unable to copy nvme_qps to device memory"},
      {fault("cuda", "cudaMalloc", 2), -12, "Unable to allocate kernel page-address table of node 0"},
      {fault("cuda", "cudaMalloc", 2, 3), -12, "Unable to allocate GPU page-address table of node 7"},
      // "cudaMemcpy" also names the three symbol copies before the tables.
      {fault("cuda", "cudaMemcpy", 700, 5), -5, "Unable to copy kernel page-address table of node 7"},
      {fault("cuda", "cudaMemcpyToSymbol kern_paddr_tbls", 13), -5, "Unable to copy kern_apddr_tbls to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol gpu_paddr_tbls", 13), -5, "Unable to copy gpu_apddr_tbls to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol bar1_paddr_base", 13), -5, "Unable to copy bar1_paddr to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol bar1_gaddr_base", 13), -5, "Unable to copy bar1_base to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol bar1_page_nr", 13), -5, "Unable to copy bar1_pgnr to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol bar1_paddr_tbl", 13), -5, "Unable to copy bar1_paddr_tbl to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol bar1_gaddr_pdprp", 13), -5, "Unable to copy bar1_pdprp to device memory"},
      {fault("cuda", "cudaMemcpyToSymbol bar1_gaddr_pdp2p", 13), -5, "Unable to copy bar1_pdp2p to device memory"},
  };
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    env.host->faults().add(c.rule);
    EXPECT_EQ(init(), c.rc) << c.text;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << c.text;
    // Every failure frees any table already allocated, leaving only the fixture's allocations.
    EXPECT_EQ(env.inspect().device_allocations, base_allocations) << c.text;
    EXPECT_EQ(kern_paddr_table_copy(0), nullptr) << c.text;
    env.host->faults().clear();
  }
}

TEST_F(Resources, LoadsEveryTableAndRunsTheSetUpKernel) {
  // Cleared so that only init's own kernel launch is counted.
  env.host->journal().clear();
  // Only one field of entry 2591 is set, so its other fields must keep the fill value on the
  // device.
  nvme_qp_table()[2591].qid = 9;
  ASSERT_EQ(init(), 0);
  // The three tables as the device sees them.
  std::vector<uint8_t> pool(sizeof(ZEMRA_DMA_Pool));
  ASSERT_EQ(cudaMemcpyFromSymbol(pool.data(), "dma_pool", pool.size()), cudaSuccess);
  EXPECT_EQ(std::memcmp(pool.data(), &env.dma->descriptor(), pool.size()), 0);
  // 512 offsets of 8 bytes each, 4096 bytes.
  std::vector<int64_t> offs(512);
  ASSERT_EQ(cudaMemcpyFromSymbol(offs.data(), "addr_offs", 4096), cudaSuccess);
  EXPECT_EQ(std::memcmp(offs.data(), env.dma->addr_offs(), 4096), 0);
  std::vector<NVMeQueuePair> qps(kQpTableEntries);
  ASSERT_EQ(cudaMemcpyFromSymbol(qps.data(), "nvme_qps", sizeof(NVMeQueuePair) * qps.size()),
            cudaSuccess);
  // Entries never set up read as all ones on the device too.
  const auto* b = reinterpret_cast<const uint8_t*>(qps.data());
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[128 * 2079 + 127], 0xFF);
  EXPECT_EQ(qps[2591].qid, 9);
  EXPECT_EQ(qps[2591].phase, 0xFF);
  // One page-table copy per pool of each described node, pointers on the device.
  void* kern[128];
  void* gpu[128];
  ASSERT_EQ(cudaMemcpyFromSymbol(kern, "kern_paddr_tbls", sizeof kern), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(gpu, "gpu_paddr_tbls", sizeof gpu), cudaSuccess);
  for (int n = 0; n < 128; ++n) {
    bool described = n == 0 || n == 7;
    EXPECT_EQ(kern[n] != nullptr, described) << n;
    EXPECT_EQ(gpu[n] != nullptr, described) << n;
  }
  // Two tables for each of the two described nodes, 4 allocations.
  EXPECT_EQ(env.inspect().device_allocations, base_allocations + 4);
  auto launches = env.host->journal().entries("cudaLaunchKernel");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["kernel"], "f81");
  // One launch of 4 blocks of 512 threads.
  EXPECT_EQ(launches[0]["grid"], 4);
  EXPECT_EQ(launches[0]["block"], 512);
}

TEST_F(Resources, Bar1ValuesAndCounterPages) {
  zemra::testing::LogCapture cap;
  // Not built on this platform, but the loader takes what a BAR1 pool gives.
  const uint64_t pages[3] = {0x7000000000ull, 0x7000010000ull, 0x7000020000ull};
  const uint64_t counters[3] = {0xD1, 0xD2, 0xD3};
  // page_nr 3 with three page addresses and three counter values.
  ASSERT_EQ(init(3, pages, counters), 0);
  uint64_t nr = 0, tbl = 0, got_counters[3] = {};
  ASSERT_EQ(cudaMemcpyFromSymbol(&nr, "bar1_page_nr", 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyFromSymbol(&tbl, "bar1_paddr_tbl", 8), cudaSuccess);
  // 8 bytes each for the count and the table pointer; 24 bytes for three counters.
  ASSERT_EQ(cudaMemcpyFromSymbol(got_counters, "bar1_counter_pages", 24), cudaSuccess);
  EXPECT_EQ(nr, 3u);
  ASSERT_NE(tbl, 0u);
  uint64_t copy[3];
  // The symbol holds a device address, so the table is read back by a plain device-to-host copy.
  ASSERT_EQ(cudaMemcpy(copy, reinterpret_cast<void*>(tbl), sizeof copy, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(copy[2], pages[2]);
  EXPECT_EQ(got_counters[1], 0xD2u);
  free_gpu_tables();
  // Freeing the tables also frees the BAR1 table init allocated.
  EXPECT_EQ(env.inspect().device_allocations, base_allocations);

  // A failed counter-page copy is only logged.
  env.host->faults().add(fault("cuda", "cudaMemcpyToSymbol bar1_counter_pages", 13));
  // The counter-page copy failing does not change init's result of 0.
  EXPECT_EQ(init(0, nullptr, counters), 0);
  EXPECT_TRUE(cap.has(level_enum::err, "bar1_counter_pages"));
}

TEST(DiagPools, LayoutOfTheCopy) {
  GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  // Marks placed at the first and last byte of each pool show where the copy puts every pool.
  const uint32_t used = 0xA1B2C3D4;
  ASSERT_EQ(cudaMemcpyToSymbol("raid_pool_used", &used, 4), cudaSuccess);
  const uint8_t first = 0x11, last = 0x22, pfirst = 0x33, plast = 0x44;
  ASSERT_EQ(cudaMemcpyToSymbol("raid_cmd_pool", &first, 1, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("raid_cmd_pool", &last, 1, 4210687), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("pjob_pool", &pfirst, 1, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("pjob_pool", &plast, 1, 136314903), cudaSuccess);
  // Filled with 0xEE, so the zeros checked at bytes 4 to 7 must have been written by the copy.
  std::vector<uint8_t> buf(kDiagPoolBytes, 0xEE);
  ASSERT_EQ(copy_diag_pools(buf.data()), 0);
  uint32_t got;
  std::memcpy(&got, buf.data(), 4);
  EXPECT_EQ(got, used);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[8], first);
  // The raid pool starts at buffer offset 8, so its last byte, 4210687, lands at 4210695, and the
  // parity-job pool starts right after it at 4210696.
  EXPECT_EQ(buf[4210695], last);
  EXPECT_EQ(buf[4210696], pfirst);
  // The parity pool's last byte, 136314903, ends the buffer, so kDiagPoolBytes is 4210696 +
  // 136314904 = 140525600.
  EXPECT_EQ(buf[kDiagPoolBytes - 1], plast);
  EXPECT_EQ(env.inspect().live_streams, 0u);

  struct Case {
    FaultRule rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fault("cuda", "cudaStreamCreate", 2), "Failed to create diag stream, 2"},
      {fault("cuda", "cudaMemcpyFromSymbolAsync raid_pool_used", 13), "Failed to copy RCMD pool used, 13"},
      {fault("cuda", "cudaMemcpyFromSymbolAsync raid_cmd_pool", 13), "Failed to copy RCMD pool, 13"},
      {fault("cuda", "cudaMemcpyFromSymbolAsync pjob_pool", 13), "Failed to copy Parity Job pool, 13"},
  };
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    env.host->faults().add(c.rule);
    // This reader reports failure as -1, not the -5 the event readers use.
    EXPECT_EQ(copy_diag_pools(buf.data()), -1) << c.text;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << c.text;
    EXPECT_EQ(env.inspect().live_streams, 0u) << c.text;
    env.host->faults().clear();
  }
}

TEST(SmemAttrs, EachCallFails) {
  struct Case {
    FaultRule rule;
    std::string text;
  };
  // The first cudaFuncSetAttribute call sets the carve-out and the second, skip 1, sets the size.
  const std::vector<Case> cases = {
      {fault("cuda", "cudaFuncSetAttribute gpu_nvme_main", 1),
       "Set primary grid shared memory carve-out preference failed"},
      {fault("cuda", "cudaFuncSetAttribute gpu_nvme_main", 1, 1),
       "Set primary grid shared memory size:37376 failed"},
      {fault("cuda", "cudaFuncGetAttributes gpu_nvme_main", 1),
       "Get primary grid shared memory attributes failed"},
  };
  GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    env.host->faults().add(c.rule);
    // Every failure returns 1 and logs the failing step, prefixed with the label passed in.
    EXPECT_EQ(set_kernel_smem_attrs(kKernelPrimary, kPrimarySmem, "primary grid"), 1) << c.text;
    EXPECT_TRUE(cap.has(level_enum::err, c.text)) << c.text;
    env.host->faults().clear();
  }
  zemra::testing::LogCapture cap;
  // With no faults the secondary kernel's attributes are set, and the values read back are logged
  // at debug level.
  EXPECT_EQ(set_kernel_smem_attrs(kKernelSecondary, kSecondarySmem, "secondary grid"), 0);
  EXPECT_TRUE(cap.has(level_enum::debug,
                      "secondary grid shared memory attributes (Carveout:100, Static:0, Dynamic:15808)"));
  // More than the device offers is refused by the device.
  EXPECT_NE(set_kernel_smem_attrs(kKernelSecondary, 65537, "secondary grid"), 0);
}

}  // namespace
}  // namespace zemra
