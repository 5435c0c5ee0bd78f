#include "hostsim/testing.h"
#include "hostsim/vd_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hostsim/dma_memory.h"
#include "hostsim/group_loop.h"
#include "hostsim/dma_wait.h"
#include "hostsim/machine.h"
#include "hostsim/nvme_queue.h"
#include "hostsim/win.h"
#include "hostsim/storage.h"
#include "hostsim/win_storage.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kVdKey = 1;       // group 0, virtual drive 1
constexpr uint64_t kVdOffset = 256;  // group blocks before the drive
constexpr uint64_t kVdBlocks = 2048;

json group_machine(int timeout_ms = 10000) {
  json m = basic_machine(4);
  m["dma"] = {{"nodes", json::array({0})}};
  m["driver"]["vd_timeout_ms"] = timeout_ms;
  add_nvme_drive(m, 0, 128ull << 20);
  return m;
}

win::HANDLE open_driver() {
  return win::CreateFileA(kDriverInterfacePath, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                          win::OPEN_EXISTING, 0, nullptr);
}

uint32_t driver_call(uint32_t code, const void* in, uint32_t size) {
  win::HANDLE h = open_driver();
  if (h == win::INVALID_HANDLE_VALUE) return ~0u;
  win::DWORD ret = 0;
  uint32_t e = win::DeviceIoControl(h, code, const_cast<void*>(in), size, nullptr, 0, &ret, nullptr)
                   ? 0
                   : win::GetLastError();
  win::CloseHandle(h);
  return e;
}

uint32_t create_group() {
  uint8_t dg[16] = {};
  uint64_t blocks = 1 << 16;
  std::memcpy(dg, &blocks, 8);
  return driver_call(0x42430, dg, 16);
}

uint32_t create_vd() {
  std::vector<uint8_t> vd(392, 0);
  uint64_t off = kVdOffset, n = kVdBlocks;
  uint32_t dg = 0, id = 1;
  std::memcpy(vd.data(), &off, 8);
  std::memcpy(vd.data() + 8, &n, 8);
  std::memcpy(vd.data() + 16, &dg, 4);
  std::memcpy(vd.data() + 20, &id, 4);
  std::strcpy(reinterpret_cast<char*>(vd.data() + 68), "nqn.2023-04.io.zemra:vd:test");
  return driver_call(0x42438, vd.data(), 392);
}

uint32_t destroy_vd() {
  uint32_t key = kVdKey;
  return driver_call(0x4243C, &key, 4);
}

std::vector<uint8_t> pattern(uint64_t block, size_t blocks, uint8_t salt) {
  std::vector<uint8_t> b(blocks * 4096);
  for (size_t i = 0; i < b.size(); i += 8) {
    uint64_t v = (block + i / 4096) * 0x9E3779B97F4A7C15ull ^ salt ^ i;
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

class VdIoTest : public ::testing::Test {
 protected:
  void SetUp() override { make(group_machine()); }
  void make(const json& m) {
    host_.emplace(m);
    ASSERT_EQ(create_group(), 0u);
    ASSERT_EQ(create_vd(), 0u);
  }
  std::optional<ScopedHost> host_;
};

TEST_F(VdIoTest, WritesLandOnTheMembersAtTheDrivesBlockRange) {
  GroupLoop loop(**host_, "nvme0");
  auto data = pattern(0, 80, 1);  // more than one command's worth
  ASSERT_EQ(vd_write(**host_, kVdKey, 4096 * 10, data.data(), data.size()), 0u);
  // Group block = block_offset + block of the drive; the loop keeps group
  // block b at byte b*4096 of the member.
  int fd = ::open((*host_)->path("disks/nvme0.img").c_str(), O_RDONLY);
  std::vector<uint8_t> disk(data.size());
  ASSERT_EQ(::pread(fd, disk.data(), disk.size(), off_t((kVdOffset + 10) * 4096)), ssize_t(disk.size()));
  ::close(fd);
  EXPECT_EQ(disk, data);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(vd_read(**host_, kVdKey, 4096 * 10, back.data(), back.size()), 0u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(vd_flush(**host_, kVdKey), 0u);
}

TEST_F(VdIoTest, RefusesWhatADiskRefuses) {
  GroupLoop loop(**host_, "nvme0");
  std::vector<uint8_t> buf(8192);
  struct Case {
    uint64_t offset, len;
    uint32_t error;
  } cases[] = {
      {512, 4096, win::ERROR_INVALID_PARAMETER},  {0, 512, win::ERROR_INVALID_PARAMETER},
      {4096, 6144, win::ERROR_INVALID_PARAMETER}, {(kVdBlocks - 1) * 4096, 8192, win::ERROR_SECTOR_NOT_FOUND},
      {kVdBlocks * 4096, 4096, win::ERROR_SECTOR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.len));
    EXPECT_EQ(vd_read(**host_, kVdKey, c.offset, buf.data(), c.len), c.error);
    EXPECT_EQ(vd_write(**host_, kVdKey, c.offset, buf.data(), c.len), c.error);
  }
  EXPECT_EQ(loop.commands(), 0u);  // nothing refused reached the device
  EXPECT_EQ(vd_read(**host_, 99, 0, buf.data(), 4096), win::ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(VdIoTest, WithNoDeviceTheIoFailsAfterTheTimeOut) {
  make(group_machine(300));
  std::vector<uint8_t> buf(4096, 7);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vd_write(**host_, kVdKey, 0, buf.data(), 4096), win::ERROR_IO_DEVICE);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // The command that timed out is answered once a device serves the queue:
  // a later request gets its own answer, not that one.
  GroupLoop loop(**host_, "nvme0");
  std::vector<uint8_t> data = pattern(3, 1, 9);
  ASSERT_EQ(vd_write(**host_, kVdKey, 3 * 4096, data.data(), 4096), 0u);
  ASSERT_EQ(vd_read(**host_, kVdKey, 3 * 4096, buf.data(), 4096), 0u);
  EXPECT_EQ(buf, data);
}

// Two processes on one queue. Not for the thread sanitizer: it keeps the
// order of one process only. The controller thread here reads a page for
// the other process's command, that process reaps the answer and gives the
// page back under the queue's lock, and this one takes it under the same
// lock: ordered, but through the other process, so the sanitizer here sees
// the controller's read and the next write of the page unordered. The same
// traffic from threads of one process (ManyCallersShareOneQueue) is clean.
TEST_F(VdIoTest, TwoProcessesReadAndWriteAtOnce) {
  GroupLoop loop(**host_, "nvme0");
  auto worker = [](Host& h, uint64_t first, uint8_t salt) {
    for (uint64_t b = first; b < first + 200; b += 4) {
      auto d = pattern(b, 4, salt);
      if (vd_write(h, kVdKey, b * 4096, d.data(), d.size())) return 1;
      std::vector<uint8_t> back(d.size());
      if (vd_read(h, kVdKey, b * 4096, back.data(), back.size()) || back != d) return 2;
    }
    return 0;
  };
  pid_t child = ::fork();
  if (child == 0) {
    auto h = Host::open((*host_)->dir());  // the child maps the host on its own
    ::_exit(worker(*h, 1000, 2));
  }
  EXPECT_EQ(worker(**host_, 0, 1), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Each side's blocks are what it wrote.
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(vd_read(**host_, kVdKey, 1000 * 4096, back.data(), 4096), 0u);
  EXPECT_EQ(back, pattern(1000, 1, 2));
}

// Many callers on one queue at once (a machine of one processor), with
// requests of one block up to several commands' worth: each gets its own
// answer and its own data.
TEST_F(VdIoTest, ManyCallersShareOneQueue) {
  json m = group_machine();
  m["cpu"]["count"] = 1;
  make(m);
  GroupLoop loop(**host_, "nvme0");
  constexpr int kThreads = 12;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Thread t owns blocks [t * 160, t * 160 + 160) of the drive.
      const uint64_t base = uint64_t(t) * 160;
      const size_t sizes[] = {1, 2, 3, 64, 65, 150};
      for (int round = 0; round < 3; ++round)
        for (size_t n : sizes) {
          auto d = pattern(base, n, uint8_t(t * 16 + round));
          if (vd_write(**host_, kVdKey, base * 4096, d.data(), d.size())) return void(++bad);
          std::vector<uint8_t> back(d.size());
          if (vd_read(**host_, kVdKey, base * 4096, back.data(), back.size()) || back != d) return void(++bad);
        }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// One caller watches a queue's answers for all its callers. One that dies
// while it watches leaves nobody asleep for good: the next caller gets its
// answer soon after the device gives it, long before the time-out.
TEST_F(VdIoTest, ACallerThatDiesWatchingTheQueueStrandsNobody) {
  json m = group_machine(10000);
  m["cpu"]["count"] = 1;  // every caller on the one queue
  make(m);
  // No device yet: the child's read waits, watching the queue, and dies.
  pid_t child = ::fork();
  if (child == 0) {
    auto h = Host::open((*host_)->dir());
    std::vector<uint8_t> buf(4096);
    vd_read(*h, kVdKey, 0, buf.data(), buf.size());
    ::_exit(0);
  }
  std::this_thread::sleep_for(300ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A device that serves the queues as they are: the dead child's command
  // is answered too, and nobody takes that answer.
  json d = find_disk(*(*host_)->view(), "nvme0");
  GroupLoop loop(**host_, (*host_)->path(d.value("file", std::string())), d.value("size", uint64_t{0}), 0, false);
  auto data = pattern(500, 2, 5);
  std::vector<uint8_t> back(data.size());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(vd_write(**host_, kVdKey, 500 * 4096, data.data(), data.size()), 0u);
  ASSERT_EQ(vd_read(**host_, kVdKey, 500 * 4096, back.data(), back.size()), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(back, data);
}

// A write that timed out keeps its pages until the device answers it: a
// later command never puts its data in them, so the late write lands with
// its own data (or not at all), never with another's.
TEST_F(VdIoTest, ALateAnswerNeverCarriesAnotherCommandsData) {
  make(group_machine(200));
  auto first = pattern(0, 4, 1), second = pattern(40, 4, 2);
  EXPECT_EQ(vd_write(**host_, kVdKey, 0, first.data(), first.size()), win::ERROR_IO_DEVICE);
  EXPECT_EQ(vd_write(**host_, kVdKey, 40 * 4096, second.data(), second.size()), win::ERROR_IO_DEVICE);
  // A device that comes up late and serves the queues as they are.
  json d = find_disk(*(*host_)->view(), "nvme0");
  GroupLoop loop(**host_, (*host_)->path(d.value("file", std::string())), d.value("size", uint64_t{0}), 0, false);
  for (int i = 0; i < 200 && loop.commands() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(loop.commands(), 2u);
  std::vector<uint8_t> back(first.size());
  ASSERT_EQ(vd_read(**host_, kVdKey, 0, back.data(), back.size()), 0u);
  EXPECT_EQ(back, first);
  ASSERT_EQ(vd_read(**host_, kVdKey, 40 * 4096, back.data(), back.size()), 0u);
  EXPECT_EQ(back, second);
}

// The virtual drive's disk through the Win32 calls a program makes.
TEST_F(VdIoTest, ThePhysicalDriveReadsAndWritesThroughTheGroup) {
  GroupLoop loop(**host_, "nvme0");
  auto m = (*host_)->view();
  uint32_t number = ~0u;
  for (const auto& d : section(*m, "disks"))
    if (d.value("id", std::string()) == "vdisk1") {
      EXPECT_FALSE(d.contains("file"));
      number = d.value("device_number", 0u);
    }
  ASSERT_NE(number, ~0u);
  std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
  win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 3, nullptr, win::OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  auto data = pattern(5, 2, 4);
  win::LARGE_INTEGER at{};
  at.QuadPart = 5 * 4096;
  ASSERT_TRUE(win::SetFilePointerEx(h, at, nullptr, win::FILE_BEGIN));
  win::DWORD n = 0;
  ASSERT_TRUE(win::WriteFile(h, data.data(), win::DWORD(data.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  ASSERT_TRUE(win::SetFilePointerEx(h, at, nullptr, win::FILE_BEGIN));
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(win::ReadFile(h, back.data(), win::DWORD(back.size()), &n, nullptr));
  EXPECT_EQ(back, data);
  // A misaligned read is refused as a disk refuses it.
  EXPECT_FALSE(win::ReadFile(h, back.data(), 100, &n, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::CloseHandle(h);
}

// A virtual drive removed (as at a clean stop) and made again keeps its
// data, and starts without the attributes set on the removed disk.
TEST_F(VdIoTest, ARecreatedDriveReadsBackEveryBlockAndIsWritable) {
  GroupLoop loop(**host_, "nvme0");
  std::vector<uint8_t> all = pattern(0, 256, 6);
  ASSERT_EQ(vd_write(**host_, kVdKey, 0, all.data(), all.size()), 0u);
  (*host_)->update_state("disks", [](json& s) { s["vdisk1"]["attributes"] = 3; });  // read-only, offline
  ASSERT_EQ(destroy_vd(), 0u);
  EXPECT_EQ(disk_attributes(**host_, "vdisk1"), 0u);
  ASSERT_EQ(create_vd(), 0u);
  std::vector<uint8_t> back(all.size());
  ASSERT_EQ(vd_read(**host_, kVdKey, 0, back.data(), back.size()), 0u);
  size_t wrong = 0;
  for (size_t b = 0; b < 256; ++b)
    if (std::memcmp(back.data() + b * 4096, all.data() + b * 4096, 4096)) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace hostsim
