/*
 * Tests the output layer against in-memory streams: the JSON writer's order and escapes, result
 * lines and their sanitising, error codes, the choice between record and printer, number
 * shortening and table layout, drive state texts and size texts. OutputTest points Out and Err at
 * string streams and binds the format setting to format_, so a test changes the format by
 * assignment. TearDown puts the standard streams back.
 */
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/sanitize.h"

#include <gtest/gtest.h>

#include <sstream>

#include "zemractl/internal/zmoutput/json.h"
#include "zemractl/internal/zmoutput/size.h"
#include "zemractl/internal/zmoutput/states.h"
#include "zemractl/internal/zmoutput/table.h"
#include "zemractl/pkg/common/settings.h"

namespace zemractl::zmoutput {
namespace {

TEST(Json, OrderEscapesNullAndEmpty) {
  std::vector<uint32_t> none_failed;
  Json r;
  r.Add("Name", "a<b>&c\"\\\n\x01\xff");
  // A null list pointer gives null while a pointer to an empty vector gives []; records rely on
  // the two staying distinct.
  r.Add("Absent", Json::List<uint32_t>(nullptr));
  r.Add("Empty", Json::List(&none_failed));
  r.Add("Map", Json::Map(std::map<std::string, int>{{"b", 2}, {"a", 1}}));
  // Integer keys sort as text, so the expected order is -1, 10, 2.
  r.Add("IntKeys", Json::Map(std::map<int, bool>{{2, true}, {10, false}, {-1, true}}));
  r.Add("Neg", -5);
  // The largest uint64 stays exact because unsigned values have their own variant alternative.
  r.Add("Big", static_cast<uint64_t>(18446744073709551615ull));
  // Nested objects indent four more spaces per level, and Dump puts no line break after the outer
  // closing brace.
  EXPECT_EQ(r.Dump(),
            "{\n"
            "    \"Name\": \"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\\u0001\\ufffd\",\n"
            "    \"Absent\": null,\n"
            "    \"Empty\": [],\n"
            "    \"Map\": {\n        \"a\": 1,\n        \"b\": 2\n    },\n"
            "    \"IntKeys\": {\n        \"-1\": true,\n        \"10\": false,\n        \"2\": true\n    },\n"
            "    \"Neg\": -5,\n"
            "    \"Big\": 18446744073709551615\n"
            "}");
}

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStreams(&out_, &err_);
    // The bound lambda reads format_ each time, so a later assignment in a test takes effect.
    common::BindSetting(common::kFormatKey, [this] { return format_; });
    list_ = root_.AddCommand(cli::NewCommand("list", {}, "", ""));
    // Builds root > list > physical_drive, so pd_'s result line starts with "List physical drive".
    pd_ = list_->AddCommand(cli::NewCommand("physical_drive", {}, "", ""));
  }
  // Without this reset, later tests would write to string streams that no longer exist.
  void TearDown() override { SetStreams(nullptr, nullptr); }
  std::ostringstream out_, err_;
  std::string format_ = "default";
  cli::Command root_;
  cli::Command* list_;
  cli::Command* pd_;
};

TEST_F(OutputTest, ResultLines) {
  root_.use = "zemractl";
  auto* vd = root_.AddCommand(cli::NewCommand("create", {}, "", ""))
                 ->AddCommand(cli::NewCommand("virtual_drive <DG_ID>", {}, "", ""));
  // The name part of "virtual_drive <DG_ID>" shows up without its argument placeholder and with
  // its underscore as a space.
  EXPECT_EQ(ResultLine(*vd, Error(), "DG0/VD1"), "Create virtual drive DG0/VD1 successfully.\n");
  EXPECT_EQ(ResultLine(*pd_, GeneralError("ZEMRA service is not running"), ""),
            "List physical drive failed: ZEMRA service is not running\n");
  auto* a = root_.AddCommand(cli::NewCommand("a_b_c_d_e", {}, "", ""));
  EXPECT_EQ(ResultLine(*a, Error(), ""), "Zemractl a b c d_e successfully.\n");
  // The root has no parent, so its line starts with a space.
  EXPECT_EQ(ResultLine(root_, Error(), ""), " zemractl successfully.\n");
  // The service's message is shown without terminal control sequences.
  EXPECT_EQ(ResultLine(*pd_, Error::Status(13, "bad\tthing\r"), ""),
            "List physical drive failed: bad\tthing\n");
  // Both escape sequences are dropped whole, together with their parameters, leaving only the text
  // around them.
  EXPECT_EQ(ResultLine(*pd_, Error::Status(13, "x\x1b[2J\x1b]0;owned\x07y"), ""),
            "List physical drive failed: xy\n");
}

TEST(Sanitize, KeepsTextDropsControls) {
  // Tab, newline and a CR before a newline are kept, so ordinary multi-line text passes unchanged.
  EXPECT_EQ(SanitizeTerminalText("a\tb\nc\r\nd"), "a\tb\nc\r\nd");
  // Escape sequences, BEL, DEL and a trailing lone CR are all removed.
  EXPECT_EQ(SanitizeTerminalText("x\x1b[31;1my\x1b]8;;http://x\x1b\\z\x07\x7f\r"), "xyz");
  // The two-byte prefix is dropped while the two-byte character after the text is kept.
  EXPECT_EQ(SanitizeTerminalText("\xc2\x9b" "2J\xc3\xa9"), "2J\xc3\xa9");
  // A lone escape byte at the end is removed, not kept as a partial sequence.
  EXPECT_EQ(SanitizeTerminalText("\x1b"), "");
}

TEST_F(OutputTest, ExtractCodeMessage) {
  EXPECT_EQ(ExtractCodeMessage(Error()), (std::pair<uint32_t, std::string>{0, ""}));
  EXPECT_EQ(ExtractCodeMessage(CommandPartialError("Failed to delete %s.", "some DGs")),
            (std::pair<uint32_t, std::string>{1001, "Failed to delete some DGs."}));
  // A plain error has no status and reports code 2.
  EXPECT_EQ(ExtractCodeMessage(Error::Plain("open x")), (std::pair<uint32_t, std::string>{2, "open x"}));
  EXPECT_EQ(SyntaxError("Requires at least %d argument(s)", 2).code(), 3u);
  EXPECT_EQ(NonExistError("PD%d", 1).code(), 5u);
}

TEST_F(OutputTest, JsonFormatReplacesThePrinter) {
  bool printed = false;
  format_ = "json";
  // With a plain error in json format, the result line still goes to Err and the record goes to
  // Out with Result null. The printer is not run.
  OutputCommandResult(*pd_, Error::Plain("disk gone"), std::nullopt, [&] { printed = true; });
  EXPECT_EQ(err_.str(), "List physical drive failed: disk gone\n");
  EXPECT_EQ(out_.str(),
            "{\n    \"ErrorCode\": 2,\n    \"ErrorMessage\": \"disk gone\",\n    \"Result\": null\n}\n");
  EXPECT_FALSE(printed);

  out_.str("");
  err_.str("");
  format_ = "default";
  Json result;
  result.Add("X", 1);
  // In the default format with a result, the printer runs and Out gets nothing else; this printer
  // writes nothing.
  OutputCommandResult(*pd_, Error(), result, [&] { printed = true; });
  EXPECT_TRUE(printed);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "List physical drive successfully.\n");
}

TEST_F(OutputTest, PrintCommandResultNamePart) {
  root_.use = "zemractl";
  auto* vd = root_.AddCommand(cli::NewCommand("delete", {}, "", ""))
                 ->AddCommand(cli::NewCommand("virtual_drive <DG_ID> <VD_ID>...", {}, "", ""));
  Error e = NonExistError("DG%d/VD%d not found", 0, 4);
  // The name part is formatted from the arguments and the error comes back unchanged, so callers
  // can return the call directly.
  EXPECT_EQ(PrintCommandResult(*vd, e, "DG%d/VD%d", 0, 4).code(), 5u);
  EXPECT_TRUE(PrintCommandResult(*vd, Error(), "DG%d/VD%d", 0, 1).ok());
  EXPECT_EQ(err_.str(),
            "Delete virtual drive DG0/VD4 failed: DG0/VD4 not found\n"
            "Delete virtual drive DG0/VD1 successfully.\n");
}

TEST_F(OutputTest, PrintHelpersReturnTheError) {
  // Each Print helper writes a failure line and returns its fixed code: cancelled 1, syntax 3,
  // general 9.
  Error e = PrintOperationCanceled(*pd_, "%s", "no");
  EXPECT_EQ(e.code(), 1u);
  EXPECT_EQ(PrintSyntaxError(*pd_, "x").code(), 3u);
  EXPECT_EQ(PrintGeneralError(*pd_, "y").code(), 9u);
  EXPECT_EQ(err_.str(),
            "List physical drive failed: no\nList physical drive failed: x\nList physical drive failed: y\n");
}

TEST(Table, NumbersAndReflow) {
  struct {
    int64_t v;
    const char* text;
  } nums[] = {{0, "0"}, {999, "999"}, {1000, "1.0K"}, {1234, "1.2K"}, {1999999, "1.9M"},
              {2500000000, "2.5B"}, {7000000000000, "7.0T"}, {999999999999999, "999.9T"},
              {1000000000000000, "1000.0T"}, {INT64_MAX, "9223372.0T"},
              // Only values of 1000 and more are shortened.
              {-1, "-1"}, {-1234, "-1234"}, {INT64_MIN, "-9223372036854775808"}};
  // As the table shows, values from 1000 up get one truncated decimal and a K, M, B or T suffix
  // (1999999 gives 1.9M). T is the largest suffix, so bigger values only grow its number, and
  // negatives are never shortened.
  for (const auto& n : nums) EXPECT_EQ(ShortNumber(n.v), n.text) << n.v;
  // Re-flow breaks at spaces and joins words while they fit in the width.
  EXPECT_EQ(ReflowCell("aaa bb c dddd", 6), "aaa bb\nc dddd");
  EXPECT_EQ(ReflowCell("short", 6), "short");
  // A word longer than the width stays whole on its own line.
  EXPECT_EQ(ReflowCell("toolongword x", 4), "toolongword\nx");
  // Text that already holds line breaks is left as it is.
  EXPECT_EQ(ReflowCell("has\nbreaks already", 4), "has\nbreaks already");
  // Width 0 turns re-flow off.
  EXPECT_EQ(ReflowCell("aaa bb c dddd", 0), "aaa bb c dddd");
}

TEST(Table, Layout) {
  Table t;
  t.headings = {"pd_id", "Model", "Used"};
  t.rows = {{Cell::Signed(1234), Cell::Text("m"), Cell::Bool(true)},
            {Cell::Signed(5), Cell::Text("long model"), Cell::Bool(false)}};
  // Headings are upper-cased with underscores as spaces, and numbers are right-aligned and
  // shortened. Text and Yes/No cells are left-aligned, and the output opens with a rule line.
  std::string s = RenderTable(t, 0, false);
  EXPECT_NE(s.find("│ PD ID │ MODEL      │ USED │\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  1.2K │ m          │ Yes  │\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│     5 │ long model │ No   │\n"), std::string::npos) << s;
  EXPECT_EQ(s.substr(0, s.find('\n')), "│───────│────────────│──────│");

  // Re-flow makes a row take two lines; 4 rows put the count in the heading.
  t.rows.push_back({Cell::Signed(1), Cell::Text("x"), Cell::Bool(true)});
  t.rows.push_back({Cell::Signed(2), Cell::Text("y"), Cell::Bool(true)});
  // Width 5 wraps "long model" onto a second line of the same row; with four rows the row count
  // shows in the first heading, while two rows showed none.
  s = RenderTable(t, 5, false);
  EXPECT_NE(s.find("│ PD ID (4) │ MODEL │"), std::string::npos) << s;
  EXPECT_NE(s.find("│         5 │ long  │ No   │\n│           │ model │      │\n"), std::string::npos) << s;

  Table empty;
  empty.headings = {"a"};
  // An empty table still draws the top rule, the heading, the rule under it and a bottom rule.
  EXPECT_EQ(RenderTable(empty, 0, false), "│───│\n│ A │\n│───│\n│───│\n");
  // Row lines: a rule after every row, and none extra at the bottom.
  std::string lined = RenderTable(t, 0, true);
  EXPECT_NE(lined.find("No   │\n│───────────│"), std::string::npos) << lined;
  size_t rules = 0;
  for (size_t p = lined.find("│───────────│"); p != std::string::npos; p = lined.find("│───────────│", p + 1)) ++rules;
  // Two rules above the rows plus one after each of the 4 rows, the last doubling as the bottom
  // rule.
  EXPECT_EQ(rules, 2u + 4u) << lined;
}

TEST(States, PhysicalDrive) {
  // The counts 3 and 8 give 3/8 as a percentage with two decimals, 37.50%.
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 5, 3, 8, 1, 1).progress, "37.50%");
  // Changing only the last argument from 1 to 2 turns in-progress into pending.
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 5, 3, 8, 1, 2).status, "pending");
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 5, 3, 8, 1, 1).status, "in-progress");
  // A third argument of 6 or 9 gives failed and 8 gives pending, while 2 stays in-progress even
  // with the last argument at 2.
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 6, 0, 8, 1, 1).status, "failed");
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 9, 0, 8, 1, 1).status, "failed");
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 8, 0, 8, 1, 1).status, "pending");
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 2, 0, 8, 1, 2).status, "in-progress");
  // An empty sweep shows the quotient of a division by zero.
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 5, 0, 0, 1, 1).progress, "0.00%");
  EXPECT_EQ(PDStateTriple(5, "PDS_REBUILD", 5, 1, 0, 1, 1).progress, "0.00%");
  EXPECT_EQ(ProgressText(8, 8), "100.00%");
  EXPECT_EQ(ProgressText(1, 3), "33.33%");
  // An unconfigured drive loses the PDS_ prefix and has no progress or status.
  StateTriple online = PDStateTriple(1, "PDS_UNCONFIGURED_GOOD", 2, 3, 8, 1, 1);
  EXPECT_EQ(online.state, "UNCONFIGURED_GOOD");
  EXPECT_EQ(online.progress + online.status, "");
  // A text without a known prefix comes back unchanged.
  EXPECT_EQ(TransformState("42"), "42");
}

TEST(States, DriveGroup) {
  // The flags add markers to the state: both true gives (cc!), only the second gives (!).
  EXPECT_EQ(DGStateTriple(2, "DGS_OPTIMAL", 0, 0, 0, -1, true, true).state, "OPTIMAL(cc!)");
  EXPECT_EQ(DGStateTriple(3, "DGS_DEGRADED", 0, 0, 0, -1, false, true).state, "DEGRADED(!)");
  EXPECT_EQ(DGStateTriple(2, "DGS_OPTIMAL", 0, 0, 0, -1, false, false).state, "OPTIMAL");
  // Recovery shows in-progress without a percentage.
  StateTriple rec = DGStateTriple(5, "DGS_RECOVERY", 1, 2, 0, 0, false, false);
  EXPECT_EQ(rec.progress, "");
  EXPECT_EQ(rec.status, "in-progress");
  // Init shows 1 of 4 as 25.00% and, with these arguments, pending.
  StateTriple init = DGStateTriple(7, "DGS_INIT", 1, 4, 0, 1, false, false);
  EXPECT_EQ(init.progress, "25.00%");
  EXPECT_EQ(init.status, "pending");
  // Resync shows 0.00% both for 0 of 0 and for 0 of 8.
  EXPECT_EQ(DGStateTriple(8, "DGS_RESYNC", 0, 0, 0, 1, false, false).progress, "0.00%");
  EXPECT_EQ(DGStateTriple(8, "DGS_RESYNC", 0, 8, 0, 1, false, false).progress, "0.00%");
  // A failed group gets no status text.
  EXPECT_EQ(DGStateTriple(6, "DGS_FAILED", 1, 4, 0, 0, false, false).status, "");
}

TEST(SizeText, SIAndIEC) {
  struct {
    uint64_t bytes;
    const char* si;
    const char* iec;
  } cases[] = {
      {0, "0 B", "0 B"},
      {9, "9 B", "9 B"},
      {10, "10 B", "10 B"},
      {999, "999 B", "999 B"},
      {1000, "1.0 kB", "1000 B"},
      {1023, "1.0 kB", "1023 B"},
      {1024, "1.0 kB", "1.0 KiB"},
      {1049, "1.0 kB", "1.0 KiB"},
      {1050, "1.1 kB", "1.0 KiB"},  // 1.05 rounds half up
      {1536, "1.5 kB", "1.5 KiB"},
      {9949, "9.9 kB", "9.7 KiB"},
      {9950, "10 kB", "9.7 KiB"},  // 9.95 rounds to 10.0: no decimal from 10 up
      {999999, "1000 kB", "977 KiB"},
      {1000000, "1.0 MB", "977 KiB"},  // an exact power never falls to the unit below
      {104857600, "105 MB", "100 MiB"},
      {500000000000ULL, "500 GB", "466 GiB"},
      {4000787030016ULL, "4.0 TB", "3.6 TiB"},
      {1000000000000000000ULL, "1.0 EB", "888 PiB"},
      {UINT64_MAX, "18 EB", "16 EiB"},
  };
  // SI steps by 1000 and IEC by 1024. One decimal is shown below 10 of a unit, rounded half up,
  // and whole numbers from 10 up. A value that rounds to 1000 stays in its unit (999999 gives 1000
  // kB).
  for (const auto& c : cases) {
    EXPECT_EQ(SISizeText(c.bytes), c.si) << c.bytes;
    EXPECT_EQ(IECSizeText(c.bytes), c.iec) << c.bytes;
  }
}

}  // namespace
}  // namespace zemractl::zmoutput
