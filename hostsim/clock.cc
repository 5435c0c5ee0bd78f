/*
 * Serves the Windows clock calls from the real clocks. Wall time is the system clock shifted by
 * the host's ClockState offset. The performance counter counts steady-clock time in 100-ns ticks
 * and ignores that offset. Fault rules can fail both performance calls, but never
 * GetSystemTimeAsFileTime.
 */
#include <atomic>
#include <chrono>

#include "hostsim/clock_state.h"
#include "hostsim/host.h"
#include "hostsim/win_clock.h"

namespace hostsim {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;
// The counter's ticks are 100 ns, so there are 10,000,000 of them per second.
constexpr int64_t kPerfFrequency = 10'000'000;

// Looks up a rule by operation with an empty target. On a match it sets the last error to the
// rule's error and reports failure. Without a current host nothing can fail.
bool fault(std::string_view op) {
  auto host = Host::current();
  if (!host) return false;
  if (auto rule = host->faults().check(op, "")) {
    win::SetLastError(rule->error);
    return true;
  }
  return false;
}

}  // namespace

namespace win {

void GetSystemTimeAsFileTime(FILETIME* time) {
  using namespace std::chrono;
  int64_t offset_ms = 0;
  if (auto host = Host::current()) offset_ms = host->state<ClockState>().offset_ms.load();
  const int64_t unix_100ns =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  // Milliseconds times 10,000 gives 100-ns units. A step of -60,000 ms, for example, takes
  // 600,000,000 off the value.
  const uint64_t v = static_cast<uint64_t>(unix_100ns + offset_ms * 10'000 + kEpochDelta100ns);
  time->dwLowDateTime = static_cast<DWORD>(v);
  time->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fault("QueryPerformanceFrequency")) return FALSE;
  frequency->QuadPart = kPerfFrequency;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fault("QueryPerformanceCounter")) return FALSE;
  using namespace std::chrono;
  // The steady clock never jumps when the host's wall-clock offset changes.
  count->QuadPart = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
  return TRUE;
}

}  // namespace win
}  // namespace hostsim
