#include "hostsim/dma_wait.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

namespace hostsim::dma {
namespace {

using namespace std::chrono_literals;

TEST(DmaWait, TimesOutWhenNothingIsRung) {
  alignas(4096) static uint32_t doorbell[1024];
  uint32_t seq = wake_seq(doorbell);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait(doorbell, seq, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
}

TEST(DmaWait, WakeBeforeTheWaitIsNotLost) {
  alignas(4096) static uint32_t doorbell[1024];
  uint32_t seq = wake_seq(doorbell);
  wake(doorbell + 2);  // another doorbell of the same page
  EXPECT_TRUE(wait(doorbell, seq, 10s));
}

TEST(DmaWait, WakeFromAnotherThreadEndsTheSleep) {
  alignas(4096) static uint32_t doorbell[1024];
  std::atomic<uint32_t> tail{0};
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    tail.store(7);
    wake(doorbell);
  });
  auto t0 = std::chrono::steady_clock::now();
  while (tail.load() == 0) {
    uint32_t seq = wake_seq(doorbell);
    if (tail.load() != 0) break;
    wait(doorbell, seq, 10s);
  }
  ringer.join();
  EXPECT_EQ(tail.load(), 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Every sleeper on a page wakes with one wake, also those that went to
// sleep after the first had set the page's sleeper mark.
TEST(DmaWait, OneWakeEndsEverySleepOnThePage) {
  alignas(4096) static uint32_t page[1024];
  std::atomic<uint32_t> go{0};
  std::atomic<int> woken{0}, asleep{0};
  uint32_t seq = wake_seq(page);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      ++asleep;
      while (go.load() == 0) wait(page, seq, 10s);
      ++woken;
    });
  while (asleep.load() < 6) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  go.store(1);
  wake(page);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 6);
}

// Two threads hand a token back and forth through two bells, as a caller
// and a device hand a command and its answer: a lost wake would leave one
// asleep until the time-out.
TEST(DmaWait, BellsLoseNoWakeOverManyHandOffs) {
  Bell to_device, to_caller;
  std::atomic<uint32_t> token{0};
  constexpr uint32_t kRounds = 20000;
  std::atomic<bool> stuck{false};
  auto await = [&](Bell& b, uint32_t want) {
    for (;;) {
      uint32_t seq = b.seq();
      if (token.load() == want) return;
      if (!b.wait(seq, 5s) && token.load() != want) {
        stuck = true;
        return;
      }
    }
  };
  std::thread device([&] {
    for (uint32_t i = 0; i < kRounds && !stuck; ++i) {
      await(to_device, 2 * i + 1);
      token.store(2 * i + 2);
      to_caller.ring();
    }
  });
  for (uint32_t i = 0; i < kRounds && !stuck; ++i) {
    token.store(2 * i + 1);
    to_device.ring();
    await(to_caller, 2 * i + 2);
  }
  device.join();
  EXPECT_FALSE(stuck.load());
  EXPECT_EQ(token.load(), 2 * kRounds);
}

// A bell in memory that two processes map wakes a sleeper in the other.
TEST(DmaWait, ABellInSharedMemoryWakesAnotherProcess) {
  void* mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* bell = new (mem) Bell;
  auto* flag = reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(mem) + 64);
  flag->store(0);
  uint32_t seq = bell->seq();
  pid_t child = ::fork();
  if (child == 0) {
    // The sleeper: woken by the parent's ring, well before its time-out.
    auto t0 = std::chrono::steady_clock::now();
    while (flag->load() == 0) bell->wait(seq, 20s);
    ::_exit(std::chrono::steady_clock::now() - t0 < 10s ? 0 : 1);
  }
  std::this_thread::sleep_for(50ms);
  flag->store(1);
  bell->ring();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::munmap(mem, 4096);
}

}  // namespace
}  // namespace hostsim::dma
