#include <gtest/gtest.h>

#include <vector>

#include "hostsim/cuda.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/platform/ioctl.h"

namespace zemra {
namespace {

using hostsim::json;
using testing::GpuEnv;
using testing::gpu_machine;

TEST(DmaSpace, MapsPoolsAndRegionsByRole) {
  GpuEnv env(gpu_machine({}, {{"nodes", {0, 3}}}));
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  std::unique_ptr<PreallocMemoryInfo> pre(new PreallocMemoryInfo());
  ASSERT_EQ(ioctl_get_prealloc_memory(env.kernel, pre.get()), 0);
  EXPECT_EQ(env.gpu->mapped_count(), 4u + kPreallocRegions);

  EXPECT_EQ(env.dma->ipc_page().bus, pre->addr[0]);
  EXPECT_EQ(env.dma->get_sq(31, 65, false).bus, pre->addr[3104]);
  EXPECT_EQ(env.dma->get_cq(31, 65, true).bus, pre->addr[5184]);
  EXPECT_EQ(env.dma->get_sq(0, 1, true), env.dma->get_sq(0, 1, false));  // no BAR1 pool
  EXPECT_EQ(env.dma->get_dg_sq(3, 128).bus, pre->addr[512]);
  EXPECT_EQ(env.dma->get_dg_cq(0, 1).bus, pre->addr[513]);
  EXPECT_EQ(env.dma->get_dblfw_page(31).bus, pre->addr[5216]);
  EXPECT_EQ(env.dma->get_dg_doorbell_page(3).bus, pre->addr[5220]);
  // Arguments out of range answer the empty region, never a neighbour's.
  EXPECT_TRUE(env.dma->get_sq(0, 66, true).empty());
  EXPECT_TRUE(env.dma->get_dg_sq(4, 1).empty());
  EXPECT_TRUE(env.dma->get_dblfw_page(32).empty());

  // Offset table: bus address + entry gives the GPU and host address.
  const auto& pool = env.dma->descriptor();
  const int64_t* offs = env.dma->addr_offs();
  DMARegion k = env.gpu->map_host_memory(pool.kern_pool[3], uint64_t(pool.kern_pages) * 4096, true);
  EXPECT_EQ(pool.kern_pool[3] + uint64_t(offs[3]), k.gpu);
  EXPECT_EQ(pool.kern_pool[3] + uint64_t(offs[128 + 3]), k.host);
  EXPECT_EQ(offs[1], -1);  // node 1 is not described
  EXPECT_EQ(offs[384 + 1], -1);

  env.dma.reset();
  EXPECT_EQ(env.gpu->mapped_count(), 0u);
  EXPECT_EQ(env.inspect().host_registrations, 0u);
}

TEST(DmaSpace, ZeroNodesStillBuildsTheHostPool) {
  GpuEnv env(gpu_machine({}, {{"nodes", json::array()}}));
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  EXPECT_EQ(env.gpu->mapped_count(), kPreallocRegions);
  std::vector<int64_t> offs(env.dma->addr_offs(), env.dma->addr_offs() + 512);
  for (int64_t o : offs) EXPECT_EQ(o, -1);
  // The device tables load, with every page-table pointer null.
  EXPECT_EQ(init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                               nullptr),
            0);
  EXPECT_EQ(kern_paddr_table_copy(0), nullptr);
  uint64_t bar1_pages = 1, bar1_tbl = 1;
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&bar1_pages, "bar1_page_nr", 8), 0);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&bar1_tbl, "bar1_paddr_tbl", 8), 0);
  EXPECT_EQ(bar1_pages, 0u);
  EXPECT_EQ(bar1_tbl, 0u);
  free_gpu_tables();
}

TEST(DmaSpace, FailureOnTheLastRegionUnmapsEverything) {
  zemra::testing::LogCapture cap;
  GpuEnv env(gpu_machine({}, {{"nodes", {0}}}));
  ASSERT_TRUE(env.open_gpu());
  // Two pool mappings, then 5,220 regions; the 5,221st (region 5220) fails.
  env.host->faults().add({"DeviceIoControl", "0x00042404", hostsim::FaultMode::kImmediate, 31, 1, 2 + 5220});
  EXPECT_FALSE(env.open_dma());
  EXPECT_EQ(env.gpu->mapped_count(), 0u);
  EXPECT_EQ(env.inspect().host_registrations, 0u);
}

TEST(DmaSpace, DriverDescriptorIsBounded) {
  for (json dma : {json{{"nodes", {0, 200}}}, json{{"nodes", {0}}, {"node_count", 133}}}) {
    zemra::testing::LogCapture cap;
    GpuEnv env(gpu_machine({}, dma));
    ASSERT_TRUE(env.open_gpu());
    EXPECT_FALSE(env.open_dma()) << dma.dump();
    EXPECT_EQ(env.gpu->mapped_count(), 0u) << dma.dump();
    EXPECT_TRUE(cap.has("Invalid DMA node")) << dma.dump();
  }
}

TEST(GpuResources, PageTablesAreCopiedFromInsideTheirPools) {
  GpuEnv env(gpu_machine({}, {{"nodes", {2}}, {"kern_pages", 4}, {"kern_lead_pages", 1}}));
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  ASSERT_EQ(init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                               nullptr),
            0);
  void* copy = kern_paddr_table_copy(2);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(gpu_paddr_table_copy(2), nullptr);
  EXPECT_EQ(kern_paddr_table_copy(0), nullptr);
  std::vector<uint64_t> tbl(3 * 4096 / 8);
  ASSERT_EQ(hostsim::cuda::cudaMemcpy(tbl.data(), copy, tbl.size() * 8,
                                      hostsim::cuda::cudaMemcpyDeviceToHost),
            0);
  const auto& pool = env.dma->descriptor();
  EXPECT_EQ(tbl[0], pool.kern_pool[2]);
  EXPECT_EQ(tbl[3], pool.kern_pool[2] + 3 * 4096);
  // The device holds the same table pointers.
  void* dev_ptrs[128];
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(dev_ptrs, "kern_paddr_tbls", sizeof dev_ptrs), 0);
  EXPECT_EQ(dev_ptrs[2], copy);
  size_t before = env.inspect().device_allocations;
  free_gpu_tables();
  EXPECT_EQ(kern_paddr_table_copy(2), nullptr);
  EXPECT_EQ(env.inspect().device_allocations, before - 2);
}

TEST(GpuResources, TableOutsideThePoolIsRefused) {
  zemra::testing::LogCapture cap;
  GpuEnv env(gpu_machine({}, {{"nodes", {0}}, {"table_outside_pool", true}}));
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  size_t before = env.inspect().device_allocations;
  EXPECT_EQ(init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                               nullptr),
            -22);
  EXPECT_TRUE(cap.has(spdlog::level::err, "lies outside the mapped pool"));
  EXPECT_EQ(env.inspect().device_allocations, before);
}

TEST(GpuResources, MissingImageFailsTheFirstCopy) {
  zemra::testing::LogCapture cap;
  GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  env.host->faults().add({"cuda", "cudaMemcpyToSymbol dma_pool", hostsim::FaultMode::kImmediate, 13, 1, 0});
  EXPECT_EQ(init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                               nullptr),
            -5);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Unable to copy ZEMRA_DMA_Pool to device memory"));
}

}  // namespace
}  // namespace zemra
