/*
 * Moves the host's simulated time by adding the step to ClockState's offset.
 */
#include "hostsim/clock_state.h"
#include "hostsim/testing.h"

namespace hostsim {

void step_system_clock(Host& host, std::chrono::milliseconds delta) {
  host.state<ClockState>().offset_ms += delta.count();
}

}  // namespace hostsim
