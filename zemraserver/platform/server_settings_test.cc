/*
 * Tests ServerSettings on a zemraserver.conf in a hostsim::ScopedHost folder. It checks the
 * defaults alone when no file exists, file values over the defaults for a table of texts, and a
 * later failed LoadFile that keeps the earlier values.
 */
#include "zemraserver/platform/server_settings.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

namespace fs = std::filesystem;

class ServerSettingsTest : public ::testing::Test {
 protected:
  // Only the path is set and no file is written here, so a test that writes nothing sees a missing
  // file.
  void SetUp() override { file_ = host_.dir() / "zemraserver.conf"; }
  // Binary mode writes the "\r\n" in the case texts byte for byte, so the parser sees them exactly
  // as given.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  ServerSettings load() { return ServerSettings(file_.string()); }

  hostsim::ScopedHost host_;
  fs::path file_;
};

TEST_F(ServerSettingsTest, DefaultsWithoutFile) {
  testing::LogCapture cap;
  ServerSettings s = load();
  EXPECT_TRUE(cap.has(spdlog::level::debug, "[ZemraServerConfig] fail to load config"));
  EXPECT_TRUE(s.GetGlobalBool("tcc"));
  EXPECT_TRUE(s.GetGlobalBool("hags"));
  EXPECT_TRUE(s.GetGlobalBool("hold_pd_handle"));
  EXPECT_FALSE(s.GetGlobalBool("intel_auto_dblfwd"));
  EXPECT_FALSE(s.GetGlobalBool("all_auto_dblfwd"));
  EXPECT_FALSE(s.GetGlobalBool("enable_ssl"));
  // A key in neither the defaults nor the file reads as false.
  EXPECT_FALSE(s.GetGlobalBool("no_such_key"));
  EXPECT_EQ(s.Get("global", "root_ca"), "/etc/zemra/ssl/ca.crt");
  EXPECT_EQ(s.Get("global", "target_ctlr_id"), "0");
  // Pins the table size, so adding a default needs this count changed.
  EXPECT_EQ(ServerSettings::global_defaults().size(), 11u);
}

TEST_F(ServerSettingsTest, FileOverDefaults) {
  struct Case {
    const char* text;
    bool tcc, hags, hold, intel;
  } cases[] = {
      {"[global]\ntcc=false\n", false, true, true, false},
      {"[global]\r\n hags = TRUE \r\ntcc=0\r\n", false, true, true, false},
      {"[global]\nhags=yes\nhold_pd_handle=no\n", true, false, false, false},
      {"[global]\nTCC=false\n", true, true, true, false},  // names keep their case
      {"tcc=false\n[global]\n", true, true, true, false},  // empty section
      {"[other]\ntcc=false\n", true, true, true, false},
      {"[global]\nintel_auto_dblfwd=1\nintel_auto_dblfwd=0\n", true, true, true, true},  // first wins
      {"", true, true, true, false},
  };
  // Each case rewrites the same file. In the second case, " hags = TRUE " loses every blank and
  // lowers to "true", while tcc=0 gives false.
  for (auto& c : cases) {
    write(c.text);
    testing::LogCapture cap;
    ServerSettings s = load();
    // Even the empty text is a readable file, so no case logs the load failure.
    EXPECT_FALSE(cap.has("fail to load config")) << c.text;
    EXPECT_EQ(s.GetGlobalBool("tcc"), c.tcc) << c.text;
    EXPECT_EQ(s.GetGlobalBool("hags"), c.hags) << c.text;
    EXPECT_EQ(s.GetGlobalBool("hold_pd_handle"), c.hold) << c.text;
    EXPECT_EQ(s.GetGlobalBool("intel_auto_dblfwd"), c.intel) << c.text;
  }
}

TEST_F(ServerSettingsTest, FailedReloadKeepsValues) {
  write("[global]\ntcc=false\nextra=kept\n");
  ServerSettings s = load();
  EXPECT_EQ(s.Get("global", "extra"), "kept");
  // The missing file leaves merged_ as it was, including "extra", which no default supplies.
  EXPECT_FALSE(s.LoadFile((host_.dir() / "missing.conf").string()));
  EXPECT_FALSE(s.GetGlobalBool("tcc"));
  EXPECT_EQ(s.Get("global", "extra"), "kept");
}

}  // namespace
}  // namespace zemra
