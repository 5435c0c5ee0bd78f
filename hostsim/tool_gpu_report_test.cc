// The host tool's gpu-report verb: the report names the drive by the kernel
// driver instance its disk has.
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

TEST(ToolGpuReport, ReportsTheInstanceOfTheDisk) {
  json m = basic_machine();
  for (int i = 0; i < 3; ++i) add_nvme_drive(m, i, 1 << 20);
  ScopedHost host(m);
  // Instances as the driver hands them out: not in disk order, one disk without.
  host->update_state("driver", [](json& st) {
    st["instances"] = {{"0", {{"kind", "nvme"}, {"disk", "nvme2"}}},
                       {"1", {{"kind", "nvme"}, {"disk", "nvme0"}}}};
  });
  const std::string run = "ZEMRA_HOST=" + host->dir().string() + " " + tool() + " gpu-report ";
  EXPECT_EQ(std::system((run + "nvme0 failed").c_str()), 0);
  EXPECT_EQ(std::system((run + "nvme2 missing").c_str()), 0);
  EXPECT_NE(std::system((run + "nvme1 failed 2>/dev/null").c_str()), 0);  // no instance
  EXPECT_NE(std::system((run + "nvme0 gone 2>/dev/null").c_str()), 0);
  EXPECT_EQ(host->load_state("gpu_reports")["reports"],
            (json{{{"kind", "pd_state"}, {"instance", 1}, {"state", 3}},
                  {{"kind", "pd_state"}, {"instance", 0}, {"state", 6}}}));
}

}  // namespace
}  // namespace hostsim
