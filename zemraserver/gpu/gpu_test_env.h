// Test environment: a simulated host with the kernel driver and one GPU.
#pragma once

#include <memory>

#include "hostsim/gpu_sim.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/platform/handle.h"

namespace zemra::testing {

// A non-object gpu argument is replaced by an empty object. With has_gpu false the gpus array
// stays empty, and the dma entry is set only when it is not null.
inline hostsim::json gpu_machine(const hostsim::json& gpu = hostsim::json::object(),
                                 const hostsim::json& dma = hostsim::json(),
                                 bool has_gpu = true) {
  auto m = hostsim::basic_machine(8);
  m["gpus"] = hostsim::json::array();
  if (has_gpu) m["gpus"].push_back(gpu.is_object() ? gpu : hostsim::json::object());
  if (!dma.is_null()) m["dma"] = dma;
  return m;
}

// Members are built in declaration order, so host exists before the constructor opens the kernel
// interface. They are destroyed in reverse order: dma, gpu and kernel all go before the simulated
// host.
struct GpuEnv {
  explicit GpuEnv(const hostsim::json& machine = gpu_machine()) : host(machine) {
    kernel = open_zemra_interface();
  }
  bool open_gpu() {
    gpu = GPUDevice::create(kernel, 0);
    return gpu != nullptr;
  }
  // DMASpace::create is given whatever gpu currently holds, which is null until open_gpu has run.
  bool open_dma() {
    dma = DMASpace::create(kernel, gpu);
    return dma != nullptr;
  }
  hostsim::gpu::Inspect inspect() { return hostsim::gpu::inspect(*host); }

  hostsim::ScopedHost host;
  std::shared_ptr<ZemraHandle> kernel;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
};

}  // namespace zemra::testing
