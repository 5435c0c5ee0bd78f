/*
 * Tests process launching, the registry step for the graphics scheduling mode, the program folder
 * paths and text conversion on a simulated host. Each test configures the host's commands,
 * registry and faults. The host journals every call, which the tests use to count launches and
 * registry writes. Comparing the open handle count before and after shows that each path closes
 * what it opens.
 */
#include "zemraserver/platform/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/testing.h"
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
  // A non-zero exit still collects the output and reports the status, but answers -5.
  EXPECT_EQ(os_exec("fails", out, &code), -5);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(code, 1);
  out.clear();
  // 301 bytes of output take four full 64-byte reads and one of 45, and the test expects them
  // joined in order.
  EXPECT_EQ(os_exec("dmsetup status /dev/mapper/dg0vd1", out), 0);
  EXPECT_EQ(out, std::string(300, 'o') + "\n");
  testing::LogCapture log;
  EXPECT_EQ(os_exec("no-such-program", out), -40);
  EXPECT_TRUE(log.has(spdlog::level::err, "os_exec launch failed. (2)"));
  EXPECT_EQ(hostsim::open_handle_count(), handles);  // every handle closed
  auto runs = host->journal().entries("CreateProcess");
  // The failed launch of no-such-program is journaled too, which makes three launches in all.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1]["command_line"], "dmsetup status /dev/mapper/dg0vd1");
}

// Output is read in pieces of up to 64 bytes, each ending at its first NUL.
TEST(Exec, OutputPiecesEndAtTheirFirstNul) {
  // 5 + 59 bytes fill the first 64-byte read exactly, and the 11 'y' come in a second read. The
  // first read contributes only "ab".
  std::string text = std::string("ab\0cd", 5) + std::string(59, 'x') + std::string(11, 'y');
  hostsim::ScopedHost host(json{{"commands", json::array({{{"command", "nul"}, {"stdout", text}}})}});
  std::string out = "kept:";
  EXPECT_EQ(os_exec("nul", out), 0);
  EXPECT_EQ(out, "kept:ab" + std::string(11, 'y'));  // appended, not replaced
}

TEST(Exec, StartFailures) {
  hostsim::ScopedHost host(json{{"commands", json::array({{{"command", "denied"}, {"start_error", 5}}})}});
  size_t handles = hostsim::open_handle_count();
  struct Case {
    const char* command;
    const char* fault_op;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  } cases[] = {
      {"denied", nullptr,
       {{spdlog::level::debug, "os_exec (denied)\n"}, {spdlog::level::err, "os_exec launch failed. (5)\n"}}},
      {"anything", "CreatePipe", {{spdlog::level::err, "Create stdout pipe pair failed.(8)\n"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.fault_op) host->faults().add({c.fault_op, "", hostsim::FaultMode::kImmediate, 8, 1, 0});
    testing::LogCapture log;
    std::string out;
    // Both cases answer -40. A failed launch logs the command at debug level before the error; a
    // failed pipe logs only the error.
    EXPECT_EQ(os_exec(c.command, out), -40);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, c.lines[i].first);
      EXPECT_EQ(lines[i].text, c.lines[i].second);
    }
    // Checked for each case: a failed launch closes both pipe ends it had opened.
    EXPECT_EQ(hostsim::open_handle_count(), handles);
  }
}

TEST(Exec, SeveralThreadsRunCommandsAtOnce) {
  hostsim::ScopedHost host(json{{"commands", json::array({{{"prefix", "echo "}, {"stdout", "out"}}})}});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string out;
        if (os_exec("echo " + std::to_string(t), out) == 0 && out == "out") ++ok;
      }
    });
  for (auto& t : threads) t.join();
  // Six threads run ten commands each, and every run must return its own full output.
  EXPECT_EQ(ok, 60);
}

TEST(Registry, HwSchModeSteps) {
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  struct Case {
    const char* name;
    json initial;          // HwSchMode in the machine's registry; null: absent
    const char* fault_op;  // null: none
    bool reboot;
    size_t writes;
    std::string text;  // a line that must be logged
    spdlog::level::level_enum level;
  } cases[] = {
      {"already 2", 2, nullptr, false, 0, "", spdlog::level::off},
      {"1 becomes 2", 1, nullptr, true, 1, "", spdlog::level::off},
      {"absent counts as 0", json(), nullptr, true, 1, "Failed to read reg HwSchMode. rc=2", spdlog::level::debug},
      {"unreadable counts as 0", 2, "RegGetValue", true, 1, "Failed to read reg HwSchMode. rc=5", spdlog::level::debug},
      {"key cannot be opened", 1, "RegCreateKeyEx", false, 0, "Failed to open reg HwSchMode. rc=5", spdlog::level::err},
      {"value cannot be set", 1, "RegSetValueEx", false, 0, "Failed to set reg HwSchMode. rc=5", spdlog::level::err},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = json::object();
    m["registry"][key] = json::object();
    if (!c.initial.is_null()) m["registry"][key]["HwSchMode"] = c.initial;
    hostsim::ScopedHost host(m);
    if (c.fault_op) host->faults().add({c.fault_op, "GraphicsDrivers", hostsim::FaultMode::kImmediate, 5, 1, 0});
    testing::LogCapture log;
    // The flag starts at the opposite of the expected value, so the check shows set_hw_sch_mode
    // assigns it on every path.
    bool reboot = !c.reboot;
    set_hw_sch_mode(reboot);
    EXPECT_EQ(reboot, c.reboot);
    auto writes = host->journal().entries("RegSetValueEx");
    // A value of 2 needs no write. Absent or unreadable values count as 0 and are written. A
    // failure to open the key or to set the value leaves no recorded write.
    EXPECT_EQ(writes.size(), c.writes);
    if (!writes.empty()) {
      EXPECT_EQ(writes[0]["value"], 2);
      EXPECT_EQ(writes[0]["type"], 4);  // REG_DWORD
    }
    if (!c.text.empty()) {
      EXPECT_TRUE(log.has(c.level, c.text));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(Registry, HwSchModeWrittenOnceThenKept) {
  hostsim::ScopedHost host;
  bool reboot = false;
  set_hw_sch_mode(reboot);
  EXPECT_TRUE(reboot);
  EXPECT_EQ(host->journal().entries("RegSetValueEx").size(), 1u);
  // The second call reads back the 2 it wrote, so it neither writes again nor asks for a reboot.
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
  // A reboot flag that is already true is cleared when the write fails.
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
  // With the variable unset, paths fall back to a fixed /opt root.
  EXPECT_EQ(server_conf_file_path(), "/opt/Vazerazuro/conf/zemraserver.conf");
  if (old) ::setenv("ProgramFiles", saved.c_str(), 1);
}

TEST(Paths, EverySuffix) {
  const char* old = std::getenv("ProgramFiles");
  std::string saved = old ? old : "";
  ::setenv("ProgramFiles", "/pf", 1);
  struct Case {
    std::string got, want;
  } cases[] = {
      {config_file_path(), "/pf/Vazerazuro/conf/zemra.conf"},
      {server_conf_file_path(), "/pf/Vazerazuro/conf/zemraserver.conf"},
      {event_db_file_path(), "/pf/Vazerazuro/conf/event.db"},
      {log_dir_path(), "/pf/Vazerazuro/logs/"},
      {log_file_path(), "/pf/Vazerazuro/logs/zemra_server.log"},
      {stdout_log_file_path(), "/pf/Vazerazuro/logs/zemra_server.stdout.log"},
      {led_conf_dir_path(), "/pf/Vazerazuro/led_conf/"},
      {vendor_yaml_file_path(), "/pf/Vazerazuro/led_conf/vendor.yaml"},
      {l10n_dir_path(), "/pf/Vazerazuro/l10n/"},
      {map_windows_path("c:\\PROGRAM FILES\\Vazerazuro\\l10n\\en-us.json"), "/pf/Vazerazuro/l10n/en-us.json"},
      {map_windows_path("C:/Program FilesX/a"), "C:/Program FilesX/a"},
      {map_windows_path("D:\\data\\x"), "D:/data/x"},
  };
  // map_windows_path matches the program folder prefix in any letter case and with either
  // separator. It leaves a prefix that runs on into a longer name (FilesX) unchanged, and turns
  // backslashes into forward slashes in other paths.
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A folder that cannot be obtained: the path starts with the suffix.
  ::setenv("ProgramFiles", std::string(300, 'p').c_str(), 1);
  EXPECT_EQ(config_file_path(), "/Vazerazuro/conf/zemra.conf");
  if (old) ::setenv("ProgramFiles", saved.c_str(), 1);
  else ::unsetenv("ProgramFiles");
}

TEST(Text, RoundTripAndFirstNul) {
  const char* s = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  // Code page 65001 is passed explicitly. The expected text includes a character outside the Basic
  // Multilingual Plane, so the round trip also covers a surrogate pair.
  std::u16string w = mb_to_wide(s, 65001);
  EXPECT_EQ(w, u"caf\u00E9 \U0001F600");
  EXPECT_EQ(wide_to_mb(w.c_str(), 65001), s);
  EXPECT_EQ(mb_to_wide("", 65001), u"");
  char16_t with_nul[] = {u'a', u'\0', u'b', u'\0'};
  // Conversion stops at the first NUL, so the 'b' after it is dropped.
  EXPECT_EQ(wide_to_mb(with_nul, 65001), "a");
}

}  // namespace
}  // namespace zemra
