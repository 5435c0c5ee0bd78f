/*
 * Tests for the supervision checks. They cover which heartbeat ages are reported, and how one
 * watchdog pass stamps, skips and reports words. They also check that a stalled warp is reported
 * on every pass that lands on a qualifying age, that the throttle limit only falls, and when DMA
 * counts are reported.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/gpu/supervision.h"

namespace zemra {
namespace {

TEST(Watchdog, ReportedAges) {
  struct Case {
    uint32_t age;
    bool reported;
  };
  const std::vector<Case> cases = {
      {0, false},    {2, false},    {3, true},     {4, false},    {9, false},
      {10, true},    {11, false},   {20, true},    {50, true},    {60, true},
      {61, false},   {70, false},   {120, false},  {599, false},  {600, true},
      {1200, true},  {3000, true},  {3001, false}, {3599, false}, {3600, true},
      {4200, false}, {7200, true},  {10800, true}, {10801, false}};
  for (auto c : cases) EXPECT_EQ(watchdog_age_reported(c.age), c.reported) << c.age;
}

TEST(Watchdog, PassStampsZeroWordsAndReportsStaleOnes) {
  testing::LogCapture cap;
  IPCPage page{};
  const uint32_t now = 1'700'000'000;
  // The indexes assume 12 words per primary block and 32 per secondary block. Primary words at age
  // 1 and secondary words at now are not reported.
  for (auto& w : page.primary_heartbeat) w = now - 1;
  for (auto& w : page.secondary_heartbeat) w = now;
  page.primary_heartbeat[1 * 12 + 4] = 0;        // cleared by its warp
  page.primary_heartbeat[2 * 12 + 0] = now - 3;  // block 2 is not launched
  page.primary_heartbeat[0 * 12 + 7] = now - 10;
  page.secondary_heartbeat[2 * 32 + 31] = now - 600;
  page.secondary_heartbeat[5] = now + 40;  // ahead of now: fresh

  // With 2 primary blocks, block 2's stale word is never read. The reports are primary block 0
  // warp 7 at age 10, then secondary block 2 warp 31 at 600, primary first.
  auto reports = check_watchdog(page, now, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kernel, 1);
  EXPECT_EQ(reports[0].block, 0);
  EXPECT_EQ(reports[0].warp, 7);
  EXPECT_EQ(reports[0].age, 10u);
  EXPECT_EQ(reports[1].kernel, 2);
  EXPECT_EQ(reports[1].block, 2);
  EXPECT_EQ(reports[1].warp, 31);
  EXPECT_TRUE(cap.has(spdlog::level::err, "GPU Kernel 2 Block 2 Warp 31 no response over 600 seconds"));
  EXPECT_EQ(page.primary_heartbeat[1 * 12 + 4], now);
  EXPECT_EQ(page.primary_heartbeat[0 * 12 + 7], now - 10);  // left to keep ageing
  EXPECT_EQ(page.secondary_heartbeat[5], now + 40);
}

TEST(Watchdog, EveryPassThatSeesAQualifyingAgeReports) {
  testing::LogCapture cap;
  IPCPage page{};
  const uint32_t start = 1'700'000'000;
  for (auto& w : page.secondary_heartbeat) w = start;
  page.secondary_heartbeat[1 * 32 + 3] = start - 3;  // stopped three seconds ago
  struct Pass {
    uint32_t now;
    size_t reports;
  };
  // Two passes each second: both see the same age.
  const std::vector<Pass> passes = {{start, 1}, {start, 1}, {start + 1, 0}, {start + 7, 1},
                                    {start + 8, 0}, {start + 57, 1}, {start + 597, 1}};
  for (auto p : passes) {
    for (auto& w : page.secondary_heartbeat)
      if (&w != &page.secondary_heartbeat[1 * 32 + 3]) w = p.now;  // the others stay fresh
    // primary_blocks 0 leaves only the secondary grid. The ages seen are 3 twice, then 4, 10, 11,
    // 60 and 600; all but 4 and 11 report.
    EXPECT_EQ(check_watchdog(page, p.now, 0).size(), p.reports) << p.now - start;
  }
  EXPECT_EQ(cap.find("GPU Kernel 2 Block 1 Warp 3 no response over 3 seconds").size(), 2u);
  EXPECT_TRUE(cap.has("no response over 10 seconds"));
  EXPECT_TRUE(cap.has("no response over 60 seconds"));
  EXPECT_TRUE(cap.has("no response over 600 seconds"));
  // Passes never restamp the stalled word, since it is not zero.
  EXPECT_EQ(page.secondary_heartbeat[1 * 32 + 3], start - 3);
}

TEST(Throttle, LimitOnlyFalls) {
  ThermalThrottle t;
  struct Step {
    uint32_t clock;
    std::optional<uint32_t> limit;
  };
  // Trace: 1800 is not below the limit; 1700 sets 1685; 1685 equals it; 1680 sets 1665. Then 0,
  // 1900 and 464 are ignored, 465 sets 450, and 464 is still below the floor.
  const std::vector<Step> steps = {{1800, std::nullopt}, {1700, 1685}, {1685, std::nullopt},
                                   {1680, 1665},         {0, std::nullopt}, {1900, std::nullopt},
                                   {464, std::nullopt},  {465, 450},   {464, std::nullopt}};
  for (auto s : steps) EXPECT_EQ(t.observe(s.clock), s.limit) << s.clock;
  EXPECT_EQ(t.limit(), 450u);
}

TEST(DmaReport, EachNewCountOncePerGeneration) {
  testing::LogCapture cap;
  IPCPage page{};
  DmaErrorReporter r;
  page.dma_err_cnt[4] = 5;
  EXPECT_EQ(r.check(page), (std::vector<std::pair<int, uint32_t>>{{4, 5}}));
  // An unchanged count is not reported a second time.
  EXPECT_TRUE(r.check(page).empty());
  page.dma_err_cnt[4] = 6;
  page.dma_err_cnt[31] = 1;
  EXPECT_EQ(r.check(page), (std::vector<std::pair<int, uint32_t>>{{4, 6}, {31, 1}}));
  EXPECT_TRUE(cap.has(spdlog::level::err, "PDInst[31] have 1 DMA errors"));
  r.reset();  // a new generation: the device counts from zero again
  page.dma_err_cnt[31] = 0;
  // After reset, instance 4's count of 6 is reported again. Instance 31's zero equals the reset
  // value, so it stays silent.
  EXPECT_EQ(r.check(page), (std::vector<std::pair<int, uint32_t>>{{4, 6}}));
}

}  // namespace
}  // namespace zemra
