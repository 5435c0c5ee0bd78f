// What a reboot or a power cut keeps and what it loses: unflushed writes to
// files and disks, drive locks, changes that wait for a reboot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "hostsim/durability.h"
#include "hostsim/gpu_internal.h"
#include "hostsim/machine.h"
#include "hostsim/opal_drive.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "hostsim/win.h"

namespace hostsim {
namespace {

using namespace win;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool write_file(const fs::path& p, const std::string& bytes, DWORD disposition, bool flush) {
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
  if (flush) ok = FlushFileBuffers(h) && ok;
  CloseHandle(h);
  return ok;
}

struct PowerCycle {
  const char* name;
  int (*run)(Host&);
};
const PowerCycle kCycles[] = {{"reboot", reboot}, {"power cut", power_cut}};

TEST(Durability, UnflushedFileWritesAreLost) {
  for (const auto& cycle : kCycles) {
    SCOPED_TRACE(cycle.name);
    ScopedHost host;
    const fs::path kept = host.dir() / "kept.conf", lost = host.dir() / "lost.conf",
                   grown = host.dir() / "grown.conf", fresh = host.dir() / "fresh.conf";
    for (const auto& p : {kept, lost, grown})
      ASSERT_TRUE(write_file(p, "old contents", CREATE_ALWAYS, true));
    ASSERT_TRUE(write_file(kept, "new", OPEN_EXISTING, true));
    ASSERT_TRUE(write_file(lost, "new", OPEN_EXISTING, false));
    // Two unflushed writes over one range and past the end: the oldest bytes
    // and the old length come back.
    ASSERT_TRUE(write_file(grown, "first write, longer than before", OPEN_EXISTING, false));
    ASSERT_TRUE(write_file(grown, "second", OPEN_EXISTING, false));
    ASSERT_TRUE(write_file(fresh, "never flushed", CREATE_NEW, false));
    EXPECT_EQ(slurp(lost), "new contents");  // readers see the write until the power goes

    ASSERT_EQ(cycle.run(*host), 0);
    EXPECT_EQ(slurp(kept), "new contents");
    EXPECT_EQ(slurp(lost), "old contents");
    EXPECT_EQ(slurp(grown), "old contents");
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(slurp(fresh), "");
    // What survived is durable: a second cycle changes nothing.
    ASSERT_TRUE(write_file(lost, "after", OPEN_EXISTING, true));
    ASSERT_EQ(cycle.run(*host), 0);
    EXPECT_EQ(slurp(lost), "afterontents");
  }
}

// The store's way of saving: a temporary, renamed over the file. Only a
// flushed temporary keeps the file's new bytes; an unflushed one leaves an
// empty file behind, and the replaced file's own unflushed bytes are gone
// with it.
TEST(Durability, RenameTakesTheUnflushedBytesAlong) {
  struct {
    const char* name;
    bool flush_tmp;
    std::string after;
  } cases[] = {{"flushed temporary", true, "v2"}, {"unflushed temporary", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHost host;
    const fs::path file = host.dir() / "zemra.conf", tmp = host.dir() / "zemra.conf.tmp";
    ASSERT_TRUE(write_file(file, "v1", CREATE_ALWAYS, false));
    ASSERT_TRUE(write_file(tmp, "v2", CREATE_ALWAYS, c.flush_tmp));
    ASSERT_TRUE(MoveFileExA(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    ASSERT_EQ(power_cut(*host), 0);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(slurp(file), c.after);
  }
}

TEST(Durability, DeletedFileIsNotBroughtBack) {
  ScopedHost host;
  const fs::path p = host.dir() / "gone.conf";
  ASSERT_TRUE(write_file(p, "unflushed", CREATE_ALWAYS, false));
  ASSERT_TRUE(DeleteFileA(p.c_str()));
  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_FALSE(fs::exists(p));
}

// A disk: writes through its handle and through the kernel driver's internal
// I/O last only once the disk was flushed.
TEST(Durability, DiskWritesLastOnlyOnceFlushed) {
  json m = basic_machine();
  std::string path = add_scsi_disk(m, {{"id", "d0"}, {"size", 1 << 20}})["path"];
  add_nvme_drive(m, 0, 256 << 20);
  ScopedHost host(m);
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  auto write_at = [&](uint64_t off, char fill) {
    std::string block(4096, fill);
    OVERLAPPED ov{};
    ov.Offset = DWORD(off);
    DWORD n = 0;
    return WriteFile(disk, block.data(), 4096, &n, &ov) && n == 4096;
  };
  auto read_at = [&](uint64_t off) {
    std::string block(4096, '?');
    OVERLAPPED ov{};
    ov.Offset = DWORD(off);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(disk, block.data(), 4096, &n, &ov));
    return block[0];
  };
  ASSERT_TRUE(write_at(0, 'a'));
  ASSERT_TRUE(FlushFileBuffers(disk));
  ASSERT_TRUE(write_at(4096, 'b'));
  ASSERT_TRUE(write_at(0, 'c'));

  // The driver's internal I/O on the NVMe drive: one write flushed, one not.
  HANDLE drv = CreateFileA(R"(\\?\root#zemra#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d})",
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drv, INVALID_HANDLE_VALUE);
  std::string q(384, '\0'), nqn = "nqn.2024-01.io.zemra:sim:nvme0";
  std::memcpy(q.data() + 76, nqn.data(), nqn.size());
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(drv, 0x42410, q.data(), 384, q.data(), 384, &n, nullptr));
  uint32_t instance = 0;
  std::memcpy(&instance, q.data() + 24, 4);
  auto driver_io = [&](uint32_t direction, uint64_t pos, char fill) {
    std::string req(40 + 4096, fill);
    std::memset(req.data(), 0, 40);
    uint64_t len = 4096;
    std::memcpy(req.data() + 4, &instance, 4);
    std::memcpy(req.data() + 8, &direction, 4);
    std::memcpy(req.data() + 24, &pos, 8);
    std::memcpy(req.data() + 32, &len, 8);
    std::string out(4096, '\0');
    DWORD got = 0;
    return DeviceIoControl(drv, 0x4246C, req.data(), DWORD(req.size()), out.data(), 4096, &got, nullptr);
  };
  ASSERT_TRUE(driver_io(1, 0, 'x'));
  ASSERT_TRUE(driver_io(2, 0, 0));
  ASSERT_TRUE(driver_io(1, 8192, 'y'));
  const fs::path backing = host.dir() / host->view()->at("disks")[1]["file"].get<std::string>();

  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_EQ(read_at(0), 'a');
  EXPECT_EQ(read_at(4096), '\0');
  CloseHandle(disk);
  CloseHandle(drv);
  std::string img = slurp(backing);
  ASSERT_GE(img.size(), 12288u);
  EXPECT_EQ(img[0], 'x');
  EXPECT_EQ(img[8192], '\0');
}

// Writes straight through the durability model, as the controllers and the
// driver write a backing file.
struct Writer {
  Host& host;
  fs::path path;
  int fd;
  bool write(uint64_t off, size_t len, char fill) {
    std::string bytes(len, fill);
    WriteRecord undo(host, path, fd, off, len);
    return ::pwrite(fd, bytes.data(), len, off_t(off)) == ssize_t(len);
  }
};

// A file of `base`, flushed, open for reading and writing; -1 on failure.
int open_flushed(const fs::path& p, const std::string& base) {
  return write_file(p, base, CREATE_ALWAYS, true) ? ::open(p.c_str(), O_RDWR) : -1;
}

std::string read_range(const fs::path& p, uint64_t off, size_t len) {
  std::string s = slurp(p);
  return off >= s.size() ? std::string() : s.substr(off, len);
}

// A range saved once since the last flush keeps its oldest bytes however
// often and however overlapping it is written again, and a flush starts the
// saving anew.
TEST(Durability, RewritesGiveBackTheBytesOfTheLastFlush) {
  ScopedHost host;
  const fs::path p = host.dir() / "backing.img";
  const std::string base(65536, 'o');
  int fd = open_flushed(p, base);
  ASSERT_GE(fd, 0);
  Writer w{*host, p, fd};
  struct {
    uint64_t off;
    size_t len;
    char fill;
  } writes[] = {
      {0, 4096, 'a'},     {0, 4096, 'b'},      // the same block again
      {2048, 8192, 'c'},                       // partly saved already
      {1024, 1024, 'd'},                       // inside a saved range
      {4096, 4096, 'e'},  {20000, 100, 'f'},   // a gap between saved ranges
      {0, 32768, 'g'},                         // across saved and unsaved
      {60000, 10000, 'h'},                     // past the end
  };
  for (const auto& x : writes) ASSERT_TRUE(w.write(x.off, x.len, x.fill));
  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_EQ(slurp(p), base);

  // Flushed bytes are the ones to give back from now on.
  ASSERT_TRUE(w.write(0, 4096, 'i'));
  ASSERT_EQ(::fsync(fd), 0);
  note_flushed(*host, p);
  ASSERT_TRUE(w.write(0, 4096, 'j'));
  ASSERT_TRUE(w.write(0, 8192, 'k'));
  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_EQ(read_range(p, 0, 4096), std::string(4096, 'i'));
  EXPECT_EQ(read_range(p, 4096, 4096), std::string(4096, 'o'));
  ::close(fd);
}

// A write into a never-written range of a sparse file is undone to zeros,
// and to a hole again.
TEST(Durability, WritesIntoHolesGiveBackZeros) {
  ScopedHost host;
  const fs::path p = host.dir() / "sparse.img";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  ASSERT_EQ(::pwrite(fd, std::string(4096, 'o').data(), 4096, 0), 4096);
  ASSERT_EQ(::fsync(fd), 0);
  note_flushed(*host, p);
  Writer w{*host, p, fd};
  ASSERT_TRUE(w.write(512 << 10, 4096, 'a'));  // inside a hole
  ASSERT_TRUE(w.write(0, 16384, 'b'));         // data, then a hole
  ASSERT_TRUE(w.write(512 << 10, 8192, 'c'));  // the hole's block again
  ASSERT_EQ(power_cut(*host), 0);
  std::string img = slurp(p);
  ASSERT_EQ(img.size(), size_t(1) << 20);
  EXPECT_EQ(img.substr(0, 4096), std::string(4096, 'o'));
  EXPECT_EQ(img.find_first_not_of('\0', 4096), std::string::npos);
  // The hole's log records held no bytes: the restored range is a hole.
  EXPECT_EQ(::lseek(fd, 512 << 10, SEEK_DATA), -1);
  ::close(fd);
}

// Two writers of one file that do not share what they know of its log, as
// two processes of the host: each sees what the other saved, and a flush
// by one makes the other save again.
TEST(Durability, WritersOfOneFileShareTheLog) {
  ScopedHost host;
  const fs::path p = host.dir() / "shared.img";
  const std::string base(32768, 'o');
  int fd = open_flushed(p, base);
  ASSERT_GE(fd, 0);
  // Another spelling of the path: another log kept open, the same log file.
  Writer one{*host, p, fd}, two{*host, host.dir() / "." / "shared.img", fd};
  ASSERT_TRUE(one.write(0, 4096, 'a'));
  ASSERT_TRUE(two.write(0, 8192, 'b'));
  ASSERT_TRUE(one.write(4096, 4096, 'c'));
  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_EQ(slurp(p), base);

  ASSERT_TRUE(one.write(0, 4096, 'd'));
  ASSERT_EQ(::fsync(fd), 0);
  note_flushed(*host, p);
  ASSERT_TRUE(two.write(8192, 4096, 'e'));  // the log starts again, as long as before
  ASSERT_TRUE(one.write(0, 4096, 'f'));
  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_EQ(read_range(p, 0, 4096), std::string(4096, 'd'));
  EXPECT_EQ(read_range(p, 8192, 4096), std::string(4096, 'o'));
  ::close(fd);
}

// A writer that died while appending to the log left a torn record: the
// records appended after it still count.
TEST(Durability, TornRecordDoesNotHideLaterOnes) {
  ScopedHost host;
  const fs::path p = host.dir() / "torn.img";
  const std::string base(16384, 'o');
  int fd = open_flushed(p, base);
  ASSERT_GE(fd, 0);
  Writer w{*host, p, fd};
  ASSERT_TRUE(w.write(0, 4096, 'a'));
  fs::path log;
  for (const auto& e : fs::directory_iterator(host.dir() / "state" / "unflushed")) log = e.path();
  ASSERT_FALSE(log.empty());
  {
    // A record's head claiming 4096 bytes, and a few of them.
    std::ofstream torn(log, std::ios::binary | std::ios::app);
    uint64_t head[2] = {8192, 4096};
    torn.write(reinterpret_cast<const char*>(head), sizeof head);
    torn.write("xyz", 3);
  }
  ASSERT_TRUE(w.write(12288, 4096, 'b'));
  ASSERT_EQ(power_cut(*host), 0);
  EXPECT_EQ(slurp(p), base);
  ::close(fd);
}

TEST(Reboot, LocksSelfEncryptingDrivesAgain) {
  json m = basic_machine();
  add_nvme_drive(m, 0, 128 << 20);
  add_opal_drive(m, "nvme0");
  ScopedHost host(m);
  EXPECT_TRUE(opal_locked(*host, "nvme0"));
  host->update_state("opal", [](json& st) {
    st["nvme0"] = {{"read_locked", false}, {"write_locked", false}};
  });
  EXPECT_FALSE(opal_locked(*host, "nvme0"));
  ASSERT_EQ(reboot(*Host::open(host.dir())), 0);  // from another process
  EXPECT_TRUE(opal_locked(*host, "nvme0"));
}

// The driver model set for a GPU waits for a reboot, whichever process of
// the machine asks.
TEST(Reboot, AppliesThePendingDriverModel) {
  ScopedHost host;
  auto other = Host::open(host.dir());
  EXPECT_EQ(gpu::detail::driver_model(*other, 0, 0), 0);
  EXPECT_EQ(gpu::detail::pending_driver_model(*other, 0), -1);
  gpu::detail::set_pending_driver_model(*host, 0, 1);
  EXPECT_EQ(gpu::detail::pending_driver_model(*other, 0), 1);
  EXPECT_EQ(gpu::detail::driver_model(*other, 0, 0), 0);
  ASSERT_EQ(reboot(*other), 0);
  EXPECT_EQ(gpu::detail::pending_driver_model(*host, 0), -1);
  EXPECT_EQ(gpu::detail::driver_model(*host, 0, 0), 1);
}

}  // namespace
}  // namespace hostsim
