// The device kernels through a group queue, with members served against
// memory by the test rig's loop, beside the floor of copying the same bytes.
// Also what an idle device costs: CPU time per second of wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <random>

#include "zemraserver/gpu/device/device_rig.h"

namespace {

using zemra::testing::DeviceRig;
using zemra::testing::kBlock;

constexpr uint64_t kGroupBlocks = 6144;  // 24 MiB

std::unique_ptr<DeviceRig> rig_for(uint16_t mode, int members) {
  auto r = std::make_unique<DeviceRig>();
  uint32_t data = mode == 1 ? members : mode == 4 ? members - 1 : members - 2;
  if (!r->open(mode, members, kGroupBlocks, kGroupBlocks / data)) return nullptr;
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

// RAID5 of 4 with one member failed: every fourth block is rebuilt.
void BM_DegradedRaid5Read(benchmark::State& st) {
  auto r = rig_for(4, 4);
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

}  // namespace

BENCHMARK(BM_SeqWrite)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_SeqRead)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_RandWrite)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_RandRead)->Args({1, 4})->Args({4, 4})->Args({5, 4})->UseRealTime();
BENCHMARK(BM_DegradedRaid5Read)->UseRealTime();
BENCHMARK(BM_CopyFloor);
BENCHMARK(BM_IdleCost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
