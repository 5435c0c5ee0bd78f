// The GPU thread's checks of a running generation: warp heartbeats, the
// thermal clock limit and the per-drive DMA error counts.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zemraserver/gpu/ipc_page.h"

namespace zemra {

// Whether a warp whose word is `age` seconds old is reported: at 3, every 10
// up to 60, every 600 below 3600, then every 3600.
bool watchdog_age_reported(uint32_t age);

struct WatchdogReport {
  int kernel;  // 1 primary grid, 2 secondary grid
  int block;
  int warp;
  uint32_t age;
};

// One watchdog pass over the primary words of `primary_blocks` blocks and all
// secondary words: a zero word is stamped with `now`; a word at or ahead of
// `now` counts as fresh; a reported age logs an error. Answers the reports.
std::vector<WatchdogReport> check_watchdog(IPCPage& page, uint32_t now, int primary_blocks);

// The clock limit: starts at 1800 MHz and is only lowered.
class ThermalThrottle {
 public:
  static constexpr uint32_t kInitialLimit = 1800;
  static constexpr uint32_t kFloor = 465;
  static constexpr uint32_t kStep = 15;
  // The new limit when `clock` (MHz, 0 for a failed read) lowers it.
  std::optional<uint32_t> observe(uint32_t clock);
  uint32_t limit() const { return limit_; }

 private:
  uint32_t limit_ = kInitialLimit;
};

// The process's limit, kept across generations.
ThermalThrottle& process_thermal_throttle();

// DMA error counts reported per generation.
class DmaErrorReporter {
 public:
  void reset();
  // Logs "PDInst[i] have n DMA errors" for every count that differs from the
  // last one reported; answers {instance, count} of those.
  std::vector<std::pair<int, uint32_t>> check(const IPCPage& page);

 private:
  uint32_t last_[kDriverInstances] = {};
};

}  // namespace zemra
