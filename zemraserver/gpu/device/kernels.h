// The device kernels of the device image: their bodies as the GPU runs them
// (once per warp), and the argument sizes the image registers with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zemraserver/platform/device_rt.h"

namespace zemra::device {

struct KernelEntry {
  const char* name;
  devrt::KernelBody body;
  std::vector<size_t> arg_sizes;
};

// gpu_if's kernels, then gpu_queue's, in registration order.
const std::vector<KernelEntry>& gpu_if_kernels();
const std::vector<KernelEntry>& gpu_queue_kernels();

// How long a drive may take to complete a command before the device reports
// it missing (nanoseconds).
inline constexpr uint64_t kDriveTimeoutNs = 2'000'000'000ull;

}  // namespace zemra::device
