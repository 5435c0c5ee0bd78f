// The memory the GPU, the NVMe controllers and the kernel driver share: the
// kernel driver's per-node DMA pools and its pre-allocated regions (the IPC
// page, every NVMe queue, the doorbell pages), mapped for host and GPU.
//
// The pool in the GPU's BAR1 window needs platform support that this
// platform lacks; it is never built, and every accessor answers host memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/gpu/gpu_types.h"
#include "zemraserver/platform/handle.h"

namespace zemra {

// Region index ranges of the host pool.
inline constexpr int kRegionIpcPage = 0;
inline constexpr int kRegionDgSq = 1;
inline constexpr int kRegionDgCq = 513;
inline constexpr int kRegionDriveSq = 1025;
inline constexpr int kRegionDriveCq = 3105;
inline constexpr int kRegionDblfw = 5185;
inline constexpr int kRegionDgDoorbell = 5217;

// Size of host-pool region `index` (0 for an index out of range).
uint32_t host_region_size(int index);

// The processor brand text and the families that choose BAR1 contents.
std::string CpuBrand();
bool IsThreadripperPro();
bool IsXeonScalable();

class DMASpace {
 public:
  static std::shared_ptr<DMASpace> create(std::shared_ptr<ZemraHandle> kernel,
                                          std::shared_ptr<GPUDevice> gpu);
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  DMARegion ipc_page() const;
  DMARegion get_dblfw_page(int instance) const;
  DMARegion get_dg_doorbell_page(int dg) const;
  DMARegion get_dg_sq(int dg, int qid) const;
  DMARegion get_dg_cq(int dg, int qid) const;
  DMARegion get_sq(int instance, int qid, bool host_only) const;
  DMARegion get_cq(int instance, int qid, bool host_only) const;

  bool has_bar1_pool() const { return false; }
  const ZEMRA_DMA_Pool& descriptor() const { return *pool_; }
  const int64_t* addr_offs() const { return addr_offs_.data(); }
  const std::shared_ptr<GPUDevice>& gpu() const { return gpu_; }

 private:
  DMASpace() = default;
  // Region `index`, empty when out of range.
  DMARegion region(int index) const;

  std::shared_ptr<ZemraHandle> kernel_;
  std::shared_ptr<GPUDevice> gpu_;
  std::vector<DMARegion> host_pool_;
  std::unique_ptr<ZEMRA_DMA_Pool> pool_;
  std::vector<int64_t> addr_offs_;
};

}  // namespace zemra
