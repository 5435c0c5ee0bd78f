#include "zemraserver/platform/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win_registry.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/paths.h"
#include "zemraserver/platform/registry.h"
#include "zemraserver/platform/text.h"

namespace zemra {
namespace {

using hostsim::json;

TEST(Exec, CommandResults) {
  hostsim::ScopedHost host(json{{"commands", json::array({
      {{"command", "fails"}, {"stdout", "x"}, {"exit_code", 1}},
      {{"prefix", "dmsetup status "}, {"stdout", std::string(300, 'o') + "\n"}, {"exit_code", 0}},
  })}});
  size_t handles = hostsim::open_handle_count();
  std::string out;
  int code = 0;
  EXPECT_EQ(os_exec("fails", out, &code), -5);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(code, 1);
  out.clear();
  EXPECT_EQ(os_exec("dmsetup status /dev/mapper/dg0vd1", out), 0);
  EXPECT_EQ(out, std::string(300, 'o') + "\n");
  testing::LogCapture log;
  EXPECT_EQ(os_exec("no-such-program", out), -40);
  EXPECT_TRUE(log.has(spdlog::level::err, "os_exec launch failed. (2)"));
  EXPECT_EQ(hostsim::open_handle_count(), handles);  // every handle closed
  auto runs = host->journal().entries("CreateProcess");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1]["command_line"], "dmsetup status /dev/mapper/dg0vd1");
}

TEST(Registry, HwSchModeWrittenOnceThenKept) {
  hostsim::ScopedHost host;
  bool reboot = false;
  set_hw_sch_mode(reboot);
  EXPECT_TRUE(reboot);
  EXPECT_EQ(host->journal().entries("RegSetValueEx").size(), 1u);
  set_hw_sch_mode(reboot);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(host->journal().entries("RegSetValueEx").size(), 1u);
  // The value lives in the host's registry file.
  auto st = host->load_state("registry");
  EXPECT_EQ(st["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"], 2);
}

TEST(Registry, FailedSetLeavesFlagClear) {
  json m = json::object();
  m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 1;
  hostsim::ScopedHost host(m);
  host->faults().add({"RegSetValueEx", "HwSchMode", hostsim::FaultMode::kImmediate, 5, 1, 0});
  testing::LogCapture log;
  bool reboot = true;
  set_hw_sch_mode(reboot);
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to set reg HwSchMode. rc=5"));
}

TEST(Paths, ProgramFilesFromEnvironment) {
  const char* old = std::getenv("ProgramFiles");
  std::string saved = old ? old : "";
  ::setenv("ProgramFiles", "/srv/pf", 1);
  EXPECT_EQ(config_file_path(), "/srv/pf/Vazerazuro/conf/zemra.conf");
  EXPECT_EQ(log_dir_path(), "/srv/pf/Vazerazuro/logs/");
  EXPECT_EQ(vendor_yaml_file_path(), "/srv/pf/Vazerazuro/led_conf/vendor.yaml");
  EXPECT_EQ(map_windows_path("C:/Program Files/Vazerazuro/l10n/en-us.json"),
            "/srv/pf/Vazerazuro/l10n/en-us.json");
  ::unsetenv("ProgramFiles");
  EXPECT_EQ(server_conf_file_path(), "/opt/Vazerazuro/conf/zemraserver.conf");
  if (old) ::setenv("ProgramFiles", saved.c_str(), 1);
}

TEST(Text, RoundTripAndFirstNul) {
  const char* s = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  std::u16string w = mb_to_wide(s, 65001);
  EXPECT_EQ(w, u"caf\u00E9 \U0001F600");
  EXPECT_EQ(wide_to_mb(w.c_str(), 65001), s);
  EXPECT_EQ(mb_to_wide("", 65001), u"");
  char16_t with_nul[] = {u'a', u'\0', u'b', u'\0'};
  EXPECT_EQ(wide_to_mb(with_nul, 65001), "a");
}

}  // namespace
}  // namespace zemra
