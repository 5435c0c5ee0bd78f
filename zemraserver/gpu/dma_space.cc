/*
 * Asks the kernel driver for its per-node DMA pools and pre-allocated regions, maps each one
 * through GPUDevice for host and GPU access, and records per-node address offsets. create maps in
 * a fixed order; if any step fails, it unmaps what it has already mapped and returns null. The
 * destructor undoes the same mappings. The queue and page accessors turn a role and an index into
 * a host-pool index, and answer an empty region when an argument is out of range. The CPU family
 * checks are substring tests on the brand text.
 */
#include "zemraserver/gpu/dma_space.h"

#include <cstring>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/win32.h"

namespace zemra {

// Sizes follow the index ranges: the IPC page is 4 KiB, DG submission queues 64 KiB, DG completion
// queues 16 KiB, drive submission queues 32 KiB, drive completion queues 8 KiB, and every index
// from kRegionDblfw on is 4 KiB. Index 1025 fails the first two range tests and first meets k <
// kRegionDriveCq, so it gets 32 KiB. Mapping and unmapping both rely on this size.
uint32_t host_region_size(int k) {
  if (k < 0 || k >= int(kPreallocRegions)) return 0;
  if (k == kRegionIpcPage) return 4096;
  if (k < kRegionDgCq) return 64 * 1024;
  if (k < kRegionDriveSq) return 16 * 1024;
  if (k < kRegionDriveCq) return 32 * 1024;
  if (k < kRegionDblfw) return 8 * 1024;
  return 4096;
}

std::string CpuBrand() { return win::ProcessorBrand(); }

// A brand matches if any listed fragment appears anywhere in it, so EPYC parts count too, while a
// Threadripper without PRO does not.
bool IsThreadripperPro() {
  std::string b = CpuBrand();
  for (const char* s : {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"})
    if (b.find(s) != std::string::npos) return true;
  return false;
}

bool IsXeonScalable() {
  std::string b = CpuBrand();
  for (const char* s : {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53",
                        "Xeon(R) Silver 43", "Xeon(R) Platinum 84", "Xeon(R) Gold 64",
                        "Xeon(R) Gold 54", "Xeon(R) Silver 44"})
    if (b.find(s) != std::string::npos) return true;
  return false;
}

namespace {

// Unmaps the pools of the described nodes that are mapped and resets their
// offset entries.
void unmap_nodes(GPUDevice& gpu, const ZEMRA_DMA_Pool& pool, std::vector<int64_t>& offs,
                 uint32_t nodes) {
  // The offset table doubles as the record of what is mapped. Entries 128+n and 384+n stay -1
  // until node n's kern and GPU pools are mapped, so a pool that never mapped is skipped here.
  // Resetting them keeps a repeated node id from unmapping the same pool twice.
  for (uint32_t i = 0; i < nodes; ++i) {
    int n = pool.node_ids[i];
    if (n >= kMaxDmaNodes) continue;
    if (offs[128 + n] != -1) {
      gpu.unmap_host_memory(pool.kern_pool[n], uint64_t(pool.kern_pages) * 4096);
      offs[n] = offs[128 + n] = -1;
    }
    if (offs[384 + n] != -1) {
      gpu.unmap_host_memory(pool.gpu_pool[n], uint64_t(pool.gpu_pages) * 4096);
      offs[256 + n] = offs[384 + n] = -1;
    }
  }
}

// The unsigned difference wraps and is read as signed. Adding it back to the bus address modulo
// 2^64 gives the other address even when that address is lower: bus 0x3000 and GPU 0x1000 give
// -0x2000.
int64_t diff(uint64_t a, uint64_t b) { return int64_t(a - b); }

}  // namespace

std::shared_ptr<DMASpace> DMASpace::create(std::shared_ptr<ZemraHandle> kernel,
                                           std::shared_ptr<GPUDevice> gpu) {
  // 1. Metadata.
  std::unique_ptr<ZEMRA_DMA_Pool> pool(new (std::nothrow) ZEMRA_DMA_Pool());
  std::vector<int64_t> offs;
  // A bad_alloc here also drops the descriptor, so the single null check below covers both
  // allocations.
  try {
    // Four blocks of 128 entries, each indexed by node id: kern pool GPU offsets, kern pool host
    // offsets, GPU pool GPU offsets, then GPU pool host offsets. -1 marks an unmapped pool.
    offs.assign(512, -1);
  } catch (const std::bad_alloc&) {
    pool.reset();
  }
  if (!pool) {
    log()->error("Failed to allocate required metadata");
    return nullptr;
  }
  // 2. The driver's pools.
  if (ioctl_get_dma_pool(kernel, pool.get()) != 0) {
    log()->error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  const uint32_t nodes = pool->node_nr;
  // Checked before any node_ids entry is read.
  if (nodes > uint32_t(kMaxDescribedNodes)) {
    log()->error("Invalid DMA node number: {}", nodes);
    return nullptr;
  }
  // 3. Map every described node's pools.
  for (uint32_t i = 0; i < nodes; ++i) {
    int n = pool->node_ids[i];
    if (n >= kMaxDmaNodes) {
      log()->error("Invalid DMA node id: {}", n);
      unmap_nodes(*gpu, *pool, offs, nodes);
      return nullptr;
    }
    uint64_t kern_len = uint64_t(pool->kern_pages) * 4096;
    DMARegion k = gpu->map_host_memory(pool->kern_pool[n], kern_len, true);
    if (k.empty()) {
      log()->error("Failed to map Kern DMA pools from kernel");
      unmap_nodes(*gpu, *pool, offs, nodes);
      return nullptr;
    }
    offs[n] = diff(k.gpu, k.bus);
    offs[128 + n] = diff(k.host, k.bus);
    log()->debug(
        "DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
        "Address: {:x}",
        n, pool->kern_pages, k.bus, k.host, k.gpu);
    uint64_t gpu_len = uint64_t(pool->gpu_pages) * 4096;
    DMARegion gp = gpu->map_host_memory(pool->gpu_pool[n], gpu_len, true);
    if (gp.empty()) {
      log()->error("Failed to map GPU DMA pools from kernel");
      unmap_nodes(*gpu, *pool, offs, nodes);
      return nullptr;
    }
    offs[256 + n] = diff(gp.gpu, gp.bus);
    offs[384 + n] = diff(gp.host, gp.bus);
    log()->debug(
        "DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device "
        "Address: {:x}",
        n, pool->gpu_pages, gp.bus, gp.host, gp.gpu);
  }
  // 4. Pre-allocated regions.
  std::unique_ptr<PreallocMemoryInfo> pre(new (std::nothrow) PreallocMemoryInfo());
  if (!pre || ioctl_get_prealloc_memory(kernel, pre.get()) != 0) {
    log()->error("Failed to get DMA addrs from kernel");
    unmap_nodes(*gpu, *pool, offs, nodes);
    return nullptr;
  }
  // 5. The host pool, in its mapping order.
  std::vector<DMARegion> regions(kPreallocRegions);
  std::vector<int> order;
  order.reserve(kPreallocRegions);
  order.push_back(kRegionIpcPage);
  for (int i = 0; i < 512; ++i) {
    order.push_back(kRegionDgSq + i);
    order.push_back(kRegionDgCq + i);
  }
  for (int j = 0; j < 2080; ++j) {
    order.push_back(kRegionDriveSq + j);
    order.push_back(kRegionDriveCq + j);
  }
  for (int k = kRegionDblfw; k < int(kPreallocRegions); ++k) order.push_back(k);
  for (size_t m = 0; m < order.size(); ++m) {
    int k = order[m];
    DMARegion r = gpu->map_host_memory(pre->addr[k], host_region_size(k), true);
    // Rolling back along order up to m unmaps exactly the regions already mapped, each by its bus
    // address and the size its index gives.
    if (r.empty()) {
      for (size_t u = 0; u < m; ++u)
        gpu->unmap_host_memory(regions[order[u]].bus, host_region_size(order[u]));
      unmap_nodes(*gpu, *pool, offs, nodes);
      return nullptr;
    }
    regions[k] = r;
  }
  // 6. No BAR1 pool on this platform (GPUDevice never has BAR1 on).
  // 7. The object.
  std::shared_ptr<DMASpace> d(new DMASpace());
  d->kernel_ = std::move(kernel);
  d->gpu_ = std::move(gpu);
  d->host_pool_ = std::move(regions);
  d->pool_ = std::move(pool);
  d->addr_offs_ = std::move(offs);
  return d;
}

// Empty regions are skipped. The node pools go through the same offset-table walk that create's
// failure paths use.
DMASpace::~DMASpace() {
  for (int k = 0; k < int(host_pool_.size()); ++k)
    if (!host_pool_[k].empty()) gpu_->unmap_host_memory(host_pool_[k].bus, host_region_size(k));
  unmap_nodes(*gpu_, *pool_, addr_offs_, pool_->node_nr);
}

DMARegion DMASpace::region(int index) const {
  if (index < 0 || index >= int(host_pool_.size())) return {};
  return host_pool_[index];
}

DMARegion DMASpace::ipc_page() const { return region(kRegionIpcPage); }

DMARegion DMASpace::get_dblfw_page(int instance) const {
  if (instance < 0 || instance >= 32) return {};
  return region(kRegionDblfw + instance);
}

DMARegion DMASpace::get_dg_doorbell_page(int dg) const {
  if (dg < 0 || dg >= 4) return {};
  return region(kRegionDgDoorbell + dg);
}

DMARegion DMASpace::get_dg_sq(int dg, int qid) const {
  if (dg < 0 || dg >= 4 || qid < 1 || qid > 128) return {};
  // qid is 1-based with 128 queues per DG: dg 2, qid 7 gives 1 + 256 + 6 = 263.
  return region(kRegionDgSq + dg * 128 + qid - 1);
}

DMARegion DMASpace::get_dg_cq(int dg, int qid) const {
  if (dg < 0 || dg >= 4 || qid < 1 || qid > 128) return {};
  return region(kRegionDgCq + dg * 128 + qid - 1);
}

DMARegion DMASpace::get_sq(int instance, int qid, bool host_only) const {
  (void)host_only;  // without a BAR1 pool every queue is in host memory
  if (instance < 0 || instance >= 32 || qid < 1 || qid > 65) return {};
  // There are 65 queues per instance and qid is 1-based: instance 31, qid 65 gives 1025 + 2015 +
  // 64 = 3104, the last drive submission queue.
  return region(kRegionDriveSq + instance * 65 + qid - 1);
}

DMARegion DMASpace::get_cq(int instance, int qid, bool host_only) const {
  (void)host_only;
  if (instance < 0 || instance >= 32 || qid < 1 || qid > 65) return {};
  return region(kRegionDriveCq + instance * 65 + qid - 1);
}

}  // namespace zemra
