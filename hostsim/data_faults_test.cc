/*
 * Runs the zemra-hostsim tool as a child process against a temporary host folder and checks what
 * it leaves behind: the disk image bytes after corrupt, the exit codes and untouched state after
 * bad requests, and the rules fail-io adds for the host's fault checks.
 */
#include "hostsim/data_faults.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "hostsim/machine.h"
#include "hostsim/testing.h"

namespace hostsim {
namespace {

// The tool is looked up beside the running test binary.
std::string tool() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zemra-hostsim").string();
}

int run_tool(const ScopedHost& host, const std::string& args) {
  // ZEMRA_HOST points the tool at this host's folder; stderr is dropped so only the exit code is
  // checked.
  std::string cmd = "ZEMRA_HOST=" + host.dir().string() + " " + tool() + " " + args + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  // A tool killed by a signal gives -1, which matches no expected code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> block_of(const ScopedHost& host, uint64_t b) {
  std::vector<uint8_t> buf(4096);
  int fd = ::open(host->path("disks/nvme0.img").c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, buf.data(), 4096, off_t(b * 4096)), 4096);
  ::close(fd);
  return buf;
}

json one_drive() {
  json m = basic_machine();
  add_nvme_drive(m, 0, 16ull << 20);  // 4096 blocks
  return m;
}

TEST(DataFaults, CorruptChangesExactlyTheBlocksNamed) {
  ScopedHost host(one_drive());
  int fd = ::open(host->path("disks/nvme0.img").c_str(), O_WRONLY);
  std::vector<uint8_t> data(6 * 4096, 0x11);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  ::close(fd);
  ASSERT_EQ(run_tool(host, "corrupt nvme0 2 3"), 0);
  for (uint64_t b = 0; b < 6; ++b) {
    // Blocks 2, 3 and 4 are inverted to 0xEE; blocks 0, 1 and 5 keep 0x11.
    uint8_t want = b >= 2 && b < 5 ? uint8_t(~0x11) : 0x11;
    EXPECT_EQ(block_of(host, b), std::vector<uint8_t>(4096, want)) << "block " << b;
  }
  // The folder can be named first, as for every verb; one block by default.
  ASSERT_EQ(run_tool(host, "corrupt " + host.dir().string() + " nvme0 0"), 0);
  EXPECT_EQ(block_of(host, 0), std::vector<uint8_t>(4096, uint8_t(~0x11)));
}

TEST(DataFaults, BadRequestsChangeNothing) {
  ScopedHost host(one_drive());
  struct Case {
    const char* args;
    int exit_code;
  } cases[] = {
      {"corrupt nvme9 0", 1},         {"corrupt nvme0 4096", 1},     {"corrupt nvme0 4095 2", 1},
      {"corrupt nvme0 x", 2},         {"corrupt nvme0 1 0", 2},      {"corrupt nvme0", 2},
      {"fail-io nvme0 erase 1", 2},   {"fail-io nvme0 read 1 twice", 2}, {"fail-io nvme0 read 4096", 1},
      {"fail-io nvme9 read 1", 1},
  };
  // Exit code 1 is expected for an unknown drive or a block past the end, 2 for malformed
  // arguments, including a count of zero.
  for (const auto& c : cases) EXPECT_EQ(run_tool(host, c.args), c.exit_code) << c.args;
  // The last block stays zero and no faults.json appears, so no failed request wrote anything.
  EXPECT_EQ(block_of(host, 4095), std::vector<uint8_t>(4096, 0));
  EXPECT_FALSE(std::filesystem::exists(host->path("faults.json")));
}

TEST(DataFaults, FailIoAddsAMediaErrorRule) {
  ScopedHost host(one_drive());
  ASSERT_EQ(run_tool(host, "fail-io nvme0 read 7"), 0);
  ASSERT_EQ(run_tool(host, "fail-io nvme0 write 9 always"), 0);
  auto& f = host->faults();
  EXPECT_FALSE(f.check("NvmeIo", "nvme0 read", 0, 7));  // blocks 0..6
  EXPECT_FALSE(f.check("NvmeIo", "nvme0 write", 7, 1));
  // Blocks 5..8 cover block 7, so the once rule fires here and is used up.
  EXPECT_TRUE(f.check("NvmeIo", "nvme0 read", 5, 4));
  EXPECT_FALSE(f.check("NvmeIo", "nvme0 read", 7, 1));  // once
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.check("NvmeIo", "nvme0 write", 9, 1));  // always
  // The target must match whole, so nvme00 does not hit nvme0's rule.
  EXPECT_FALSE(f.check("NvmeIo", "nvme00 write", 9, 1));
}

}  // namespace
}  // namespace hostsim
