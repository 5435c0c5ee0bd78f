// NVMe I/O queues served against a backing file: what a controller (or the
// kernel driver's emulation of one) does with the 64-byte commands of its
// submission queues and the 16-byte entries of its completion queues.
//
// Commands: Flush (0x00), Write (0x01), Read (0x02), Write Zeroes (0x08),
// Dataset Management (0x09, deallocate), NSID 1, data by PRP1/PRP2 and PRP
// lists (memory page size 4096) into the host's DMA arena. Completion status
// values are (SCT << 8) | SC, plus kDnr; they go into DW3 bits 17-31.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hostsim {

class Host;
class DmaMemory;

namespace nvme {

inline constexpr uint16_t kSuccess = 0x000;
inline constexpr uint16_t kInvalidOpcode = 0x001;
inline constexpr uint16_t kInvalidField = 0x002;
inline constexpr uint16_t kDataTransferError = 0x004;
inline constexpr uint16_t kInternalError = 0x006;
inline constexpr uint16_t kInvalidNamespace = 0x00B;
inline constexpr uint16_t kLbaOutOfRange = 0x080;
inline constexpr uint16_t kWriteFault = 0x280;
inline constexpr uint16_t kUnrecoveredReadError = 0x281;
inline constexpr uint16_t kDnr = 0x4000;

// What the commands act on: the namespace's backing file. Its writes go
// through the host's durability model: they outlive a power cut only once a
// Flush followed them.
struct Namespace {
  const DmaMemory* memory = nullptr;  // where PRPs point
  int fd = -1;
  std::filesystem::path file;  // the backing file `fd` is open on
  uint64_t bytes = 0;      // namespace size
  uint32_t lba_shift = 9;  // LBA format: 512 or 4096 bytes
  uint64_t max_transfer = 0;  // bytes a Read or Write may move (MDTS); 0: no bound
  std::string drive;       // disk id, for fault rules
};

// Executes one submission entry; the completion status.
uint16_t execute(Host& host, const Namespace& ns, const uint8_t* sqe);

// Counts of what a queue set served.
struct Counts {
  uint64_t reads = 0, writes = 0, flushes = 0, zeroes = 0, deallocs = 0, errors = 0;
  uint64_t read_bytes = 0, written_bytes = 0;
  uint64_t total() const { return reads + writes + flushes + zeroes + deallocs; }
};

// One submission/completion queue pair as the controller sees it: host
// addresses of the queue memories and the two doorbells, and the
// controller's own positions.
struct QueuePair {
  uint16_t sqid = 0;
  uint8_t* sq = nullptr;
  uint8_t* cq = nullptr;
  uint32_t sq_entries = 0, cq_entries = 0;
  std::atomic<uint32_t>* sq_tail = nullptr;  // doorbell the host writes
  std::atomic<uint32_t>* cq_head = nullptr;  // doorbell the host writes
  uint32_t sq_head = 0, cq_tail = 0;
  bool phase = true;
  void reset() {
    sq_head = cq_tail = 0;
    phase = true;
  }
};

// Serves every command that is ready on `qps` (as far as their completion
// queues have room) and posts the completions, waking on each entry. Answers
// the number of commands served. With `halted`, nothing more is fetched
// once it answers true (a controller disabled or pulled meanwhile).
size_t serve(Host& host, const Namespace& ns, std::vector<QueuePair>& qps, Counts& counts,
             const std::function<bool()>& halted = {});

}  // namespace nvme
}  // namespace hostsim
