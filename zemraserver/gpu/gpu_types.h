// Records shared by the GPU I/O engine, the kernel driver and the device
// kernels. All layouts are little-endian wire formats; offsets are checked at
// compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemra {

// One DMA-able region: host pointer, GPU pointer, bus address (the address
// the kernel driver reports, used by NVMe controllers). An empty region is
// all zero; callers test the bus address.
struct DMARegion {
  uint64_t host = 0;
  uint64_t gpu = 0;
  uint64_t bus = 0;

  bool empty() const { return bus == 0; }
  void* host_ptr() const { return reinterpret_cast<void*>(host); }
  friend bool operator==(const DMARegion&, const DMARegion&) = default;
};

inline constexpr int kMaxDmaNodes = 128;         // node ids index 128-entry arrays
inline constexpr int kMaxDescribedNodes = 132;   // room for node ids in the descriptor

// The kernel driver's description of its DMA pools (get-DMA-pool request).
struct ZEMRA_DMA_Pool {
  uint32_t node_nr;            // nodes described
  uint32_t kern_lead_pages;    // pages of a kernel-pool node before its page-address table
  uint32_t gpu_lead_pages;     // the same for a GPU-pool node
  uint32_t kern_pages;         // pages of each node's kernel pool
  uint32_t gpu_pages;          // pages of each node's GPU pool
  uint8_t reserved[16];
  uint8_t node_ids[kMaxDescribedNodes];
  uint64_t kern_pool[kMaxDmaNodes];       // bus address of node id n's kernel pool
  uint64_t gpu_pool[kMaxDmaNodes];        // ... of its GPU pool
  uint64_t kern_paddr_tbl[kMaxDmaNodes];  // bus address of the kernel pool's page-address table
  uint64_t gpu_paddr_tbl[kMaxDmaNodes];   // ... of the GPU pool's
};
static_assert(sizeof(ZEMRA_DMA_Pool) == 4264);
static_assert(offsetof(ZEMRA_DMA_Pool, kern_lead_pages) == 4);
static_assert(offsetof(ZEMRA_DMA_Pool, gpu_lead_pages) == 8);
static_assert(offsetof(ZEMRA_DMA_Pool, kern_pages) == 12);
static_assert(offsetof(ZEMRA_DMA_Pool, gpu_pages) == 16);
static_assert(offsetof(ZEMRA_DMA_Pool, reserved) == 20);
static_assert(offsetof(ZEMRA_DMA_Pool, node_ids) == 36);
static_assert(offsetof(ZEMRA_DMA_Pool, kern_pool) == 168);
static_assert(offsetof(ZEMRA_DMA_Pool, gpu_pool) == 1192);
static_assert(offsetof(ZEMRA_DMA_Pool, kern_paddr_tbl) == 2216);
static_assert(offsetof(ZEMRA_DMA_Pool, gpu_paddr_tbl) == 3240);

inline constexpr size_t kPreallocWords = 5480;
inline constexpr size_t kPreallocRegions = 5221;  // words 0..5220 are used

// Bus addresses of the driver's pre-allocated regions (get-prealloc-memory).
struct PreallocMemoryInfo {
  uint64_t addr[kPreallocWords];
};
static_assert(sizeof(PreallocMemoryInfo) == 43840);

}  // namespace zemra
