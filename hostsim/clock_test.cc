/*
 * Checks the clock calls under a ScopedHost. The FILETIME value must track the real clock and move
 * by exactly a stepped offset. The performance frequency is fixed, and the counter keeps rising
 * across a step. An added fault rule must fail one call with its error.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/testing.h"
#include "hostsim/win_clock.h"

namespace hostsim {
namespace {

int64_t filetime_ms() {
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  // Joins the two 32-bit halves and divides by 10,000, turning 100-ns ticks since 1601 into
  // milliseconds.
  return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime) / 10'000);
}

TEST(Clock, SystemTimeFollowsRealClockAndSteps) {
  ScopedHost h;
  const int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  const int64_t t0 = filetime_ms();
  // 11,644,473,600,000 ms is kEpochDelta100ns divided by 10,000. Subtracting it gives Unix
  // milliseconds, which must be within a second of the real clock.
  EXPECT_NEAR(static_cast<double>(t0 - 11644473600000LL), static_cast<double>(unix_ms), 1000.0);
  step_system_clock(*h, std::chrono::milliseconds(-60'000));
  const int64_t t1 = filetime_ms();
  // A -60 s step should put t1 about 60,000 ms below t0, and the ±1,000 ms band allows for time
  // passing between the reads.
  EXPECT_LT(t1, t0 - 59'000);
  EXPECT_GT(t1, t0 - 61'000);
}

TEST(Clock, PerformanceCounterAndInjectedFailures) {
  ScopedHost h;
  win::LARGE_INTEGER f{}, a{}, b{};
  ASSERT_TRUE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10'000'000);
  ASSERT_TRUE(win::QueryPerformanceCounter(&a));
  ASSERT_TRUE(win::QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart, a.QuadPart);
  // Stepping the wall clock leaves the counter alone.
  step_system_clock(*h, std::chrono::milliseconds(-10'000));
  ASSERT_TRUE(win::QueryPerformanceCounter(&a));
  EXPECT_GE(a.QuadPart, b.QuadPart);

  // The rule sets no count, and the check below expects it to fail exactly one request.
  h->faults().add({.op = "QueryPerformanceCounter", .target = "", .error = 87});
  EXPECT_FALSE(win::QueryPerformanceCounter(&a));
  EXPECT_EQ(win::GetLastError(), 87u);
  EXPECT_TRUE(win::QueryPerformanceCounter(&a)) << "the rule fails one request";
  h->faults().add({.op = "QueryPerformanceFrequency", .target = "", .error = 31});
  EXPECT_FALSE(win::QueryPerformanceFrequency(&f));
  EXPECT_EQ(win::GetLastError(), 31u);
}

}  // namespace
}  // namespace hostsim
