#include "zemraserver/raid/unique_stamp.h"

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/testing.h"
#include "hostsim/win_clock.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

uint64_t ms_part(uint64_t stamp) { return stamp >> 22; }

int64_t ms_since_2021_now() {
  std::tm t{};
  t.tm_year = 121;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  const int64_t base = static_cast<int64_t>(std::mktime(&t)) * 1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now - base;
}

TEST(UniqueStamp, Layout) {
  hostsim::ScopedHost h;
  const int64_t before = ms_since_2021_now();
  const uint64_t s = unique_stamp(kStampTagVd);
  EXPECT_EQ(s & 0x3F, kStampTagVd);
  EXPECT_EQ(s >> 14 & 0xFF, 0u) << "bits 14-21 are zero";
  // The millisecond part follows the clock (it may run ahead by the stamps
  // other tests of this process took).
  EXPECT_GE(static_cast<int64_t>(ms_part(s)), before);
  EXPECT_LT(static_cast<int64_t>(ms_part(s)), ms_since_2021_now() + 60'000);
  EXPECT_EQ(unique_stamp(0x7F) & 0x3F, 0x3Fu) << "the tag keeps its low 6 bits only";
}

TEST(UniqueStamp, BackToBackCallsDifferInMilliseconds) {
  hostsim::ScopedHost h;
  uint64_t prev = unique_stamp(kStampTagPd);
  for (int i = 0; i < 200; ++i) {
    const uint64_t s = unique_stamp(kStampTagPd);
    ASSERT_GE(ms_part(s), ms_part(prev) + 1);
    prev = s;
  }
}

TEST(UniqueStamp, ClockSteppingBackNeverRepeatsAStamp) {
  hostsim::ScopedHost h;
  std::set<uint64_t> seen_ms;
  uint64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      const uint64_t s = unique_stamp(kStampTagDg);
      ASSERT_TRUE(seen_ms.insert(ms_part(s)).second) << "repeated millisecond " << ms_part(s);
      ASSERT_GT(ms_part(s), ms_part(last));
      last = s;
    }
    hostsim::step_system_clock(*h, std::chrono::milliseconds(-5000));
  }
}

TEST(UniqueStamp, DistinctAcrossThreads) {
  hostsim::ScopedHost h;
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& v : got)
    threads.emplace_back([&v] {
      for (int i = 0; i < 50; ++i) v.push_back(unique_stamp(kStampTagVd) >> 22);
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 200u);
}

uint32_t random_part(uint64_t stamp) { return static_cast<uint32_t>(stamp >> 6 & 0xFF); }

// Bits 6-13 are the first number of a minimal-standard generator seeded with
// the nanoseconds of the performance counter: they vary from stamp to stamp
// and fill all eight bits. Seeds a few counter ticks apart give first numbers
// that differ by a multiple of 16807 x 100, so the two lowest bits change only
// when the product wraps the modulus, about every 128 us: the stamps are
// spread over some milliseconds, as stamps of real objects are.
TEST(UniqueStamp, EightRandomBitsVary) {
  hostsim::ScopedHost h;
  std::set<uint32_t> values;
  uint32_t any_bits = 0;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    const uint64_t s = unique_stamp(kStampTagPd);
    values.insert(random_part(s));
    any_bits |= random_part(s);
    ASSERT_EQ(s >> 14 & 0xFF, 0u);
  }
  EXPECT_GE(values.size(), 64u);
  EXPECT_EQ(any_bits, 0xFFu) << "every one of the eight bits is used";
}

// Without a counter the seed is 0, which the generator takes as 1: its first
// number is 16807, so the bits are 16807 & 0xFF on every stamp.
TEST(UniqueStamp, RandomBitsWithoutCounterAreTheGeneratorsFirstNumber) {
  hostsim::ScopedHost h;
  h->faults().add({.op = "QueryPerformanceCounter", .target = "", .error = 87, .count = -1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(random_part(unique_stamp(kStampTagVd)), 16807u & 0xFF);
}

TEST(UniqueStamp, CounterFailureIsLoggedAndTolerated) {
  for (const char* op : {"QueryPerformanceCounter", "QueryPerformanceFrequency"}) {
    hostsim::ScopedHost h;
    testing::LogCapture logs;
    h->faults().add({.op = op, .target = "", .error = 87});
    const uint64_t a = unique_stamp(kStampTagPd);
    const uint64_t b = unique_stamp(kStampTagPd);
    EXPECT_GT(ms_part(b), ms_part(a)) << op;
    EXPECT_EQ(a & 0x3F, kStampTagPd) << op;
    EXPECT_TRUE(logs.has(spdlog::level::err, std::string(op) + " failed: 87")) << op;
  }
}

}  // namespace
}  // namespace zemra
