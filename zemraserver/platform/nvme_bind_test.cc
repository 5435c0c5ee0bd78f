#include "zemraserver/platform/nvme_bind.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/text.h"

namespace zemra {
namespace {

using hostsim::json;

json two_controllers(json first = json::object(), json second = json::object()) {
  json m = hostsim::basic_machine();
  first["id"] = "nvme0";
  first["subnqn"] = "nqn.x:zero";
  second["id"] = "nvme1";
  second["subnqn"] = "nqn.x:one";
  hostsim::add_nvme_controller(m, first);
  hostsim::add_nvme_controller(m, second);
  return m;
}

std::string ctrl_path(const json& m, const std::string& id) {
  return hostsim::find_controller(m, id)["path"];
}

// What the host was asked around a switch, in order: command lines and
// driver installs.
std::vector<std::string> switch_journal(hostsim::Host& host) {
  std::vector<std::string> out;
  for (auto& e : host.journal().entries()) {
    if (e["op"] == "CreateProcess") out.push_back(e["command_line"]);
    if (e["op"] == "DiInstallDevice") out.push_back("install " + e["driver"].get<std::string>());
  }
  return out;
}

TEST(NvmeBind, AlreadyBoundInstallsNothing) {
  hostsim::ScopedHost host(two_controllers({{"driver", "zemra"}}));
  testing::LogCapture logs;
  std::u16string p = mb_to_wide(ctrl_path(host->machine(), "nvme0").c_str(), 65001);
  EXPECT_EQ(set_nvme_driver(p, true), 0);
  EXPECT_TRUE(host->journal().entries("DiInstallDevice").empty());
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Driver already binded"));
  EXPECT_TRUE(logs.has("zemra_binded=true, bind to zemra"));
  std::u16string other = mb_to_wide(ctrl_path(host->machine(), "nvme1").c_str(), 65001);
  EXPECT_EQ(set_nvme_driver(other, false), 0);  // already with stornvme
  EXPECT_TRUE(host->journal().entries("DiInstallDevice").empty());
  EXPECT_EQ(set_nvme_driver(u"\\\\?\\pci#nothing", true), -2);
}

TEST(NvmeBind, BindRunsTheSwitchSequence) {
  hostsim::ScopedHost host(two_controllers());
  host->journal().clear();
  ASSERT_EQ(nvme_bind("nqn.x:zero"), 0);
  const std::string sys = "C:\\Windows\\System32\\";
  const std::string sh = sys + "cmd.exe /c " + sys;
  EXPECT_EQ(switch_journal(*host), (std::vector<std::string>{
                                       sh + "diskperf.exe -N >nul 2>&1",
                                       sh + "taskkill.exe /F /IM taskmgr* >nul 2>&1",
                                       sh + "taskkill.exe /F /IM wmiapsrv* >nul 2>&1",
                                       "install Zemra NVMe Controller",
                                       sh + "diskperf.exe -Y >nul 2>&1",
                                   }));
  EXPECT_TRUE(hostsim::controller_bound(*host, "nvme0"));
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme1"));
  // The controller's disk left the standard driver; the service's driver
  // lists the controller.
  std::set<std::string> disks, own;
  ASSERT_EQ(list_disks(disks, false, true), 0);
  EXPECT_EQ(disks, std::set<std::string>{hostsim::find_disk(host->machine(), "nvme1")["path"]});
  ASSERT_EQ(zemra_os_nvme_list(own, true), 0);
  EXPECT_EQ(own, std::set<std::string>{ctrl_path(host->machine(), "nvme0")});

  // Bound already: nothing runs.
  host->journal().clear();
  EXPECT_EQ(nvme_bind("nqn.x:zero"), 0);
  EXPECT_TRUE(switch_journal(*host).empty());

  // And back.
  ASSERT_EQ(nvme_unbind("nqn.x:zero"), 0);
  EXPECT_EQ(switch_journal(*host).size(), 5u);
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme0"));
  disks.clear();
  ASSERT_EQ(list_disks(disks, false, true), 0);
  EXPECT_EQ(disks.size(), 2u);
}

TEST(NvmeBind, UnknownNqn) {
  hostsim::ScopedHost host(two_controllers());
  testing::LogCapture logs;
  host->journal().clear();
  EXPECT_EQ(nvme_bind("nqn.x:none"), -2);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to get devpath of nqn nqn.x:none"));
  EXPECT_EQ(nvme_unbind("nqn.x:one"), -2);  // not ours
  EXPECT_TRUE(switch_journal(*host).empty());
}

TEST(NvmeBind, InstallThatNeedsARebootStillSucceeds) {
  hostsim::ScopedHost host(two_controllers({{"install_needs_reboot", true}}));
  testing::LogCapture logs;
  EXPECT_EQ(nvme_bind("nqn.x:zero"), 0);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Please reboot to finish!!!\n"));
  EXPECT_TRUE(hostsim::controller_bound(*host, "nvme0"));
}

TEST(NvmeBind, NoMatchingDriverOrFailedInstall) {
  json m = two_controllers();
  for (auto& d : m["devices"])
    if (d.value("instance_id", std::string()) == hostsim::find_controller(m, "nvme0")["instance_id"])
      d["drivers"] = json::array({{{"description", "Standard NVM Express Controller"},
                                   {"inf", "C:\\Windows\\INF\\stornvme.inf"}}});
  hostsim::ScopedHost host(m);
  testing::LogCapture logs;
  EXPECT_EQ(nvme_bind("nqn.x:zero"), -19);
  EXPECT_TRUE(logs.has(spdlog::level::err, "No compatible driver to bind the controller"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "bind nqn.x:zero failed"));
  EXPECT_TRUE(host->journal().entries("DiInstallDevice").empty());

  host->faults().add({.op = "DiInstallDevice", .target = "", .error = 5});
  EXPECT_EQ(nvme_bind("nqn.x:one"), -22);
  EXPECT_TRUE(logs.has(spdlog::level::err, "DiInstallDevice failed: 5"));
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme1"));
}

TEST(NvmeBind, UnbindUnused) {
  json m = hostsim::basic_machine();
  for (int i = 0; i < 3; ++i)
    hostsim::add_nvme_controller(m, {{"id", "nvme" + std::to_string(i)},
                                     {"subnqn", "nqn.x:" + std::to_string(i)},
                                     {"driver", "zemra"}});
  hostsim::ScopedHost host(m);
  // nvme1 is configured; nvme2's identity cannot be read.
  host->faults().add({.op = "DeviceIoControl", .target = "0x002D1400 " + ctrl_path(m, "nvme2"),
                      .count = -1});
  testing::LogCapture logs;
  ASSERT_EQ(unbind_unused_nvme({"nqn.x:1  "}), 0);
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme0"));
  EXPECT_TRUE(hostsim::controller_bound(*host, "nvme1"));
  EXPECT_TRUE(hostsim::controller_bound(*host, "nvme2"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Keep " + ctrl_path(m, "nvme2")));
  // No commands around this pass.
  for (auto& e : host->journal().entries()) EXPECT_NE(e["op"], "CreateProcess");

  host->faults().clear();
  ASSERT_EQ(unbind_unused_nvme({}), 0);
  for (const char* id : {"nvme0", "nvme1", "nvme2"}) EXPECT_FALSE(hostsim::controller_bound(*host, id));
}

TEST(NvmeBind, UnbindByPathUsesTheGivenName) {
  hostsim::ScopedHost host(two_controllers({{"driver", "zemra"}}));
  testing::LogCapture logs;
  EXPECT_EQ(nvme_unbind_by_path("nqn.x:zero", ctrl_path(host->machine(), "nvme0")), 0);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "unbind nqn.x:zero done"));
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme0"));
}

}  // namespace
}  // namespace zemra
