// The system clock's per-host state, shared by the clock and its test control.
#pragma once

#include <atomic>
#include <cstdint>

namespace hostsim {

class Host;

// Per-host wall-clock offset in milliseconds.
struct ClockState {
  explicit ClockState(Host&) {}
  std::atomic<int64_t> offset_ms{0};
};

}  // namespace hostsim
