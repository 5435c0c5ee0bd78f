#include "hostsim/dma_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace hostsim::dma
