// The host tool's refusals of a command line name what was wrong before the
// usage: an unset ZEMRA_HOST, a bad value, an unknown word.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"

namespace hostsim {
namespace {

std::string tool() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zemra-hostsim").string();
}

struct Ran {
  int status = -1;
  std::string err;
};

// Runs the tool with `env` before it; its standard error is kept.
Ran run(const std::string& env, const std::string& args) {
  const std::string cmd = env + " " + tool() + " " + args + " 2>&1 >/dev/null";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.err.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ToolArgs, RefusalsNameTheProblem) {
  json m = basic_machine();
  add_nvme_drive(m, 0, 1 << 20);
  ScopedHost host(m);
  const std::string with_host = "ZEMRA_HOST=" + host->dir().string();
  const struct {
    std::string env, args, first_line;
  } cases[] = {
      {"env -u ZEMRA_HOST", "pull nvme1",
       "zemra-hostsim: ZEMRA_HOST is not set: name the host folder as DIR or export ZEMRA_HOST"},
      {with_host, "power bogus",
       "zemra-hostsim: unknown power event bogus (expects suspend, resume, resume-automatic, power-status or a "
       "number)"},
      {with_host, "gpu-report nvme0 weird", "zemra-hostsim: unknown report weird (expects failed or missing)"},
      {with_host, "pull", "zemra-hostsim: expects 1 argument(s) after the optional DIR, got 0"},
      {with_host, "bogus", "zemra-hostsim: unknown command bogus"},
      {with_host, "", "zemra-hostsim: no command given"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.env, c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << c.args;
    EXPECT_NE(r.err.find("\nusage:\n"), std::string::npos) << c.args;
  }
  // Nothing was posted by the refused reports.
  EXPECT_TRUE(host->load_state("gpu_reports").value("reports", json::array()).empty());
}

}  // namespace
}  // namespace hostsim
