// zemractl talking to a real zemra_server: the process check, the dial, Ping
// with the shared mask and the Version call all have to agree between the
// two programs.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "tests/server_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
  int status = -1;
  std::string out, err;
};

// The file's whole contents as bytes; a file that cannot be opened yields an empty string, so a
// missing output file reads as no output.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ClientAgainstService : public ::testing::Test {
 protected:
  // Each process gets its own folder, rebuilt empty, with a simulated host holding one 64 MiB NVMe
  // drive and an install folder; no server is started here, so each test decides whether one runs.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto machine = hostsim::basic_machine(4);
    hostsim::add_nvme_drive(machine, 0, 64 << 20);
    hostsim::Host::create(root_ / "host", machine);
    zemra_test::make_install_folder(root_);
    port_ = zemra_test::free_port();
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }

  // Forks and execs zemractl with the test's arguments, then waits for it and reads back what it
  // wrote; both output files are overwritten on every call.
  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), ZEMRACTL_BIN_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (root_ / "ctl.out").string(), err = (root_ / "ctl.err").string();
    const std::string pf = (root_ / "pf").string(), host = (root_ / "host").string();
    pid_t pid = ::fork();
    // The environment is set in the child only, so the test process keeps its own ProgramFiles and
    // ZEMRA_HOST.
    if (pid == 0) {
      ::setenv("ProgramFiles", pf.c_str(), 1);
      ::setenv("ZEMRA_HOST", host.c_str(), 1);
      FILE* o = std::freopen(out.c_str(), "w", stdout);
      FILE* e = std::freopen(err.c_str(), "w", stderr);
      (void)o;
      (void)e;
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Result r;
    int st = 0;
    // The status is set only for a normal exit; a child ended by a signal leaves it at -1.
    if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // Runs `version` until the service answers it (start-up takes a moment).
  Result version_when_up(const std::vector<std::string>& extra = {}) {
    // Retries up to 100 times, 100 ms apart; a run counts as answered once the kernel driver
    // version starting with "1" shows in the text or JSON form, and the last run is returned even
    // if none matched.
    std::vector<std::string> args{"version", "--daemon-port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r;
    for (int i = 0; i < 100; ++i) {
      r = ctl(args);
      if (r.out.find("zemra kernel driver version:  1") != std::string::npos ||
          r.out.find("\"ZemraKernelDriverVersion\": \"1") != std::string::npos)
        break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }

  fs::path root_;
  int port_ = 0;
  zemra_test::Proc server_;
};

TEST_F(ClientAgainstService, VersionComesFromTheRunningService) {
  server_ = zemra_test::start_server(root_, {"debug", "-p", std::to_string(port_)});
  Result r = version_when_up();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "zemractl version:             Vazerazuro 1.2.5-85.gbf28c6f2.001\n"
            "zemra_server version:         Vazerazuro 1.2.5-85.gbf28c6f2.001\n"
            "zemra kernel driver version:  1.0.0.0\n");
  EXPECT_EQ(r.err, "Zemractl version successfully.\n");

  // The same call in JSON form, with the version fields under "Result".
  Result j = version_when_up({"--format", "json"});
  EXPECT_EQ(j.status, 0);
  auto doc = nlohmann::ordered_json::parse(j.out);
  EXPECT_EQ(doc["ErrorCode"], 0);
  EXPECT_EQ(doc["Result"]["ZemraServerVersion"], "Vazerazuro 1.2.5-85.gbf28c6f2.001");
  EXPECT_EQ(doc["Result"]["ZemraKernelDriverVersion"], "1.0.0.0");
}

// With the service stopped the client asks the installed program itself,
// and passes its answer on as it is.
TEST_F(ClientAgainstService, VersionFallsBackToTheInstalledProgram) {
  // No server runs in this test, so the client can only reach the copied program; the expected
  // text has an empty line after the server version and an empty kernel driver version.
  fs::copy_file(zemra_test::server_bin(), root_ / "pf" / "Vazerazuro" / "bin" / "zemra_server");
  Result r = ctl({"version", "--daemon-port", std::to_string(port_)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "zemractl version:             Vazerazuro 1.2.5-85.gbf28c6f2.001\n"
            "zemra_server version:         1.2.5-85.gbf28c6f2.001\n\n"
            "zemra kernel driver version:  \n");
}

}  // namespace
