/*
 * Tests the driver switch against a simulated Windows host. Each test builds a machine description
 * and installs it with ScopedHost. It then checks the host's journal of calls, each controller's
 * bound state and the captured log. two_controllers gives two controllers with known NQNs, on the
 * standard driver unless the caller's fields set a driver. switch_journal cuts the journal down to
 * command lines and installs, so the exact sequence of a switch can be compared. The last test
 * follows one controller through both drivers using the kernel driver's queries and internal I/O.
 */
#include "zemraserver/platform/nvme_bind.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/text.h"

namespace zemra {
namespace {

using hostsim::json;

json two_controllers(json first = json::object(), json second = json::object()) {
  json m = hostsim::basic_machine();
  // id and subnqn are written after the caller's fields are taken, so callers can only change the
  // other fields, such as the driver.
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
    // Only process starts and driver installs are kept. All other journal entries are dropped so
    // the comparison covers the switch alone.
    if (e["op"] == "CreateProcess") out.push_back(e["command_line"]);
    if (e["op"] == "DiInstallDevice") out.push_back("install " + e["driver"].get<std::string>());
  }
  return out;
}

TEST(NvmeBind, AlreadyBoundInstallsNothing) {
  hostsim::ScopedHost host(two_controllers({{"driver", "zemra"}}));
  testing::LogCapture logs;
  // 65001 is the UTF-8 code page, the same one set_nvme_driver uses to convert the path back.
  std::u16string p = mb_to_wide(ctrl_path(host->machine(), "nvme0").c_str(), 65001);
  EXPECT_EQ(set_nvme_driver(p, true), 0);
  EXPECT_TRUE(host->journal().entries("DiInstallDevice").empty());
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Driver already binded"));
  EXPECT_TRUE(logs.has("zemra_binded=true, bind to zemra"));
  std::u16string other = mb_to_wide(ctrl_path(host->machine(), "nvme1").c_str(), 65001);
  EXPECT_EQ(set_nvme_driver(other, false), 0);  // already with stornvme
  EXPECT_TRUE(host->journal().entries("DiInstallDevice").empty());
  // An interface path the setup API cannot open gives -2 before any driver is read.
  EXPECT_EQ(set_nvme_driver(u"\\\\?\\pci#nothing", true), -2);
}

TEST(NvmeBind, BindRunsTheSwitchSequence) {
  hostsim::ScopedHost host(two_controllers());
  host->journal().clear();
  ASSERT_EQ(nvme_bind("nqn.x:zero"), 0);
  // The expected lines assume the simulated host reports C:\\Windows as its Windows folder.
  const std::string sys = "C:\\Windows\\System32\\";
  const std::string sh = sys + "cmd.exe /c " + sys;
  // Three commands, then the install, then the last command: the install always sits between
  // cmds[2] and cmds[3].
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
  // With these flags list_disks returns only nvme1's disk once nvme0 has moved to the service's
  // driver.
  EXPECT_EQ(disks, std::set<std::string>{hostsim::find_disk(host->machine(), "nvme1")["path"]});
  ASSERT_EQ(zemra_os_nvme_list(own, true), 0);
  EXPECT_EQ(own, std::set<std::string>{ctrl_path(host->machine(), "nvme0")});

  // Bound already: nothing runs.
  host->journal().clear();
  // The standard-driver lookup fails and the service's lookup finds the NQN, so nvme_bind returns
  // 0 with no commands and no install.
  EXPECT_EQ(nvme_bind("nqn.x:zero"), 0);
  EXPECT_TRUE(switch_journal(*host).empty());

  // And back.
  ASSERT_EQ(nvme_unbind("nqn.x:zero"), 0);
  // The unbind runs the same five steps, this time installing the standard driver.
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
  // -2 is the lookup's not-found code, passed through by nvme_bind.
  EXPECT_EQ(nvme_bind("nqn.x:none"), -2);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to get devpath of nqn nqn.x:none"));
  // nqn.x:one is on the standard driver, so the lookup among the service's controllers fails and
  // the unbind runs nothing.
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
  // nvme0 is given only the standard driver as compatible. A bind then finds no match: -19 and no
  // install.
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

  // From here every install fails with error 5. A driver was still chosen, so the code is -22
  // rather than -19, and nvme1 stays on the standard driver.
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
  // nvme2's request fails on every call (count -1), so its NQN cannot be read and it stays bound
  // with a warning. "nqn.x:1  " is trimmed to match nvme1, which stays, while nvme0 is unbound.
  ASSERT_EQ(unbind_unused_nvme({"nqn.x:1  "}), 0);
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme0"));
  EXPECT_TRUE(hostsim::controller_bound(*host, "nvme1"));
  EXPECT_TRUE(hostsim::controller_bound(*host, "nvme2"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Keep " + ctrl_path(m, "nvme2")));
  // No commands around this pass.
  for (auto& e : host->journal().entries()) EXPECT_NE(e["op"], "CreateProcess");

  host->faults().clear();
  // With no wanted NQNs and no faults, every controller is unbound.
  ASSERT_EQ(unbind_unused_nvme({}), 0);
  for (const char* id : {"nvme0", "nvme1", "nvme2"}) EXPECT_FALSE(hostsim::controller_bound(*host, id));
}

TEST(NvmeBind, UnbindByPathUsesTheGivenName) {
  hostsim::ScopedHost host(two_controllers({{"driver", "zemra"}}));
  testing::LogCapture logs;
  // The given name is used only in the log; the path alone decides the controller.
  EXPECT_EQ(nvme_unbind_by_path("nqn.x:zero", ctrl_path(host->machine(), "nvme0")), 0);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "unbind nqn.x:zero done"));
  EXPECT_FALSE(hostsim::controller_bound(*host, "nvme0"));
}

// One controller, seen the ways the NVMe drive's bring-up sees it: found by
// its NQN among the kernel driver's controllers, identified, described by the
// driver's query and written through internal I/O. The driver follows the
// binding as it is switched.
TEST(NvmeBind, KernelDriverFollowsTheBinding) {
  json m = hostsim::basic_machine();
  const std::string nqn = "nqn.2024-01.io.zemra:sim:nvme0";
  ASSERT_EQ(hostsim::add_nvme_drive(m, 0, 128 << 20), "nvme0");
  hostsim::add_nvme_controller(m, {{"id", "stornvme0"}, {"size", 96 << 20}, {"lbads", 12},
                                   {"subnqn", "nqn.x:std"}});
  hostsim::ScopedHost host(m);
  auto drv = open_zemra_interface();
  ASSERT_TRUE(drv);

  std::string path, got, model, serial, fw, transport;
  uint64_t size = 0;
  // true means the lookup searches the service's driver's controllers.
  ASSERT_EQ(get_devpath_by_nqn(nqn, path, true), 0);
  EXPECT_EQ(path, ctrl_path(m, "nvme0"));
  ASSERT_EQ(zemra_os_nvme_get_info(path, got, model, serial, fw, size, transport), 0);
  EXPECT_EQ(got, nqn);
  EXPECT_EQ(size, 128u << 20);
  // Its disk is not offered to the standard driver's listings.
  std::set<std::string> disks;
  ASSERT_EQ(list_disks(disks, false, true), 0);
  EXPECT_EQ(disks, std::set<std::string>{hostsim::find_disk(m, "stornvme0")["path"]});

  auto query = [&](const std::string& key, PciNvmeQuery& q) {
    q = PciNvmeQuery{};
    // The copy is bounded so the last byte of the zeroed guid field stays a terminator.
    std::strncpy(q.guid, key.c_str(), sizeof q.guid - 1);
    return ioctl_query_pci_nvme(drv, &q);
  };
  PciNvmeQuery q;
  ASSERT_EQ(query(nqn, q), 0);
  EXPECT_EQ(q.nr_sects, (64u << 20) / 512);  // the driver keeps the last 64 MiB
  EXPECT_EQ(q.lba_shift, 9);
  EXPECT_EQ(std::string(q.model, sizeof q.model), model);  // as Identify Controller has them
  EXPECT_EQ(std::string(q.serial, sizeof q.serial), serial);
  EXPECT_EQ(serial, "SIM00000000" + std::string(9, ' '));
  const uint32_t inst = q.driver_instance;
  // -12 is the answer for a controller that sits on the standard driver.
  EXPECT_EQ(query("nqn.x:std", q), -12);  // on the standard driver

  std::vector<uint8_t> data(4096, 0x5A), back(4096);
  // Writes and reads go through the driver instance found above. The data written is later read
  // back at byte offset 8192 through the standard driver.
  auto io = [&](uint32_t dir, std::vector<uint8_t>& buf) {
    return ioctl_pci_internal_io(
        drv, {1, inst, dir, 0, reinterpret_cast<uintptr_t>(buf.data()), 8192, buf.size()});
  };
  ASSERT_EQ(io(kIoWrite, data), 0);
  ASSERT_EQ(io(kIoRead, back), 0);
  EXPECT_EQ(back, data);

  // Given back to the standard driver: the driver no longer answers for it,
  // and its disk, with the data written, is the standard driver's.
  ASSERT_EQ(nvme_unbind(nqn), 0);
  EXPECT_EQ(query(nqn, q), -12);
  // I/O through the old instance gives -5 once the controller has left the service's driver.
  EXPECT_EQ(io(kIoRead, back), -5);
  disks.clear();
  ASSERT_EQ(list_disks(disks, false, true), 0);
  EXPECT_EQ(disks.size(), 2u);
  std::vector<uint8_t> raw(4096);
  ASSERT_EQ(dev_rw(hostsim::find_disk(m, "nvme0")["path"], raw.data(), 8192, raw.size(), true), 0);
  EXPECT_EQ(raw, data);

  // Bound again, it keeps its instance; the other controller, once bound,
  // is answered with its own geometry.
  ASSERT_EQ(nvme_bind(nqn), 0);
  ASSERT_EQ(query(nqn, q), 0);
  // A rebind keeps the controller's driver instance number.
  EXPECT_EQ(q.driver_instance, inst);
  ASSERT_EQ(nvme_bind("nqn.x:std"), 0);
  ASSERT_EQ(query("nqn.x:std", q), 0);
  EXPECT_NE(q.driver_instance, inst);
  // The standard controller's 96 MiB less the 64 MiB the driver keeps gives 32 MiB. This is
  // counted in 512-byte sectors even though its LBA size is 4096 (lba_shift 12).
  EXPECT_EQ(q.nr_sects, (32u << 20) / 512);
  EXPECT_EQ(q.lba_shift, 12);
}

}  // namespace
}  // namespace zemra
