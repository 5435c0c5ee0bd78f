// zemractl update mount_dependency on a fixture system tree: fstab entries
// on the service's virtual drives get their drop-ins, stale exact ones go,
// and systemd is told to reload (a fake systemctl and dmsetup on PATH).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/client/client_fixture.h"

namespace {

namespace fs = std::filesystem;
using zemractl_test::ReadFile;
using zemractl_test::RunResult;

// The exact text of a drop-in written for a mount. A leftover override.conf is removed only when
// it equals this text, so mnt-keep, which has an extra line, survives.
const char kDropIn[] = "[Unit]\nBindsTo=zemra.service\nAfter=zemra.service\n";

// Creates the parent directories, writes the text and then sets the mode, by default owner read
// and write only. The temporary stream closes at the end of its statement, so the file is complete
// before its mode changes.
void Write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

class MountDependency : public zemractl_test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    root_ = dir_ / "root";
    // Four of these entries resolve to the service's zvd devices. UUID aaaa-1111 resolves through
    // its by-uuid link. /dev/dm-0 resolves through the fake dmsetup table naming 252:1 and the
    // /sys/dev/block link. zvd2n1 and zvd3n1 are named directly, and \040 is the fstab escape for
    // a space. bbbb-2222 leads to an NVMe drive, LABEL=backup has no by-label link and proc is no
    // device, so none of those gets a drop-in.
    Write(root_ / "etc" / "fstab",
          "# fixture\n"
          "UUID=aaaa-1111 /mnt/data ext4 defaults 0 2\n"
          "UUID=bbbb-2222 /mnt/nvme ext4 defaults 0 2\n"
          "/dev/dm-0 /mnt/cache xfs defaults 0 0\n"
          "/dev/zvd2n1 /mnt/my-data ext4 defaults 0 0\n"
          "/dev/zvd3n1 /mnt/my\\040space ext4 defaults 0 0\n"
          "LABEL=backup /mnt/backup ext4 defaults 0 0\n"
          "proc /proc proc defaults 0 0\n");
    // Device nodes are plain empty files; only their paths and the links to them count.
    for (const char* d : {"zvd0n1", "zvd1n1", "zvd2n1", "zvd3n1", "nvme0n1", "dm-0"}) Write(root_ / "dev" / d, "");
    fs::create_directories(root_ / "dev" / "disk" / "by-uuid");
    fs::create_symlink("../../zvd0n1", root_ / "dev" / "disk" / "by-uuid" / "aaaa-1111");
    fs::create_symlink("../../nvme0n1", root_ / "dev" / "disk" / "by-uuid" / "bbbb-2222");
    fs::create_directories(root_ / "sys" / "dev" / "block");
    // The relative target climbs from sys/dev/block back to the fixture root, so it resolves to
    // root_/dev/zvd1n1 and not to the host's /dev.
    fs::create_symlink("../../../dev/zvd1n1", root_ / "sys" / "dev" / "block" / "252:1");
    const fs::perms exec = fs::perms::owner_all;
    // Prints a table only when its second argument is /dev/dm-0, and exits 0 in every case.
    Write(root_ / "bin" / "dmsetup",
          "#!/bin/sh\n[ \"$2\" = /dev/dm-0 ] && echo '0 2097152 stripecache 1 252:1 4096'\nexit 0\n", exec);
    // Appends each call's arguments to systemctl.log, which the tests read to count reloads;
    // FAKE_SYSTEMCTL_EXIT sets the exit status.
    Write(root_ / "bin" / "systemctl",
          "#!/bin/sh\necho \"$@\" >> \"" + (root_ / "systemctl.log").string() + "\"\nexit ${FAKE_SYSTEMCTL_EXIT:-0}\n",
          exec);
    units_ = root_ / "etc" / "systemd" / "system";
    Write(units_ / "mnt-data.mount.d" / "override.conf", kDropIn);     // still depended
    Write(units_ / "mnt-old.mount.d" / "override.conf", kDropIn);      // stale
    // Unit names turn "/" into "-" and escape a literal "-" as \x2d. This directory therefore now
    // stands for /mnt/my/data and is reported removed under that path, while /mnt/my-data gets
    // mnt-my\x2ddata.mount.d.
    Write(units_ / "mnt-my-data.mount.d" / "override.conf", kDropIn);  // old naming of /mnt/my-data
    Write(units_ / "mnt-keep.mount.d" / "override.conf", std::string(kDropIn) + "# mine\n");
    // The other file keeps this directory in place: of the two files, only the stale override.conf
    // is removed.
    Write(units_ / "mnt-old2.mount.d" / "override.conf", kDropIn);
    Write(units_ / "mnt-old2.mount.d" / "other.conf", "[Unit]\n");
    env_["ZEMRA_SYSTEM_ROOT"] = root_.string();
    // Puts the fake dmsetup and systemctl ahead of the real ones.
    env_["PATH"] = (root_ / "bin").string() + ":" + std::getenv("PATH");
    port_ = std::to_string(StartServer());
  }
  // Extra environment variables apply only to this run, and further arguments follow the port.
  RunResult Update(const std::map<std::string, std::string>& extra = {}, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"update", "mount_dependency", "--daemon-port", port_};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, extra);
  }
  // Builds the expected standard error: the head line, then one line per added mount point, then
  // one per removed one, each group in the given order.
  static std::string Lines(const std::string& head, const std::vector<std::string>& added,
                           const std::vector<std::string>& removed) {
    std::string s = head + "\n";
    for (const auto& a : added) s += "Update mount dependency Added mount point: " + a + " successfully.\n";
    for (const auto& r : removed) s += "Update mount dependency Removed mount point: " + r + " successfully.\n";
    return s;
  }

  fs::path root_, units_;
  std::string port_;
};

// Listed in fstab order, which the output follows. kDirs holds the same mounts' escaped directory
// names, with a space becoming \x20.
const std::vector<std::string> kAdded = {"/mnt/data", "/mnt/cache", "/mnt/my-data", "/mnt/my space"};
const std::vector<std::string> kDirs = {"mnt-data.mount.d", "mnt-cache.mount.d", "mnt-my\\x2ddata.mount.d",
                                        "mnt-my\\x20space.mount.d"};

TEST_F(MountDependency, DropInsWrittenStaleRemovedAndIdempotent) {
  RunResult r = Update();
  ASSERT_EQ(r.status, 0) << r.err;
  // The removed paths are the unit names read back; mnt-old2.mount.d counts even though its
  // directory stays.
  EXPECT_EQ(r.err, Lines("Update mount dependency successfully.", kAdded, {"/mnt/my/data", "/mnt/old", "/mnt/old2"}));
  EXPECT_EQ(r.out, "");
  for (const auto& d : kDirs) {
    EXPECT_EQ(ReadFile(units_ / d / "override.conf"), kDropIn) << d;
    struct stat st{};
    ASSERT_EQ(::stat((units_ / d / "override.conf").c_str(), &st), 0);
    // The written file has mode 0644 and its directory 0755, whatever mode the fixture's Write
    // would give.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << d;
    ASSERT_EQ(::stat((units_ / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  EXPECT_FALSE(fs::exists(units_ / "mnt-old.mount.d"));
  EXPECT_FALSE(fs::exists(units_ / "mnt-my-data.mount.d"));
  EXPECT_FALSE(fs::exists(units_ / "mnt-old2.mount.d" / "override.conf"));
  EXPECT_TRUE(fs::exists(units_ / "mnt-old2.mount.d" / "other.conf"));
  EXPECT_EQ(ReadFile(units_ / "mnt-keep.mount.d" / "override.conf"), std::string(kDropIn) + "# mine\n");
  EXPECT_FALSE(fs::exists(units_ / "mnt-nvme.mount.d"));
  EXPECT_FALSE(fs::exists(units_ / "mnt-backup.mount.d"));

  // The second run changes nothing and reports the same mount points.
  r = Update();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, Lines("Update mount dependency successfully.", kAdded, {}));
  // systemd is reloaded on every successful run, even when nothing changed.
  EXPECT_EQ(ReadFile(root_ / "systemctl.log"), "daemon-reload\ndaemon-reload\n");

  // With JSON output, standard error keeps only the head line and the record goes to standard
  // output; when nothing was removed, RemovedDependencies is null.
  r = Update({}, {"--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Update mount dependency successfully.\n");
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"DependedMountPoints\": [\n            \"/mnt/data\",\n            \"/mnt/cache\",\n"
            "            \"/mnt/my-data\",\n            \"/mnt/my space\"\n        ],\n"
            "        \"RemovedDependencies\": null\n    }\n}\n");
}

TEST_F(MountDependency, FailuresAreNoSuccess) {
  // The reload fails: the lines are still written, the exit code is 1001.
  RunResult r = Update({{"FAKE_SYSTEMCTL_EXIT", "1"}});
  // An exit status keeps 8 bits, so 1001 shows as 233.
  EXPECT_EQ(r.status, 1001 & 0xFF);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Update mount dependency failed: systemctl daemon-reload: exit status 1");
  EXPECT_NE(r.err.find("Added mount point: /mnt/my space successfully.\n"), std::string::npos) << r.err;

  // A drop-in that cannot be written.
  fs::remove_all(units_ / "mnt-cache.mount.d");
  Write(units_ / "mnt-cache.mount.d", "a file in the way");
  r = Update();
  EXPECT_EQ(r.status, 1001 & 0xFF);
  EXPECT_NE(r.err.find("Update mount dependency failed: Failed to write 1 mount dependency file(s)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Update mount dependency Added mount point: /mnt/cache failed: mkdir "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Added mount point: /mnt/data successfully.\n"), std::string::npos) << r.err;
}

TEST_F(MountDependency, ArgumentsAndUnreadableFstab) {
  RunResult r = Update({}, {"extra"});
  // A positional argument is refused with status 3.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Update mount dependency failed: Requires no argument");

  Write(root_ / "etc" / "fstab", "/dev/zvd0n1 /mnt/x ext4\n");
  r = Update();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Update mount dependency failed: fstab: line 1: expected at least 4 fields, got 3\n");

  fs::remove(root_ / "etc" / "fstab");
  r = Update();
  EXPECT_EQ(r.status, 2);
  // The fixed prefix is 37 characters, so the 40 taken include the first 3 characters of the root
  // path.
  EXPECT_EQ(r.err.substr(0, 40), "Update mount dependency failed: open " + root_.string().substr(0, 3));
  // None of these failed runs reached the reload, so the fake systemctl was never called.
  EXPECT_FALSE(fs::exists(root_ / "systemctl.log"));
}

// systemd itself reads the drop-ins: with a stub mount unit beside each, the
// tree verifies cleanly, and a zemra.service that cannot start makes the
// mount fail to start, so the binding is in force.
TEST_F(MountDependency, SystemdAnalyzeVerifiesTheDropIns) {
  // Skipped where systemd-analyze is not installed.
  if (std::system("systemd-analyze --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(Update().status, 0);
  const std::vector<std::pair<std::string, std::string>> mounts = {{"mnt-data", "/mnt/data"},
                                                                   {"mnt-my\\x20space", "/mnt/my space"}};
  for (const auto& [stem, where] : mounts) {
    fs::path u = dir_ / ("verify-" + std::to_string(&stem - &mounts[0].first));
    fs::create_directories(u);
    fs::copy(units_ / (stem + ".mount.d"), u / (stem + ".mount.d"), fs::copy_options::recursive);
    // A stub mount unit of the same name lets systemd read the copied drop-in directory beside it.
    Write(u / (stem + ".mount"),
          "[Unit]\nDefaultDependencies=no\n[Mount]\nWhat=/dev/zvd0n1\nWhere=" + where + "\nType=ext4\n");
    // Runs from the unit directory so that verify finds the stub, the drop-ins and zemra.service
    // there; its output is captured for the failure messages.
    std::string cmd = "cd '" + u.string() + "' && systemd-analyze verify './" + stem + ".mount' > out.txt 2>&1";
    Write(u / "zemra.service", "[Unit]\nDefaultDependencies=no\n[Service]\nExecStart=/bin/true\n");
    int rc = std::system(cmd.c_str());
    std::string out = ReadFile(u / "out.txt");
    EXPECT_EQ(rc, 0) << stem << ": " << out;
    EXPECT_EQ(out.find("override.conf"), std::string::npos) << out;

    // Without a [Service] ExecStart the service unit is rejected. The mount's verify then fails as
    // well, because the drop-in binds the mount to zemra.service.
    Write(u / "zemra.service", "[Unit]\nDefaultDependencies=no\n");
    rc = std::system(cmd.c_str());
    out = ReadFile(u / "out.txt");
    EXPECT_NE(rc, 0) << stem;
    EXPECT_NE(out.find("Unit zemra.service has a bad unit file setting"), std::string::npos) << out;
  }
}

}  // namespace
