// The GPU's libraries as the service's code uses them: the CUDA driver and
// runtime interfaces and the management library (NVML), as `zemra::cuda::...`
// and `zemra::nvml::...`, with the vendors' names and semantics.
//
// On this platform the calls are answered by the simulated GPU of the host
// (hostsim/), whose headers are mapped here. A build against the vendors'
// libraries replaces this file alone. Source files open the namespaces
// (`using namespace cuda;`); headers name `cuda::...`.
#pragma once

#include "hostsim/cuda.h"
#include "hostsim/nvml.h"

namespace zemra {
namespace cuda = hostsim::cuda;
namespace nvml = hostsim::nvml;
}  // namespace zemra
