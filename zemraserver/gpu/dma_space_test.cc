/*
 * Tests DMASpace and init_gpu_resources on a simulated machine. GpuEnv builds the machine from
 * gpu_machine settings such as the described node ids, opens the GPU and the DMA space, and
 * exposes counters for mappings, host registrations and device allocations. The cases check the
 * region index arithmetic against the driver's pre-allocated addresses, rollback after a failed
 * mapping, bounds on the driver's descriptor, and the device tables that init_gpu_resources
 * writes. Fault injection and the simulator's journal of driver requests let a test fail a chosen
 * call and then see what was unmapped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
  // Nodes 0 and 3 each map a kern pool and a GPU pool, giving 4 mappings, plus one mapping per
  // host region.
  EXPECT_EQ(env.gpu->mapped_count(), 4u + kPreallocRegions);

  EXPECT_EQ(env.dma->ipc_page().bus, pre->addr[0]);
  // The last drive submission queue is 1025 + 31 * 65 + 64 = 3104; the matching completion queue
  // is 3105 + 2079 = 5184.
  EXPECT_EQ(env.dma->get_sq(31, 65, false).bus, pre->addr[3104]);
  EXPECT_EQ(env.dma->get_cq(31, 65, true).bus, pre->addr[5184]);
  // No BAR1 pool: every queue accessor answers the host region, whatever the
  // host-only flag says.
  EXPECT_FALSE(env.dma->has_bar1_pool());
  for (bool host_only : {false, true}) {
    EXPECT_EQ(env.dma->get_sq(5, 9, host_only).bus, pre->addr[1025 + 5 * 65 + 8]) << host_only;
    EXPECT_EQ(env.dma->get_cq(5, 9, host_only).bus, pre->addr[3105 + 5 * 65 + 8]) << host_only;
  }
  EXPECT_EQ(env.dma->get_dg_sq(2, 7).bus, pre->addr[1 + 2 * 128 + 6]);
  EXPECT_EQ(env.dma->get_dg_cq(2, 7).bus, pre->addr[513 + 2 * 128 + 6]);
  EXPECT_EQ(env.dma->get_dg_doorbell_page(0).bus, pre->addr[5217]);
  EXPECT_EQ(env.dma->get_dblfw_page(0).bus, pre->addr[5185]);
  // Edge indices: dg 3, qid 128 is 1 + 384 + 127 = 512, the last DG submission queue, and dg 0,
  // qid 1 is 513, the first completion queue.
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
  // Maps node 3's kern pool again. The checks hold only if the same bus range yields the same GPU
  // and host addresses it got when DMASpace mapped it.
  DMARegion k = env.gpu->map_host_memory(pool.kern_pool[3], uint64_t(pool.kern_pages) * 4096, true);
  EXPECT_EQ(pool.kern_pool[3] + uint64_t(offs[3]), k.gpu);
  EXPECT_EQ(pool.kern_pool[3] + uint64_t(offs[128 + 3]), k.host);
  EXPECT_EQ(offs[1], -1);  // node 1 is not described
  EXPECT_EQ(offs[384 + 1], -1);

  // Dropping the last reference runs the destructor, which must leave no mapping and no host
  // registration behind.
  env.dma.reset();
  EXPECT_EQ(env.gpu->mapped_count(), 0u);
  EXPECT_EQ(env.inspect().host_registrations, 0u);
}

TEST(CpuBrand, FamiliesThatChooseTheBar1Contents) {
  struct Case {
    const char* brand;
    bool threadripper_pro;
    bool xeon_scalable;
  };
  // Each brand runs in its own simulated machine, so CpuBrand answers that brand. The 3970X lacks
  // PRO and the Gold 6248R is in no listed series, so both answer false for both families.
  const std::vector<Case> cases = {
      {"AMD Ryzen Threadripper PRO 3995WX 64-Cores", true, false},
      {"AMD Ryzen Threadripper PRO 5975WX 32-Cores", true, false},
      {"AMD Ryzen Threadripper 3970X 32-Core Processor", false, false},
      {"AMD EPYC 7763 64-Core Processor", true, false},
      {"Intel(R) Xeon(R) Platinum 8380 CPU @ 2.30GHz", false, true},
      {"Intel(R) Xeon(R) Gold 6448Y", false, true},
      {"Intel(R) Xeon(R) Silver 4310 CPU @ 2.10GHz", false, true},
      {"Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz", false, false},
      {"Intel(R) Core(TM) i9-13900K", false, false},
  };
  for (const auto& c : cases) {
    auto m = gpu_machine();
    m["cpu"] = {{"brand", c.brand}};
    GpuEnv env(m);
    EXPECT_EQ(CpuBrand(), c.brand);
    EXPECT_EQ(IsThreadripperPro(), c.threadripper_pro) << c.brand;
    EXPECT_EQ(IsXeonScalable(), c.xeon_scalable) << c.brand;
  }
}

TEST(DmaSpace, ZeroNodesStillBuildsTheHostPool) {
  GpuEnv env(gpu_machine({}, {{"nodes", json::array()}}));
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  // With no nodes, only the host regions are mapped and every offset stays -1.
  EXPECT_EQ(env.gpu->mapped_count(), kPreallocRegions);
  std::vector<int64_t> offs(env.dma->addr_offs(), env.dma->addr_offs() + 512);
  for (int64_t o : offs) EXPECT_EQ(o, -1);
  // The device tables load, with every page-table pointer null.
  std::vector<uint64_t> junk(128, 0x5A5A5A5A);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyToSymbol("kern_paddr_tbls", junk.data(), 1024), 0);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyToSymbol("gpu_paddr_tbls", junk.data(), 1024), 0);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyToSymbol("dma_pool", junk.data(), 8), 0);
  size_t allocations = env.inspect().device_allocations;
  EXPECT_EQ(init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                               nullptr),
            0);
  EXPECT_EQ(env.inspect().device_allocations, allocations);
  std::vector<uint64_t> kern(128, 1), gpu(128, 1);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(kern.data(), "kern_paddr_tbls", 1024), 0);
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(gpu.data(), "gpu_paddr_tbls", 1024), 0);
  EXPECT_EQ(kern, std::vector<uint64_t>(128, 0));
  EXPECT_EQ(gpu, std::vector<uint64_t>(128, 0));
  uint32_t dev_nodes = 1;
  // The first four bytes of the device copy of the descriptor hold its node count, which is 0
  // here.
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&dev_nodes, "dma_pool", 4), 0);
  EXPECT_EQ(dev_nodes, 0u);
  int64_t dev_off = 0;
  // Byte offset 8 * 511 reads the last entry, 384 + 127, the host offset of node 127's GPU pool.
  ASSERT_EQ(hostsim::cuda::cudaMemcpyFromSymbol(&dev_off, "addr_offs", 8, 8 * 511), 0);
  EXPECT_EQ(dev_off, -1);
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
  std::unique_ptr<PreallocMemoryInfo> pre(new PreallocMemoryInfo());
  ASSERT_EQ(ioctl_get_prealloc_memory(env.kernel, pre.get()), 0);
  // Clearing the journal after the prealloc query leaves only open_dma's requests to count.
  env.host->journal().clear();
  EXPECT_FALSE(env.open_dma());
  EXPECT_EQ(env.gpu->mapped_count(), 0u);
  EXPECT_EQ(env.inspect().host_registrations, 0u);
  // The bus address of a map or unmap request (its first 8 bytes).
  auto phys = [](const json& e) {
    std::string in = e["in"].get<std::string>();
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | std::stoul(in.substr(2 * i, 2), nullptr, 16);
    return v;
  };
  std::vector<uint64_t> failed, unmapped;
  for (auto& e : env.host->journal().entries("DeviceIoControl")) {
    // Map-code entries that carry a fault are failed maps; error-free entries with the unmap code
    // are completed unmaps.
    if (e["code"] == "0x00042404" && e.contains("fault")) failed.push_back(phys(e));
    if (e["code"] == "0x00042408" && e["error"] == 0) unmapped.push_back(phys(e));
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], pre->addr[5220]);
  // Every region mapped before it, the IPC page included, and both pools.
  EXPECT_EQ(unmapped.size(), 5220u + 2);
  EXPECT_NE(std::find(unmapped.begin(), unmapped.end(), pre->addr[0]), unmapped.end());
  EXPECT_NE(std::find(unmapped.begin(), unmapped.end(), pre->addr[5219]), unmapped.end());
}

TEST(DmaSpace, DriverDescriptorIsBounded) {
  // In the first descriptor, node 0 is mapped before node 200 is refused, so a mapped count of 0
  // shows the rollback ran. The second descriptor's count of 133 is refused before any mapping.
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
  // Reads three pages of the copy as 8-byte entries. Entries 0 and 3 must hold the bus addresses
  // of the pool's first page and of the page 3 * 4096 bytes further on.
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
  // The device symbol's slot for node 2 must point at the same copy that kern_paddr_table_copy
  // reports.
  EXPECT_EQ(dev_ptrs[2], copy);
  size_t before = env.inspect().device_allocations;
  free_gpu_tables();
  EXPECT_EQ(kern_paddr_table_copy(2), nullptr);
  // Freeing releases node 2's two copies, the kern and the GPU page-address table, and clears the
  // reported pointers.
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
  // The -22 refusal comes before any device allocation, so the count is unchanged.
  EXPECT_EQ(env.inspect().device_allocations, before);
}

TEST(GpuResources, MissingImageFailsTheFirstCopy) {
  zemra::testing::LogCapture cap;
  GpuEnv env;
  ASSERT_TRUE(env.open_gpu());
  ASSERT_TRUE(env.open_dma());
  // The injected fault fails the copy of the descriptor to the dma_pool symbol, which
  // init_gpu_resources must report as -5 and log as an error.
  env.host->faults().add({"cuda", "cudaMemcpyToSymbol dma_pool", hostsim::FaultMode::kImmediate, 13, 1, 0});
  EXPECT_EQ(init_gpu_resources(env.dma->descriptor(), env.dma->addr_offs(), 0, 0, 0, nullptr, 0, 0,
                               nullptr),
            -5);
  EXPECT_TRUE(cap.has(spdlog::level::err, "Unable to copy ZEMRA_DMA_Pool to device memory"));
}

}  // namespace
}  // namespace zemra
