/*
 * Checks the consistency-check parsing against tables: ParseScheduledMode over accepted and
 * refused schedules under a fixed time zone, and ParsePolicyWord over its two words. The LocalZone
 * fixture sets TZ before each test and restores it afterwards, so the expected epochs do not
 * depend on the machine's own zone.
 */
#include "zemractl/internal/subcmd/set/cc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zemractl::set {
namespace {

// Central European time without a zone database: CET, CEST from the last
// Sunday of March to the last Sunday of October.
class LocalZone : public ::testing::Test {
 protected:
  // tzset makes the new TZ take effect for local-time conversions in this process.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // had_ tells an unset TZ from one set to an empty value, so TearDown can restore exactly the
    // earlier state.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

struct ScheduleCase {
  std::vector<std::string> args;
  int64_t mode;     // -1: refused
  // The expected base_epoch; it is 0 for the modes that take no date.
  uint64_t epoch;
  std::string error;
};

TEST_F(LocalZone, ScheduleModeTable) {
  // Midnight CET on 29 February 2024 is 23:00 UTC on the 28th, which is 1709161200, so a leap day
  // is accepted while 29 February 2023 is refused.
  const std::vector<ScheduleCase> cases = {
      // 13:00 CEST on 1 May 2022 is 11:00 UTC.
      {{"schedule_mode", "daily", "2022/05/01", "13"}, ::zmapi::CCS_DAILY, 1651402800, ""},
      // 13:00 CET on 1 February 2022 is 12:00 UTC.
      {{"schedule_mode", "monthly", "2022/2/1", "13"}, ::zmapi::CCS_MONTHLY, 1643716800, ""},
      {{"schedule_mode", "hourly", "2024/02/29", "0"}, ::zmapi::CCS_HOURLY, 1709161200, ""},
      {{"schedule_mode", "off"}, ::zmapi::CCS_OFF, 0, ""},
      {{"schedule_mode", "continuously"}, ::zmapi::CCS_CONTINUOUSLY, 0, ""},
      {{"schedule_mode", "off", "2022/05/01", "13"}, -1, 0, "Need exactly 2 arguments"},
      {{"schedule_mode", "weekly"}, -1, 0, "Need exactly 4 arguments"},
      {{"schedule_mode", "weekly", "2022/05/01"}, -1, 0, "Need exactly 4 arguments"},
      {{"schedule_mode", "yearly"}, -1, 0, "Unknown schedule_mode value: yearly"},
      {{"schedule_mode", "daily", "2023/02/30", "0"}, -1, 0, "Invalid date: 2023/02/30"},
      {{"schedule_mode", "daily", "2023/02/29", "0"}, -1, 0, "Invalid date: 2023/02/29"},
      {{"schedule_mode", "daily", "2023/04/31", "5"}, -1, 0, "Invalid date: 2023/04/31"},
      {{"schedule_mode", "daily", "2023/13/01", "0"}, -1, 0, "Invalid month: 13"},
      {{"schedule_mode", "daily", "2023/0/01", "0"}, -1, 0, "Invalid month: 0"},
      {{"schedule_mode", "daily", "2023/12/32", "0"}, -1, 0, "Invalid day: 32"},
      {{"schedule_mode", "daily", "2023/12/x", "0"}, -1, 0, "Invalid day: x"},
      {{"schedule_mode", "daily", "y/12/1", "0"}, -1, 0, "Invalid year: y"},
      {{"schedule_mode", "daily", "2023/12/01", "24"}, -1, 0, "Invalid hour: 24"},
      {{"schedule_mode", "daily", "2023/12/01", "-1"}, -1, 0, "Invalid hour: -1"},
      {{"schedule_mode", "daily", "2023-12-01", "1"}, -1, 0, "Failed to parse date: 2023-12-01"},
      {{"schedule_mode", "daily", "2023/12/01/1", "1"}, -1, 0, "Failed to parse date: 2023/12/01/1"},
  };
  for (const auto& c : cases) {
    ::zmapi::CCSetScheduleModeRequest req;
    Error e = ParseScheduledMode(c.args, &req);
    // Failures are labelled by the date when one is given, and by the mode word otherwise.
    std::string name = c.args.size() > 2 ? c.args[2] : c.args[1];
    if (c.mode < 0) {
      // A refusal must carry code 3 and the exact message of the first rule broken.
      ASSERT_TRUE(e.has_status()) << name;
      EXPECT_EQ(e.code(), 3u) << name;
      EXPECT_EQ(e.message(), c.error) << name;
    } else {
      ASSERT_TRUE(e.ok()) << name << ": " << e.message();
      EXPECT_EQ(req.mode(), c.mode) << name;
      EXPECT_EQ(req.base_epoch(), c.epoch) << name;
    }
  }
}

TEST(CCPolicy, Words) {
  ::zmapi::CCPolicy p = ::zmapi::CCP_NONE;
  EXPECT_TRUE(ParsePolicyWord("stop_on_error", &p));
  EXPECT_EQ(p, ::zmapi::CCP_STOP_ON_ERROR);
  EXPECT_TRUE(ParsePolicyWord("auto_fix", &p));
  EXPECT_EQ(p, ::zmapi::CCP_AUTO_FIX);
  // Matching is case-sensitive, and an empty word is refused.
  EXPECT_FALSE(ParsePolicyWord("Auto_fix", &p));
  EXPECT_FALSE(ParsePolicyWord("", &p));
}

}  // namespace
}  // namespace zemractl::set
