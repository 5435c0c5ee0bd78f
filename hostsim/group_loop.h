// A stand-in for the device in tests of the driver's virtual-drive path:
// serves every queue of one drive group as a single namespace of 4096-byte
// group blocks on one file (a member's backing file, or a file of its own),
// group block b at byte b * 4096 of the file. Group commands are NVMe commands, so the controllers'
// engine serves them. When the service sets the group's queues up again
// (queue memory zeroed), the loop starts them again from entry 0.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/dma_memory.h"
#include "hostsim/dma_wait.h"
#include "hostsim/host.h"
#include "hostsim/nvme_queue.h"
#include "hostsim/storage.h"

namespace hostsim {

class GroupLoop {
 public:
  // Serves drive group `dg` against disk `member`; with `clear` the group's
  // queues and doorbells are zeroed first (no service set them up).
  GroupLoop(Host& host, const std::string& member, uint32_t dg = 0, bool clear = true) : host_(host) {
    json d = find_disk(*host.view(), member);
    init(host.path(d.value("file", std::string())), d.value("size", uint64_t{0}), dg, clear);
  }
  // The same against a file of its own of `bytes` (made when missing).
  GroupLoop(Host& host, const std::filesystem::path& file, uint64_t bytes, uint32_t dg, bool clear)
      : host_(host) {
    init(file, bytes, dg, clear);
  }
  ~GroupLoop() {
    stop_ = true;
    dma::wake(db_);
    thread_.join();
    if (ns_.fd >= 0) ::close(ns_.fd);
  }
  uint64_t commands() const { return served_.load(); }

 private:
  void init(const std::filesystem::path& file, uint64_t bytes, uint32_t dg, bool clear) {
    mem_ = dma_memory(host_);
    const auto& regions = dma_prealloc_regions(*mem_);
    db_ = dma_address(*mem_, regions[5217 + dg], 4096);
    if (clear) std::memset(db_, 0, 4096);
    for (uint32_t qid = 1; qid <= 128; ++qid) {
      nvme::QueuePair q;
      q.sqid = uint16_t(qid);
      q.sq = dma_address(*mem_, regions[1 + dg * 128 + qid - 1], 65536);
      q.cq = dma_address(*mem_, regions[513 + dg * 128 + qid - 1], 16384);
      if (clear) {
        std::memset(q.sq, 0, 65536);
        std::memset(q.cq, 0, 16384);
      }
      q.sq_entries = q.cq_entries = 1024;
      q.sq_tail = reinterpret_cast<std::atomic<uint32_t>*>(db_ + 8 * qid);
      q.cq_head = reinterpret_cast<std::atomic<uint32_t>*>(db_ + 8 * qid + 4);
      qps_.push_back(q);
    }
    ns_.memory = mem_;
    ns_.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (ns_.fd >= 0 && ::ftruncate(ns_.fd, off_t(bytes)) != 0) {
      ::close(ns_.fd);
      ns_.fd = -1;
    }
    ns_.bytes = bytes / 4096 * 4096;
    ns_.lba_shift = 12;
    ns_.drive = "group" + std::to_string(dg);
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    using namespace std::chrono_literals;
    static const uint8_t zero[64] = {};
    while (!stop_) {
      uint32_t seq = dma::wake_seq(db_);
      for (auto& q : qps_) {
        // Queue memory zeroed under us: the queue was set up again.
        uint32_t last = (q.sq_head + q.sq_entries - 1) % q.sq_entries;
        if ((q.sq_head || q.cq_tail) && !std::memcmp(q.sq + size_t(last) * 64, zero, 64)) q.reset();
      }
      size_t n = nvme::serve(host_, ns_, qps_, counts_);
      served_ += n;
      if (n) continue;
      dma::wait(db_, seq, 50ms);
    }
  }

  Host& host_;
  DmaMemory* mem_;
  uint8_t* db_;
  std::vector<nvme::QueuePair> qps_;
  nvme::Namespace ns_;
  nvme::Counts counts_;
  std::atomic<uint64_t> served_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hostsim
