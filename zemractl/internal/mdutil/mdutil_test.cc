/*
 * Tests for the md helpers. Each test builds a fresh MDFixture, so the configuration, lock file,
 * sysfs files and fake mdadm all live under a temporary system root. Text helpers are checked
 * directly. Configuration tests cover loading, deleting, the replace-by-rename save and waiting on
 * the lock. GetMDInfo tests cover array states and malformed links. GroupFixture builds a
 * four-drive group over two arrays for the drive and group state tables.
 */
#include "zemractl/internal/mdutil/mdutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "zemractl/internal/mdutil/md_fixture_test_util.h"

namespace zemractl::mdutil {
namespace {

using testing::MDFixture;

const char kNqnA[] = "nqn.2014-08.org.nvmexpress:uuid:aaaa";
const char kNqnB[] = "nqn.2014-08.org.nvmexpress:uuid:bbbb";
const char kNqnC[] = "nqn.2014-08.org.nvmexpress:uuid:cccc";
const char kNqnD[] = "nqn.2014-08.org.nvmexpress:uuid:dddd";

TEST(MDText, ParseKeyValuePair) {
  // "no equals" has no "=" and is dropped, the second A overwrites the first, and "=empty" yields
  // the empty key, leaving three entries.
  auto kv = ParseKeyValuePair("A=1\nno equals\nB= two = 2\nA=3\n=empty\n");
  EXPECT_EQ(kv.at("A"), "3");
  EXPECT_EQ(kv.at("B"), " two = 2");
  EXPECT_EQ(kv.at(""), "empty");
  EXPECT_EQ(kv.size(), 3u);
}

TEST(MDText, TrimPartitionSuffix) {
  EXPECT_EQ(TrimPartitionSuffix("/dev/nvme3n1p1"), "/dev/nvme3n1");
  EXPECT_EQ(TrimPartitionSuffix("nvme0n1p2"), "nvme0n1");
  EXPECT_EQ(TrimPartitionSuffix("/dev/nvme0n1"), "/dev/nvme0n1");
  EXPECT_EQ(TrimPartitionSuffix("/dev/sda1"), "/dev/sda1");
  // The "p" in "sdp1" is not cut because only names starting with "nvme" are shortened.
  EXPECT_EQ(TrimPartitionSuffix("sdp1"), "sdp1");
}

TEST(MDText, UUIDCheck) {
  EXPECT_TRUE(IsValidMDUUID("0a1b2c3d:4e5f6789:abcdef01:23456789"));
  EXPECT_FALSE(IsValidMDUUID(""));
  EXPECT_FALSE(IsValidMDUUID("../../etc/passwd"));
  EXPECT_FALSE(IsValidMDUUID("abc/def"));
}

TEST(MDConfigFile, MissingFileIsEmptyAndDeleteAnswersNotFound) {
  MDFixture fx;
  ::zmapi::MDConfig c;
  // The entry placed before loading must vanish, showing that a missing file clears the output
  // rather than leaving it as it was.
  c.mutable_dg_map()->insert({4, {}});
  EXPECT_FALSE(LoadMDConfig(&c));
  EXPECT_EQ(c.dg_map_size(), 0);
  Error e = DeleteDG(4);
  EXPECT_EQ(e.code(), 5u);
  EXPECT_EQ(e.message(), "DG4 not found");
}

TEST(MDConfigFile, GarbageIsAParseError) {
  MDFixture fx;
  // The bytes are only meant to fail parsing; DeleteDG then answers status 9 instead of looking up
  // the group.
  fx.Write("etc/zemra/zemra_md.conf", "\xff\xff\xff\xff garbage");
  ::zmapi::MDConfig c;
  EXPECT_TRUE(LoadMDConfig(&c));
  Error e = DeleteDG(4);
  EXPECT_EQ(e.code(), 9u);
  EXPECT_EQ(e.message(), "Failed to load MD config");
}

::zmapi::MDConfig TwoGroups() {
  ::zmapi::MDConfig c;
  for (int dg : {4, 5}) {
    auto& g = (*c.mutable_dg_map())[dg];
    g.set_id(dg);
    g.set_mode("RAID1");
    for (int k = 0; k < 2; ++k) {
      // Group 4 gets drives 32 and 33 and group 5 gets 34 and 35, so deleting group 4 must leave
      // exactly 34 and 35.
      int pd = 32 + (dg - 4) * 2 + k;
      (*g.mutable_pds())[pd] = "nqn.pd" + std::to_string(pd);
      auto& p = (*c.mutable_pd_map())[pd];
      p.set_id(pd);
      p.set_dg_id(dg);
    }
  }
  return c;
}

TEST(MDConfigFile, DeleteDGKeepsTheOthersAndTheFileMode) {
  MDFixture fx;
  fx.SaveConfig(TwoGroups());
  // The mode is narrowed first so the test can show that the save writes a new 0644 file rather
  // than rewriting this one in place.
  chmod((fx.root() / "etc/zemra/zemra_md.conf").c_str(), 0600);
  ASSERT_FALSE(DeleteDG(4));
  ::zmapi::MDConfig c;
  ASSERT_FALSE(LoadMDConfig(&c));
  ASSERT_EQ(c.dg_map_size(), 1);
  EXPECT_EQ(c.dg_map().count(5), 1u);
  EXPECT_EQ(c.pd_map_size(), 2);
  EXPECT_EQ(c.pd_map().count(34), 1u);
  EXPECT_EQ(c.pd_map().count(35), 1u);
  struct stat st {};
  ASSERT_EQ(stat((fx.root() / "etc/zemra/zemra_md.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(fx.root() / "etc/zemra/zemra_md.conf.tmp"));
  EXPECT_EQ(DeleteDG(4).code(), 5u);
}

TEST(MDConfigFile, FailedSaveLeavesTheOldFile) {
  MDFixture fx;
  fx.SaveConfig(TwoGroups());
  // The temporary file's name is taken by a folder: the write fails.
  std::filesystem::create_directories(fx.root() / "etc/zemra/zemra_md.conf.tmp");
  Error e = DeleteDG(4);
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.has_status());
  ::zmapi::MDConfig c;
  ASSERT_FALSE(LoadMDConfig(&c));
  EXPECT_EQ(c.dg_map_size(), 2);
}

TEST(MDConfigFile, HeldLockMakesDeleteWait) {
  MDFixture fx;
  fx.SaveConfig(TwoGroups());
  // flock locks belong to the open file description, so this descriptor makes DeleteDG wait even
  // though it runs in the same process.
  int fd = open((fx.root() / "var/lock/zemra_md.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  Error result;
  std::thread t([&] {
    result = DeleteDG(4);
    done = true;
  });
  // After 300 ms the deleting thread must still be blocked in MDLock, and the file must be
  // unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ::zmapi::MDConfig c;
  ASSERT_FALSE(LoadMDConfig(&c));
  EXPECT_EQ(c.dg_map_size(), 2);  // nothing changed while the lock is held
  flock(fd, LOCK_UN);
  close(fd);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(result) << result.message();
}

TEST(MDInfo, StatesAndMembers) {
  MDFixture fx;
  // The third slot has an empty name, so the fixture writes no rd2 link and the slot reads as "".
  // The two other members are keyed by namespace in DeviceState.
  fx.Array("md127", "11:22", {{"nvme0n1p1", "in_sync"}, {"nvme3n1p1", "faulty"}, {"", ""}}, "1", "none");
  MD md;
  ASSERT_FALSE(GetMDInfo("/dev/md127", &md));
  EXPECT_EQ(md.State, "DEGRADED");
  EXPECT_EQ(md.Level, "raid5");
  EXPECT_EQ(md.UUID, "11:22");
  EXPECT_EQ(md.Name, "host:md127");
  EXPECT_EQ(md.Metadata, "1.2");
  EXPECT_EQ(md.NrDevices, 3);
  EXPECT_EQ(md.Devices.at(0), "/dev/nvme0n1p1");
  EXPECT_EQ(md.Devices.at(1), "/dev/nvme3n1p1");
  EXPECT_EQ(md.Devices.at(2), "");  // no rd2 link
  EXPECT_EQ(md.DeviceState.at("/dev/nvme0n1"), "in_sync");
  EXPECT_EQ(md.DeviceState.at("/dev/nvme3n1"), "faulty");
  EXPECT_EQ(md.Capacity, 2048u * 512);
  // The fake mdadm appends its arguments to mdadm.calls, which confirms the exact command line
  // GetMDInfo uses.
  std::ifstream calls(fx.root() / "mdadm.calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line, "--misc --query --detail -Y /dev/md127");
}

struct ArrayStateCase {
  const char* array_state;
  const char* degraded;
  const char* sync;
  const char* state;
  double status;
  uint64_t pos;
};

TEST(MDInfo, ArrayStateTable) {
  const ArrayStateCase cases[] = {
      {"inactive", "1", "1024 / 4096", "OFFLINE", 0, 0},
      {"clean", "0", "1024 / 4096", "OPTIMAL", 0, 0},
      {"clean", "1", "none", "DEGRADED", 0, 0},
      {"clean", "1", "delayed", "REBUILD (pending)", 0, 0},
      {"clean", "1", "1024 / 4096", "REBUILD", 25, 1024},
      {"clean", "1", "0 / 0", "REBUILD", 0, 0},     // no NaN
      {"clean", "1", "512", "REBUILD", 0, 0},       // no "/": no progress
      {"clean", "1", "x / y", "REBUILD", 0, 0},
  };
  for (const auto& c : cases) {
    MDFixture fx;
    fx.Array("md1", "aa", {{"nvme0n1", "in_sync"}}, c.degraded, c.sync, c.array_state);
    MD md;
    ASSERT_FALSE(GetMDInfo("/dev/md1", &md));
    EXPECT_EQ(md.State, c.state) << c.sync;
    EXPECT_DOUBLE_EQ(md.SyncStatus, c.status) << c.sync;
    EXPECT_EQ(md.SyncPos, c.pos) << c.sync;
  }
}

TEST(MDInfo, FailuresAndMalformedLinks) {
  MDFixture fx;
  MD md;
  // No detail file exists yet, so the fake mdadm exits 1.
  EXPECT_EQ(GetMDInfo("/dev/md9", &md).message(), "failed to get MD info");
  fx.Write("mdadm/md9.detail", "MD_DEVICES=2\n");
  // The detail file now exists but the size file does not.
  EXPECT_EQ(GetMDInfo("/dev/md9", &md).message(), "failed to get MD size");
  fx.Write("sys/devices/virtual/block/md9/size", "xyz\n");
  // "nodash" has no "-", so slot 0 stays "" and gets no DeviceState entry, which leaves only
  // rd1's.
  fx.Link("sys/devices/virtual/block/md9/md/rd0", "nodash");
  fx.Link("sys/devices/virtual/block/md9/md/rd1", "dev-nvme1n1");  // dangling: state reads empty
  ASSERT_FALSE(GetMDInfo("/dev/md9", &md));
  EXPECT_EQ(md.Capacity, 0u);
  EXPECT_EQ(md.Devices.at(0), "");
  EXPECT_EQ(md.Devices.at(1), "/dev/nvme1n1");
  EXPECT_EQ(md.DeviceState.at("/dev/nvme1n1"), "rebuild");  // recovery_start unreadable
  EXPECT_EQ(md.DeviceState.size(), 1u);
  // Both strings fail the UUID check and give the same message as a missing link would.
  EXPECT_EQ(GetMDInfoByUUID("no-link", &md).message(), "failed to get MD id");
  EXPECT_EQ(GetMDInfoByUUID("../x", &md).message(), "failed to get MD id");
}

TEST(MDInfo, NvmeDevicePath) {
  MDFixture fx;
  fx.Namespace("nvme0n2", kNqnA);
  fx.Namespace("nvme0n1", kNqnA);
  // A partition name is not a namespace, so kNqnB is never matched and the lookup fails.
  fx.Namespace("nvme0n1p1", kNqnB);  // a partition is no namespace
  fx.Namespace("nvme1n1", kNqnC);
  std::string dev;
  ASSERT_FALSE(GetNvmeDevicePath(kNqnA, &dev));
  EXPECT_EQ(dev, "/dev/nvme0n1");
  ASSERT_FALSE(GetNvmeDevicePath(kNqnC, &dev));
  EXPECT_EQ(dev, "/dev/nvme1n1");
  EXPECT_EQ(GetNvmeDevicePath(kNqnB, &dev).message(), std::string("subnqn ") + kNqnB + " not found");
}

// A four-member group over two arrays.
struct GroupFixture : MDFixture {
  ::zmapi::MDDriveGroup dg;
  // Drive i is namespace nvme<i>n1, with partition p1 in md1 and partition p2 in md2. Both
  // partitions map to the same DeviceState key, so each drive appears once in each array. The
  // configured NQNs carry a leading space and a trailing newline, which GetDGState must trim.
  GroupFixture(const std::vector<std::string>& states_a, const std::vector<std::string>& states_b) {
    const char* nqns[] = {kNqnA, kNqnB, kNqnC, kNqnD};
    std::vector<std::pair<std::string, std::string>> ma, mb;
    for (int i = 0; i < 4; ++i) {
      std::string ns = "nvme" + std::to_string(i) + "n1";
      Namespace(ns, nqns[i]);
      (*dg.mutable_pds())[32 + i] = std::string(" ") + nqns[i] + "\n";
      ma.push_back({ns + "p1", states_a[i]});
      mb.push_back({ns + "p2", states_b[i]});
    }
    Array("md1", "aa:01", ma);
    Array("md2", "aa:02", mb);
    (*dg.mutable_vds())[0].set_md_uuid("aa:01");
    (*dg.mutable_vds())[1].set_md_uuid("aa:02");
  }
};

TEST(MDStates, DriveStateTable) {
  const struct {
    const char* a;
    const char* b;
    const char* state;
  } cases[] = {
      {"in_sync", "in_sync", "ONLINE"},       {"in_sync", "faulty", "FAILED"},
      {"writemostly", "in_sync", "ONLINE"},   {"spare", "spare", "HOTSPARE"},
      {"blocked", "in_sync", "FAILED"},       {"rebuild", "in_sync", "REBUILD"},
      {"", "in_sync", "MISSING"},             {"in_sync,blocked", "in_sync", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    // Only drive 0 varies: its state comes from md1 unless md1 reports ONLINE, in which case md2
    // decides, as in "in_sync"/"faulty" giving FAILED.
    GroupFixture fx({c.a, "in_sync", "in_sync", "in_sync"}, {c.b, "in_sync", "in_sync", "in_sync"});
    EXPECT_EQ(GetPDState(&fx.dg, kNqnA), c.state) << c.a << "/" << c.b;
  }
}

TEST(MDStates, MissingDeviceArrayOrMember) {
  GroupFixture fx({"in_sync", "in_sync", "in_sync", "in_sync"}, {"in_sync", "in_sync", "in_sync", "in_sync"});
  EXPECT_EQ(GetPDState(&fx.dg, "nqn.none"), "MISSING");
  fx.Namespace("nvme7n1", "nqn.other");
  // nvme7n1 is found by NQN but is a member of neither array, so the first array already reports
  // it OFFLINE.
  EXPECT_EQ(GetPDState(&fx.dg, "nqn.other"), "OFFLINE");  // in no array
  EXPECT_EQ(GetPDState(nullptr, kNqnA), "UNKNOWN");
  ::zmapi::MDDriveGroup lost = fx.dg;
  (*lost.mutable_vds())[2].set_md_uuid("ff:ff");
  EXPECT_EQ(GetPDState(&lost, kNqnA), "MISSING");
  ::zmapi::MDDriveGroup empty;
  EXPECT_EQ(GetPDState(&empty, kNqnA), "ONLINE");
  EXPECT_EQ(GetDGState(empty), "OPTIMAL");
}

TEST(MDStates, GroupStateTable) {
  const std::vector<std::string> ok(4, "in_sync");
  EXPECT_EQ(GetDGState(GroupFixture(ok, ok).dg), "OPTIMAL");
  EXPECT_EQ(GetDGState(GroupFixture({"faulty", "in_sync", "in_sync", "in_sync"}, ok).dg), "DEGRADED");
  // The drives map to FAILED, FAILED, HOTSPARE and MISSING, so all four are down and the group is
  // OFFLINE.
  EXPECT_EQ(GetDGState(GroupFixture({"faulty", "faulty", "spare", ""}, ok).dg), "OFFLINE");
  // Drive 3 is rebuilding, so the group reads REBUILD even though the other three have failed.
  EXPECT_EQ(GetDGState(GroupFixture({"faulty", "faulty", "faulty", "rebuild"}, ok).dg), "REBUILD");
}

}  // namespace
}  // namespace zemractl::mdutil
