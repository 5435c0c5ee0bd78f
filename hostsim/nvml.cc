/*
 * Simulates a small set of management-library calls over the simulated GPUs. Driver models live in
 * the host state "gpu_driver_model", which holds "current" and "pending" maps keyed by ordinal. A
 * set call only writes "pending", and apply_pending_driver_models moves those entries into
 * "current". Each API call first checks for a simulator context and a prior nvmlInit, then asks
 * the "nvml" fault rules for the call's name. Device handles are the ordinal plus one, and all
 * device state is guarded by the simulator's mutex.
 */
#include "hostsim/nvml.h"

#include <algorithm>
#include <atomic>

#include "hostsim/gpu_internal.h"
#include "hostsim/gpu_sim.h"

namespace hostsim::gpu::detail {

namespace {

constexpr const char* kDriverModelState = "gpu_driver_model";

// Answers -1 when the map is missing, is not an object, or has no entry for this ordinal.
int model_of(Host& host, const char* which, int ordinal) {
  auto st = host.state_view(kDriverModelState);
  auto it = st->find(which);
  if (it == st->end() || !it->is_object()) return -1;
  return it->value(std::to_string(ordinal), -1);
}

}  // namespace

// With no stored model, the description's value `given` is used.
int driver_model(Host& host, int ordinal, int given) {
  const int m = model_of(host, "current", ordinal);
  return m >= 0 ? m : given;
}

int pending_driver_model(Host& host, int ordinal) { return model_of(host, "pending", ordinal); }

// A state that is not an object is replaced first. Setting twice keeps only the last model.
void set_pending_driver_model(Host& host, int ordinal, int model) {
  host.update_state(kDriverModelState, [&](json& st) {
    if (!st.is_object()) st = json::object();
    st["pending"][std::to_string(ordinal)] = model;
  });
}

// Copies every pending entry into "current" and then removes "pending". With nothing pending, the
// state is left as it was.
void apply_pending_driver_models(Host& host) {
  host.update_state(kDriverModelState, [&](json& st) {
    if (!st.is_object() || !st.contains("pending")) return;
    for (auto& [k, v] : st["pending"].items()) st["current"][k] = v;
    st.erase("pending");
  });
}

}  // namespace hostsim::gpu::detail

namespace hostsim::nvml {

using hostsim::gpu::detail::current;
using hostsim::gpu::detail::Current;
using hostsim::gpu::detail::driver_model;
using hostsim::gpu::detail::pending_driver_model;
using hostsim::gpu::detail::set_pending_driver_model;

namespace {

std::atomic<bool> g_initialised{false};

// Device handles are ordinal + 1.
int ordinal_of(nvmlDevice_t d) { return int(reinterpret_cast<uintptr_t>(d)) - 1; }

// Must open every device call because it declares `c`. Returns UNINITIALIZED when there is no
// simulator or nvmlInit has not succeeded, and returns the rule's error when a fault rule matches.
#define NVML_ENTER(name)                                                      \
  Current c = current();                                                      \
  if (!c || !g_initialised) return NVML_ERROR_UNINITIALIZED;                  \
  if (auto rule = c.host->faults().check("nvml", name))                       \
    return nvmlReturn_t(rule->error);

// Needs `c` from NVML_ENTER and declares `ord` and `gpu`. A null handle gives -1 and is refused.
#define NVML_DEVICE()                                                         \
  int ord = ordinal_of(device);                                               \
  if (ord < 0 || size_t(ord) >= c.sim->gpus.size()) return NVML_ERROR_INVALID_ARGUMENT; \
  auto& gpu = c.sim->gpus[ord];

}  // namespace

// A matching fault rule makes init fail and leaves the library uninitialised.
nvmlReturn_t nvmlInit() {
  Current c = current();
  if (!c) return NVML_ERROR_UNINITIALIZED;
  if (auto rule = c.host->faults().check("nvml", "nvmlInit")) return nvmlReturn_t(rule->error);
  g_initialised = true;
  return NVML_SUCCESS;
}

const char* nvmlErrorString(nvmlReturn_t r) {
  switch (r) {
    case NVML_SUCCESS: return "Success";
    case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
    case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
    case NVML_ERROR_NOT_FOUND: return "Not Found";
    default: return "Unknown Error";
  }
}

// Handles are i + 1, so ordinal 0 never becomes a null handle.
nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  NVML_ENTER("nvmlDeviceGetHandleByUUID");
  if (!uuid || !device) return NVML_ERROR_INVALID_ARGUMENT;
  for (size_t i = 0; i < c.sim->gpus.size(); ++i) {
    if (c.sim->gpus[i].uuid_text == uuid) {
      *device = reinterpret_cast<nvmlDevice_t>(uintptr_t(i + 1));
      return NVML_SUCCESS;
    }
  }
  return NVML_ERROR_NOT_FOUND;
}

nvmlReturn_t nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current_model,
                                      nvmlDriverModel_t* pending) {
  NVML_ENTER("nvmlDeviceGetDriverModel");
  NVML_DEVICE();
  // The stored current model takes precedence over the description's. With nothing pending, the
  // pending model reported is the current one.
  const int now = driver_model(*c.host, ord, gpu.driver_model);
  const int next = pending_driver_model(*c.host, ord);
  if (current_model) *current_model = nvmlDriverModel_t(now);
  if (pending) *pending = nvmlDriverModel_t(next >= 0 ? next : now);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                      unsigned flags) {
  NVML_ENTER("nvmlDeviceSetDriverModel");
  NVML_DEVICE();
  (void)gpu;
  // The flags only go to the journal.
  set_pending_driver_model(*c.host, ord, int(model));  // takes effect after a reboot
  c.host->journal().record("nvmlDeviceSetDriverModel", {{"model", int(model)}, {"flags", flags}});
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
  NVML_ENTER("nvmlDeviceSetComputeMode");
  NVML_DEVICE();
  std::lock_guard<std::mutex> g(c.sim->mu);
  gpu.compute_mode = mode;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned* clock) {
  NVML_ENTER("nvmlDeviceGetClockInfo");
  NVML_DEVICE();
  // Only the SM clock is simulated.
  if (type != NVML_CLOCK_SM || !clock) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Script values are used up one per call. Example: a script [1500, 1200] answers 1500, then
  // 1200, then the computed clock.
  if (!gpu.clock_script.empty()) {
    *clock = gpu.clock_script.front();
    gpu.clock_script.pop_front();
  } else {
    *clock = gpu.locked_clock ? std::min(gpu.sm_clock, gpu.locked_clock) : gpu.sm_clock;
  }
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz,
                                          unsigned max_mhz) {
  NVML_ENTER("nvmlDeviceSetGpuLockedClocks");
  NVML_DEVICE();
  if (min_mhz > max_mhz) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> g(c.sim->mu);
  // Only the maximum is kept as the lock. The minimum is checked and journaled, nothing more.
  gpu.locked_clock = max_mhz;
  c.host->journal().record("nvmlDeviceSetGpuLockedClocks", {{"min", min_mhz}, {"max", max_mhz}});
  return NVML_SUCCESS;
}

}  // namespace hostsim::nvml
