/*
 * Pins each row of every name table and each parser fallback to explicit numbers, sweeps the state
 * predicates over values -1..10, and checks split_string and xorshift64_xor against worked inputs.
 * The xorshift test recomputes the generator locally with step, so the mask is checked against
 * shifts 13, 7 and 17 rather than against the library's own step.
 */
#include "zemraserver/raid/names.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zemraapi.pb.h"

namespace zemra {
namespace {

// One name function under test with its value/text rows; table labels the failure message.
struct NameCase {
  const char* table;
  std::function<std::string(int32_t)> fn;
  std::vector<std::pair<int32_t, std::string>> rows;
};

TEST(Names, EveryTableRowAndFallback) {
  // Values are raw numbers, so the test also fixes the enumeration numbering. Values outside each
  // table, such as 0, -1 or one past the last row, must give its fallback text. led_pattern_name
  // has no row for 5, which lies between HOTSPARE (4) and MISSING (6).
  const std::vector<NameCase> cases = {
      {"dg_mode_name", dg_mode_name,
       {{1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"}, {4, "RAID5"}, {5, "RAID6"}, {0, "UNKNOWN"},
        {6, "UNKNOWN"}, {-1, "UNKNOWN"}}},
      {"dg_state_name", dg_state_name,
       {{1, "offline"}, {2, "optimal"}, {3, "degraded"}, {4, "partially degraded"},
        {5, "recovery"}, {6, "failed"}, {7, "init"}, {8, "resync"}, {9, "rescue"},
        {0, "unknown"}, {10, "unknown"}}},
      {"pd_state_name", pd_state_name,
       {{1, "online"}, {2, "hotspare"}, {3, "failed"}, {4, "offline"}, {5, "rebuild"},
        {6, "missing"}, {7, "unconfigured good"}, {8, "unconfigured bad"}, {0, "unknown"},
        {9, "unknown"}}},
      {"pd_type_name", pd_type_name,
       {{1, "NVME_PCI"}, {2, "NVME_FABRIC"}, {3, "SCSI"}, {4, "FAKE"}, {5, "GENERIC_BLK"},
        {6, "NVME_FABRIC_NS"}, {0, "UNKNOWN"}, {7, "UNKNOWN"}}},
      {"rebuild_speed_name", rebuild_speed_name,
       {{1, "low"}, {4, "normal"}, {16, "high"}, {0, "(null)"}, {2, "(null)"}}},
      {"led_pattern_name", led_pattern_name,
       {{0, "normal"}, {1, "failure"}, {2, "rebuild"}, {3, "locate"}, {4, "hotspare"},
        {5, "unknown"}, {6, "missing"}, {7, "unknown"}}},
      {"led_state_name", led_state_name, {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}, {3, "UNKNOWN"}}},
      {"led_type_name", led_type_name, {{0, "PWR"}, {1, "ATTN"}, {2, "UNKNOWN"}, {-3, "UNKNOWN"}}},
  };
  for (const auto& c : cases)
    for (const auto& [value, text] : c.rows) EXPECT_EQ(c.fn(value), text) << c.table << "(" << value << ")";
}

struct ParseCase {
  const char* text;
  int32_t want;
};

// Runs one parser over its rows and names the parser and the quoted input on failure.
void expect_parser(const char* name, int32_t (*fn)(std::string_view), const std::vector<ParseCase>& rows) {
  for (const auto& r : rows) EXPECT_EQ(fn(r.text), r.want) << name << "(\"" << r.text << "\")";
}

TEST(Names, ParseEventSeverityIsExact) {
  // Severities are 10 through 50; case variants, a trailing space, empty text or an unknown word
  // all give 10, the EVS_INFO fallback.
  expect_parser("parse_event_severity", parse_event_severity,
                {{"info", 10}, {"warning", 20}, {"error", 30}, {"critical", 40}, {"fatal", 50},
                 {"Warning", 10}, {"FATAL", 10}, {"fatal ", 10}, {"", 10}, {"debug", 10}});
}

TEST(Names, ParseLedPatternIgnoresCase) {
  // "none" and "NONE" give 0 just as an unknown text does, so the fallback is indistinguishable
  // from NORMAL.
  expect_parser("parse_led_pattern", parse_led_pattern,
                {{"NORMAL", 0}, {"FAILURE", 1}, {"Rebuild", 2}, {"locate", 3}, {"hotspare", 4},
                 {"MiSsInG", 6}, {"none", 0}, {"NONE", 0}, {"", 0}, {"locate ", 0}});
}

TEST(Names, ParseLedStateTakesOnlyListedSpellings) {
  expect_parser("parse_led_state", parse_led_state,
                {{"on", 1}, {"ON", 1}, {"On", 1}, {"oN", 0}, {"blink", 2}, {"BLINK", 2}, {"Blink", 2},
                 {"bLINK", 0}, {"off", 0}, {"", 0}, {"on ", 0}});
}

TEST(Names, ParseLedTypeIgnoresCase) {
  // LT_UNKNOWN is 2, so empty text and "power" both give it.
  expect_parser("parse_led_type", parse_led_type,
                {{"PWR", 0}, {"pwr", 0}, {"ATTN", 1}, {"Attn", 1}, {"", 2}, {"power", 2}});
}

TEST(Names, ParsePdMarkerIgnoresCase) {
  expect_parser("parse_pd_marker", parse_pd_marker,
                {{"offline", 1}, {"ONLINE", 2}, {"Bad", 3}, {"GOOD", 4}, {"good", 4}, {"", 0},
                 {"forced_online", 0}, {"goo", 0}});
}

TEST(Names, StatePredicates) {
  // Sweeping -1..10 covers every listed state of both enumerations plus values just outside them;
  // the expected sets are rebuilt from the enum names.
  for (int32_t s = -1; s <= 10; ++s) {
    const bool active = s == zmapi::DGS_OPTIMAL || s == zmapi::DGS_DEGRADED ||
                        s == zmapi::DGS_PARTIALLY_DEGRADED || s == zmapi::DGS_RECOVERY ||
                        s == zmapi::DGS_INIT || s == zmapi::DGS_RESYNC || s == zmapi::DGS_RESCUE;
    EXPECT_EQ(dg_state_is_active(s), active) << s;
    EXPECT_EQ(pd_state_serves_io(s), s == zmapi::PDS_ONLINE || s == zmapi::PDS_REBUILD) << s;
    const bool usable = s == zmapi::PDS_ONLINE || s == zmapi::PDS_HOTSPARE ||
                        s == zmapi::PDS_REBUILD || s == zmapi::PDS_UNCONFIGURED_GOOD;
    EXPECT_EQ(pd_state_is_usable(s), usable) << s;
  }
  // The states that matter most, spelled out.
  EXPECT_FALSE(dg_state_is_active(zmapi::DGS_OFFLINE));
  EXPECT_FALSE(dg_state_is_active(zmapi::DGS_FAILED));
  EXPECT_FALSE(pd_state_is_usable(zmapi::PDS_MISSING));
  EXPECT_FALSE(pd_state_serves_io(zmapi::PDS_HOTSPARE));
}

TEST(Names, SplitString) {
  struct Case {
    const char* text;
    const char* delims;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"1, 2,,3", ", ", {"1", "2", "3"}},
      {",,,", ", ", {",,,"}},
      {"", ", ", {""}},
      {"  a  ", " ", {"a"}},
      {"abc", ",", {"abc"}},
      {"a;b c", ";", {"a", "b c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    split_string(c.text, c.delims, out);
    EXPECT_EQ(out, c.want) << "\"" << c.text << "\"";
  }
  // out already holds "kept", which must survive, because the function appends and never clears.
  std::vector<std::string> out = {"kept"};
  split_string("x,y", ",", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

// Local reference for one xorshift64 step with shifts 13, 7 and 17.
uint64_t step(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

TEST(Names, XorshiftMasksWordsThenTailMostSignificantFirst) {
  const uint64_t start = 0x0123456789ABCDEFull;
  // An 11-byte buffer gives one whole word masked by x1 and three tail bytes masked by x2.
  const uint64_t x1 = step(start), x2 = step(x1);
  std::vector<unsigned char> buf(11, 0);
  xorshift64_xor(buf.data(), buf.size(), start);
  for (int b = 0; b < 8; ++b) EXPECT_EQ(buf[b], static_cast<unsigned char>(x1 >> (8 * b))) << b;
  // Tail bytes take x2 from its most significant byte down, the reverse of the word's order.
  EXPECT_EQ(buf[8], static_cast<unsigned char>(x2 >> 56));
  EXPECT_EQ(buf[9], static_cast<unsigned char>(x2 >> 48));
  EXPECT_EQ(buf[10], static_cast<unsigned char>(x2 >> 40));

  // On 8 bytes only the word is masked: a ninth byte behind them stays.
  std::vector<unsigned char> eight(9, 0);
  // Masking exactly 8 bytes still takes the extra step, but writes nothing past the word.
  xorshift64_xor(eight.data(), 8, start);
  EXPECT_TRUE(std::equal(eight.begin(), eight.begin() + 8, buf.begin()));
  EXPECT_EQ(eight[8], 0);

  std::vector<unsigned char> data = {'r', 'e', 'p', 'o', 'r', 't', ' ', 't', 'e', 'x', 't', '!', 7};
  auto orig = data;
  // Thirteen bytes give one word and a 5-byte tail; masking twice with start 42 must restore the
  // data.
  xorshift64_xor(data.data(), data.size(), 42);
  EXPECT_NE(data, orig);
  xorshift64_xor(data.data(), data.size(), 42);
  EXPECT_EQ(data, orig);
}

}  // namespace
}  // namespace zemra
