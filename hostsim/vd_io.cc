#include "hostsim/vd_io.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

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
constexpr uint32_t kCommandPages = 64;  // 256 KiB a command
constexpr uint32_t kQueuePages = 256;   // data pages of a queue: 1 MiB in flight
constexpr uint32_t kTags = 64;          // commands in flight on a queue
constexpr uint32_t kListBytes = 512;    // a PRP list of up to 63 entries
constexpr uint32_t kLists = kBlock / kListBytes;
constexpr size_t kFirstSq = 1, kFirstCq = 513, kFirstDoorbell = 5217;

enum : uint16_t { kFree = 0, kReady, kInFlight, kDone, kAbandoned };

// Requests of up to this many blocks are copied in and out under the
// queue's lock: one hold instead of two, for a copy of a few microseconds.
constexpr uint32_t kCopyUnderLock = 16;
constexpr uint32_t kWatching = 1u << 16;
// How long a caller trusts the watcher to ring its bell before it watches
// the completion queue itself (the watcher may have frozen or died).
constexpr auto kBellPatience = std::chrono::milliseconds(20);

// A command of a queue. kReady: pages taken, not yet rung; kInFlight: rung;
// kDone: answered, its caller has not taken the data yet; kAbandoned: its
// caller gave up (time-out) or died, its pages stay taken until the answer.
struct Tag {
  uint32_t pid;  // the caller
  uint16_t cid;
  uint16_t state;
  uint16_t status;
  uint16_t first, pages;  // data pages [first, first + pages) of the queue
  int16_t list;           // PRP list slot, -1 for none
};
static_assert(sizeof(Tag) == 16);

// The driver's own state of one group queue, in the shared driver area.
// Everything but `owner` and `waiters` is changed under the queue's lock.
struct QueueState {
  std::atomic<uint32_t> owner;    // pid of the caller that holds the lock, 0 when free
  std::atomic<uint32_t> waiters;  // callers sleeping for the lock
  uint32_t setup;                 // 1 once set up
  uint32_t sq_tail, cq_head;      // as the driver last wrote the doorbells
  uint32_t phase;                 // expected phase at cq_head
  uint32_t last_dw0;              // CDW0 of the last command rung
  uint16_t serial;
  uint16_t lists;                 // list slots taken
  uint32_t watcher;               // kWatching | CID of the caller that watches the completion queue, 0 for none
  uint32_t room_waiters;          // callers waiting for a tag or pages
  uint64_t used[kQueuePages / 64];
  Tag tags[kTags];
  dma::Bell bells[kTags];         // rung when the tag's answer has been taken off the queue
};

// Driver area: the queue states (from kStatesAt). Bounce area: per queue one
// page of PRP lists and the data pages.
constexpr uint64_t kStatesAt = 1 << 20;
constexpr uint64_t kStateStride = 2048;
constexpr uint64_t kBufferBytes = (1 + kQueuePages) * kBlock;
static_assert(sizeof(QueueState) <= kStateStride);
static_assert(kStatesAt + kGroups * kQueuesPerGroup * kStateStride <= kDriverAreaSize);
static_assert(kGroups * kQueuesPerGroup * kBufferBytes <= kBouncePages * kBlock);
static_assert(65536 % kTags == 0, "a command's tag is its CID modulo kTags");

struct Queue {
  QueueState* state;
  uint8_t* sq;
  uint8_t* cq;
  std::atomic<uint32_t>* sq_db;
  std::atomic<uint32_t>* cq_db;
  uint64_t buf_bus;
  uint8_t* buf;  // list page, then data pages
  uint64_t to_ring = 0;  // tags whose bells ring once the lock is released
};

bool open_queue(const DmaMemory& mem, uint32_t dg, uint32_t qid, Queue& q) {
  const auto& regions = dma_prealloc_regions(mem);
  size_t k = size_t(dg) * kQueuesPerGroup + qid - 1;
  uint64_t area = dma_driver_area(mem) + kStatesAt;
  q.state = reinterpret_cast<QueueState*>(dma_address(mem, area + k * kStateStride, sizeof(QueueState)));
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

// This process's id, without a system call each time (a forked child
// learns its own).
std::atomic<uint32_t> g_pid{0};
uint32_t self_pid() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid) return pid;
  static const bool once = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); });
    return true;
  }();
  (void)once;
  pid = uint32_t(::getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Takes the queue's lock, waiting for its holder until `until`; a holder
// that died holding it loses it. The lock is held for a few stores at a
// time, never across a wait for the device.
bool lock(QueueState& s, steady_clock::time_point until) {
  const uint32_t me = self_pid();
  for (int spin = 0;; ++spin) {
    uint32_t cur = 0;
    if (s.owner.compare_exchange_strong(cur, me)) return true;
    if (spin < 200) {
      __builtin_ia32_pause();
      continue;
    }
    if (!alive(cur) && s.owner.compare_exchange_strong(cur, me)) return true;
    auto now = steady_clock::now();
    if (now >= until) return false;
    uint32_t seq = dma::wake_seq(&s.owner);
    s.waiters.fetch_add(1);
    cur = 0;
    bool got = s.owner.compare_exchange_strong(cur, me);
    if (!got) dma::wait(&s.owner, seq, std::min<nanoseconds>(until - now, milliseconds(100)));
    s.waiters.fetch_sub(1);
    if (got) return true;
  }
}

void unlock(QueueState& s) {
  s.owner.store(0);
  if (s.waiters.load()) dma::wake(&s.owner);
}

// Releases the queue's lock, then rings the bells that are due: a caller
// woken by its bell does not find the lock still held by the one who rang.
// (A tag used anew meanwhile gets a ring too many; its caller looks again.)
void unlock(Queue& q) {
  unlock(*q.state);
  for (uint64_t m = q.to_ring; m; m &= m - 1) q.state->bells[__builtin_ctzll(m)].ring();
  q.to_ring = 0;
}

// The lock again, after a wait: it is held for microseconds at a time, so
// only a holder that froze keeps it this long.
bool relock(QueueState& s) { return lock(s, steady_clock::now() + seconds(10)); }

void release(QueueState& s, Tag& t) {
  for (uint32_t p = t.first; p < uint32_t(t.first) + t.pages; ++p) s.used[p / 64] &= ~(1ull << (p % 64));
  if (t.list >= 0) s.lists = uint16_t(s.lists & ~(1u << t.list));
  t.state = kFree;
  t.list = -1;
  t.pages = 0;
}

// The service sets the group's queues up again (memory and doorbells
// zeroed) when it starts the group: the driver then starts from entry 0
// with phase 1, and the commands it had in flight are gone with the old
// queues. It notices by the doorbells or by its last command gone from the
// submission queue.
void reconcile(Queue& q) {
  QueueState& s = *q.state;
  uint32_t tail = q.sq_db->load(std::memory_order_acquire), head = q.cq_db->load(std::memory_order_acquire);
  uint32_t last_dw0;
  std::memcpy(&last_dw0, q.sq + size_t((s.sq_tail + kEntries - 1) % kEntries) * 64, 4);
  bool fresh = s.setup != 1 || tail != s.sq_tail || head != s.cq_head ||
               (s.last_dw0 != 0 && last_dw0 != s.last_dw0);
  if (!fresh) return;
  s.sq_tail = tail % kEntries;
  s.cq_head = head % kEntries;
  s.phase = 1;
  s.last_dw0 = 0;
  s.lists = 0;
  std::memset(s.used, 0, sizeof s.used);
  for (Tag& t : s.tags) t = Tag{0, t.cid, kFree, 0, 0, 0, -1};
  s.watcher = 0;
  s.setup = 1;
}

std::atomic<uint32_t>* dw3_at(Queue& q, uint32_t entry) {
  return reinterpret_cast<std::atomic<uint32_t>*>(q.cq + size_t(entry) * 16 + 12);
}

// Takes every completion that has arrived (under the lock) and rings the
// bell of each command answered, so that its caller alone wakes: the
// answers of abandoned commands free their pages; an answer whose command
// is gone (the queue was set up again since) is dropped. True when pages
// came free.
bool reap_all(Queue& q) {
  QueueState& s = *q.state;
  bool any = false, freed = false;
  for (;;) {
    uint32_t v = dw3_at(q, s.cq_head)->load(std::memory_order_acquire);
    if (((v >> 16) & 1) != s.phase) break;
    uint16_t cid = uint16_t(v);
    Tag& t = s.tags[cid % kTags];
    if (t.cid == cid && t.state == kInFlight) {
      t.status = uint16_t(v >> 17);
      t.state = kDone;
      q.to_ring |= 1ull << (cid % kTags);
    } else if (t.cid == cid && t.state == kAbandoned) {
      release(s, t);
      freed = true;
    }
    s.cq_head = (s.cq_head + 1) % kEntries;
    if (s.cq_head == 0) s.phase ^= 1;
    any = true;
  }
  if (any) {
    q.cq_db->store(s.cq_head, std::memory_order_release);
    dma::wake(q.cq_db);
  }
  return freed;
}

// The device's use of a command's pages comes before its completion entry,
// and the caller that took the entry off the queue released the pages (or
// marked the answer) under the lock. That caller may be of another process,
// where the lock is all that orders the two: loading the last entry taken,
// with acquire, orders the device's work before this caller's use of pages
// within this process too, as the thread sanitizer checks it. Under the lock.
void seen_answers(Queue& q) {
  (void)dw3_at(q, (q.state->cq_head + kEntries - 1) % kEntries)->load(std::memory_order_acquire);
}

// Commands of callers that died: the unrung ones and the answered ones are
// freed, those with the device are abandoned.
void reclaim_dead(QueueState& s) {
  uint32_t checked = 0, dead = 0;
  for (Tag& t : s.tags) {
    if (t.state == kFree || t.state == kAbandoned) continue;
    if (t.pid != checked) {
      checked = t.pid;
      dead = alive(t.pid) ? 0 : t.pid;
    }
    if (t.pid != dead) continue;
    if (t.state == kInFlight)
      t.state = kAbandoned;
    else
      release(s, t);
  }
}

// `count` free data pages in a row; their first, or -1.
int free_run(const QueueState& s, uint32_t count) {
  uint32_t run = 0;
  for (uint32_t p = 0; p < kQueuePages; ++p) {
    run = (s.used[p / 64] >> (p % 64) & 1) ? 0 : run + 1;
    if (run == count) return int(p + 1 - count);
  }
  return -1;
}

// A tag with `pages` data pages (and a PRP list slot for more than two), or
// -1 when the queue has none free now. Under the lock.
int take(QueueState& s, uint32_t pages) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) reclaim_dead(s);
    int tag = -1;
    for (uint32_t i = 0; i < kTags && tag < 0; ++i)
      if (s.tags[i].state == kFree) tag = int(i);
    int first = pages ? free_run(s, pages) : 0;
    int list = -1;
    if (pages > 2)
      for (uint32_t i = 0; i < kLists && list < 0; ++i)
        if (!(s.lists >> i & 1)) list = int(i);
    if (tag < 0 || first < 0 || (pages > 2 && list < 0)) continue;
    Tag& t = s.tags[tag];
    s.serial = uint16_t(s.serial + 1);
    t = Tag{self_pid(), uint16_t(uint32_t(s.serial) * kTags + uint32_t(tag)), kReady, 0,
            uint16_t(first), uint16_t(pages), int16_t(list)};
    for (uint32_t p = uint32_t(first); p < uint32_t(first) + pages; ++p) s.used[p / 64] |= 1ull << (p % 64);
    if (list >= 0) s.lists = uint16_t(s.lists | 1u << list);
    return tag;
  }
  return -1;
}

// Sleeps (lock released) until the next completion, or pages come free,
// or `until`. Under the lock on entry and on return; false when the lock
// could not be had again.
//
// The sleeper watches the completion entry at the head, its wake sequence
// read under the lock: the device's next answer lands there, and whoever
// frees pages wakes it too while callers wait for room.
bool await_change(Queue& q, steady_clock::time_point until) {
  QueueState& s = *q.state;
  auto* next = dw3_at(q, s.cq_head);
  uint32_t seq = dma::wake_seq(next);
  bool posted = ((next->load(std::memory_order_acquire) >> 16) & 1) == s.phase;
  unlock(q);
  auto now = steady_clock::now();
  if (!posted && now < until) dma::wait(next, seq, until - now);
  return relock(s);
}

// Wakes the callers waiting for room after pages came free (under the lock).
void wake_sleepers(Queue& q) {
  if (q.state->room_waiters) dma::wake(dw3_at(q, q.state->cq_head));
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

// The queues a request may use: the one of the calling processor first,
// the group's others when it has no room.
struct Route {
  const DmaMemory* mem = nullptr;
  uint32_t dg = 0;
  uint32_t home = 1, queues = 1;  // qid of the caller's processor; queues in use (one a processor)
  milliseconds timeout{0};        // how long a command may take before the request fails
};

// (The machine's description does not change while a request runs: read
// once per request.)
uint32_t route(Host& host, uint32_t dg, Route& r) {
  r.mem = dma_memory(host);
  if (!r.mem) return win::ERROR_NOT_ENOUGH_MEMORY;
  auto view = host.view();
  r.dg = dg;
  r.queues = std::clamp<uint32_t>((*view).value("cpu", json::object()).value("count", 8u), 1, kQueuesPerGroup);
  int cpu = ::sched_getcpu();
  r.home = uint32_t(cpu < 0 ? 0 : cpu) % r.queues + 1;
  r.timeout = milliseconds((*view).value("driver", json::object()).value("vd_timeout_ms", 10000));
  return 0;
}

// One command of a request.
struct Pending {
  int tag = -1;
  uint16_t cid = 0;
  uint64_t done = 0;  // the request's blocks before it
  uint32_t blocks = 0;
  steady_clock::time_point deadline;
};

constexpr uint32_t kNoRoom = ~0u;

uint8_t* pages_of(Queue& q, const Tag& t) { return q.buf + (1 + size_t(t.first)) * kBlock; }

// The submission entry of command `t`, with its data copied into its pages
// for a write. The pages and the list slot are the command's alone: this
// needs no lock.
void prepare(Queue& q, const Tag& t, uint8_t opc, uint64_t slba, uint32_t blocks, const uint8_t* data,
             bool write, uint8_t (&e)[64]) {
  uint64_t prp1 = 0, prp2 = 0;
  if (blocks) {
    if (write) std::memcpy(pages_of(q, t), data, size_t(blocks) * kBlock);
    prp1 = q.buf_bus + (1 + uint64_t(t.first)) * kBlock;
    if (blocks == 2) prp2 = prp1 + kBlock;
    if (blocks > 2) {
      auto* list = reinterpret_cast<uint64_t*>(q.buf + size_t(t.list) * kListBytes);
      for (uint32_t i = 1; i < blocks; ++i) list[i - 1] = prp1 + uint64_t(i) * kBlock;
      prp2 = q.buf_bus + uint64_t(t.list) * kListBytes;
    }
  }
  std::memset(e, 0, sizeof e);
  uint32_t dw0 = opc | uint32_t(t.cid) << 16, nsid = 1, cdw12 = blocks ? blocks - 1 : 0;
  std::memcpy(e, &dw0, 4);
  std::memcpy(e + 4, &nsid, 4);
  if (opc != 0x00) {
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    std::memcpy(e + 40, &slba, 8);
    std::memcpy(e + 48, &cdw12, 4);
  }
}

// Puts a command on the queue: takes a tag and pages, copies the data in and
// rings the doorbell. While the queue has no room, waits for it up to the
// time-out with `wait`, else returns kNoRoom. 0, or a Win32 error with
// nothing rung.
uint32_t issue(Queue& q, milliseconds timeout, bool wait, uint8_t opc, uint64_t slba, uint32_t blocks,
               const uint8_t* data, bool write, Pending& p) {
  QueueState& s = *q.state;
  if (!relock(s)) return win::ERROR_IO_DEVICE;
  reconcile(q);
  const auto until = steady_clock::now() + timeout;
  int tag;
  while ((tag = take(s, blocks)) < 0) {
    if (reap_all(q)) continue;
    if (!wait || steady_clock::now() >= until) {
      unlock(q);
      return wait ? win::ERROR_IO_DEVICE : kNoRoom;
    }
    ++s.room_waiters;
    if (!await_change(q, until)) return win::ERROR_IO_DEVICE;
    if (s.room_waiters) --s.room_waiters;
    reconcile(q);
  }
  seen_answers(q);
  const Tag t = s.tags[tag];
  uint8_t e[64];
  if (blocks <= kCopyUnderLock) {
    prepare(q, t, opc, slba, blocks, data, write, e);
  } else {
    // A large copy goes without the lock, which other callers of the queue
    // need meanwhile. (Should the lock not come back, the tag stays taken
    // until this process ends, as a dead caller's.)
    unlock(q);
    prepare(q, t, opc, slba, blocks, data, write, e);
    if (!relock(s)) return win::ERROR_IO_DEVICE;
    reconcile(q);
  }
  Tag& mine = s.tags[tag];
  if (mine.cid != t.cid || mine.state != kReady) {  // the queue was set up again meanwhile
    unlock(q);
    return win::ERROR_IO_DEVICE;
  }
  std::memcpy(q.sq + size_t(s.sq_tail) * 64, e, 64);
  mine.state = kInFlight;
  std::memcpy(&s.last_dw0, e, 4);
  s.sq_tail = (s.sq_tail + 1) % kEntries;
  q.sq_db->store(s.sq_tail, std::memory_order_release);
  unlock(q);
  dma::wake(q.sq_db);
  p.tag = tag;
  p.cid = t.cid;
  p.blocks = blocks;
  p.deadline = steady_clock::now() + timeout;
  return 0;
}

// Gives up a command (under the lock): its pages stay taken until its
// answer arrives, so that a late answer cannot touch pages in new use.
void abandon(Queue& q, const Pending& p) {
  Tag& t = q.state->tags[p.tag];
  if (t.cid != p.cid) return;  // gone with the queue's set-up
  if (t.state == kInFlight) {
    t.state = kAbandoned;
  } else if (t.state == kDone) {
    release(*q.state, t);
    wake_sleepers(q);
  }
}

// The caller of `p` stops watching the completion queue (under the lock):
// the caller of another command with the device takes it over, woken by
// its bell.
void stop_watching(Queue& q, const Pending& p) {
  QueueState& s = *q.state;
  if (s.watcher != (kWatching | p.cid)) return;
  s.watcher = 0;
  for (uint32_t i = 0; i < kTags; ++i)
    if (s.tags[i].state == kInFlight) {
      q.to_ring |= 1ull << i;
      return;
    }
}

// Frees an answered command (under the lock, the queue reconciled in the
// same hold), copying a read's data out first.
void take_answer(Queue& q, const Pending& p, uint8_t* data, bool read) {
  QueueState& s = *q.state;
  Tag& mine = s.tags[p.tag];
  if (mine.cid != p.cid || mine.state != kDone) return;
  if (mine.status == 0 && read && p.blocks) std::memcpy(data, pages_of(q, mine), size_t(p.blocks) * kBlock);
  release(s, mine);
#if defined(__SANITIZE_THREAD__)
  // The pages' next command may be rung by another process: the device
  // then learns of this caller's last use of them only through the lock.
  // The doorbell written again with its value (no new command) says it to
  // the thread sanitizer too, which sees the lock only within a process.
  q.sq_db->store(s.sq_tail, std::memory_order_release);
#endif
  wake_sleepers(q);
}

// Waits for the answer of `p` until its deadline; copies a read's data out
// and frees the command. 0 or a Win32 error.
//
// One caller of the queue at a time watches its completion queue, where
// the device's answers land, and takes every answer off it; every other
// caller sleeps on its command's bell and wakes only for its own answer.
uint32_t finish(Queue& q, const Pending& p, uint8_t* data, bool read) {
  QueueState& s = *q.state;
  if (!relock(s)) return win::ERROR_IO_DEVICE;
  const uint32_t me = kWatching | p.cid;
  for (;;) {
    reconcile(q);
    reap_all(q);
    const Tag& t = s.tags[p.tag];
    if (t.cid != p.cid || t.state == kFree) {  // the queue was set up again: the command is gone
      stop_watching(q, p);
      unlock(q);
      return win::ERROR_IO_DEVICE;
    }
    if (t.state == kDone) break;
    auto now = steady_clock::now();
    if (now >= p.deadline) {
      stop_watching(q, p);
      abandon(q, p);
      unlock(q);
      return win::ERROR_IO_DEVICE;
    }
    if (s.watcher == 0 || s.watcher == me) {
      s.watcher = me;
      if (!await_change(q, p.deadline)) return win::ERROR_IO_DEVICE;
      continue;
    }
    dma::Bell& bell = s.bells[p.tag];
    uint32_t seq = bell.seq();
    unlock(q);
    bool rung = bell.wait(seq, std::min<nanoseconds>(p.deadline - now, kBellPatience));
    if (!relock(s)) return win::ERROR_IO_DEVICE;
    if (!rung) s.watcher = me;  // the watcher has not rung for a while: this caller looks itself
  }
  stop_watching(q, p);
  seen_answers(q);
  const Tag t = s.tags[p.tag];
  if (p.blocks <= kCopyUnderLock) {
    take_answer(q, p, data, read);
    unlock(q);
  } else {
    unlock(q);
    if (t.status == 0 && read && p.blocks) std::memcpy(data, pages_of(q, t), size_t(p.blocks) * kBlock);
    if (relock(s)) {
      reconcile(q);
      take_answer(q, p, nullptr, false);
      unlock(q);
    }
  }
  return t.status ? win_error(t.status) : 0;
}

// Puts the first command of a request on the caller's queue or, when that
// has no room now (a large request of another caller holds its pages), on
// the first other queue of the group that has; waits for room on the
// caller's queue when none has. `q` is the queue it went on.
uint32_t issue_first(const Route& r, Queue& q, uint8_t opc, uint64_t slba, uint32_t blocks,
                     const uint8_t* data, bool write, Pending& p) {
  if (!open_queue(*r.mem, r.dg, r.home, q)) return win::ERROR_NOT_ENOUGH_MEMORY;
  uint32_t e = issue(q, r.timeout, false, opc, slba, blocks, data, write, p);
  for (uint32_t k = 1; e == kNoRoom && k < r.queues; ++k) {
    Queue other{};
    if (!open_queue(*r.mem, r.dg, (r.home - 1 + k) % r.queues + 1, other)) continue;
    e = issue(other, r.timeout, false, opc, slba, blocks, data, write, p);
    if (e == 0) q = other;
  }
  if (e == kNoRoom) e = issue(q, r.timeout, true, opc, slba, blocks, data, write, p);
  return e;
}

// A request of `count` blocks: commands of up to kCommandPages blocks,
// as many on one queue at once as it has room for, the first of them
// waiting for room. The first error ends it; commands still out are
// abandoned.
uint32_t run(const Route& r, uint8_t opc, uint64_t slba, uint64_t count, uint8_t* buf) {
  const bool write = opc == 0x01, read = opc == 0x02;
  const milliseconds timeout = r.timeout;
  Queue q{};
  std::deque<Pending> pending;
  uint64_t next = 0;
  uint32_t err = 0;
  while (!err && (next < count || !pending.empty())) {
    if (next < count) {
      Pending p;
      p.done = next;
      uint32_t n = uint32_t(std::min<uint64_t>(count - next, kCommandPages));
      uint32_t e = next == 0 ? issue_first(r, q, opc, slba, n, buf, write, p)
                             : issue(q, timeout, pending.empty(), opc, slba + next, n, buf + next * kBlock, write, p);
      if (e == 0) {
        pending.push_back(p);
        next += n;
        continue;
      }
      if (e != kNoRoom) {
        err = e;
        break;
      }
    }
    Pending p = pending.front();
    pending.pop_front();
    err = finish(q, p, buf + p.done * kBlock, read);
  }
  if (!pending.empty() && relock(*q.state)) {
    for (const Pending& p : pending) abandon(q, p);
    unlock(q);
  }
  return err;
}

uint32_t flush_queue(Queue& q, milliseconds timeout) {
  Pending p;
  if (uint32_t e = issue(q, timeout, true, 0x00, 0, 0, nullptr, false, p)) return e;
  return finish(q, p, nullptr, false);
}

uint32_t transfer(Host& host, uint32_t key, uint64_t offset, uint8_t* buf, uint64_t len, bool write) {
  Target t;
  if (uint32_t e = find_vd(host, key, t)) return e;
  if (offset % kBlock || len % kBlock) return win::ERROR_INVALID_PARAMETER;
  uint64_t first = offset / kBlock, count = len / kBlock;
  if (first > t.block_num || count > t.block_num - first) return win::ERROR_SECTOR_NOT_FOUND;
  if (count == 0) return 0;
  Route r;
  if (uint32_t e = route(host, t.dg, r)) return e;
  return run(r, write ? 0x01 : 0x02, t.block_offset + first, count, buf);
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
  Route r;
  if (uint32_t e = route(host, t.dg, r)) return e;
  Queue q{};
  if (!open_queue(*r.mem, r.dg, r.home, q)) return win::ERROR_NOT_ENOUGH_MEMORY;
  return flush_queue(q, r.timeout);
}

}  // namespace hostsim
