#include "hostsim/vd_io.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "hostsim/dma_memory.h"
#include "hostsim/dma_wait.h"
#include "hostsim/win.h"
#include "hostsim/win_storage.h"

namespace hostsim {

namespace {

using namespace std::chrono;

constexpr uint64_t kBlock = 4096;
constexpr uint32_t kEntries = 1024;
constexpr uint32_t kQueuesPerGroup = 128;
constexpr uint32_t kGroups = 4;
constexpr uint32_t kChunkPages = 64;  // 256 KiB a command
constexpr size_t kFirstSq = 1, kFirstCq = 513, kFirstDoorbell = 5217;

// The driver's own state of one group queue, in the shared driver area.
struct QueueState {
  std::atomic<uint32_t> owner;  // pid of the caller that holds the queue, 0 when free
  uint32_t sq_tail, cq_head;    // as the driver last wrote the doorbells
  uint32_t phase;               // expected phase at cq_head
  uint32_t stale;               // a command timed out and may still complete
  uint16_t cid;
  uint16_t inflight;            // a command was rung and not yet answered
  uint32_t reserved[2];          // [0] 1 once set up, [1] CDW0 of the last command
};
static_assert(sizeof(QueueState) == 32);

// Driver area: the queue states. Bounce area: per queue one PRP list page
// and the data pages.
constexpr uint64_t kStatesBytes = 64 * 1024;
constexpr uint64_t kBufferBytes = (1 + kChunkPages) * kBlock;
static_assert(kStatesBytes <= kDriverAreaSize);
static_assert(kGroups * kQueuesPerGroup * kBufferBytes <= kBouncePages * kBlock);

struct Queue {
  QueueState* state;
  uint8_t* sq;
  uint8_t* cq;
  std::atomic<uint32_t>* sq_db;
  std::atomic<uint32_t>* cq_db;
  uint64_t buf_bus;
  uint8_t* buf;  // list page, then data pages
};

bool open_queue(const DmaMemory& mem, uint32_t dg, uint32_t qid, Queue& q) {
  const auto& regions = dma_prealloc_regions(mem);
  size_t k = size_t(dg) * kQueuesPerGroup + qid - 1;
  uint64_t area = dma_driver_area(mem);
  q.state = reinterpret_cast<QueueState*>(dma_address(mem, area + k * sizeof(QueueState), sizeof(QueueState)));
  q.sq = dma_address(mem, regions[kFirstSq + k], kEntries * 64);
  q.cq = dma_address(mem, regions[kFirstCq + k], kEntries * 16);
  uint8_t* db = dma_address(mem, regions[kFirstDoorbell + dg], kBlock);
  q.buf_bus = dma_bounce_area(mem) + k * kBufferBytes;
  q.buf = dma_address(mem, q.buf_bus, kBufferBytes);
  if (!q.state || !q.sq || !q.cq || !db || !q.buf) return false;
  q.sq_db = reinterpret_cast<std::atomic<uint32_t>*>(db + 8 * qid);
  q.cq_db = reinterpret_cast<std::atomic<uint32_t>*>(db + 8 * qid + 4);
  return true;
}

bool alive(uint32_t pid) { return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH; }

// Takes the queue, waiting for its holder until `until`; a holder that died
// holding it loses it.
bool lock(Queue& q, steady_clock::time_point until) {
  uint32_t me = uint32_t(::getpid());
  for (;;) {
    uint32_t seq = dma::wake_seq(&q.state->owner);
    uint32_t cur = 0;
    if (q.state->owner.compare_exchange_strong(cur, me, std::memory_order_acquire)) return true;
    if (!alive(cur) && q.state->owner.compare_exchange_strong(cur, me, std::memory_order_acquire))
      return true;
    auto now = steady_clock::now();
    if (now >= until) return false;
    dma::wait(&q.state->owner, seq, std::min<nanoseconds>(until - now, milliseconds(100)));
  }
}

void unlock(Queue& q) {
  q.state->owner.store(0, std::memory_order_release);
  dma::wake(&q.state->owner);
}

// The service sets the group's queues up again (memory and doorbells
// zeroed) when it starts the group: the driver then starts from entry 0
// with phase 1. It notices by the doorbells or by its last command gone
// from the submission queue.
void reconcile(Queue& q) {
  QueueState& s = *q.state;
  uint32_t tail = q.sq_db->load(std::memory_order_acquire), head = q.cq_db->load(std::memory_order_acquire);
  uint32_t last_dw0;
  std::memcpy(&last_dw0, q.sq + size_t((s.sq_tail + kEntries - 1) % kEntries) * 64, 4);
  bool fresh = s.reserved[0] != 1 || tail != s.sq_tail || head != s.cq_head ||
               (s.reserved[1] != 0 && last_dw0 != s.reserved[1]);
  if (!fresh) return;
  s.sq_tail = tail % kEntries;
  s.cq_head = head % kEntries;
  s.phase = 1;
  s.stale = 0;
  s.inflight = 0;
  s.reserved[0] = 1;
  s.reserved[1] = 0;
}

// Waits for the completion at the head; consumes it. Its CID and status.
bool reap(Queue& q, steady_clock::time_point until, uint16_t& cid, uint16_t& status) {
  auto* dw3 = reinterpret_cast<std::atomic<uint32_t>*>(q.cq + size_t(q.state->cq_head) * 16 + 12);
  for (;;) {
    uint32_t seq = dma::wake_seq(dw3);
    uint32_t v = dw3->load(std::memory_order_acquire);
    if (((v >> 16) & 1) == q.state->phase) {
      cid = uint16_t(v);
      status = uint16_t(v >> 17);
      break;
    }
    auto now = steady_clock::now();
    if (now >= until) return false;
    dma::wait_spin(dw3, seq, microseconds(20), until - now);
  }
  q.state->cq_head = (q.state->cq_head + 1) % kEntries;
  if (q.state->cq_head == 0) q.state->phase ^= 1;
  q.cq_db->store(q.state->cq_head, std::memory_order_release);
  dma::wake(q.cq_db);
  return true;
}

uint32_t win_error(uint16_t status) {
  uint16_t sc = status & 0xFF, sct = (status >> 8) & 0x7;
  if (sct == 0 && sc == 0x80) return win::ERROR_SECTOR_NOT_FOUND;
  if (sct == 2 && sc == 0x81) return win::ERROR_CRC;
  if (sct == 2 && sc == 0x80) return win::ERROR_WRITE_FAULT;
  return win::ERROR_IO_DEVICE;
}

struct Target {
  uint32_t dg = 0;
  uint64_t block_offset = 0, block_num = 0;
};

uint32_t find_vd(Host& host, uint32_t key, Target& t) {
  auto st = host.state_view("driver");
  if (!st->contains("virtual_drives")) return win::ERROR_DEVICE_NOT_CONNECTED;
  const json& all = (*st)["virtual_drives"];
  auto it = all.find(std::to_string(key));
  if (it == all.end()) return win::ERROR_DEVICE_NOT_CONNECTED;
  t.dg = it->value("dg_id", 0u);
  t.block_offset = it->value("block_offset", uint64_t{0});
  t.block_num = it->value("block_num", uint64_t{0});
  return t.dg < kGroups ? 0 : win::ERROR_DEVICE_NOT_CONNECTED;
}

uint32_t queue_id(Host& host) {
  int cpu = ::sched_getcpu();
  uint32_t count = (*host.view()).value("cpu", json::object()).value("count", 8u);
  count = std::clamp<uint32_t>(count, 1, kQueuesPerGroup);
  return uint32_t(cpu < 0 ? 0 : cpu) % count + 1;
}

// How long a command may take before the request fails (the machine's
// description does not change while it runs: read once per request).
milliseconds device_timeout(Host& host) {
  return milliseconds((*host.view()).value("driver", json::object()).value("vd_timeout_ms", 10000));
}

// One command of at most kChunkPages blocks.
uint32_t command(Queue& q, milliseconds timeout, uint8_t opc, uint64_t slba, uint32_t blocks,
                 uint8_t* data, bool write) {
  auto until = steady_clock::now() + timeout;
  if (!lock(q, until)) return win::ERROR_IO_DEVICE;
  reconcile(q);
  // A holder that died (or timed out) left its command with the device.
  if (q.state->inflight) q.state->stale = 1;
  uint16_t cid = 0, status = 0;
  // A command that timed out earlier may still complete (and use the
  // buffers): it has to be answered before the queue takes another.
  while (q.state->stale) {
    if (!reap(q, until, cid, status)) {
      unlock(q);
      return win::ERROR_IO_DEVICE;
    }
    if (cid == q.state->cid) q.state->stale = q.state->inflight = 0;
  }
  uint8_t* pages = q.buf + kBlock;
  if (write && blocks) std::memcpy(pages, data, size_t(blocks) * kBlock);
  uint64_t prp1 = q.buf_bus + kBlock, prp2 = 0;
  if (blocks == 2) prp2 = prp1 + kBlock;
  if (blocks > 2) {
    auto* list = reinterpret_cast<uint64_t*>(q.buf);
    for (uint32_t i = 1; i < blocks; ++i) list[i - 1] = prp1 + uint64_t(i) * kBlock;
    prp2 = q.buf_bus;
  }
  uint16_t my_cid = uint16_t(q.state->cid + 1);
  q.state->cid = my_cid;
  uint8_t* e = q.sq + size_t(q.state->sq_tail) * 64;
  std::memset(e, 0, 64);
  uint32_t dw0 = opc | uint32_t(my_cid) << 16, nsid = 1, cdw12 = blocks ? blocks - 1 : 0;
  std::memcpy(e, &dw0, 4);
  std::memcpy(e + 4, &nsid, 4);
  if (opc != 0x00) {
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    std::memcpy(e + 40, &slba, 8);
    std::memcpy(e + 48, &cdw12, 4);
  }
  q.state->reserved[1] = dw0;
  q.state->inflight = 1;
  q.state->sq_tail = (q.state->sq_tail + 1) % kEntries;
  q.sq_db->store(q.state->sq_tail, std::memory_order_release);
  dma::wake(q.sq_db);
  for (;;) {
    if (!reap(q, until, cid, status)) {
      q.state->stale = 1;
      unlock(q);
      return win::ERROR_IO_DEVICE;
    }
    if (cid == my_cid) break;  // else the answer to a command that timed out
  }
  q.state->inflight = 0;
  if (status == 0 && !write && blocks) std::memcpy(data, pages, size_t(blocks) * kBlock);
  unlock(q);
  return status ? win_error(status) : 0;
}

uint32_t transfer(Host& host, uint32_t key, uint64_t offset, uint8_t* buf, uint64_t len, bool write) {
  Target t;
  if (uint32_t e = find_vd(host, key, t)) return e;
  if (offset % kBlock || len % kBlock) return win::ERROR_INVALID_PARAMETER;
  uint64_t first = offset / kBlock, count = len / kBlock;
  if (first > t.block_num || count > t.block_num - first) return win::ERROR_SECTOR_NOT_FOUND;
  DmaMemory* mem = dma_memory(host);
  Queue q{};
  if (!mem || !open_queue(*mem, t.dg, queue_id(host), q)) return win::ERROR_NOT_ENOUGH_MEMORY;
  const milliseconds timeout = device_timeout(host);
  for (uint64_t done = 0; done < count;) {
    uint32_t n = uint32_t(std::min<uint64_t>(count - done, kChunkPages));
    uint32_t e = command(q, timeout, write ? 0x01 : 0x02, t.block_offset + first + done, n,
                         buf + done * kBlock, write);
    if (e) return e;
    done += n;
  }
  return 0;
}

}  // namespace

uint32_t vd_read(Host& host, uint32_t key, uint64_t offset, void* buf, uint64_t len) {
  return transfer(host, key, offset, static_cast<uint8_t*>(buf), len, false);
}

uint32_t vd_write(Host& host, uint32_t key, uint64_t offset, const void* buf, uint64_t len) {
  return transfer(host, key, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(buf)), len, true);
}

uint32_t vd_flush(Host& host, uint32_t key) {
  Target t;
  if (uint32_t e = find_vd(host, key, t)) return e;
  DmaMemory* mem = dma_memory(host);
  Queue q{};
  if (!mem || !open_queue(*mem, t.dg, queue_id(host), q)) return win::ERROR_NOT_ENOUGH_MEMORY;
  return command(q, device_timeout(host), 0x00, 0, 0, nullptr, false);
}

}  // namespace hostsim
