#include "hostsim/dma_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <mutex>

namespace hostsim::dma {

namespace {

constexpr size_t kSlots = 4096;

// Process-local sequences, for addresses outside the host's arenas.
std::atomic<uint32_t> g_local[kSlots];

// Arenas with shared sequences. Entries are filled under g_arena_mu and read
// without a lock: `size` is stored last on add and cleared first on remove.
struct Arena {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<std::atomic<uint32_t>*> seqs{nullptr};
};
constexpr size_t kArenas = 16;
Arena g_arenas[kArenas];
std::mutex g_arena_mu;

std::atomic<uint32_t>* slot(const void* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  for (auto& ar : g_arenas) {
    size_t size = ar.size.load(std::memory_order_acquire);
    if (!size) continue;
    uintptr_t base = ar.base.load(std::memory_order_relaxed);
    if (a - base < size) return ar.seqs.load(std::memory_order_relaxed) + ((a - base) >> 12);
  }
  uintptr_t page = a >> 12;
  page ^= page >> 17;
  page *= 0x9E3779B97F4A7C15ull;
  return &g_local[(page >> 32) % kSlots];
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, 0);
}

}  // namespace

bool add_arena(const void* base, size_t size, std::atomic<uint32_t>* seqs) {
  std::lock_guard<std::mutex> g(g_arena_mu);
  for (auto& ar : g_arenas) {
    if (ar.size.load(std::memory_order_relaxed)) continue;
    ar.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
    ar.seqs.store(seqs, std::memory_order_relaxed);
    ar.size.store(size, std::memory_order_release);
    return true;
  }
  return false;
}

void remove_arena(const void* base) {
  std::lock_guard<std::mutex> g(g_arena_mu);
  for (auto& ar : g_arenas)
    if (ar.size.load(std::memory_order_relaxed) &&
        ar.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base))
      ar.size.store(0, std::memory_order_release);
}

namespace {

// A sequence word counts in steps of two; its low bit says that someone may
// sleep on it. A wake clears the bit as it counts and makes the system call
// only when the bit was set, so that a store nobody waits for (a doorbell of
// a busy device, an answer its caller is still reaping) costs no trip into
// the kernel. A waiter sets the bit before it sleeps; a wake that came
// between its look at the memory and the bit moves the count, and the
// sleep returns at once.
constexpr uint32_t kSleeper = 1;

void wake_word(std::atomic<uint32_t>* w) {
  uint32_t old = w->load(std::memory_order_relaxed);
  while (!w->compare_exchange_weak(old, (old + 2) & ~kSleeper, std::memory_order_acq_rel)) {
  }
  if (old & kSleeper) futex(w, FUTEX_WAKE, INT_MAX, nullptr);
}

bool wait_word(std::atomic<uint32_t>* w, uint32_t seq, std::chrono::nanoseconds timeout) {
  seq &= ~kSleeper;
  uint32_t cur = w->load(std::memory_order_acquire);
  if ((cur & ~kSleeper) != seq) return true;
  if (timeout.count() <= 0) return false;
  while (!(cur & kSleeper) && !w->compare_exchange_weak(cur, cur | kSleeper, std::memory_order_acq_rel))
    if ((cur & ~kSleeper) != seq) return true;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
  futex(w, FUTEX_WAIT, seq | kSleeper, &ts);
  return (w->load(std::memory_order_acquire) & ~kSleeper) != seq;
}

bool wait_word_spin(std::atomic<uint32_t>* w, uint32_t seq, std::chrono::nanoseconds spin,
                    std::chrono::nanoseconds timeout) {
  seq &= ~kSleeper;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    if ((w->load(std::memory_order_acquire) & ~kSleeper) != seq) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() - t0 >= spin) break;
    __builtin_ia32_pause();
  }
  auto left = timeout - (std::chrono::steady_clock::now() - t0);
  return wait_word(w, seq, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

}  // namespace

uint32_t wake_seq(const void* addr) { return slot(addr)->load(std::memory_order_acquire) & ~kSleeper; }

void wake(const void* addr) { wake_word(slot(addr)); }

bool wait(const void* addr, uint32_t seq, std::chrono::nanoseconds timeout) {
  return wait_word(slot(addr), seq, timeout);
}

bool wait_spin(const void* addr, uint32_t seq, std::chrono::nanoseconds spin,
               std::chrono::nanoseconds timeout) {
  return wait_word_spin(slot(addr), seq, spin, timeout);
}

uint32_t Bell::seq() const { return word_.load(std::memory_order_acquire) & ~kSleeper; }

void Bell::ring() { wake_word(&word_); }

bool Bell::wait(uint32_t seq, std::chrono::nanoseconds timeout) { return wait_word(&word_, seq, timeout); }

}  // namespace hostsim::dma
