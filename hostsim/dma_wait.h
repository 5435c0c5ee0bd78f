// Sleeping on DMA memory and device registers.
//
// A doorbell write or a posted completion is a plain store into memory that
// another agent of the machine (an NVMe controller, the GPU's kernels, the
// kernel driver's I/O path) watches. Real hardware notices the store; on this
// host the agent that stored calls wake() on the address afterwards, and the
// watcher sleeps in wait() instead of polling.
//
// Every 4 KiB page of the DMA arena and of the register arena has a wake
// sequence (pages may share one; a shared sequence only wakes more often).
// The protocol is the usual one for futexes:
//
//   uint32_t seq = dma::wake_seq(db);       // 1. read the sequence
//   if (work_available()) ...               // 2. look at the memory
//   else dma::wait(db, seq, timeout);       // 3. sleep unless it moved
//
//   store(db, value); dma::wake(db);        // the other side
//
// A wake between steps 1 and 3 makes step 3 return at once, so no wake is
// lost. A wake that finds nobody asleep on the page makes no system call. The sequences of the DMA and register arenas live in the host's
// shared memory (dma_memory.h), so a wake in one process reaches a waiter in
// another. Addresses outside both arenas use a process-local table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hostsim::dma {

// The current wake sequence of the page that holds `addr`.
uint32_t wake_seq(const void* addr);

// Advances the sequence of `addr`'s page and wakes every waiter on it.
void wake(const void* addr);

// Sleeps until the sequence of `addr`'s page differs from `seq`, or until
// `timeout` has passed. True when the sequence moved (or had moved already),
// false on time-out. Spurious returns are possible: callers re-check.
bool wait(const void* addr, uint32_t seq, std::chrono::nanoseconds timeout);

// Like wait(), but first watches the sequence for up to `spin` without
// sleeping: a wake that follows soon (the answer to a command just sent)
// then costs no trip through the scheduler. The spin is bounded; an idle
// waiter sleeps.
bool wait_spin(const void* addr, uint32_t seq, std::chrono::nanoseconds spin,
               std::chrono::nanoseconds timeout);

// A wake sequence of its own, for a waiter that should not wake with
// everyone else on its page: one word, placed where every process that
// waits on it or rings it maps it (the driver's shared area) or in the
// process's own memory. The protocol is the one above: seq(), look, wait().
class Bell {
 public:
  uint32_t seq() const;
  void ring();
  bool wait(uint32_t seq, std::chrono::nanoseconds timeout);

 private:
  std::atomic<uint32_t> word_{0};
};
static_assert(sizeof(Bell) == 4);

// For the host's memory: the pages of [base, base+size) use the sequences at
// `seqs` (one per 4 KiB page, in shared memory) until remove_arena(base).
// `base` is page-aligned. At most 16 arenas at a time; false when full.
bool add_arena(const void* base, size_t size, std::atomic<uint32_t>* seqs);
void remove_arena(const void* base);

}  // namespace hostsim::dma
