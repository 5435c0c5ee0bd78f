// Parity arithmetic of the device code on 4 members: ISA-L xor_gen (RAID5,
// three data blocks and P) and pq_gen (RAID6, two data blocks, P and Q)
// against plain loops, per stripe of 4096-byte blocks; and the library's
// reconstruction of a lost member.
//
//   build/bench/zemra_raid_bench --benchmark_min_time=1s
#include <isa-l/raid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "zemraserver/gpu/device/raid_layout.h"

namespace {

using zemra::raid::kBlockBytes;
constexpr int kMembers = 4;

struct Stripe {
  Stripe() {
    std::mt19937_64 r(7);
    for (auto& b : blk) {
      b = static_cast<uint8_t*>(std::aligned_alloc(64, kBlockBytes));
      for (size_t i = 0; i < kBlockBytes; i += 8) {
        const uint64_t v = r();
        std::memcpy(b + i, &v, 8);
      }
    }
  }
  ~Stripe() {
    for (auto* b : blk) std::free(b);
  }
  uint8_t* blk[kMembers];
};

void plain_xor(uint8_t* const* src, int n, uint8_t* dst) {
  for (size_t i = 0; i < kBlockBytes; ++i) {
    uint8_t v = 0;
    for (int j = 0; j < n; ++j) v ^= src[j][i];
    dst[i] = v;
  }
}

uint8_t mul2(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0)); }

void plain_pq(uint8_t* const* src, int n, uint8_t* p, uint8_t* q) {
  for (size_t i = 0; i < kBlockBytes; ++i) {
    uint8_t pv = 0, qv = 0;
    for (int j = n - 1; j >= 0; --j) {
      pv ^= src[j][i];
      qv = mul2(qv) ^ src[j][i];
    }
    p[i] = pv;
    q[i] = qv;
  }
}

void set_bytes(benchmark::State& st) {
  st.SetBytesProcessed(int64_t(st.iterations()) * (kMembers - (st.range(0) ? 2 : 1)) * kBlockBytes);
}

void BM_XorGenIsal(benchmark::State& st) {
  Stripe s;
  void* v[kMembers] = {s.blk[0], s.blk[1], s.blk[2], s.blk[3]};
  for (auto _ : st) benchmark::DoNotOptimize(xor_gen(kMembers, kBlockBytes, v));
  set_bytes(st);
}
void BM_XorPlainLoop(benchmark::State& st) {
  Stripe s;
  for (auto _ : st) {
    plain_xor(s.blk, kMembers - 1, s.blk[3]);
    benchmark::ClobberMemory();
  }
  set_bytes(st);
}
void BM_PqGenIsal(benchmark::State& st) {
  Stripe s;
  void* v[kMembers] = {s.blk[0], s.blk[1], s.blk[2], s.blk[3]};
  for (auto _ : st) benchmark::DoNotOptimize(pq_gen(kMembers, kBlockBytes, v));
  set_bytes(st);
}
void BM_PqPlainLoop(benchmark::State& st) {
  Stripe s;
  for (auto _ : st) {
    plain_pq(s.blk, kMembers - 2, s.blk[2], s.blk[3]);
    benchmark::ClobberMemory();
  }
  set_bytes(st);
}

// Two lost members of a RAID6 stripe on 4 members, through the library:
// the general path (any two of data, P, Q).
void BM_Raid6RecoverTwo(benchmark::State& st) {
  Stripe s;
  zemra::raid::Geometry g;
  zemra::raid::make_geometry(uint16_t(zemra::raid::Mode::kRaid6), kMembers, 2, false, &g);
  zemra::raid::compute_parity(g, 0, s.blk);
  zemra::raid::StripeMap map;
  zemra::raid::stripe_map(g, 0, &map);
  const uint32_t lost = (1u << map.data[0]) | (1u << map.data[1]);
  for (auto _ : st) benchmark::DoNotOptimize(zemra::raid::reconstruct_stripe(g, 0, lost, s.blk));
  set_bytes(st);
}

}  // namespace

// Argument: 0 = RAID5 shape (3 data blocks), 1 = RAID6 shape (2 data blocks).
BENCHMARK(BM_XorGenIsal)->Arg(0);
BENCHMARK(BM_XorPlainLoop)->Arg(0);
BENCHMARK(BM_PqGenIsal)->Arg(1);
BENCHMARK(BM_PqPlainLoop)->Arg(1);
BENCHMARK(BM_Raid6RecoverTwo)->Arg(1);

BENCHMARK_MAIN();
