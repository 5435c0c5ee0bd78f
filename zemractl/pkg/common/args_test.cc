/*
 * Tests for the argument parsers and checks of args.h, judged only through their answers: each
 * case compares an Error's message, or a returned text, word for word with the expected one, so
 * any change to a message's wording must be matched here. Table-driven tests loop over a local
 * Case array and stream the input text into each expectation so that a failure names its case. U
 * and S are short names for the id and text vectors the functions fill.
 */
#include "zemractl/pkg/common/args.h"

#include <gtest/gtest.h>

namespace zemractl::common {
namespace {

using U = std::vector<uint32_t>;
using S = std::vector<std::string>;

// Bounds are 0 to 3. "+2" shows that a sign is read. "4294967296" and "-1" get the range message,
// not a parser error, so the value is read wider than 32 bits and signed before the bound check.
// Only a number beyond 64 bits gets the parser's own "value out of range".
TEST(RangedAtoi, BoundsAndParserErrors) {
  struct Case {
    std::string text;
    uint32_t value;
    std::string error;
  } cases[] = {
      {"+2", 2, ""},
      {"3", 3, ""},
      {"4294967296", 0, "Out of range: Min=0, Max=3, Input=4294967296"},
      {"-1", 0, "Out of range: Min=0, Max=3, Input=-1"},
      {"abc", 0, "parsing \"abc\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"99999999999999999999999", 0, "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // 77 is only a marker. The value is compared just when no error is expected, so nothing here
    // fixes what `out` holds after a failure.
    uint32_t v = 77;
    Error e = RangedAtoi(c.text, 0, 3, &v);
    EXPECT_EQ(e.message(), c.error) << c.text;
    // Bound errors and parser errors alike must be plain errors, which the header ties to exit
    // code 2.
    EXPECT_FALSE(e.has_status()) << "plain error: exit code 2";
    if (c.error.empty()) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(ExpandRange, IdsRangesAndLists) {
  U out;
  EXPECT_TRUE(ExpandRangeId("0-3", 0, 3, &out).ok());
  EXPECT_EQ(out, (U{0, 1, 2, 3}));
  out.clear();
  EXPECT_EQ(ExpandRangeId("2-1", 0, 3, &out).message(), "Invalid ID range: Min=0, Max=3, Input=2-1");
  EXPECT_EQ(ExpandRangeId("1-", 0, 3, &out).message(), "parsing \"1-\": invalid syntax");
  // The empty element between the two commas is parsed and refused on its own, hence the quoted
  // "".
  EXPECT_EQ(ExpandRangeIdList("1,,2", 0, 3, &out).message(), "parsing \"\": invalid syntax");
  // Three failed calls into `out` (cleared above), the last after a valid "1", must leave it
  // empty: a failing list adds no partial ids.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ExpandRangeIdList("3,0-1,3", 0, 3, &out).ok());
  EXPECT_EQ(out, (U{3, 0, 1, 3}));
  out.clear();
  // Across arguments, a repeated id keeps its first position. The second argument's "1" is
  // dropped, giving 3,0,1,2.
  EXPECT_TRUE(ExpandRangeIdListArgs({"3,0-2", "1"}, 0, 3, &out).ok());
  EXPECT_EQ(out, (U{3, 0, 1, 2}));
  out.clear();
  EXPECT_TRUE(ExpandRangeIdListArgs({"0,0", "0-1"}, 0, 3, &out).ok());
  EXPECT_EQ(out, (U{0, 1}));
}

TEST(ExpandRange, HugeRangesAreRefusedNotExpanded) {
  U out;
  // This range lies within the bounds but has 2^32 ids, more than kMaxRangeIds, so it gets the
  // same "Invalid ID range" text as a reversed range. An end beyond 64 bits does too.
  EXPECT_EQ(ExpandRangeId("0-4294967295", 0, 4294967295u, &out).message(),
            "Invalid ID range: Min=0, Max=4294967295, Input=0-4294967295");
  EXPECT_EQ(ExpandRangeId("0-99999999999999999999", 0, 4294967295u, &out).message(),
            "Invalid ID range: Min=0, Max=4294967295, Input=0-99999999999999999999");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ExpandRangeId("0-4095", 0, 4294967295u, &out).ok());
  EXPECT_EQ(out.size(), 4096u);
}

// A range may expand to kMaxRangeIds ids and not one more, wherever it starts.
TEST(RangeExpansion, CapIsExactlyTheMostIds) {
  // The case texts below are written for this cap.
  static_assert(kMaxRangeIds == 4096);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"0-4095", true}, {"0-4096", false}, {"10-4105", true}, {"10-4106", false}, {"7-7", true},
  };
  for (const auto& c : cases) {
    U ids;
    EXPECT_EQ(ExpandRangeId(c.text, 0, 100000, &ids).ok(), c.ok) << c.text;
    // The expected count is end - start + 1; std::stoul stops at the '-' to read the start. For
    // example, "10-4105" gives 4105 - 10 + 1 = 4096, which is allowed, and "10-4106" gives 4097,
    // which is refused. A refused range must leave the vector empty.
    EXPECT_EQ(ids.size(), c.ok ? std::stoul(c.text.substr(c.text.find('-') + 1)) -
                                     std::stoul(c.text) + 1
                               : 0u)
        << c.text;
    std::vector<int32_t> i32;
    // Both unbounded parsers must apply the same cap, accept and refuse the same ranges, and give
    // the ids in the same order.
    EXPECT_EQ(ParseRangedStr2Int32({c.text}, &i32).ok(), c.ok) << c.text;
    EXPECT_EQ(i32.size(), ids.size()) << c.text;
    U u32;
    EXPECT_EQ(ParseRangedStr2Uint32({c.text}, &u32).ok(), c.ok) << c.text;
    EXPECT_EQ(u32.size(), ids.size()) << c.text;
    if (c.ok) {
      EXPECT_EQ(ids.front(), std::stoul(c.text)) << c.text;
      EXPECT_EQ(u32, ids) << c.text;
    }
  }
}

TEST(ParseRangedStr, Int32) {
  std::vector<int32_t> out;
  EXPECT_TRUE(ParseRangedStr2Int32({"-2", "1-3", "2"}, &out).ok());
  // The repeated "2" is dropped. "-2" is one negative id, not a range.
  EXPECT_EQ(out, (std::vector<int32_t>{-2, 1, 2, 3}));
  // A reversed range is refused, not read as no ids at all.
  for (std::string bad : {"a", "+", "2147483648", "0-2147483648", "0-99999", "1-2-3", "5-3"}) {
    Error e = ParseRangedStr2Int32({"1", bad}, &out);
    // The message is only the offending argument, the second one here, since "1" is valid.
    // "2147483648" overflows int32, and "0-99999" is 100000 ids, over the cap.
    EXPECT_EQ(e.message(), bad);
  }
}

TEST(ParseRangedStr, Uint32) {
  U out;
  // Here text around the digits is tolerated ("1-2x", "x1-2"), yet "-1" and "x" are refused below.
  EXPECT_TRUE(ParseRangedStr2Uint32({"1-2x"}, &out).ok());
  EXPECT_EQ(out, (U{1, 2}));
  EXPECT_TRUE(ParseRangedStr2Uint32({"x1-2", "7", "2"}, &out).ok());
  EXPECT_EQ(out, (U{1, 2, 7}));
  // The whole 32-bit range would be 16 GiB of ids: refused with the argument.
  for (std::string bad : {"0-4294967295", "1-2-3", "-1", "x", "4294967296", "0-4294967296", "4-3"}) {
    EXPECT_EQ(ParseRangedStr2Uint32({bad}, &out).message(), bad);
  }
}

TEST(ExpandRangeArg, PrefixedDevices) {
  S out;
  // Only the text after the prefix is read as an id list.
  EXPECT_TRUE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-2,5", 0, 127, &out).ok());
  EXPECT_EQ(out, (S{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"}));
  out.clear();
  // "0n1" is no id list, so the argument comes back unchanged.
  EXPECT_TRUE(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127, &out).ok());
  EXPECT_EQ(out, (S{"/dev/nvme0n1"}));
  // The range message names only the part after the prefix.
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme9-7", 0, 127, &out).message(),
            "Invalid ID range: Min=0, Max=127, Input=9-7");
  // A long argument is scanned, not matched by a recursive pattern.
  std::string longarg = "/dev/nvme0";
  for (int i = 0; i < 100000; ++i) longarg += ",1";
  out.clear();
  EXPECT_TRUE(ExpandRangeArg({"/dev/nvme"}, longarg, 0, 127, &out).ok());
  // 1 + 100000 ids: the repeated 1s are kept, and the per-range cap does not limit how long a list
  // is.
  EXPECT_EQ(out.size(), 100001u);
}

TEST(AttrTable, ChecksCompletionAndHelp) {
  AttrTable t = {{"rebuild_speed", {"low", "normal", "high"}}, {"dgs", {"0...3"}}};
  EXPECT_EQ(CheckValidAttr(t, {"rebuild_speed", "high"}), "");
  EXPECT_EQ(CheckValidAttr(t, {"rebuild_speed", "fast"}),
            "Invalid rebuild_speed value: fast (Expects: [low normal high])");
  // The expected names follow std::map's sorted key order, while values keep the order they were
  // written in, as in [low normal high].
  EXPECT_EQ(CheckValidAttr(t, {"color", "x"}), "Unknown attribute: color (Expects: [dgs rebuild_speed])");
  // "0...3" is a range pattern, so an id list within 0 to 3 is accepted, and "4" and "0-" are not.
  EXPECT_EQ(CheckValidAttr(t, {"dgs", "0-2,3"}), "");
  EXPECT_NE(CheckValidAttr(t, {"dgs", "4"}), "");
  EXPECT_NE(CheckValidAttr(t, {"dgs", "0-"}), "");

  // Given an attribute, the values matching the typed prefix are offered. With a non-empty prefix
  // the directive is kCompNoSpace; with an empty one it is kCompNoFileComp.
  Completion c = CompleteValidAttr(t, {"rebuild_speed"}, "h");
  EXPECT_EQ(c.candidates, (S{"high"}));
  EXPECT_EQ(c.directive, kCompNoSpace);
  c = CompleteValidAttr(t, {"rebuild_speed"}, "");
  EXPECT_EQ(c.candidates.size(), 3u);
  EXPECT_EQ(c.directive, kCompNoFileComp);
  c = CompleteValidAttr(t, {}, "r");
  EXPECT_EQ(c.candidates, (S{"rebuild_speed"}));
  c = CompleteValidAttr(t, {"a", "b"}, "");
  EXPECT_TRUE(c.candidates.empty());

  // The first value follows "  locating: " (12 characters), and each later value is indented by 12
  // spaces to line up under it.
  EXPECT_EQ(GenerateValidAttrStr({{"locating", {"start", "stop"}}}),
            "\n<Attribute> <Value>:\n  locating: start\n            stop\n");
}

TEST(AttrTable, ReplaceExistIDs) {
  AttrTable t = {{"hotspare", {"none", "<DG_ID>", "global"}}, {"pd", {"<PD_ID>"}}};
  // Each placeholder is removed, and the given ids are appended after the remaining values.
  ReplaceExistIDs(t, {"0", "2"}, {"5"});
  EXPECT_EQ(t["hotspare"], (S{"none", "global", "0", "2"}));
  EXPECT_EQ(t["pd"], (S{"5"}));
}

TEST(Checks, PrefixCountsAndGuid) {
  EXPECT_EQ(CheckValidPrefix({"/dev/nvme", "nqn."}, {"nqn.x", "/dev/nvme1"}), "");
  // Prefixes are matched case-sensitively, and the message names the first argument that fails.
  EXPECT_EQ(CheckValidPrefix({"/dev/nvme", "nqn."}, {"nqn.x", "NQN.y"}),
            "Invalid prefix: NQN.y (Expects: [/dev/nvme nqn.])");
  EXPECT_EQ(MinArgs({"a"}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(MinArgs({"a", "b"}, 2), "");
  EXPECT_EQ(ExactArgs({"a", "b"}, 1), "Requires exactly 1 argument(s)");
  EXPECT_TRUE(IsValidGUID("nqn.2014"));
  EXPECT_TRUE(IsValidGUID("t10.x"));
  EXPECT_TRUE(IsValidGUID("naa.5"));
  EXPECT_FALSE(IsValidGUID("NQN.2014"));
  EXPECT_FALSE(IsValidGUID("eui.1"));
}

TEST(Completion, RemoveAndMatch) {
  // The expected order shows the last candidate taking the removed one's place, so callers get no
  // order guarantee.
  EXPECT_EQ(RemoveExistArgs({"0", "1", "2", "3"}, {"1"}), (S{"0", "3", "2"}));
  EXPECT_EQ(GetAllMatchedPrefix({"10", "2", "11"}, "1"), (S{"10", "11"}));
}

}  // namespace
}  // namespace zemractl::common
