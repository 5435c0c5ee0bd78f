// The device kernels through a group queue, with members served against
// memory by the test rig's loop, beside two floors: copying the same bytes,
// and parallel pwrite/pread of four member files with the same block sizes
// (a 1 MiB request spread over the four, a 4 KiB one on one of them). Also
// what an idle device costs: CPU time per second of wall time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zemraserver/gpu/device/device_rig.h"

namespace {

using zemra::testing::DeviceRig;
using zemra::testing::kBlock;

constexpr uint64_t kGroupBlocks = 6144;  // 24 MiB

// `gpu_pages`: the GPU pool the device takes scratch pages from (the
// simulated host's own default is 1040).
std::unique_ptr<DeviceRig> rig_for(uint16_t mode, int members, uint32_t gpu_pages = 64) {
  auto r = std::make_unique<DeviceRig>();
  uint32_t data = mode == 1 ? members : mode == 4 ? members - 1 : members - 2;
  if (!r->open(mode, members, kGroupBlocks, kGroupBlocks / data, gpu_pages)) return nullptr;
  r->launch();
  return r;
}

// mode, members as arguments; 256 blocks per command.
void BM_Sequential(benchmark::State& st, uint8_t op) {
  auto r = rig_for(uint16_t(st.range(0)), int(st.range(1)));
  if (!r) return st.SkipWithError("rig");
  uint64_t at = 0;
  for (auto _ : st) {
    if (r->io(op, at, 256, 0) != 0) return st.SkipWithError("io");
    at = (at + 256) % kGroupBlocks;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 256 * kBlock);
}
void BM_SeqWrite(benchmark::State& st) { BM_Sequential(st, 0x01); }
void BM_SeqRead(benchmark::State& st) { BM_Sequential(st, 0x02); }

void BM_Random4K(benchmark::State& st, uint8_t op) {
  auto r = rig_for(uint16_t(st.range(0)), int(st.range(1)));
  if (!r) return st.SkipWithError("rig");
  std::mt19937_64 rng(7);
  for (auto _ : st)
    if (r->io(op, rng() % kGroupBlocks, 1, 0) != 0) return st.SkipWithError("io");
  st.SetItemsProcessed(int64_t(st.iterations()));
}
void BM_RandWrite(benchmark::State& st) { BM_Random4K(st, 0x01); }
void BM_RandRead(benchmark::State& st) { BM_Random4K(st, 0x02); }

// RAID5 of 4 with one member failed: every fourth block is rebuilt, the
// rest of its stripe read through scratch pages (as many stripes at a time
// as the pool holds: the argument is its size in pages).
void BM_DegradedRaid5Read(benchmark::State& st) {
  auto r = rig_for(4, 4, uint32_t(st.range(0)));
  if (!r) return st.SkipWithError("rig");
  r->drives[2]->fail_status = 0x281;
  r->io(0x02, 0, 256, 0);  // the member is reported failed
  uint64_t at = 0;
  for (auto _ : st) {
    if (r->io(0x02, at, 256, 0) != 0) return st.SkipWithError("io");
    at = (at + 256) % kGroupBlocks;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 256 * kBlock);
}

// The floor: copying 1 MiB as the member loop does for a transfer.
void BM_CopyFloor(benchmark::State& st) {
  std::vector<uint8_t> a(256 * kBlock, 1), b(256 * kBlock);
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(a.size()));
}

// The raw floor: four member files (under TMPDIR), each written or read by a
// thread of its own; one round moves `per_member` bytes on every member.
class MemberFiles {
 public:
  explicit MemberFiles(uint64_t bytes) : bytes_(bytes) {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::vector<char> fill(1 << 20, 0x5A);
    for (int i = 0; i < kMembers; ++i) {
      std::string path = dir + "/zemra_device_bench_member" + std::to_string(i) + "_XXXXXX";
      fds_[i] = ::mkstemp(path.data());
      if (fds_[i] < 0) return;
      ::unlink(path.c_str());
      for (uint64_t at = 0; at < bytes; at += fill.size())
        if (::pwrite(fds_[i], fill.data(), fill.size(), off_t(at)) != ssize_t(fill.size())) return;
    }
    ok_ = true;
    for (int i = 0; i < kMembers; ++i)
      threads_.emplace_back([this, i] {
        std::vector<char> buf(1 << 20, char(i));
        for (;;) {
          start_.arrive_and_wait();
          if (quit_) return;
          ssize_t n = write_ ? ::pwrite(fds_[i], buf.data(), len_, off_t(at_))
                             : ::pread(fds_[i], buf.data(), len_, off_t(at_));
          if (n != ssize_t(len_)) failed_ = true;
          done_.arrive_and_wait();
        }
      });
  }
  ~MemberFiles() {
    if (ok_) {
      quit_ = true;
      start_.arrive_and_wait();
      for (auto& t : threads_) t.join();
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_ && !failed_; }
  // `len` bytes at `at` of every member at once.
  void round(bool write, uint64_t at, size_t len) {
    write_ = write;
    at_ = at;
    len_ = len;
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }
  int fd(int i) const { return fds_[i]; }
  static constexpr int kMembers = 4;

 private:
  uint64_t bytes_;
  int fds_[kMembers] = {-1, -1, -1, -1};
  bool ok_ = false;
  std::atomic<bool> failed_{false}, quit_{false};
  bool write_ = false;
  uint64_t at_ = 0;
  size_t len_ = 0;
  std::barrier<> start_{kMembers + 1}, done_{kMembers + 1};
  std::vector<std::thread> threads_;
};

constexpr uint64_t kMemberBytes = kGroupBlocks / 4 * kBlock;

// 1 MiB a round, 256 KiB on each member, as RAID0 of four spreads it.
void BM_RawFloorSequential(benchmark::State& st, bool write) {
  MemberFiles files(kMemberBytes);
  if (!files.ok()) return st.SkipWithError("member files");
  const size_t per = 256 * kBlock / MemberFiles::kMembers;
  uint64_t at = 0;
  for (auto _ : st) {
    files.round(write, at, per);
    at = (at + per) % kMemberBytes;
  }
  if (!files.ok()) return st.SkipWithError("io");
  st.SetBytesProcessed(int64_t(st.iterations()) * 256 * kBlock);
}
void BM_RawFloorSeqWrite(benchmark::State& st) { BM_RawFloorSequential(st, true); }
void BM_RawFloorSeqRead(benchmark::State& st) { BM_RawFloorSequential(st, false); }

// 4 KiB at a random block of one member, as a 4 KiB request of the group.
void BM_RawFloorRandom4K(benchmark::State& st, bool write) {
  MemberFiles files(kMemberBytes);
  if (!files.ok()) return st.SkipWithError("member files");
  std::mt19937_64 rng(7);
  std::vector<char> buf(kBlock, 1);
  for (auto _ : st) {
    int fd = files.fd(int(rng() % MemberFiles::kMembers));
    off_t at = off_t(rng() % (kMemberBytes / kBlock) * kBlock);
    ssize_t n = write ? ::pwrite(fd, buf.data(), kBlock, at) : ::pread(fd, buf.data(), kBlock, at);
    if (n != ssize_t(kBlock)) return st.SkipWithError("io");
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
void BM_RawFloorRandWrite(benchmark::State& st) { BM_RawFloorRandom4K(st, true); }
void BM_RawFloorRandRead(benchmark::State& st) { BM_RawFloorRandom4K(st, false); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A running generation with nothing to do, 8 members: CPU per wall second.
void BM_IdleCost(benchmark::State& st) {
  auto r = rig_for(1, 8);
  if (!r) return st.SkipWithError("rig");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : st) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters["core_percent"] = 100.0 * (cpu_seconds() - c0) / wall;
  }
}

// ---- Background work ---------------------------------------------------------
// RAID5 of 4 (2048 rows, 8 MiB per member), written through the group queue;
// `gpu_pages` pages in the GPU pool the device moves member blocks through.
std::unique_ptr<DeviceRig> written_raid5(uint32_t gpu_pages) {
  auto r = std::make_unique<DeviceRig>();
  if (!r->open(4, 4, kGroupBlocks, kGroupBlocks / 3, gpu_pages)) return nullptr;
  r->launch();
  for (uint64_t b = 0; b < kGroupBlocks; b += 256) {
    r->fill(0, b, 256);
    if (r->io(0x01, b, 256, 0) != 0) return nullptr;
  }
  return r;
}

void set_slot(DeviceRig& r, uint16_t state, uint8_t policy, uint64_t sync_pos) {
  uint8_t* slot = r.ipc->dg_slot[zemra::testing::kDg];
  std::memcpy(slot + 2, &state, 2);
  slot[5] = policy;
  slot[8] = 16;  // RBS_HIGH
  std::memcpy(slot + 24, &sync_pos, 8);
  zemra::ipc_store(r.ipc->bg_dg_id, int16_t(-1));
  zemra::ipc_store(r.ipc->bg_done, uint64_t(0));
}

// Waits for bg_done to reach bg_total; the seconds it took.
double until_done(DeviceRig& r, std::chrono::steady_clock::time_point t0) {
  while (zemra::ipc_load(r.ipc->bg_dg_id) != zemra::testing::kDg ||
         zemra::ipc_load(r.ipc->bg_done) != zemra::ipc_load(r.ipc->bg_total))
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The moment the device starts the job (it publishes bg_dg_id last): the
// generation's launch before it is not the job's.
std::chrono::steady_clock::time_point job_start(DeviceRig& r) {
  while (zemra::ipc_load(r.ipc->bg_dg_id) != zemra::testing::kDg)
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  return std::chrono::steady_clock::now();
}

// A rebuild of one member at RBS_HIGH: member bytes per second, from the
// rebuild's start to its end.
void BM_Rebuild(benchmark::State& st) {
  auto r = written_raid5(uint32_t(st.range(0)));
  if (!r) return st.SkipWithError("rig");
  const uint64_t member_bytes = r->drives[3]->data.size();
  for (auto _ : st) {
    r->kick_stop();
    set_slot(*r, 5, 0, ~0ull);  // DGS_RECOVERY
    r->ipc->dg_slot[zemra::testing::kDg][32 + 8 * 3 + 1] = 5;  // member 3: PDS_REBUILD
    r->ipc->pd_rebuild_pos[r->drives[3]->inst] = 0;
    r->launch();
    st.SetIterationTime(until_done(*r, job_start(*r)));
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(member_bytes));
}

// A consistency check of the whole group at RBS_HIGH: member bytes per second
// (each stripe reads one row of every member).
void BM_Check(benchmark::State& st) {
  auto r = written_raid5(uint32_t(st.range(0)));
  if (!r) return st.SkipWithError("rig");
  const uint64_t member_bytes = r->drives[0]->data.size();
  for (auto _ : st) {
    r->kick_stop();
    set_slot(*r, 2, 1, 0);  // DGS_OPTIMAL, CCP_STOP_ON_ERROR
    r->launch_sweep(member_bytes / 512, 0);
    st.SetIterationTime(until_done(*r, std::chrono::steady_clock::now()));
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(member_bytes));
}

// The floor of a rebuild: the member's bytes copied file to file by the
// file system's own copy, as cp does, in wall time. The copy goes to a new
// file each time, so that it stays in the page cache as the rig's members
// stay in memory: overwriting the old copy would make the file system start
// writing the truncated file out at its close, and time the disk instead.
void BM_MemberCpFloor(benchmark::State& st) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto src = dir / "zemra_bench_member.src", dst = dir / "zemra_bench_member.dst";
  const size_t bytes = 2048 * kBlock;
  std::vector<uint8_t> data(bytes, 3);
  FILE* f = std::fopen(src.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, bytes, f) != bytes || std::fclose(f) != 0) return st.SkipWithError("source");
  std::error_code ec;
  for (auto _ : st) {
    std::filesystem::remove(dst, ec);
    if (!std::filesystem::copy_file(src, dst, ec)) return st.SkipWithError("copy");
  }
  std::filesystem::remove(src, ec);
  std::filesystem::remove(dst, ec);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_Rebuild)->Arg(64)->Arg(1026)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Arg(64)->Arg(1026)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberCpFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK(BM_SeqWrite)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_SeqRead)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_RandWrite)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_RandRead)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_DegradedRaid5Read)->Arg(64)->Arg(1040)->UseRealTime();
BENCHMARK(BM_CopyFloor);
BENCHMARK(BM_RawFloorSeqWrite)->UseRealTime();
BENCHMARK(BM_RawFloorSeqRead)->UseRealTime();
BENCHMARK(BM_RawFloorRandWrite)->UseRealTime();
BENCHMARK(BM_RawFloorRandRead)->UseRealTime();
BENCHMARK(BM_IdleCost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
