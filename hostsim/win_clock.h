// Win32-shaped clock calls of the simulated host: the system time and the
// high-resolution performance counter.
//
// The system time is the machine's real clock plus an offset that tests can
// move (step_system_clock, hostsim/testing.h), so that code can be checked against a clock that
// steps back. The performance counter runs at 10 MHz from an arbitrary origin
// and is never moved. Failures are injected with the fault rules
// "QueryPerformanceFrequency" and "QueryPerformanceCounter" (empty target).
// The calls work without a current host too (real clock, no faults).
#pragma once

#include <chrono>

#include "hostsim/win.h"

namespace hostsim {
class Host;
}

namespace hostsim::win {

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
void GetSystemTimeAsFileTime(FILETIME* time);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

}  // namespace hostsim::win
