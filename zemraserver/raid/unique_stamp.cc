#include "zemraserver/raid/unique_stamp.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"

namespace zemra {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta100ns = 116444736000000000LL;

int64_t system_time_ms() {
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  const int64_t v = static_cast<int64_t>(uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime);
  return (v - kEpochDelta100ns) / 10'000;
}

// 2021-01-01 00:00 local time in milliseconds since 1970, computed once.
int64_t base_ms() {
  static const int64_t base = [] {
    std::tm t{};
    t.tm_year = 2021 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t)) * 1000;
  }();
  return base;
}

// Nanoseconds within the current second of the performance counter; 0 when
// the counter cannot be read.
uint32_t counter_nanoseconds() {
  win::LARGE_INTEGER freq{}, count{};
  if (!win::QueryPerformanceFrequency(&freq)) {
    log()->error("QueryPerformanceFrequency failed: {}", win::GetLastError());
    freq.QuadPart = 0;
  }
  if (!win::QueryPerformanceCounter(&count)) {
    log()->error("QueryPerformanceCounter failed: {}", win::GetLastError());
    count.QuadPart = 0;
  }
  if (freq.QuadPart <= 0 || count.QuadPart < 0) return 0;
  const int64_t within = count.QuadPart % freq.QuadPart;
  return static_cast<uint32_t>(static_cast<__int128>(within) * 1'000'000'000 / freq.QuadPart);
}

std::mutex g_mu;
int64_t g_last_ms = -1;

}  // namespace

uint64_t unique_stamp(uint32_t tag) {
  std::lock_guard<std::mutex> g(g_mu);
  // A clock that stands still or steps back must not repeat a millisecond:
  // take the later of the clock and the last value handed out plus one.
  const int64_t ms = std::max(system_time_ms() - base_ms(), g_last_ms + 1);
  g_last_ms = ms;
  std::minstd_rand0 gen(counter_nanoseconds());
  const uint64_t random = gen();
  return static_cast<uint64_t>(ms) << 22 | (random & 0xFF) << 6 | (tag & 0x3F);
}

}  // namespace zemra
