// The GPU that carries the data path: context, checks at opening, the
// mapping of kernel-driver memory for host and GPU, clocks and the device's
// consistency-check event list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zemraserver/gpu/gpu_types.h"
#include "zemraserver/platform/handle.h"

namespace zemra {

inline constexpr uint32_t kCcEventMax = 8192;
inline constexpr size_t kCcEventListBytes = kCcEventMax * 8;

// "GPU-" and the 16 bytes as lowercase hex in groups 4-2-2-2-6.
std::string gpu_uuid_text(const uint8_t uuid[16]);
// Majors 6, 7, 8 and 12 are supported.
bool gpu_major_supported(int major);
// Drivers up to 11039 have the page-release fault (no BAR1 probe).
inline constexpr int kDriverPageReleaseBugMax = 11039;

// Process-wide value written by GPUDevice::create: the GPU's SM count.
int gpu_sm_count();

// Makes the GPU run the TCC driver model; `reboot_needed` is set when the
// switch waits for a reboot.
bool ensure_tcc_mode(uint32_t ordinal, bool& reboot_needed);

class GPUDevice {
 public:
  struct Mapping {
    uint64_t host = 0;
    uint64_t gpu = 0;
    uint64_t len = 0;
  };

  static std::shared_ptr<GPUDevice> create(std::shared_ptr<ZemraHandle> kernel, uint32_t ordinal);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // cudaSetDevice on the ordinal: 0 or -5.
  int set_current_device();

  DMARegion map_host_memory(uint64_t bus, uint64_t len, bool normal);
  void unmap_host_memory(uint64_t bus, uint64_t len);
  void queue_unmap(uint64_t bus, uint64_t len);
  void unmap_queued();

  uint32_t get_gpu_clock();
  void set_gpu_clock(uint32_t mhz);

  // 0 with `count` events at `events` (a host buffer of this object); -5
  // with count 0 when none is pending or reading failed.
  int fetch_event_list(uint32_t& count, const uint64_t*& events);
  int clear_event_list(uint32_t count);

  uint32_t ordinal() const { return ordinal_; }
  const std::string& uuid() const { return uuid_; }
  bool bar1_supported() const { return bar1_supported_; }
  uint64_t bar1_base() const { return bar1_base_; }
  uint64_t bar1_len() const { return bar1_len_; }
  uint32_t pci_domain() const { return pci_domain_; }
  uint32_t pci_bus() const { return pci_bus_; }
  uint32_t pci_device() const { return pci_device_; }
  const std::shared_ptr<ZemraHandle>& kernel() const { return kernel_; }

  // Tests.
  size_t mapped_count();
  size_t queued_count();

 private:
  GPUDevice() = default;

  uint32_t pci_domain_ = 0, pci_bus_ = 0, pci_device_ = 0;
  uint32_t ordinal_ = 0;
  uint64_t bar1_base_ = 0, bar1_len_ = 0;
  bool bar1_supported_ = false;
  std::shared_ptr<ZemraHandle> kernel_;
  std::mutex mu_;
  std::map<uint64_t, Mapping> mapped_;
  std::map<uint64_t, Mapping> unmap_queue_;
  std::string uuid_;
  void* cc_event_nr_ = nullptr;    // device addresses
  void* cc_event_list_ = nullptr;
  std::unique_ptr<uint64_t[]> events_;
};

}  // namespace zemra
