// LED configuration files and read_led_config.
#include "zemraserver/led/led_config_file.h"

#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/led/led_test_env.h"
#include "hostsim/testing.h"

namespace zemra {
namespace {

using hostsim::json;
using namespace zmapi;

// Each test writes its files into ledtest::InstallDir dir_ through dir_.write.
class LedFiles : public ::testing::Test {
 protected:
  // Writes the text to f.yaml, parses it into a fresh LedConfig and checks the return code. The
  // config is returned even when parsing fails, so a test can look at fields set before the
  // failure. Repeated calls overwrite the same file.
  LedConfig parse(const std::string& text, int want_rc = 0, bool quiet = false) {
    LedConfig c;
    std::string p = dir_.write("f.yaml", text);
    EXPECT_EQ(parse_led_config_file(&c, p, quiet), want_rc) << text;
    return c;
  }
  ledtest::InstallDir dir_;
};

// The default file is read quietly and the product file on top of it. Scalars that the second file
// leaves out are cleared: vendor "Vendor One" becomes "" and init_all_led becomes false. led_bdf
// lists are appended, giving 2 + 3 = 5 entries. The first file's state table stays. Special
// patterns are replaced by name: rebuild takes the product's single step, while failure keeps its
// two.
TEST_F(LedFiles, TwoFilesCombine) {
  testing::LogCapture logs;
  LedConfig c;
  std::string def = dir_.write("v/default.yaml", R"(
vendor: Vendor One
enabled_cmd: 0x06 0x01
init_all_led: true
use_conf_addr: true
led_bdf: [0x170000, 0x170100]
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xC0, on: 0x40, blink: 0x80}
special_pattern:
  failure:
    - attn: [on, 500]
    - attn: [off, 500]
  rebuild:
    - pwr: [blink, 125]
)");
  std::string prod = dir_.write("v/R7.yaml", R"(
product: R7
slot_id_offset: 2
use_conf_addr: false
led_bdf: [0x01170201, 0x180000, 0x190000]
special_pattern:
  rebuild:
    - pwr: [on, 250]
)");
  EXPECT_EQ(parse_led_config_file(&c, def, true), 0);
  EXPECT_FALSE(logs.has("Missing LED config key"));
  EXPECT_EQ(parse_led_config_file(&c, prod, false), 0);
  EXPECT_TRUE(c.auto_import());
  EXPECT_EQ(c.vendor(), "");
  EXPECT_EQ(c.product(), "R7");
  EXPECT_EQ(c.enabled_cmd(), "");
  EXPECT_FALSE(c.init_all_led());
  EXPECT_EQ(c.slot_id_offset(), 2u);
  EXPECT_FALSE(c.use_conf_addr());
  // Only the non-quiet product file logs the missing vendor key, and it does so once.
  EXPECT_EQ(logs.find("Missing LED config key \"vendor\"").size(), 1u);
  ASSERT_EQ(c.led_bdf_size(), 5);
  // The entry 0x01170201 comes back as domain 1 with bdf 0x170201, and entries with nothing above
  // the low 24 bits get domain 0.
  const uint32_t bdfs[] = {0x170000, 0x170100, 0x170201, 0x180000, 0x190000};
  const uint32_t domains[] = {0, 0, 1, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c.led_bdf(i), bdfs[i]) << i;
    EXPECT_EQ(c.led_domain(i), domains[i]) << i;
  }
  // The default file's state table stays in the message.
  EXPECT_EQ(c.attn_state().at(LS_ON), 0x40u);
  ASSERT_EQ(c.special_pattern().size(), 2u);
  EXPECT_EQ(c.special_pattern().at(LP_FAILURE).pattern_steps_size(), 2);
  const auto& rebuild = c.special_pattern().at(LP_REBUILD).pattern_steps();
  ASSERT_EQ(rebuild.size(), 1);
  EXPECT_EQ(rebuild[0].stat(), LS_ON);
  EXPECT_EQ(rebuild[0].ms(), 250u);
}

// An empty value and ~ both read back as the text "null". An empty quoted string reads as "". An
// absent key leaves reset_pattern_before_set at "".
TEST_F(LedFiles, NullAndEmptyTexts) {
  LedConfig c = parse("enabled_cmd:\nreset_pattern_before_set: ''\nvendor: ~\n");
  EXPECT_EQ(c.enabled_cmd(), "null");
  EXPECT_EQ(c.vendor(), "null");
  EXPECT_EQ(c.reset_pattern_before_set(), "");
  c = parse("reset_pattern_before_set:\n");
  EXPECT_EQ(c.reset_pattern_before_set(), "null");
  c = parse("vendor: x\n");
  EXPECT_EQ(c.reset_pattern_before_set(), "");
}

TEST_F(LedFiles, StepDurations) {
  struct Case {
    const char* steps;
    std::vector<uint32_t> want;  // empty: nothing stored
  };
  // Durations are rounded up to a multiple of 125 ms: 1 and 125 give 125, 126 gives 250, 0 stays 0
  // and negatives become 0. A pattern whose total passes 1000 ms is dropped with a warning. 500 +
  // 500 is kept, but 500 + 500 + 1 and 2147483647 are not.
  const Case cases[] = {
      {"[{attn: [on, 1]}, {attn: [on, 125]}, {attn: [on, 126]}, {attn: [on, 0]}]",
       {125, 125, 250, 0}},
      {"[{attn: [on, -5]}, {attn: [on, -1000]}]", {0, 0}},
      {"[{attn: [on, 500]}, {attn: [off, 500]}]", {500, 500}},
      {"[{attn: [on, 500]}, {attn: [off, 500]}, {pwr: [on, 1]}]", {}},
      {"[{attn: [on, 2147483647]}]", {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    LedConfig conf = parse(std::string("special_pattern:\n  locate: ") + c.steps + "\n");
    // An empty want means the pattern must be absent and the over-1000 ms warning must be logged.
    if (c.want.empty()) {
      EXPECT_EQ(conf.special_pattern().count(LP_LOCATE), 0u) << c.steps;
      EXPECT_TRUE(logs.has(spdlog::level::warn, "\"locate\" special pattern period exceed 1000ms"))
          << c.steps;
      continue;
    }
    std::vector<uint32_t> got;
    for (const auto& s : conf.special_pattern().at(LP_LOCATE).pattern_steps()) got.push_back(s.ms());
    EXPECT_EQ(got, c.want) << c.steps;
  }
}

// Pattern names and states are read without regard to case, and a later key for the same pattern
// (LOCATE after locate) replaces the earlier one. "blinky" is stored as LP_NORMAL. One bad step
// drops its whole pattern: a three-element step warns about step2 (counted from 0), and the list
// form [attn, on, 125] is an unknown format. The scalar hotspare: 5 stores nothing without failing
// the file.
TEST_F(LedFiles, SpecialPatternNamesAndStepForms) {
  testing::LogCapture logs;
  LedConfig c = parse(R"(
special_pattern:
  blinky:
    - PWR: [On, 125]
  locate:
    - attn: [on, 125]
  LOCATE:
    - pwr: [BLINK, 250]
  failure:
    - attn: [on, 125]
    - attn: [off, 125]
    - attn: [on, 125, 3]
  rebuild:
    - [attn, on, 125]
  hotspare: 5
)");
  ASSERT_EQ(c.special_pattern().count(LP_NORMAL), 1u);
  const auto& normal = c.special_pattern().at(LP_NORMAL).pattern_steps(0);
  EXPECT_EQ(normal.type(), LT_PWR);
  EXPECT_EQ(normal.stat(), LS_ON);
  const auto& locate = c.special_pattern().at(LP_LOCATE).pattern_steps(0);
  EXPECT_EQ(locate.type(), LT_PWR);
  EXPECT_EQ(locate.stat(), LS_BLINK);
  EXPECT_EQ(c.special_pattern().count(LP_FAILURE), 0u);
  EXPECT_EQ(c.special_pattern().count(LP_REBUILD), 0u);
  EXPECT_EQ(c.special_pattern().count(LP_HOTSPARE), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Unmatched arg number of \"failure\" special pattern step2"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Unknown format of \"rebuild\" special pattern"));
}

TEST_F(LedFiles, ValueForms) {
  struct Case {
    const char* text;
    int rc;
  };
  // Booleans must be YAML words (1 fails, Yes passes). Unsigned fields reject negatives and take
  // hex. led_bdf must be a sequence of non-negative numbers. Steps must be a sequence with numeric
  // durations. A top-level sequence and an empty file give 0, a plain scalar or broken YAML gives
  // -5, and unknown keys are ignored.
  const Case cases[] = {
      {"init_all_led: 1\n", -5},
      {"init_all_led: Yes\n", 0},
      {"slot_id_offset: -1\n", -5},
      {"slot_id_offset: 0x10\n", 0},
      {"led_bdf: 5\n", -5},
      {"led_bdf: [-1]\n", -5},
      {"led_bdf: [0x3a0000, x]\n", -5},
      {"vendor: [a, b]\n", -5},
      {"special_pattern:\n  locate:\n    - attn: [on, x]\n", -5},
      {"special_pattern:\n  locate:\n    attn: [on, 125]\n", -5},
      {"- a\n- b\n", 0},
      {"", 0},
      {"just text\n", -5},
      {"vendor: [unclosed\n", -5},
      {"unknown_key: 1\nvendor: v\n", 0},
  };
  for (const auto& c : cases) parse(c.text, c.rc);
  LedConfig c = parse("slot_id_offset: 0x10\nled_bdf: [0x3a0000]\n");
  EXPECT_EQ(c.slot_id_offset(), 16u);
  EXPECT_EQ(c.led_bdf(0), 0x3a0000u);
}

TEST_F(LedFiles, ScalarTopLevelKeepsOnlyAutoImport) {
  testing::LogCapture logs;
  // A scalar document fails after the file is loaded, so auto_import is already set and nothing
  // else is. A file that cannot be opened fails before that point and leaves auto_import false.
  LedConfig c = parse("just text\n", -5);
  EXPECT_TRUE(c.auto_import());
  EXPECT_EQ(c.vendor(), "");
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to parse "));
  LedConfig missing;
  EXPECT_EQ(parse_led_config_file(&missing, dir_.root() + "/none.yaml", false), -5);
  EXPECT_FALSE(missing.auto_import());
  EXPECT_TRUE(logs.has(spdlog::level::err, "bad file"));
}

TEST_F(LedFiles, StateAndPatternTables) {
  testing::LogCapture logs;
  LedConfig c = parse(R"(
use_conf_addr: true
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xC0, on: 0x40}
)");
  // A state missing from the attn table reads as 0 with a warning, yet a pwr table holding only
  // off makes the file fail.
  EXPECT_EQ(c.attn_state().at(LS_BLINK), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Missing LED config key \"[led_state][attn][blink]\""));
  parse("use_conf_addr: true\nled_state:\n  pwr: {off: 3}\n", -5);

  // Pattern values are read without regard to case, and a missing attn reads as LS_OFF. The file
  // still returns -5, yet failure, rebuild and locate are stored, and hotspare, which the file
  // never gives, is absent.
  c = parse(R"(
use_conf_pattern: true
led_pattern:
  normal: {pwr: off, attn: off}
  failure: {pwr: Off, attn: ON}
  rebuild: {pwr: On, attn: on}
  locate: {pwr: on}
  missing: {pwr: off, attn: off}
)", -5);
  EXPECT_EQ(c.pattern().at(LP_FAILURE).attn(), LS_ON);
  EXPECT_EQ(c.pattern().at(LP_REBUILD).pwr(), LS_ON);
  EXPECT_EQ(c.pattern().at(LP_LOCATE).pwr(), LS_ON);
  EXPECT_EQ(c.pattern().at(LP_LOCATE).attn(), LS_OFF);
  EXPECT_EQ(c.pattern().count(LP_HOTSPARE), 0u);
  // Without the flag the tables are not read at all.
  c = parse("use_conf_addr: false\nuse_conf_pattern: false\n");
  EXPECT_TRUE(c.pwr_state().empty());
  EXPECT_TRUE(c.pattern().empty());
}

// The texts of an LED file go into the stored configuration: bytes that
// are not UTF-8 are written out, with a warning naming the file and the key,
// and the message still parses after it is serialized.
TEST_F(LedFiles, TextsThatAreNotUtf8AreWrittenOut) {
  const struct {
    const char* key;
    std::string value;     // as written in the file
    std::string expected;  // as read
    // A pointer to the LedConfig getter, so one loop checks four different string fields.
    const std::string& (LedConfig::*field)() const;
  } cases[] = {
      {"vendor", "Caf\xE9 Corp", "Caf\\xE9 Corp", &LedConfig::vendor},
      {"product", "ZS\xE8-4000", "ZS\\xE8-4000", &LedConfig::product},
      {"enabled_cmd", "0x06 \xFF", "0x06 \\xFF", &LedConfig::enabled_cmd},
      {"reset_pattern_before_set", "normal\xC3", "normal\\xC3", &LedConfig::reset_pattern_before_set},
      {"product", "Caf\xC3\xA9", "Caf\xC3\xA9", &LedConfig::product},  // UTF-8 stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::LogCapture logs;
    LedConfig conf = parse(std::string(c.key) + ": " + c.value + "\n", 0, true);
    EXPECT_EQ((conf.*c.field)(), c.expected);
    // The warning is expected exactly when the text read differs from the bytes written, so the
    // valid UTF-8 case must log nothing.
    EXPECT_EQ(logs.has(spdlog::level::warn, "f.yaml: LED config key \"" + std::string(c.key) +
                                                "\" is not valid UTF-8"),
              c.value != c.expected);
    std::string bytes;
    ASSERT_TRUE(conf.SerializeToString(&bytes));
    LedConfig back;
    EXPECT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ((back.*c.field)(), c.expected);
  }
}

// read_led_config on a machine with an identity and an install folder.
class ReadLedConfig : public ::testing::Test {
 protected:
  // vendor.yaml ties the acme folder to the manufacturer name set in machine(), which is where the
  // reads below look for default.yaml and a product file.
  ReadLedConfig() : host_(machine()) {
    dir_.write("vendor.yaml", "vendors:\n  acme: [ACME Corp]\n");
  }
  static json machine() {
    json m = hostsim::basic_machine();
    hostsim::set_system_identity(m, "ACME Corp", "Box 9000");
    return m;
  }
  // A new manager is built for each read, so nothing carries over between calls.
  int read(LedConfig* c) {
    ZemraLedManager m(open_zemra_interface());
    return m.read_led_config(c);
  }
  hostsim::ScopedHost host_;
  ledtest::InstallDir dir_;
};

// The default file alone is enough for 0, and it is read quietly, so no missing-key warning
// appears.
TEST_F(ReadLedConfig, OnlyTheDefaultFile) {
  dir_.write("acme/default.yaml", "vendor: ACME Corp\nled_bdf: [0x3a0000]\n");
  testing::LogCapture logs;
  LedConfig c;
  EXPECT_EQ(read(&c), 0);
  EXPECT_EQ(c.vendor(), "ACME Corp");
  EXPECT_EQ(c.led_bdf_size(), 1);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Read ACME Corp default LED config"));
  EXPECT_FALSE(logs.has("Missing LED config key"));
}

// Box.yaml is expected to be taken as the product file for "Box 9000". Its -5 fails the whole read
// even though the default file parsed.
TEST_F(ReadLedConfig, AProductFileThatDoesNotParseFailsTheWhole) {
  dir_.write("acme/default.yaml", "vendor: ACME Corp\n");
  dir_.write("acme/Box.yaml", "init_all_led: 1\n");
  LedConfig c;
  testing::LogCapture logs;
  EXPECT_EQ(read(&c), -5);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Read product LED config: "));
}

// A vendor folder that exists but holds neither file gives -2 and leaves auto_import false.
TEST_F(ReadLedConfig, NeitherFileFound) {
  dir_.mkdir("acme");
  LedConfig c;
  EXPECT_EQ(read(&c), -2);
  EXPECT_FALSE(c.auto_import());
}

TEST_F(ReadLedConfig, ProductAfterDefault) {
  dir_.write("acme/default.yaml", "vendor: ACME Corp\nled_bdf: [0x3a0000]\n");
  dir_.write("acme/Box 9000.yaml",
             "vendor: ACME Corp\nproduct: Box 9000\nenabled_cmd: 0x06 0x01\nled_bdf: [0x3a0100]\n");
  ZemraLedManager m(open_zemra_interface());
  LedConfig c;
  EXPECT_EQ(m.read_led_config(&c), 0);
  EXPECT_EQ(c.product(), "Box 9000");
  EXPECT_EQ(c.led_bdf_size(), 2);
  // The files' enable command may come back through a configuration edit.
  LedConfig edit;
  edit.set_enabled_cmd("0x06 0x01");
  EXPECT_TRUE(m.check_config_edit(edit, nullptr));
}

}  // namespace
}  // namespace zemra
