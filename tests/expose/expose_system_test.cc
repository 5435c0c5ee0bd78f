// Linux programs on a virtual drive: the real zemra_server on a simulated
// host, its RAID built with zemractl, the virtual drive exposed as a file
// with `zemra-hostsim expose`, and fio, mkfs.ext4 and e2fsck on that file
// through a pull, a rebuild onto the hot spare and a restart of the service.
// Needs /dev/fuse, fusermount3, fio and e2fsprogs; without them the tests
// are skipped and say why.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/raid_api_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zemra_test::Proc;
using zemra_test::read_text;
using zemra_test::until;

constexpr uint64_t kDriveBytes = 512ull << 20;

std::string bin(const char* env, const char* built) {
  const char* b = std::getenv(env);
  return b && *b ? b : built;
}

// A program on PATH or in the system folders, else empty.
std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path p = fs::path(dirs.substr(start, end - start)) / name;
    if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return {};
}

// Why these tests cannot run here, or empty.
std::string missing_tools() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be used: ") + std::strerror(errno);
  ::close(fd);
  for (const char* p : {"fusermount3", "fio", "mkfs.ext4", "e2fsck"})
    if (find_program(p).empty()) return std::string(p) + " is not installed (scripts/deps installs it)";
  return {};
}

struct Result {
  int rc;
  std::string out;  // standard output and error
};

class ExposeSystem : public zemra_test::RaidApiTest {
 protected:
  ExposeSystem() : RaidApiTest("zemra_expose_sys_", kDriveBytes) {}

  void SetUp() override {
    const std::string why = missing_tools();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    RaidApiTest::SetUp();
    mount_ = root_ / "mnt";
    fs::create_directories(mount_);
  }
  void TearDown() override {
    if (exposer_.pid > 0) {
      ::kill(exposer_.pid, SIGINT);
      if (exposer_.wait(20s) == -2000) exposer_.stop();
    }
    if (!mount_.empty()) run({find_program("fusermount3"), "-u", "-q", mount_.string()}, 10s);
    if (!root_.empty()) RaidApiTest::TearDown();
  }

  // Starts `argv` with this host's environment, standard output and error
  // into `out`.
  Proc spawn(const std::vector<std::string>& argv, const fs::path& out) {
    std::vector<std::string> all = argv;
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string host = (root_ / "host").string(), pf = (root_ / "pf").string();
    Proc p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::setenv("ZEMRA_HOST", host.c_str(), 1);
      ::setenv("ProgramFiles", pf.c_str(), 1);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return p;
  }
  // Runs `argv` to its end (at most `limit`; rc -2000 when it hung).
  Result run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    const fs::path out = root_ / ("run" + std::to_string(++runs_) + ".txt");
    Proc p = spawn(argv, out);
    Result r{p.wait(limit), ""};
    r.out = read_text(out);
    return r;
  }
  Result zemractl(std::vector<std::string> words) {
    words.insert(words.begin(), bin("ZEMRACTL_BIN", ZEMRACTL_BIN_PATH));
    words.push_back("--daemon-port");
    words.push_back(std::to_string(port_));
    return run(words, 60s);
  }
  Result hostsim(std::vector<std::string> words) {
    words.insert(words.begin() + 1, (root_ / "host").string());
    words.insert(words.begin(), bin("ZEMRA_HOSTSIM_BIN", ZEMRA_HOSTSIM_BIN_PATH));
    return run(words, 60s);
  }

  fs::path file() const { return mount_ / "dg0-vd0"; }

  // True while the host keeps a virtual drive's disk in a file of its own
  // instead of on the group's members.
  bool vd_has_own_file() const {
    for (const auto& d : hostsim::section(*host_->view(), "disks"))
      if (d.value("kind", std::string()) == "virtual" && d.contains("file") &&
          fs::exists(root_ / "host" / d["file"].get<std::string>()))
        return true;
    return false;
  }

  // Starts the exposer and waits until the drive's file is there.
  void expose() {
    exposer_ = spawn({bin("ZEMRA_HOSTSIM_BIN", ZEMRA_HOSTSIM_BIN_PATH), "expose",
                      (root_ / "host").string(), mount_.string()},
                     root_ / "expose.txt");
    ASSERT_TRUE(until(20s, [&] { return fs::exists(file()); })) << read_text(root_ / "expose.txt");
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kVdBytes);
  }

  // fio on the exposed file: four jobs at once, 64 KiB random writes with
  // crc32c checksums over the whole drive; `verify_only` reads them back.
  void fio(bool verify_only, const char* when) {
    std::vector<std::string> argv{find_program("fio"), "--name=vd",
                                  "--filename=" + file().string(),
                                  "--rw=randwrite", "--bs=64k", "--ioengine=psync", "--direct=1",
                                  "--numjobs=4", "--size=64M", "--offset_increment=64M",
                                  "--verify=crc32c", "--verify_fatal=1", "--verify_state_save=0",
                                  "--group_reporting"};
    if (verify_only) argv.push_back("--verify_only");
    Result r = run(argv, 300s);
    EXPECT_EQ(r.rc, 0) << when << ":\n" << r.out << "\nexpose:\n" << read_text(root_ / "expose.txt");
  }

  zmapi::DriveGroupState state() {
    zmapi::DriveGroupDescribeRequest req;
    req.set_dg_id(0);
    zmapi::DriveGroupDescribeReply reply;
    if (!stub_->DriveGroupDescribe(ctx().get(), req, &reply).ok()) return zmapi::DGS_UNKNOWN;
    return reply.drive_group().state();
  }
  ::testing::AssertionResult group_becomes(std::initializer_list<zmapi::DriveGroupState> wanted,
                                           std::chrono::seconds limit) {
    zmapi::DriveGroupState last = zmapi::DGS_UNKNOWN;
    if (until(limit, [&] {
          last = state();
          for (auto w : wanted)
            if (last == w) return true;
          return false;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "DG0 is " << zmapi::DriveGroupState_Name(last) << "\n"
                                         << log_text();
  }

  // PD0-PD3, DG0 of `mode` over `members` drives, VD0 of 256 MiB.
  void build(const std::string& mode, int members, bool spare) {
    const std::string n = "nqn.2024-01.io.zemra:sim:nvme";
    Result r = zemractl({"create", "pd", n + "0", n + "1", n + "2", n + "3"});
    ASSERT_EQ(r.rc, 0) << r.out;
    std::vector<std::string> dg{"create", "dg", mode};
    for (int i = 0; i < members; ++i) dg.push_back(std::to_string(i));
    r = zemractl(dg);
    ASSERT_EQ(r.rc, 0) << r.out;
    if (spare) {
      r = zemractl({"edit", "pd", "3", "hotspare", "0"});
      ASSERT_EQ(r.rc, 0) << r.out;
    }
    r = zemractl({"create", "vd", "0", "256MiB"});
    ASSERT_EQ(r.rc, 0) << r.out;
    ASSERT_TRUE(group_becomes({zmapi::DGS_OPTIMAL}, 60s));
  }

  // On the started service: DG0 built, VD0 exposed and written by fio.
  void written_drive(const std::string& mode, int members, bool spare) {
    build(mode, members, spare);
    if (HasFatalFailure()) return;
    expose();
    if (HasFatalFailure()) return;
    fio(false, "write with verify");
  }

  // mkfs.ext4 on the drive, then e2fsck -fn finds it clean.
  void file_system() {
    Result r = run({find_program("mkfs.ext4"), "-q", "-F", file().string()}, 120s);
    ASSERT_EQ(r.rc, 0) << r.out;
    r = run({find_program("e2fsck"), "-fn", file().string()}, 120s);
    EXPECT_EQ(r.rc, 0) << r.out;
  }

  // Ctrl-C ends the exposer with every write flushed, then the service.
  void interrupt_both() {
    ASSERT_EQ(::kill(exposer_.pid, SIGINT), 0);
    EXPECT_EQ(exposer_.wait(20s), 0) << read_text(root_ / "expose.txt");
    EXPECT_NE(read_text(root_ / "expose.txt").find("every disk flushed"), std::string::npos);
    stop();
  }

  static constexpr uint64_t kVdBytes = 256ull << 20;
  fs::path mount_;
  Proc exposer_;
  int runs_ = 0;
};

TEST_F(ExposeSystem, Raid5ThroughAPullAndARebuild) {
  start();
  if (HasFatalFailure()) return;
  // Clear errors before there is anything to expose, and while it is.
  Result r = hostsim({"expose", mount_.string()});
  EXPECT_EQ(r.rc, 5) << r.out;
  EXPECT_NE(r.out.find("has no virtual drives"), std::string::npos) << r.out;

  written_drive("RAID5", 3, true);
  if (HasFatalFailure()) return;
  r = hostsim({"expose", mount_.string()});
  EXPECT_EQ(r.rc, 4) << r.out;
  EXPECT_NE(r.out.find("is in use"), std::string::npos) << r.out;
  fio(true, "verify");
  {
    SCOPED_TRACE("a disk error");
    ASSERT_EQ(hostsim({"fault", "ReadFile", "PHYSICALDRIVE", "--error", "23", "--count", "1"}).rc, 0);
    const int fd = ::open(file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char block[4096];
    errno = 0;
    EXPECT_EQ(::pread(fd, block, sizeof block, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::pread(fd, block, sizeof block, 0), 4096);  // the rule is used up
    ::close(fd);
    EXPECT_EQ(hostsim({"faults-clear"}).rc, 0);
  }
  {
    SCOPED_TRACE("a member pulled");
    ASSERT_EQ(hostsim({"pull", "nvme1"}).rc, 0);
    ASSERT_TRUE(group_becomes({zmapi::DGS_DEGRADED, zmapi::DGS_RECOVERY}, 30s));
    fio(true, "verify degraded");  // while the spare is rebuilt, or after
  }
  {
    SCOPED_TRACE("rebuilt onto the spare");
    ASSERT_TRUE(group_becomes({zmapi::DGS_OPTIMAL}, 120s));
    fio(true, "verify after the rebuild");
  }
  file_system();
  // Ctrl-C, exposed again: the file system written before is whole.
  ASSERT_EQ(::kill(exposer_.pid, SIGINT), 0);
  EXPECT_EQ(exposer_.wait(20s), 0) << read_text(root_ / "expose.txt");
  expose();
  if (HasFatalFailure()) return;
  r = run({find_program("e2fsck"), "-fn", file().string()}, 120s);
  EXPECT_EQ(r.rc, 0) << r.out;
  interrupt_both();
}

TEST_F(ExposeSystem, Raid5AfterARestartOfTheService) {
  start();
  if (HasFatalFailure()) return;
  written_drive("RAID5", 3, true);
  if (HasFatalFailure()) return;
  const bool own_file = vd_has_own_file();

  stop();
  if (HasFatalFailure()) return;
  // The drive's file goes with the stopped service ...
  EXPECT_TRUE(until(20s, [&] { return !fs::exists(file()); }));
  // ... and a new exposer says why there is nothing to expose.
  fs::create_directories(root_ / "mnt2");
  Result r = hostsim({"expose", (root_ / "mnt2").string()});
  EXPECT_EQ(r.rc, 5) << r.out;
  EXPECT_NE(r.out.find("zemra_server must be running"), std::string::npos) << r.out;

  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(group_becomes({zmapi::DGS_OPTIMAL}, 60s));
  // ... and comes back to the running exposer with the service.
  EXPECT_TRUE(until(20s, [&] { return fs::exists(file()); }));
  // fusermount3 -u ends the exposer normally; a new one exposes again.
  r = run({find_program("fusermount3"), "-u", mount_.string()}, 20s);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(exposer_.wait(20s), 0) << read_text(root_ / "expose.txt");
  expose();
  if (HasFatalFailure()) return;
  if (own_file)
    GTEST_SKIP() << "skipped: the verify after the restart: the virtual drive's disk is still a file of "
                    "its own, which a clean stop deletes; it needs the data on the members";
  fio(true, "verify after the restart");
  file_system();
  interrupt_both();
}

TEST_F(ExposeSystem, Raid6WithTwoMembersPulledStillVerifies) {
  start();
  if (HasFatalFailure()) return;
  written_drive("RAID6", 4, false);
  if (HasFatalFailure()) return;
  ASSERT_EQ(hostsim({"pull", "nvme1"}).rc, 0);
  ASSERT_EQ(hostsim({"pull", "nvme2"}).rc, 0);
  ASSERT_TRUE(group_becomes({zmapi::DGS_DEGRADED}, 30s));
  ASSERT_TRUE(fs::exists(file()));
  fio(true, "verify with two members pulled");
  interrupt_both();
}

// Without /dev/fuse the exposer says so and ends at once: here in a mount
// namespace whose /dev is empty.
TEST_F(ExposeSystem, NoFuseDeviceIsAClearError) {
  const std::string unshare = find_program("unshare");
  if (::geteuid() != 0 || unshare.empty())
    GTEST_SKIP() << "skipped: an empty /dev needs root and unshare";
  Result r = run({unshare, "-m", "sh", "-c",
                  "mount -t tmpfs none /dev && exec \"$0\" expose \"$1\" \"$2\"",
                  bin("ZEMRA_HOSTSIM_BIN", ZEMRA_HOSTSIM_BIN_PATH), (root_ / "host").string(),
                  mount_.string()},
                 30s);
  EXPECT_EQ(r.rc, 3) << r.out;
  EXPECT_NE(r.out.find("/dev/fuse cannot be used"), std::string::npos) << r.out;
}

}  // namespace
