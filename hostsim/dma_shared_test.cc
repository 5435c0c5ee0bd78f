#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "hostsim/dma_memory.h"
#include "hostsim/dma_wait.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;

json dma_machine() {
  json m = basic_machine();
  m["dma"] = {{"nodes", json::array({0})}};
  return m;
}

// Two openings of one host folder stand for two processes: each maps the
// file on its own, at its own addresses.
TEST(DmaShared, EveryOpeningOfTheHostSeesTheSameBytesAtABusAddress) {
  ScopedHost host(dma_machine());
  auto other = Host::open(host.dir());
  const auto& regions = dma_prealloc_regions(*host);
  ASSERT_GT(regions.size(), 5220u);
  EXPECT_EQ(regions, dma_prealloc_regions(*other));
  uint64_t sq = regions[1];
  uint8_t* a = dma_address(*host, sq, 4096);
  uint8_t* b = dma_address(*other, sq, 4096);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  std::memcpy(a, "entry", 6);
  EXPECT_STREQ(reinterpret_cast<char*>(b), "entry");
  // Device registers too.
  uint8_t* ra = dma_address(*host, 0xF0001000, 8);
  uint8_t* rb = dma_address(*other, 0xF0001000, 8);
  ASSERT_TRUE(ra && rb);
  ra[0] = 0x5A;
  EXPECT_EQ(rb[0], 0x5A);
  EXPECT_EQ(dma_bus_address(*other, b + 16, 8), sq + 16);
}

TEST(DmaShared, RangesOutsideTheArenasHaveNoAddress) {
  ScopedHost host(dma_machine());
  EXPECT_EQ(dma_address(*host, 0x1000, 8), nullptr);
  EXPECT_EQ(dma_address(*host, kDmaBusBase - 8, 16), nullptr);
  EXPECT_EQ(dma_address(*host, kRegisterBusBase + kRegisterArenaSize - 4, 8), nullptr);
  EXPECT_EQ(dma_address(*host, kDmaBusBase, 0), nullptr);
  int local = 0;
  EXPECT_EQ(dma_bus_address(*host, &local, 4), 0u);
}

TEST(DmaShared, PoolTablesAreWrittenOnceAndNotRewrittenByALaterOpening) {
  ScopedHost host(dma_machine());
  uint64_t sq = dma_prealloc_regions(*host)[1];
  // The kernel pool's page-address table: its first entry is the pool itself.
  auto* table = reinterpret_cast<uint64_t*>(dma_address(*host, kDmaBusBase + 4096, 8));
  ASSERT_TRUE(table);
  EXPECT_EQ(table[0], kDmaBusBase);
  table[0] = 0xDEAD;  // a later process must not lay the file out again
  auto other = Host::open(host.dir());
  EXPECT_EQ(dma_prealloc_regions(*other)[1], sq);
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(dma_address(*other, kDmaBusBase + 4096, 8)), 0xDEADu);
}

TEST(DmaShared, AWakeInAnotherProcessEndsTheSleep) {
  ScopedHost host(dma_machine());
  uint64_t db_bus = dma_prealloc_regions(*host)[5217];
  auto* db = reinterpret_cast<std::atomic<uint32_t>*>(dma_address(*host, db_bus, 8));
  ASSERT_TRUE(db);
  db[2].store(0);
  pid_t child = ::fork();
  if (child == 0) {
    // A separate mapping of the same file, as a new process would have.
    auto h = Host::open(host.dir());
    auto* d = reinterpret_cast<std::atomic<uint32_t>*>(dma_address(*h, db_bus, 8));
    ::usleep(20000);
    d[2].store(9, std::memory_order_release);
    dma::wake(d + 2);
    ::_exit(0);
  }
  auto t0 = std::chrono::steady_clock::now();
  while (db[2].load() == 0 && std::chrono::steady_clock::now() - t0 < 10s) {
    uint32_t seq = dma::wake_seq(db);
    if (db[2].load() != 0) break;
    dma::wait(db, seq, 10s);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(db[2].load(), 9u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace hostsim
