#include "hostsim/testing.h"
#include "hostsim/tool/expose.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"

namespace hostsim::expose {
namespace {

// A disk in memory that takes only whole blocks, as the host's disk does,
// and can fail its next reads or writes.
class MemDisk : public BlockDevice {
 public:
  explicit MemDisk(size_t bytes) : bytes_(bytes) {}
  int read(uint64_t off, void* buf, size_t len) override {
    check(off, len);
    if (fail_reads) return -EIO;
    std::lock_guard<std::mutex> g(mu_);
    std::memcpy(buf, bytes_.data() + off, len);
    ++reads;
    return 0;
  }
  int write(uint64_t off, const void* buf, size_t len) override {
    check(off, len);
    if (fail_writes) return -EIO;
    // Slow enough that two unsynchronised read-modify-writes overlap.
    std::this_thread::yield();
    std::lock_guard<std::mutex> g(mu_);
    std::memcpy(bytes_.data() + off, buf, len);
    ++writes;
    return 0;
  }
  int flush() override { return 0; }

  void check(uint64_t off, size_t len) {
    EXPECT_EQ(off % kBlock, 0u) << off;
    EXPECT_EQ(len % kBlock, 0u) << len;
    EXPECT_LE(len, kMaxTransfer);
    EXPECT_LE(off + len, bytes_.size());
  }

  std::vector<char> bytes_;
  std::mutex mu_;
  int reads = 0, writes = 0;
  bool fail_reads = false, fail_writes = false;
};

std::vector<char> pattern(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 31 + seed * 7 + i / 4096) & 0xFF);
  return v;
}

constexpr uint64_t kDiskBytes = 3 * kMaxTransfer;

// The first byte where two buffers differ, or -1.
long first_difference(const std::vector<char>& a, const std::vector<char>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

struct Case {
  const char* what;
  uint64_t off;
  size_t len;
  long done;  // bytes written and read back, or -errno for the write
};

// Writes of every shape land exactly on their bytes; everything around them
// keeps the disk's earlier contents; reads of the same shape give them back.
TEST(ExposeBlockIo, WritesAndReadsOfEveryShape) {
  const Case cases[] = {
      {"whole blocks", 2 * kBlock, 3 * kBlock, 3 * kBlock},
      {"inside one block", kBlock + 100, 200, 200},
      {"head partial", kBlock + 512, 2 * kBlock, 2 * kBlock},
      {"tail partial", 3 * kBlock, kBlock + 1, kBlock + 1},
      {"both ends partial", 511, 5 * kBlock, 5 * kBlock},
      {"one byte at a block's end", 2 * kBlock - 1, 1, 1},
      {"larger than one transfer", 7, kMaxTransfer + kBlock, kMaxTransfer + kBlock},
      {"ends at the disk's end", kDiskBytes - 700, 700, 700},
      {"past the end is cut", kDiskBytes - kBlock - 3, 3 * kBlock, kBlock + 3},
      {"at the end", kDiskBytes, 10, -ENOSPC},
      {"nothing", 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDisk disk(kDiskBytes);
    disk.bytes_ = pattern(kDiskBytes, 1);
    auto expect = disk.bytes_;
    BlockIo io(disk, kDiskBytes);
    const auto data = pattern(c.len, 2);
    ASSERT_EQ(io.write(data.data(), c.len, c.off), c.done);
    const size_t n = c.done > 0 ? static_cast<size_t>(c.done) : 0;
    std::copy_n(data.begin(), n, expect.begin() + static_cast<long>(std::min(c.off, kDiskBytes)));
    EXPECT_EQ(first_difference(disk.bytes_, expect), -1);

    std::vector<char> back(c.len, 'x');
    ASSERT_EQ(io.read(back.data(), c.len, c.off), static_cast<long>(n));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(n), back.begin()));
    for (size_t i = n; i < c.len; ++i) ASSERT_EQ(back[i], 'x') << "read past the end at " << i;
  }
}

TEST(ExposeBlockIo, AlignedRequestsGoStraightToTheDisk) {
  MemDisk disk(kDiskBytes);
  BlockIo io(disk, kDiskBytes);
  auto data = pattern(4 * kBlock, 3);
  ASSERT_EQ(io.write(data.data(), data.size(), 8 * kBlock), static_cast<long>(data.size()));
  EXPECT_EQ(disk.reads, 0);  // no read-modify-write
  EXPECT_EQ(disk.writes, 1);
}

// Two threads rewrite the two halves of one block over and over: neither
// may undo the other's last write.
TEST(ExposeBlockIo, ConcurrentPartialWritesOfOneBlockKeepBoth) {
  MemDisk disk(kDiskBytes);
  BlockIo io(disk, kDiskBytes);
  constexpr int kRounds = 2000;
  auto writer = [&](uint64_t off, char base) {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<char> half(kBlock / 2, static_cast<char>(base + i % 16));
      ASSERT_EQ(io.write(half.data(), half.size(), off), static_cast<long>(half.size()));
    }
  };
  std::thread a(writer, 0, 'a'), b(writer, kBlock / 2, 'A');
  a.join();
  b.join();
  const char last_a = static_cast<char>('a' + (kRounds - 1) % 16);
  const char last_b = static_cast<char>('A' + (kRounds - 1) % 16);
  for (size_t i = 0; i < kBlock; ++i)
    ASSERT_EQ(disk.bytes_[i], i < kBlock / 2 ? last_a : last_b) << "byte " << i;
}

TEST(ExposeBlockIo, DiskErrorsComeBackAndAFailedReadWritesNothing) {
  MemDisk disk(kDiskBytes);
  BlockIo io(disk, kDiskBytes);
  char buf[100] = {};
  disk.fail_reads = true;
  EXPECT_EQ(io.read(buf, sizeof buf, 10), -EIO);
  EXPECT_EQ(io.write(buf, sizeof buf, 10), -EIO);  // its read-modify-write read failed
  EXPECT_EQ(disk.writes, 0);
  disk.fail_reads = false;
  disk.fail_writes = true;
  std::vector<char> block(kBlock);
  EXPECT_EQ(io.write(block.data(), kBlock, 0), -EIO);
}

TEST(ExposeDrives, ListsPresentVirtualDrivesByGroupAndDrive) {
  json m = basic_machine();
  add_nvme_drive(m, 0, 1 << 30);
  auto vd = [&](uint32_t dg, uint32_t id, const std::string& disk) {
    json& d = add_virtual_disk(m, {{"id", disk}, {"size", 1 << 20}});
    d["vd_key"] = dg << 16 | id;
    d["dg_id"] = dg;
    return d.value("instance_id", std::string());
  };
  vd(1, 0, "vdisk65536");
  vd(0, 10, "vdisk10");
  vd(0, 2, "vdisk2");
  const std::string gone = vd(2, 0, "vdisk131072");
  add_virtual_disk(m, {{"id", "plain"}});  // a virtual disk the driver did not make
  for (auto& d : m["devices"])
    if (d.value("instance_id", std::string()) == gone) d["present"] = false;

  auto drives = list_drives(m);
  std::vector<std::string> names;
  for (auto& d : drives) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dg0-vd2", "dg0-vd10", "dg1-vd0"}));
  EXPECT_EQ(drives[0].disk_id, "vdisk2");
  EXPECT_EQ(drives[0].size, 1u << 20);
  EXPECT_EQ(drives[0].path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
}

// The Win32 side on a disk of a simulated host: data goes through
// \\.\PHYSICALDRIVE<n>, and a pulled disk or a failing request is an error.
TEST(ExposeHostDisk, ReadsWritesAndFailsThroughTheHostsDiskCalls) {
  json m = basic_machine();
  json& d = add_scsi_disk(m, {{"id", "scsi0"}, {"size", 1 << 20}});
  const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(d.value("device_number", 0u));
  ScopedHost host(m);

  HostDisk disk(path);
  uint64_t length = 0;
  ASSERT_EQ(disk.open(&length), 0u);
  EXPECT_EQ(length, 1u << 20);
  auto data = pattern(2 * kBlock, 4);
  ASSERT_EQ(disk.write(3 * kBlock, data.data(), data.size()), 0);
  ASSERT_EQ(disk.flush(), 0);
  std::vector<char> back(data.size());
  ASSERT_EQ(disk.read(3 * kBlock, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);

  host->faults().add({.op = "ReadFile", .target = path, .error = 23, .count = 1});
  EXPECT_EQ(disk.read(0, back.data(), kBlock), -EIO);
  EXPECT_EQ(disk.last_error(), 23u);
  EXPECT_EQ(disk.read(0, back.data(), kBlock), 0);  // a new handle, the rule used up

  ASSERT_EQ(pull_disk(*host, "scsi0"), 0);
  EXPECT_EQ(disk.read(0, back.data(), kBlock), -EIO);
  EXPECT_EQ(disk.write(0, back.data(), kBlock), -EIO);
  EXPECT_NE(disk.last_error(), 0u);
}

}  // namespace
}  // namespace hostsim::expose
