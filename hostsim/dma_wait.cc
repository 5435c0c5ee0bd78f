#include "hostsim/dma_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

namespace hostsim::dma {

namespace {

constexpr size_t kSlots = 4096;

// Process-local sequences. Shared memory replaces this table with one in the
// mapping (see dma_wait.h); the interface stays the same.
std::atomic<uint32_t> g_local[kSlots];

std::atomic<uint32_t>* slot(const void* addr) {
  uintptr_t page = reinterpret_cast<uintptr_t>(addr) >> 12;
  page ^= page >> 17;
  page *= 0x9E3779B97F4A7C15ull;
  return &g_local[(page >> 32) % kSlots];
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, 0);
}

}  // namespace

uint32_t wake_seq(const void* addr) { return slot(addr)->load(std::memory_order_acquire); }

void wake(const void* addr) {
  auto* w = slot(addr);
  w->fetch_add(1, std::memory_order_acq_rel);
  futex(w, FUTEX_WAKE, INT_MAX, nullptr);
}

bool wait(const void* addr, uint32_t seq, std::chrono::nanoseconds timeout) {
  auto* w = slot(addr);
  if (w->load(std::memory_order_acquire) != seq) return true;
  if (timeout.count() <= 0) return false;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
  futex(w, FUTEX_WAIT, seq, &ts);
  return w->load(std::memory_order_acquire) != seq;
}

}  // namespace hostsim::dma
