/*
 * Tests for opening the GPU device and what it shares with the device code, run against a
 * simulated host built by GpuEnv. Opening is checked for context references, compute-capability
 * and shared-memory checks, BAR1 probing by driver version, and the TCC driver-model switch.
 * Mapping tests cover kernel-driver ranges: remapping, queued and direct unmaps, and failures
 * part-way through. Other tests cover the consistency-check event list and the device variables
 * the host copies to and from by name. Each test builds its own environment, so no state carries
 * from one to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hostsim/cuda.h"
#include "hostsim/gpu_internal.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/platform/ioctl.h"

namespace zemra {
namespace {

using hostsim::json;
using testing::GpuEnv;
using testing::gpu_machine;
using namespace hostsim::cuda;

// Opening takes one reference on the primary context, and dropping the device gives it back. The
// log shows BAR1 first reported as supported and then disabled because its setup failed, so
// bar1_supported() ends false. The sm_count of 5 given to the simulated GPU is published through
// gpu_sm_count().
TEST(GpuDevice, OpensAndReleasesThePrimaryContext) {
  zemra::testing::LogCapture cap;
  GpuEnv env(gpu_machine({{"sm_count", 5}, {"pci_bus", 0x3b}}));
  ASSERT_TRUE(env.kernel);
  ASSERT_TRUE(env.open_gpu());
  EXPECT_EQ(env.inspect().primary_ctx_refs, 1);
  EXPECT_EQ(env.inspect().compute_mode, 3);
  EXPECT_FALSE(env.gpu->bar1_supported());
  EXPECT_TRUE(cap.has(spdlog::level::info, "GPU BAR1 support: true"));
  EXPECT_TRUE(cap.has(spdlog::level::warn, "Failed to setup bar1 support, disable bar1 support"));
  EXPECT_TRUE(cap.has(spdlog::level::info, "GPU PCI Device: 0000:3b:00.0"));
  EXPECT_EQ(gpu_sm_count(), 5);
  EXPECT_EQ(env.gpu->uuid().rfind("GPU-", 0), 0u);
  // 40 characters: "GPU-" (4), then 32 hex digits for the 16 bytes, then 4 dashes.
  EXPECT_EQ(env.gpu->uuid().size(), 40u);
  size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 4096u);  // raised from the device's 1024
  // This is the test's only reference to the device, so resetting it destroys the device, and the
  // context reference count must fall back to 0.
  env.gpu.reset();
  EXPECT_EQ(env.inspect().primary_ctx_refs, 0);
}

TEST(GpuDevice, UuidText) {
  const uint8_t u[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                         0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // The bytes keep their order; only dashes are inserted, after byte groups of 4, 2, 2 and 2, with
  // the last 6 bytes forming the final group.
  EXPECT_EQ(gpu_uuid_text(u), "GPU-01234567-89ab-cdef-0011-223344556677");
}

// Each case overrides one property of the simulated GPU. A refused open must both log its error
// and leave no context reference behind. Majors 9 and 10 are refused and 6, 8 and 12 accepted.
// Shared memory of 49151 bytes per block, or 32768 with opt-in, is too little.
TEST(GpuDevice, RefusedDevicesReleaseTheContext) {
  struct Case {
    json gpu;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"major", 9}, {"minor", 0}}, "Unsupported compute capability: 9.0"},
      {{{"major", 10}, {"minor", 1}}, "Unsupported compute capability: 10.1"},
      {{{"major", 8}, {"minor", 6}}, ""},
      {{{"major", 12}, {"minor", 0}}, ""},
      {{{"major", 6}, {"minor", 1}}, ""},
      {{{"shared_mem_per_block", 49151}}, "Not enough shared memory"},
      {{{"shared_mem_per_block_optin", 32768}}, "Not enough shared memory"},
  };
  for (const auto& c : cases) {
    zemra::testing::LogCapture cap;
    // A fresh machine and log capture per case keep one case's context or log lines from affecting
    // the next.
    GpuEnv env(gpu_machine(c.gpu));
    bool ok = env.open_gpu();
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.gpu.dump();
    if (!ok) {
      EXPECT_TRUE(cap.has(spdlog::level::err, c.error)) << c.gpu.dump();
      EXPECT_EQ(env.inspect().primary_ctx_refs, 0) << c.gpu.dump();
    }
  }
}

TEST(GpuDevice, OldDriverIsNotProbedForBar1) {
  // 11039 equals kDriverPageReleaseBugMax, so that driver skips the BAR1 probe, and 11040 is the
  // first version that is probed. In both cases opening launches no kernel.
  for (auto [version, probed] : std::vector<std::pair<int, bool>>{{11039, false}, {11040, true}}) {
    zemra::testing::LogCapture cap;
    GpuEnv env(gpu_machine({{"driver_version", version}}));
    ASSERT_TRUE(env.open_gpu());
    EXPECT_EQ(cap.has("Driver have page release bug: 11039"), !probed);
    EXPECT_TRUE(cap.has(probed ? "GPU BAR1 support: true" : "GPU BAR1 support: false"));
    EXPECT_EQ(env.host->journal().entries("cudaLaunchKernel").size(), 0u);
  }
}

TEST(GpuDevice, NoGpu) {
  zemra::testing::LogCapture cap;
  // The machine is built with has_gpu false, so its gpus array is empty.
  GpuEnv env(gpu_machine({}, json(), false));
  EXPECT_FALSE(env.open_gpu());
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to set current CUDA device"));
  bool reboot = true;
  // With no GPU, ensure_tcc_mode fails and also resets reboot_needed, which the test had set to
  // true beforehand.
  EXPECT_FALSE(ensure_tcc_mode(0, reboot));
  EXPECT_FALSE(reboot);
}

// Three cases. A GPU already in TCC succeeds with no reboot and nothing pending (-1). A WDDM GPU
// gets a pending switch (1) and asks for a reboot. A WDDM GPU whose driver-model call fails
// returns false and leaves the reboot flag clear.
TEST(GpuDevice, TccMode) {
  {
    GpuEnv env(gpu_machine({{"driver_model", "TCC"}}));
    bool reboot = true;
    EXPECT_TRUE(ensure_tcc_mode(0, reboot));
    EXPECT_FALSE(reboot);
    EXPECT_EQ(env.inspect().pending_driver_model, -1);
  }
  {
    zemra::testing::LogCapture cap;
    GpuEnv env(gpu_machine({{"driver_model", "WDDM"}}));
    bool reboot = false;
    EXPECT_TRUE(ensure_tcc_mode(0, reboot));
    EXPECT_TRUE(reboot);
    EXPECT_EQ(env.inspect().pending_driver_model, 1);
    EXPECT_TRUE(cap.has(spdlog::level::info, "Set TCC mode success, Please rebbot OS."));
  }
  {
    zemra::testing::LogCapture cap;
    GpuEnv env(gpu_machine({{"driver_model", "WDDM"}}));
    // Injects an immediate failure into nvmlDeviceSetDriverModel for this environment.
    env.host->faults().add({"nvml", "nvmlDeviceSetDriverModel", hostsim::FaultMode::kImmediate, 4, 1, 0});
    bool reboot = false;
    EXPECT_FALSE(ensure_tcc_mode(0, reboot));
    EXPECT_FALSE(reboot);
    EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to set TCC Mode."));
  }
}

// The fixture opens the GPU and reads the kernel driver's pre-allocated bus addresses, so tests
// map ranges the driver actually knows about.
class MappedRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.open_gpu());
    pre.reset(new PreallocMemoryInfo());
    ASSERT_EQ(ioctl_get_prealloc_memory(env.kernel, pre.get()), 0);
  }
  GpuEnv env;
  std::unique_ptr<PreallocMemoryInfo> pre;
};

// One mapping gives two distinct pointers to the same memory. A write through the GPU pointer at
// offset 8 is read back through the host pointer at offset 8.
TEST_F(MappedRanges, DevicePointerIsNotTheHostPointer) {
  DMARegion r = env.gpu->map_host_memory(pre->addr[0], 4096, true);
  ASSERT_FALSE(r.empty());
  EXPECT_NE(r.gpu, r.host);
  EXPECT_EQ(r.bus, pre->addr[0]);
  // The host pointer is not device memory, and the device pointer is not
  // host memory: a mix-up fails instead of working by accident.
  uint32_t v = 7;
  EXPECT_EQ(cudaMemcpy(r.host_ptr(), &v, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(&v, reinterpret_cast<void*>(r.gpu), 4, cudaMemcpyHostToHost),
            cudaErrorInvalidValue);
  ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(r.gpu + 8), &v, 4, cudaMemcpyHostToDevice), cudaSuccess);
  uint32_t seen;
  std::memcpy(&seen, reinterpret_cast<uint8_t*>(r.host) + 8, 4);
  EXPECT_EQ(seen, 7u);
}

// Queuing an unmap and then mapping the same bus address and length again returns the identical
// region and drops the queued entry. Asking for a different length on an already mapped bus
// address is refused.
TEST_F(MappedRanges, RemappingCancelsAQueuedUnmap) {
  zemra::testing::LogCapture cap;
  DMARegion a = env.gpu->map_host_memory(pre->addr[5185], 4096, false);
  ASSERT_FALSE(a.empty());
  env.gpu->queue_unmap(a.bus, 4096);
  EXPECT_EQ(env.gpu->queued_count(), 1u);
  DMARegion b = env.gpu->map_host_memory(a.bus, 4096, false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(env.gpu->queued_count(), 0u);
  DMARegion c = env.gpu->map_host_memory(a.bus, 8192, false);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(cap.has(spdlog::level::err, "already mapped with different len 4096"));
  env.gpu->unmap_queued();
  // The remapped range stays mapped even after the queued unmaps run.
  EXPECT_EQ(env.gpu->mapped_count(), 1u);  // the cancelled unmapping did not happen
}

// Unmapping a directly also removes its queued entry, so unmap_queued only unmaps b. Neither step
// logs an error, and no host registration remains. A second direct unmap of a then finds nothing
// and reports it.
TEST_F(MappedRanges, QueuedUnmapRunsOnceEvenAfterADirectUnmap) {
  zemra::testing::LogCapture cap;
  DMARegion a = env.gpu->map_host_memory(pre->addr[5186], 4096, true);
  DMARegion b = env.gpu->map_host_memory(pre->addr[5187], 4096, true);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  env.gpu->queue_unmap(a.bus, 4096);
  env.gpu->queue_unmap(b.bus, 4096);
  env.gpu->unmap_host_memory(a.bus, 4096);  // removes its queued entry too
  env.gpu->unmap_queued();
  EXPECT_EQ(env.gpu->mapped_count(), 0u);
  EXPECT_EQ(env.gpu->queued_count(), 0u);
  EXPECT_EQ(env.inspect().host_registrations, 0u);
  EXPECT_FALSE(cap.has("Failed to unmap address"));
  EXPECT_FALSE(cap.has("Physical address not mapped"));
  env.gpu->unmap_host_memory(a.bus, 4096);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Physical address not mapped"));
}

// An injected failure of cudaHostGetDevicePointer makes mapping fail part-way. It must leave no
// mapping, no host registration and no held kernel mapping behind.
TEST_F(MappedRanges, FailedRegistrationLeavesNoMapping) {
  zemra::testing::LogCapture cap;
  env.host->faults().add({"cuda", "cudaHostGetDevicePointer", hostsim::FaultMode::kImmediate, 1, 1, 0});
  DMARegion r = env.gpu->map_host_memory(pre->addr[1], 65536, true);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(env.gpu->mapped_count(), 0u);
  EXPECT_EQ(env.inspect().host_registrations, 0u);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Failed to get device pointer for"));
  // The kernel mapping was given back: the same range maps again.
  EXPECT_FALSE(env.gpu->map_host_memory(pre->addr[1], 65536, true).empty());
}

TEST_F(MappedRanges, DriverRefusesUnknownBusRanges) {
  zemra::testing::LogCapture cap;
  // 0x1234000 is not one of the driver's ranges, so the kernel mmap step refuses it.
  EXPECT_TRUE(env.gpu->map_host_memory(0x1234000, 4096, true).empty());
  EXPECT_TRUE(cap.has(spdlog::level::err, "GPUDevice: failed to mmap"));
}

// The event list in order: nothing pending; a full list of 8192 (kCcEventMax); one entry too many;
// a failed stream synchronisation; and finally clearing. Each failed fetch returns -5 with count
// 0.
TEST(EventList, CountsAndStreams) {
  zemra::testing::LogCapture cap;
  GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  uint32_t count = 99;
  const uint64_t* events = nullptr;
  EXPECT_EQ(env.gpu->fetch_event_list(count, events), -5);
  EXPECT_EQ(count, 0u);
  // With nothing pending, the output pointer is left untouched.
  EXPECT_EQ(events, nullptr);

  std::vector<uint64_t> list(8192);
  // Entry i holds 0x1000 + i, so the last of the 8192 entries is 0x1000 + 8191 = 0x2fff, which
  // shows the whole list was copied.
  for (size_t i = 0; i < list.size(); ++i) list[i] = 0x1000 + i;
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_list", list.data(), list.size() * 8), cudaSuccess);
  uint32_t n = 8192;
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_nr", &n, 4), cudaSuccess);
  ASSERT_EQ(env.gpu->fetch_event_list(count, events), 0);
  EXPECT_EQ(count, 8192u);
  EXPECT_EQ(events[0], 0x1000u);
  EXPECT_EQ(events[8191], 0x1000u + 8191);

  n = 8193;
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_nr", &n, 4), cudaSuccess);
  EXPECT_EQ(env.gpu->fetch_event_list(count, events), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Reported invalid event number: 8193"));

  // A failed synchronisation still destroys the stream.
  n = 2;
  ASSERT_EQ(cudaMemcpyToSymbol("cc_event_nr", &n, 4), cudaSuccess);
  env.host->faults().add({"cuda", "cudaStreamSynchronize", hostsim::FaultMode::kImmediate, 1, 1, 0});
  EXPECT_EQ(env.gpu->fetch_event_list(count, events), -5);
  EXPECT_EQ(env.inspect().live_streams, 0u);

  // A clear count above kCcEventMax is refused with -22. Clearing 2 succeeds and zeroes the
  // pending count and the list's first word.
  EXPECT_EQ(env.gpu->clear_event_list(8193), -22);
  EXPECT_EQ(env.gpu->clear_event_list(2), 0);
  EXPECT_EQ(env.gpu->fetch_event_list(count, events), -5);  // nothing pending any more
  uint64_t first = 1;
  ASSERT_EQ(cudaMemcpyFromSymbol(&first, "cc_event_list", 8), cudaSuccess);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(env.inspect().live_streams, 0u);
}

// Each variable the host touches is registered under its name with the size it copies. For
// example, dma_pool's 4264 bytes equal sizeof(ZEMRA_DMA_Pool), nvme_qps holds 2592 entries of 128
// bytes (331776), and cc_event_list's 65536 bytes equal kCcEventListBytes.
TEST(DeviceImage, VariablesTheHostUses) {
  struct Var {
    const char* name;
    size_t size;
    bool constant;
  };
  const std::vector<Var> vars = {
      {"dma_pool", 4264, false},          {"addr_offs", 4096, false},
      {"nvme_qps", 331776, false},        {"kern_paddr_tbls", 1024, false},
      {"gpu_paddr_tbls", 1024, false},    {"bar1_paddr_base", 8, false},
      {"bar1_gaddr_base", 8, false},      {"bar1_page_nr", 8, false},
      {"bar1_paddr_tbl", 8, false},       {"bar1_gaddr_pdprp", 8, false},
      {"bar1_gaddr_pdp2p", 8, false},     {"bar1_counter_pages", 24, false},
      {"globalPrintfBuffer", 8, true},    {"printfBufferLength", 4, true},
      {"printfBufferPtr", 8, false},      {"cc_event_nr", 4, false},
      {"cc_event_list", 65536, false},    {"raid_pool_used", 4, false},
      {"raid_cmd_pool", 4210688, false},  {"pjob_pool", 136314904, false},
      {"parity_lock_hash", 268435456, false}, {"rcmd_lock_state", 16777216, false},
      {"stopped_warp_nr", 4, false},
  };
  for (const auto& v : vars) {
    const auto* reg = hostsim::gpu::detail::image_find_var(v.name);
    ASSERT_NE(reg, nullptr) << v.name;
    EXPECT_EQ(reg->size, v.size) << v.name;
    EXPECT_EQ(reg->constant, v.constant) << v.name;
  }
  // Fixed initial values of the consistency-check constants.
  GpuEnv env;
  for (auto [name, want] : std::vector<std::pair<const char*, int32_t>>{
           {"_CCP_NONE", 0}, {"_CCP_STOP_ON_ERROR", 1}, {"_CCP_AUTO_FIX", 2},
           {"CCE_FOUND_INCONSISTENT", 1}, {"CCE_FORCE_RESYNCED", 2}, {"CCE_REPAIRED", 3}}) {
    int32_t v = -1;
    ASSERT_EQ(cudaMemcpyFromSymbol(&v, name, 4), cudaSuccess) << name;
    EXPECT_EQ(v, want) << name;
  }
  // The host copies exactly the registered size; more is refused.
  std::vector<uint8_t> buf(4265);
  EXPECT_EQ(cudaMemcpyToSymbol("dma_pool", buf.data(), 4264), cudaSuccess);
  EXPECT_NE(cudaMemcpyToSymbol("dma_pool", buf.data(), 4265), cudaSuccess);
  // 8 bytes at offset 4260 would end at byte 4268, past the 4264 registered, so the copy is
  // refused just like the 4265-byte copy.
  EXPECT_NE(cudaMemcpyToSymbol("dma_pool", buf.data(), 8, 4260), cudaSuccess);
}

// The image is registered before any GpuEnv exists, and registers 116 variables in all. A name
// that is not registered gives cudaErrorInvalidSymbol.
TEST(DeviceImage, RegisteredAtStart) {
  EXPECT_TRUE(device_image_registered());
  EXPECT_EQ(device_variable_count(), 116u);
  EXPECT_EQ(device_variable_size("pjob_pool"), 136314904u);
  EXPECT_EQ(device_variable_size("nvme_qps"), 331776u);
  EXPECT_EQ(NvOptimusEnablementCuda, 1u);
  GpuEnv env;
  int32_t v = -1;
  ASSERT_EQ(cudaMemcpyFromSymbol(&v, "_CCP_AUTO_FIX", 4), cudaSuccess);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(cudaMemcpyToSymbol("no_such_variable", &v, 4), cudaErrorInvalidSymbol);
}

}  // namespace
}  // namespace zemra
