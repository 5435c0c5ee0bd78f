// zemra_server hears the simulated machine: drives pulled and put back and
// power events reach the running program, in console mode through its hidden
// window and as a Windows service through its control handler.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostsim/driver.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/operations.h"
#include "hostsim/win_notify.h"
#include "hostsim/win_service.h"
#include "tests/server_program.h"

namespace {

namespace fs = std::filesystem;
namespace win = hostsim::win;
using hostsim::json;
using namespace std::chrono_literals;
using zemra_test::free_port;
using zemra_test::Proc;
using zemra_test::start_server;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parameterised on the run mode: true runs the program as a service started by the service
// manager, false runs it in console (debug) mode.
class DeviceEventsProgram : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The folder name holds the pid and the mode, so the Console and Service runs and concurrent
    // test processes never share a host or install folder.
    root_ = fs::temp_directory_path() /
            ("zemra_devev_" + std::to_string(::getpid()) + "_" + (GetParam() ? "svc" : "console"));
    // Clears what an earlier aborted run with the same pid may have left before the host is
    // created.
    fs::remove_all(root_);
    fs::create_directories(root_);
    json m = hostsim::basic_machine(4);
    hostsim::add_nvme_drive(m, 0, 1ull << 30);
    host_ = hostsim::Host::create(root_ / "host", m);
    // Makes this host the one the test's own win:: calls act on; TearDown clears it again before
    // the folder is removed.
    hostsim::Host::set_current(host_);
    install_ = zemra_test::make_install_folder(root_);
  }
  void TearDown() override {
    hostsim::Host::set_current(nullptr);
    fs::remove_all(root_);
  }

  // With an empty `scm_service` the hook removes kScmServiceEnv, otherwise it sets it to that
  // name, so the started program sees whether the service manager launched it.
  Proc start(const std::vector<std::string>& args, const std::string& scm_service = "") {
    return start_server(root_, args, [&] {
      if (scm_service.empty())
        ::unsetenv(win::kScmServiceEnv);
      else
        ::setenv(win::kScmServiceEnv, scm_service.c_str(), 1);
    });
  }
  std::string log_text() const { return read_text(install_ / "logs" / "zemra_server.log"); }
  // Keeps the journal entries whose "op" equals `op`, in file order; entries without "op" never
  // match a non-empty op.
  std::vector<json> journal(const std::string& op) const {
    std::vector<json> v;
    for (auto& e : hostsim::Journal::read_file(root_ / "host" / "journal.jsonl"))
      if (e.value("op", "") == op) v.push_back(e);
    return v;
  }
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    return zemra_test::until(limit, cond);
  }
  // Polls the log until `text` appears, for up to 20 s; false if it never does.
  bool logged(const std::string& text) {
    return wait_for([&] { return log_text().find(text) != std::string::npos; });
  }

  fs::path root_;
  fs::path install_;
  std::shared_ptr<hostsim::Host> host_;
};

TEST_P(DeviceEventsProgram, PullPowerAndInsertReachTheService) {
  const bool service = GetParam();
  const int port = free_port();
  Proc p;
  // Service mode installs first and needs exit code 0 from that, then starts the program under the
  // name "ZemraServer".
  if (service) {
    Proc install = start({"install"});
    ASSERT_EQ(install.wait(20s), 0);
    p = start({"-p", std::to_string(port)}, "ZemraServer");
  } else {
    p = start({"debug", "-p", std::to_string(port)});
  }
  ASSERT_TRUE(logged("Server listening on")) << log_text();
  // Both registrations, for the recipient of the mode.
  ASSERT_TRUE(wait_for([&] { return journal("RegisterDeviceNotification").size() >= 2; }));
  auto regs = journal("RegisterDeviceNotification");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0]["type"], "interface");
  EXPECT_EQ(regs[0]["class"], "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
  EXPECT_EQ(regs[1]["type"], "handle");
  for (const auto& r : regs) {
    EXPECT_EQ(r["error"], 0) << r.dump();
    EXPECT_EQ(r["recipient"], service ? "service" : "window");
  }

  // The service gave the controller, which no stored drive names, back to
  // the standard driver at start: its disk comes and goes through the
  // storage stack. The kernel driver's own events come with its handle.
  const std::string nqn = "nqn.2024-01.io.zemra:sim:nvme0";
  const std::string disk = hostsim::find_disk(*host_->view(), "nvme0").value("path", std::string());
  // The pull is only made after the controller has been handed back through DiInstallDevice, so
  // the removal is expected to come through the storage stack.
  ASSERT_TRUE(wait_for([&] { return !journal("DiInstallDevice").empty(); }));
  ASSERT_EQ(hostsim::pull_disk(*host_, "nvme0"), 0);
  EXPECT_TRUE(logged("ZemraService::handle_disk_removed: " + disk)) << log_text();
  hostsim::raise_device_event(*host_, 1, nqn);
  EXPECT_TRUE(logged("ZEMRA event 1 nqn " + nqn)) << log_text();
  ASSERT_EQ(hostsim::power_event(*host_, win::PBT_APMSUSPEND), 0);
  ASSERT_EQ(hostsim::power_event(*host_, win::PBT_APMRESUMESUSPEND), 0);
  ASSERT_EQ(hostsim::insert_disk(*host_, "nvme0"), 0);
  EXPECT_TRUE(logged("ZemraService::handle_disk_added: " + disk)) << log_text();
  hostsim::raise_device_event(*host_, 0, nqn);
  EXPECT_TRUE(logged("ZEMRA event 0 nqn " + nqn)) << log_text();
  // Debug lines reach the file with the next flush.
  EXPECT_TRUE(logged("HandlePowerEvent PBT_APMRESUMESUSPEND"));
  const std::string text = log_text();
  // A line that is absent gives npos, the largest size_t, so it fails any check where it must come
  // first; for example, a missing `removed` makes `removed < ev1` false.
  const size_t removed = text.find("handle_disk_removed: " + disk), ev1 = text.find("ZEMRA event 1"),
               suspend = text.find("HandlePowerEvent PBT_APMSUSPEND"),
               resume = text.find("HandlePowerEvent PBT_APMRESUMESUSPEND"),
               added = text.find("handle_disk_added: " + disk), ev0 = text.find("ZEMRA event 0");
  EXPECT_LT(removed, ev1);
  EXPECT_LT(ev1, suspend);
  EXPECT_LT(suspend, resume);
  EXPECT_LT(resume, added);
  EXPECT_LT(added, ev0);

  // The service is stopped through the service manager and the console program with Ctrl-C; both
  // must end with exit code 0.
  if (service) {
    auto* scm = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    auto* svc = win::OpenServiceA(scm, "ZemraServer", win::SERVICE_ALL_ACCESS);
    ASSERT_TRUE(svc);
    win::SERVICE_STATUS st;
    ASSERT_TRUE(win::ControlService(svc, win::SERVICE_CONTROL_STOP, &st));
    win::CloseServiceHandle(svc);
    win::CloseServiceHandle(scm);
  } else {
    ::kill(p.pid, SIGINT);
  }
  EXPECT_EQ(p.wait(20s), 0) << log_text();
}

// Names the two instances Console (false) and Service (true).
INSTANTIATE_TEST_SUITE_P(Modes, DeviceEventsProgram, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Service" : "Console"; });

}  // namespace
