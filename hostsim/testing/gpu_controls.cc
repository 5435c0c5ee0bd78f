/*
 * Test hooks on the simulated GPU: reports are appended to the shared host state, while inspection
 * and clock scripts work on the in-process Sim under its mutex.
 */
#include <mutex>

#include "hostsim/gpu_internal.h"
#include "hostsim/testing.h"

namespace hostsim::gpu {

void post_report(Host& host, const json& report) {
  host.update_state("gpu_reports", [&](json& j) {
    // Malformed state is reset, and each report is appended at the end, so reports run in the
    // order they were posted.
    if (!j.is_object()) j = json::object();
    if (!j.contains("reports") || !j["reports"].is_array()) j["reports"] = json::array();
    j["reports"].push_back(report);
  });
}

Inspect inspect(Host& host) {
  auto& s = host.state<detail::Sim>();
  std::lock_guard<std::mutex> g(s.mu);
  Inspect r;
  // Per-GPU fields come from GPU 0 only; with no GPUs they keep their defaults.
  if (!s.gpus.empty()) {
    r.primary_ctx_refs = s.gpus[0].ctx_refs;
    r.locked_clock = s.gpus[0].locked_clock;
    r.pending_driver_model = detail::pending_driver_model(host, 0);
    r.compute_mode = s.gpus[0].compute_mode;
  }
  for (auto& [b, a] : s.allocs)
    if (a.symbol.empty()) ++r.device_allocations;
  r.host_registrations = s.regs.size();
  r.live_streams = s.streams.size();
  r.running_grids = s.running_grids;
  return r;
}

void script_clocks(Host& host, const std::vector<unsigned>& mhz) {
  auto& s = host.state<detail::Sim>();
  std::lock_guard<std::mutex> g(s.mu);
  // With no GPU, the readings are dropped.
  if (s.gpus.empty()) return;
  for (unsigned v : mhz) s.gpus[0].clock_script.push_back(v);
}

}  // namespace hostsim::gpu
