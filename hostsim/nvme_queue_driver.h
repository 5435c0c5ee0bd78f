// Driving one NVMe queue pair by hand, as a device or the kernel driver
// would: for tests and benchmarks of the simulated controllers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "hostsim/dma_wait.h"

namespace hostsim::nvme {

struct Completion {
  uint16_t cid, sq_head, sqid, status;  // status: (SCT << 8) | SC, DNR as 0x4000
  bool phase;
};

class QueueDriver {
 public:
  // Host addresses of the queue memories and the two doorbells.
  QueueDriver(uint8_t* sq, uint8_t* cq, uint32_t entries, std::atomic<uint32_t>* sq_tail,
              std::atomic<uint32_t>* cq_head)
      : sq_(sq), cq_(cq), entries_(entries), sq_tail_db_(sq_tail), cq_head_db_(cq_head) {}

  // Room for one more command (the controller's head is the SQ head of the
  // completions seen so far).
  bool full() const { return (tail_ + 1) % entries_ == sq_head_seen_; }

  // Stores a command at the tail and rings.
  void submit(uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t blocks, uint64_t prp1,
              uint64_t prp2 = 0, uint32_t cdw10 = 0, uint32_t cdw11 = 0) {
    uint8_t* e = sq_ + size_t(tail_) * 64;
    std::memset(e, 0, 64);
    uint32_t dw0 = opcode | uint32_t(cid) << 16, nsid = 1;
    std::memcpy(e, &dw0, 4);
    std::memcpy(e + 4, &nsid, 4);
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    if (opcode == 0x09) {
      std::memcpy(e + 40, &cdw10, 4);
      std::memcpy(e + 44, &cdw11, 4);
    } else {
      std::memcpy(e + 40, &slba, 8);
      uint32_t cdw12 = blocks ? blocks - 1 : 0;
      std::memcpy(e + 48, &cdw12, 4);
    }
    tail_ = (tail_ + 1) % entries_;
    sq_tail_db_->store(tail_, std::memory_order_release);
    dma::wake(sq_tail_db_);
  }

  // The next completion, waiting up to `timeout`; consumed (head doorbell
  // written) when it came.
  std::optional<Completion> next(std::chrono::nanoseconds timeout) {
    auto* dw3 = reinterpret_cast<std::atomic<uint32_t>*>(cq_ + size_t(head_) * 16 + 12);
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      uint32_t seq = dma::wake_seq(dw3);
      uint32_t v = dw3->load(std::memory_order_acquire);
      if (bool((v >> 16) & 1) == phase_) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      dma::wait_spin(dw3, seq, std::chrono::microseconds(200), until - now);
    }
    uint32_t v = dw3->load(std::memory_order_acquire), dw2;
    std::memcpy(&dw2, cq_ + size_t(head_) * 16 + 8, 4);
    Completion c{uint16_t(v & 0xFFFF), uint16_t(dw2 & 0xFFFF), uint16_t(dw2 >> 16), uint16_t(v >> 17),
                 bool((v >> 16) & 1)};
    sq_head_seen_ = c.sq_head;
    head_ = (head_ + 1) % entries_;
    if (head_ == 0) phase_ = !phase_;
    cq_head_db_->store(head_, std::memory_order_release);
    dma::wake(cq_head_db_);
    return c;
  }

 private:
  uint8_t* sq_;
  uint8_t* cq_;
  uint32_t entries_;
  std::atomic<uint32_t>* sq_tail_db_;
  std::atomic<uint32_t>* cq_head_db_;
  uint32_t tail_ = 0, head_ = 0, sq_head_seen_ = 0;
  bool phase_ = true;
};

}  // namespace hostsim::nvme
