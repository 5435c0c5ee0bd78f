// The device kernels: the drive groups' queues served on the members' queues.
//
// Roles of the warps of one generation (the two main grids):
//   secondary grid (gpu_k2), warp g = block x 32 + warp:
//     g = 0      the leader: watches requested_version and ends the generation
//     g = 1..4   the doorbell watcher of drive group g - 1: takes commands off
//                the group's 128 submission queues into the work ring
//     others     workers
//   primary grid (gpu_nvme_main): workers.
// A worker takes one group command from the work ring, maps it onto the
// members, submits the member commands on its own queue of each member
// (queue id by worker), waits for their completions and posts the group
// completion. Every warp clears its watchdog word whenever it wakes and
// sleeps at most one second at a time, so an idle device costs one wake-up
// per warp and second.
//
// When the version changes the leader raises `stop` and wakes everyone; the
// watchers take nothing more, the workers finish every command already
// taken (nothing acknowledged is lost, nothing taken is dropped) and all
// warps return. Commands still in a submission queue stay there for the
// next generation, which starts from the queue heads kept in the device's
// queue-pair table.
//
// Queue state kept by the device in its copy of the queue-pair table
// (`nvme_qps`, zero when the host sets an entry up):
//   bytes 24-27  drive queue: submission tail; group queue: submission head
//   bytes 56-59  drive queue: completion head; group queue: completion tail
//   byte 99      phase of the completion queue (drive: expected; group: posted)
//
// Layout of group blocks (4096 bytes) on the members, n members, block b:
//   RAID0   member b % n, member block b / n
//   RAID1   every member, member block b
//   RAID10  pair k = b % (n/2) of slots (k, n-1-k), member block b / (n/2)
//
//   RAID0, 3 members        RAID10, 4 members (pairs 0+3, 1+2)
//   m0  m1  m2              m0  m1  m2  m3
//   b0  b1  b2              b0  b1  b1  b0
//   b3  b4  b5              b2  b3  b3  b2
#include "zemraserver/gpu/device/kernels.h"

#include <cstring>
#include <vector>

#include "zemraserver/gpu/gpu_types.h"
#include "zemraserver/gpu/ipc_page.h"

namespace zemra::device {

namespace {

constexpr uint64_t kMs = 1'000'000ull;
constexpr uint64_t kIdleWaitNs = 1000 * kMs;   // heartbeat period of a sleeping warp
constexpr uint64_t kLeaderWaitNs = 20 * kMs;   // how fast a kick is noticed
constexpr int kQueuesPerDrive = 4;             // drive queues the workers use
constexpr uint32_t kMaxDriveEntries = 512;     // 32 KiB of 64-byte entries
constexpr uint32_t kGroupEntries = 1024;
constexpr uint32_t kWorkRing = 4096;

// NVMe status as completion DW3 bits 17-31 carry it: SC | SCT << 8.
constexpr uint16_t kStOk = 0;
constexpr uint16_t kStInvalidOpcode = 0x01;
constexpr uint16_t kStTransfer = 0x04;
constexpr uint16_t kStInternal = 0x06;
constexpr uint16_t kStLbaRange = 0x80;
constexpr uint16_t kStWriteFault = 0x280;
constexpr uint16_t kStReadError = 0x281;

constexpr uint8_t kOpFlush = 0x00, kOpWrite = 0x01, kOpRead = 0x02, kOpWriteZeroes = 0x08,
                  kOpDsm = 0x09;

constexpr uint8_t kPdsOnline = 1, kPdsFailed = 3, kPdsRebuild = 5, kPdsMissing = 6;
constexpr uint16_t kRaid0 = 1, kRaid1 = 2, kRaid10 = 3;

// ---- Device state (in the device variable raid_cmd_pool) -------------------
struct DriveQueue {
  uint32_t lock;
  uint32_t outstanding;
  uint32_t status[kMaxDriveEntries];  // by command id: bit 31 done, low 15 bits status
};

struct Work {
  uint8_t sqe[64];
  uint16_t dg, qid;
  uint32_t sq_head;  // the group queue's head once this command was taken
};

struct WorkRing {
  uint32_t lock;
  uint32_t head, tail;
  uint32_t taken;  // commands taken and not yet completed
  Work items[kWorkRing];
};

struct GroupQueue {
  uint32_t lock;  // posting completions
};

struct DeviceState {
  uint64_t ipc_gpu;
  int32_t cpu_nr, qp_nr, primary_blocks;
  uint32_t stop;
  uint32_t pd_bad[kDriverInstances];  // 0, or the state reported this generation
  DriveQueue dq[kDriverInstances][kQueuesPerDrive];
  GroupQueue gq[kIpcDriveGroups][kDgQueuePairs];
  WorkRing work;
};
static_assert(sizeof(DeviceState) <= 4210688, "device state must fit raid_cmd_pool");

// What one warp needs at hand.
struct Ctx {
  DeviceState* d = nullptr;
  IPCPage* ipc = nullptr;
  NVMeQueuePair* qps = nullptr;
  const ZEMRA_DMA_Pool* pool = nullptr;
  const int64_t* offs = nullptr;
  uint32_t* hb = nullptr;  // this warp's watchdog word
  int worker = -1;         // worker number, -1 for other roles
};

bool load_ctx(Ctx& c) {
  c.d = static_cast<DeviceState*>(devrt::variable("raid_cmd_pool"));
  c.qps = static_cast<NVMeQueuePair*>(devrt::variable("nvme_qps"));
  c.pool = static_cast<const ZEMRA_DMA_Pool*>(devrt::variable("dma_pool"));
  c.offs = static_cast<const int64_t*>(devrt::variable("addr_offs"));
  if (!c.d || !c.qps || !c.pool || !c.offs) return false;
  c.ipc = static_cast<IPCPage*>(devrt::at(devrt::load(c.d->ipc_gpu), sizeof(IPCPage)));
  return c.ipc != nullptr;
}

template <class T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

void beat(const Ctx& c) {
  if (c.hb) devrt::heartbeat(c.hb);
}

// The generation ends when the leader says so, and also without it (a grid
// may run alone when the other could not be launched).
bool ending(const Ctx& c) {
  return devrt::load(c.d->stop) != 0 || devrt::trapped() ||
         devrt::load(c.ipc->requested_version) != devrt::load(c.ipc->running_version);
}

// A lock in device memory; contended waiters sleep on its address.
void lock(uint32_t& w) {
  for (;;) {
    uint32_t e = 0;
    if (devrt::atomic_cas(w, e, 1u)) return;
    uint32_t seq = devrt::wake_seq(&w);
    e = 1;
    devrt::atomic_cas(w, e, 2u);
    if (devrt::load(w) != 0) devrt::wait(&w, seq, kMs);
  }
}
void unlock(uint32_t& w) {
  uint32_t e = 1;
  if (devrt::atomic_cas(w, e, 0u)) return;
  devrt::store(w, 0u);
  devrt::wake(&w);
}

// ---- Memory -----------------------------------------------------------------
// The GPU pointer of a bus address in the DMA pools; 0 outside them.
uint64_t bus_to_gpu(const Ctx& c, uint64_t bus) {
  const ZEMRA_DMA_Pool& p = *c.pool;
  for (uint32_t i = 0; i < p.node_nr && i < uint32_t(kMaxDescribedNodes); ++i) {
    int n = p.node_ids[i];
    if (n >= kMaxDmaNodes) continue;
    uint64_t klen = uint64_t(p.kern_pages) * 4096, glen = uint64_t(p.gpu_pages) * 4096;
    if (bus >= p.kern_pool[n] && bus - p.kern_pool[n] < klen) return bus + uint64_t(c.offs[n]);
    if (bus >= p.gpu_pool[n] && bus - p.gpu_pool[n] < glen) return bus + uint64_t(c.offs[256 + n]);
  }
  return 0;
}

// The bus addresses of the `pages` 4 KiB pages a command's PRPs describe;
// false when a PRP list cannot be read.
bool prp_pages(const Ctx& c, const uint8_t* sqe, uint32_t pages, uint64_t* out) {
  uint64_t prp1 = get<uint64_t>(sqe + 24), prp2 = get<uint64_t>(sqe + 32);
  if (pages == 0) return true;
  if (prp1 & 0xFFF) return false;  // group blocks are whole pages
  out[0] = prp1;
  if (pages == 1) return true;
  if (pages == 2) {
    out[1] = prp2;
    return true;
  }
  uint64_t list = prp2;
  uint32_t k = 1;
  while (k < pages) {
    uint64_t g = bus_to_gpu(c, list & ~uint64_t{0xFFF});
    const uint64_t* e = g ? static_cast<const uint64_t*>(devrt::at(g, 4096)) : nullptr;
    if (!e) return false;
    uint32_t first = uint32_t((list & 0xFFF) / 8);
    for (uint32_t i = first; i < 512 && k < pages; ++i) {
      if (i == 511 && pages - k > 1) {  // chains to the next list page
        list = e[i];
        break;
      }
      out[k++] = e[i];
    }
  }
  return true;
}

// ---- Drive queues ------------------------------------------------------------
uint32_t drive_entries(uint8_t qlen_byte) {
  uint32_t qlen = qlen_byte & 0xF;
  uint32_t n = qlen >= 2 ? (1u << qlen) : kMaxDriveEntries;
  return n > kMaxDriveEntries ? kMaxDriveEntries : n;
}

struct Member {
  int slot = -1;
  uint8_t inst = 0;
  uint8_t state = 0;
  uint8_t lba_shift = 9;
  uint32_t entries = kMaxDriveEntries;
};

struct Submitted {
  int inst = -1, q = 0;
  uint16_t cid = 0;
};

// Reaps the completions that have arrived on drive queue (inst, q).
void reap(const Ctx& c, NVMeQueuePair& e, DriveQueue& dq, uint32_t entries) {
  auto* cq = static_cast<uint8_t*>(devrt::at(e.cq_mem_d, entries * 16));
  if (!cq) return;
  uint32_t head = devrt::load(e.cq_dev0);
  uint8_t phase = devrt::load(e.phase);
  bool any = false;
  for (;;) {
    uint8_t* ent = cq + head * 16;
    uint32_t dw3 = devrt::load(*reinterpret_cast<uint32_t*>(ent + 12));
    if (((dw3 >> 16) & 1) != phase) break;
    uint16_t cid = uint16_t(dw3 & 0xFFFF);
    if (cid < entries) devrt::store(dq.status[cid], 0x80000000u | ((dw3 >> 17) & 0x7FFF));
    if (dq.outstanding) --dq.outstanding;
    if (++head == entries) {
      head = 0;
      phase ^= 1;
    }
    any = true;
  }
  if (!any) return;
  devrt::store(e.cq_dev0, head);
  devrt::store(e.phase, phase);
  if (auto* db = static_cast<uint32_t*>(devrt::at(e.cq_db_d, 4))) {
    devrt::store(*db, head);
    devrt::wake(db);
  }
  (void)c;
}

int drive_queue_index(const Ctx& c, int inst, int worker) {
  int usable = c.d->qp_nr < kQueuesPerDrive ? c.d->qp_nr : kQueuesPerDrive;
  if (usable < 1) usable = 1;
  int q = (worker < 0 ? 0 : worker) % usable;
  // Queues the host never set up read as all ones; fall back to the first.
  while (q > 0 && c.qps[inst * kDriveQueuePairs + q].qid == 0xFFFF) --q;
  return q;
}

// Puts one command on the worker's queue of member `m`; false when the queue
// is not set up.
bool submit(const Ctx& c, const Member& m, uint8_t* sqe, Submitted& s) {
  int q = drive_queue_index(c, m.inst, c.worker);
  NVMeQueuePair& e = c.qps[m.inst * kDriveQueuePairs + q];
  DriveQueue& dq = c.d->dq[m.inst][q];
  if (e.qid == 0xFFFF) return false;
  auto* sq = static_cast<uint8_t*>(devrt::at(e.sq_mem_d, m.entries * 64));
  auto* db = static_cast<uint32_t*>(devrt::at(e.sq_db_d, 4));
  if (!sq || !db) return false;
  for (;;) {
    lock(dq.lock);
    reap(c, e, dq, m.entries);
    if (dq.outstanding + 1 < m.entries) break;
    unlock(dq.lock);
    beat(c);
    auto* cq = static_cast<uint8_t*>(devrt::at(e.cq_mem_d, 16));
    devrt::wait(cq, devrt::wake_seq(cq), kMs);
  }
  uint32_t tail = e.sq_dev0;
  uint16_t cid = uint16_t(tail);
  put<uint32_t>(sqe, (get<uint32_t>(sqe) & 0xFF) | uint32_t(cid) << 16);
  put<uint32_t>(sqe + 4, 1);  // NSID
  devrt::store(dq.status[cid], 0u);
  std::memcpy(sq + tail * 64, sqe, 64);
  ++dq.outstanding;
  tail = (tail + 1) % m.entries;
  devrt::store(e.sq_dev0, tail);
  devrt::fence();
  devrt::store(*db, tail);
  unlock(dq.lock);
  devrt::wake(db);
  s = {m.inst, q, cid};
  return true;
}

// Waits for a submitted command; its status, or -1 when the drive did not
// answer in time.
int complete(const Ctx& c, const Member& m, const Submitted& s, uint64_t deadline) {
  NVMeQueuePair& e = c.qps[s.inst * kDriveQueuePairs + s.q];
  DriveQueue& dq = c.d->dq[s.inst][s.q];
  for (;;) {
    uint32_t st = devrt::load(dq.status[s.cid]);
    if (st & 0x80000000u) return int(st & 0x7FFF);
    uint32_t head = devrt::load(e.cq_dev0);
    auto* next = static_cast<uint8_t*>(devrt::at(e.cq_mem_d + head * 16, 16));
    uint32_t seq = next ? devrt::wake_seq(next) : 0;
    lock(dq.lock);
    reap(c, e, dq, m.entries);
    unlock(dq.lock);
    st = devrt::load(dq.status[s.cid]);
    if (st & 0x80000000u) return int(st & 0x7FFF);
    uint64_t now = devrt::now_ns();
    if (now >= deadline) return -1;
    beat(c);
    uint64_t left = deadline - now;
    if (next) devrt::wait(next, seq, left < kIdleWaitNs ? left : kIdleWaitNs);
  }
}

// A member that stopped answering or answered with an error: reported once,
// and not used again in this generation.
void report_member(const Ctx& c, const Member& m, int status) {
  if (status == kStTransfer) {
    devrt::atomic_add(c.ipc->dma_err_cnt[m.inst], 1u);
    return;
  }
  uint32_t state = status < 0 ? kPdsMissing : kPdsFailed;
  uint32_t none = 0;
  if (devrt::atomic_cas(c.d->pd_bad[m.inst], none, state)) devrt::store(c.ipc->pd_state[m.inst], state);
}

// ---- Groups --------------------------------------------------------------------
struct Group {
  uint16_t mode = 0;
  int n = 0;
  bool readonly = false;
  uint64_t blocks = 0;
  Member m[32];
};

bool load_group(const Ctx& c, int dg, Group& g) {
  const uint8_t* s = c.ipc->dg_slot[dg];
  g.n = s[4];
  if (g.n == 0 || g.n > 32) return false;
  g.mode = get<uint16_t>(s);
  g.readonly = (s[6] & 1) != 0;
  g.blocks = get<uint64_t>(s + 16);
  for (int i = 0; i < g.n; ++i) {
    const uint8_t* r = s + 32 + 8 * i;
    Member& m = g.m[i];
    m.slot = i;
    m.inst = r[0] & 31;
    m.state = r[1];
    m.lba_shift = uint8_t(r[3] >> 4);
    if (m.lba_shift < 9) m.lba_shift = 9;
    m.entries = drive_entries(r[3]);
  }
  return true;
}

bool can_write(const Ctx& c, const Member& m) {
  return (m.state == kPdsOnline || m.state == kPdsRebuild) && devrt::load(c.d->pd_bad[m.inst]) == 0;
}
bool can_read(const Ctx& c, const Member& m, uint64_t mblock) {
  if (!can_write(c, m)) return false;
  if (m.state != kPdsRebuild) return true;
  uint64_t pos = devrt::load(c.ipc->pd_rebuild_pos[m.inst]);
  return pos != ~0ull && (mblock + 1) * 8 <= pos;
}

// The member slots that hold group block `b`, and its member block.
int targets(const Group& g, uint64_t b, int* slots, uint64_t& mblock) {
  switch (g.mode) {
    case kRaid0:
      slots[0] = int(b % g.n);
      mblock = b / g.n;
      return 1;
    case kRaid1:
      for (int i = 0; i < g.n; ++i) slots[i] = i;
      mblock = b;
      return g.n;
    case kRaid10: {
      int pairs = g.n / 2;
      int k = int(b % pairs);
      slots[0] = k;
      slots[1] = g.n - 1 - k;
      mblock = b / pairs;
      return 2;
    }
    default:
      return 0;
  }
}

void build_member_cmd(uint8_t* sqe, uint8_t op, const Member& m, uint64_t mblock, uint32_t nblocks,
                      uint64_t prp1, uint64_t prp2) {
  std::memset(sqe, 0, 64);
  sqe[0] = op;
  uint32_t per = 4096u >> m.lba_shift;
  put<uint64_t>(sqe + 24, prp1);
  put<uint64_t>(sqe + 32, prp2);
  put<uint64_t>(sqe + 40, mblock * per);
  put<uint32_t>(sqe + 48, nblocks * per - 1);
}

// One member command per group block in flight at a time per block; reads go
// to one copy (spread over the copies), writes to every writable copy.
uint16_t run_blocks(const Ctx& c, Group& g, uint8_t op, uint64_t slba, uint32_t nlb,
                    const uint64_t* pages) {
  struct Io {
    int slot;
    uint64_t mblock;
    uint32_t block;  // index in the command
    Submitted s;
    bool sent;
  };
  std::vector<Io> ios(size_t(nlb) * (g.mode == kRaid1 ? g.n : 2));
  uint32_t nio = 0;
  uint16_t result = kStOk;
  for (uint32_t i = 0; i < nlb; ++i) {
    int slots[32];
    uint64_t mb = 0;
    int k = targets(g, slba + i, slots, mb);
    if (k == 0) return kStInternal;
    if (op == kOpRead) {
      int chosen = -1;
      for (int j = 0; j < k; ++j) {
        int s = slots[(j + int((slba + i) % k)) % k];
        if (can_read(c, g.m[s], mb)) {
          chosen = s;
          break;
        }
      }
      if (chosen < 0) return kStInternal;
      ios[nio++] = {chosen, mb, i, {}, false};
    } else {
      int any = 0;
      for (int j = 0; j < k; ++j)
        if (can_write(c, g.m[slots[j]])) {
          ios[nio++] = {slots[j], mb, i, {}, false};
          ++any;
        }
      if (any == 0) return kStInternal;
    }
  }
  for (uint32_t i = 0; i < nio; ++i) {
    uint8_t sqe[64];
    Member& m = g.m[ios[i].slot];
    uint64_t prp = pages ? pages[ios[i].block] : 0;
    build_member_cmd(sqe, op, m, ios[i].mblock, 1, prp, 0);
    ios[i].sent = submit(c, m, sqe, ios[i].s);
  }
  uint64_t deadline = devrt::now_ns() + kDriveTimeoutNs;
  uint32_t written_ok = 0;
  for (uint32_t i = 0; i < nio; ++i) {
    Member& m = g.m[ios[i].slot];
    int st = ios[i].sent ? complete(c, m, ios[i].s, deadline) : -1;
    if (st == 0) {
      ++written_ok;
      continue;
    }
    report_member(c, m, st);
    if (op != kOpRead) continue;  // the other copies still hold the data
    // A read retried on another copy.
    int slots[32];
    uint64_t mb = 0;
    int k = targets(g, slba + ios[i].block, slots, mb);
    bool done = false;
    for (int j = 0; j < k && !done; ++j) {
      Member& o = g.m[slots[j]];
      if (slots[j] == ios[i].slot || !can_read(c, o, mb)) continue;
      uint8_t sqe[64];
      Submitted s;
      build_member_cmd(sqe, op, o, mb, 1, pages[ios[i].block], 0);
      if (!submit(c, o, sqe, s)) continue;
      int st2 = complete(c, o, s, devrt::now_ns() + kDriveTimeoutNs);
      if (st2 == 0)
        done = true;
      else
        report_member(c, o, st2);
    }
    if (!done) result = st == kStTransfer ? kStTransfer : kStReadError;
  }
  if (op != kOpRead) {
    // Every block needs at least one copy written.
    for (uint32_t i = 0; i < nlb && result == kStOk; ++i) {
      bool ok = false;
      for (uint32_t j = 0; j < nio; ++j)
        if (ios[j].block == i && can_write(c, g.m[ios[j].slot])) ok = true;
      if (!ok) result = kStWriteFault;
    }
  }
  (void)written_ok;
  return result;
}

uint16_t run_flush(const Ctx& c, Group& g) {
  Submitted s[32];
  bool sent[32] = {};
  for (int i = 0; i < g.n; ++i) {
    if (!can_write(c, g.m[i])) continue;
    uint8_t sqe[64] = {};
    sqe[0] = kOpFlush;
    sent[i] = submit(c, g.m[i], sqe, s[i]);
  }
  uint64_t deadline = devrt::now_ns() + kDriveTimeoutNs;
  for (int i = 0; i < g.n; ++i) {
    if (!sent[i]) continue;
    int st = complete(c, g.m[i], s[i], deadline);
    if (st != 0) report_member(c, g.m[i], st);
  }
  return kStOk;
}

uint16_t execute(const Ctx& c, const Work& w) {
  Group g;
  if (!load_group(c, w.dg, g)) return kStInternal;
  const uint8_t* sqe = w.sqe;
  uint8_t op = sqe[0];
  if (op == kOpFlush) return run_flush(c, g);
  if (op == kOpDsm) return kStOk;  // deallocation is advisory; the data stays
  if (op != kOpRead && op != kOpWrite && op != kOpWriteZeroes) return kStInvalidOpcode;
  uint64_t slba = get<uint64_t>(sqe + 40);
  uint32_t nlb = (get<uint32_t>(sqe + 48) & 0xFFFF) + 1;
  if (slba >= g.blocks || nlb > g.blocks - slba) return kStLbaRange;
  if (op != kOpRead && g.readonly) return kStWriteFault;
  std::vector<uint64_t> pages(op == kOpWriteZeroes ? 0 : nlb);
  if (op != kOpWriteZeroes && !prp_pages(c, sqe, nlb, pages.data())) return kStTransfer;
  return run_blocks(c, g, op, slba, nlb, op == kOpWriteZeroes ? nullptr : pages.data());
}

// Posts the completion of `w` on its group's completion queue.
void post(const Ctx& c, const Work& w, uint16_t status) {
  NVMeQueuePair& e = c.qps[kDgQpBase + w.dg * kDgQueuePairs + (w.qid - 1)];
  auto* cq = static_cast<uint8_t*>(devrt::at(e.cq_mem_d, kGroupEntries * 16));
  auto* head_db = static_cast<uint32_t*>(devrt::at(e.cq_db_d, 4));
  if (!cq || !head_db) return;
  GroupQueue& q = c.d->gq[w.dg][w.qid - 1];
  lock(q.lock);
  uint32_t tail = e.cq_dev0;
  uint8_t phase = e.phase;
  // A full queue waits for the driver to take entries.
  while ((tail + 1) % kGroupEntries == devrt::load(*head_db) % kGroupEntries) {
    uint32_t seq = devrt::wake_seq(head_db);
    if ((tail + 1) % kGroupEntries != devrt::load(*head_db) % kGroupEntries) break;
    beat(c);
    devrt::wait(head_db, seq, kIdleWaitNs);
  }
  uint8_t* ent = cq + tail * 16;
  put<uint32_t>(ent, 0);
  put<uint32_t>(ent + 4, 0);
  put<uint32_t>(ent + 8, (w.sq_head & 0xFFFF) | uint32_t(w.qid) << 16);
  uint16_t cid = uint16_t(get<uint32_t>(w.sqe) >> 16);
  uint32_t dw3 = cid | uint32_t(phase & 1) << 16 | uint32_t(status & 0x7FFF) << 17;
  devrt::store(*reinterpret_cast<uint32_t*>(ent + 12), dw3);
  if (++tail == kGroupEntries) {
    tail = 0;
    phase ^= 1;
  }
  e.cq_dev0 = tail;
  e.phase = phase;
  unlock(q.lock);
  devrt::wake(ent);
}

// ---- Work ring -------------------------------------------------------------------
bool push_work(const Ctx& c, const Work& w) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  // Once the generation ends nothing more is taken: the workers may already
  // have drained the ring and returned.
  if (r.tail - r.head >= kWorkRing || ending(c)) {
    unlock(r.lock);
    return false;
  }
  r.items[r.tail % kWorkRing] = w;
  ++r.tail;
  ++r.taken;
  unlock(r.lock);
  devrt::wake(&r.head);
  return true;
}

bool pop_work(const Ctx& c, Work& w) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  bool got = r.head != r.tail;
  if (got) w = r.items[r.head++ % kWorkRing];
  unlock(r.lock);
  return got;
}

void work_done(const Ctx& c) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  --r.taken;
  unlock(r.lock);
  devrt::wake(&r.head);
}

// True once the generation ends with no command taken and not completed.
bool drained(const Ctx& c) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  bool done = ending(c) && r.taken == 0;
  unlock(r.lock);
  return done;
}

// ---- Warp roles --------------------------------------------------------------------
void worker(Ctx& c) {
  WorkRing& r = c.d->work;
  for (;;) {
    beat(c);
    uint32_t seq = devrt::wake_seq(&r.head);
    Work w;
    if (pop_work(c, w)) {
      post(c, w, execute(c, w));
      work_done(c);
      continue;
    }
    if (drained(c)) return;
    devrt::wait(&r.head, seq, kIdleWaitNs);
  }
}

// Takes the new commands of group `dg` off its submission queues; false when
// the work ring is full.
bool take_commands(Ctx& c, int dg) {
  for (int qid = 1; qid <= kDgQueuePairs; ++qid) {
    NVMeQueuePair& e = c.qps[kDgQpBase + dg * kDgQueuePairs + (qid - 1)];
    if (e.qid != qid) continue;
    auto* db = static_cast<uint32_t*>(devrt::at(e.sq_db_d, 4));
    auto* sq = static_cast<uint8_t*>(devrt::at(e.sq_mem_d, kGroupEntries * 64));
    if (!db || !sq) continue;
    uint32_t tail = devrt::load(*db) % kGroupEntries;
    uint32_t head = e.sq_dev0 % kGroupEntries;
    while (head != tail) {
      Work w;
      std::memcpy(w.sqe, sq + head * 64, 64);
      w.dg = uint16_t(dg);
      w.qid = uint16_t(qid);
      w.sq_head = (head + 1) % kGroupEntries;
      if (!push_work(c, w)) return false;
      head = w.sq_head;
      devrt::store(e.sq_dev0, head);
    }
  }
  return true;
}

void watcher(Ctx& c, int dg) {
  const NVMeQueuePair& first = c.qps[kDgQpBase + dg * kDgQueuePairs];
  void* page = first.qid == 1 ? devrt::at(first.sq_db_d & ~uint64_t{0xFFF}, 4096) : nullptr;
  bool active = c.ipc->dg_slot[dg][4] != 0 && page;
  while (!ending(c)) {
    beat(c);
    if (!active) {
      uint32_t seq = devrt::wake_seq(&c.d->stop);
      if (!ending(c)) devrt::wait(&c.d->stop, seq, kIdleWaitNs);
      continue;
    }
    uint32_t seq = devrt::wake_seq(page);
    if (!take_commands(c, dg)) {
      if (ending(c)) break;
      // The ring is full: wait for the workers.
      uint32_t s2 = devrt::wake_seq(&c.d->work.head);
      devrt::wait(&c.d->work.head, s2, kMs);
      continue;
    }
    devrt::wait(page, seq, kIdleWaitNs);
  }
}

void leader(Ctx& c) {
  for (;;) {
    beat(c);
    uint64_t req = devrt::load(c.ipc->requested_version);
    uint64_t run = devrt::load(c.ipc->running_version);
    if (req != run || devrt::trapped()) break;
    uint32_t seq = devrt::wake_seq(&c.d->stop);
    devrt::wait(&c.d->stop, seq, kLeaderWaitNs);
  }
  devrt::store(c.d->stop, 1u);
  devrt::wake(&c.d->stop);
  devrt::wake(&c.d->work.head);
  for (int dg = 0; dg < kIpcDriveGroups; ++dg) {
    const NVMeQueuePair& first = c.qps[kDgQpBase + dg * kDgQueuePairs];
    if (first.qid != 1) continue;
    if (void* page = devrt::at(first.sq_db_d & ~uint64_t{0xFFF}, 4096)) devrt::wake(page);
  }
}

// ---- Kernels --------------------------------------------------------------------
bool first_warp() { return devrt::block_index() == 0 && devrt::warp_index() == 0; }

// f78 (IPC page, processor count): keeps the page for the main grids.
void k_f78(const uint64_t* a) {
  if (!first_warp()) return;
  auto* d = static_cast<DeviceState*>(devrt::variable("raid_cmd_pool"));
  auto* ipc_var = static_cast<uint64_t*>(devrt::variable("ipc"));
  if (!d || !ipc_var) return;
  devrt::store(*ipc_var, a[0]);
  devrt::store(d->ipc_gpu, a[0]);
  d->cpu_nr = int32_t(a[1]);
}

// f79 (per-drive queue-pair count, primary block count).
void k_f79(const uint64_t* a) {
  if (!first_warp()) return;
  auto* d = static_cast<DeviceState*>(devrt::variable("raid_cmd_pool"));
  if (!d) return;
  d->qp_nr = int32_t(a[0]);
  d->primary_blocks = int32_t(a[1]);
}

// f80: the state of a new generation.
void k_f80(const uint64_t*) {
  if (!first_warp()) return;
  auto* d = static_cast<DeviceState*>(devrt::variable("raid_cmd_pool"));
  if (!d) return;
  d->stop = 0;
  std::memset(d->pd_bad, 0, sizeof d->pd_bad);
  for (auto& inst : d->dq)
    for (auto& q : inst) {
      q.lock = 0;
      q.outstanding = 0;
    }
  for (auto& g : d->gq)
    for (auto& q : g) q.lock = 0;
  d->work.lock = 0;
  d->work.head = d->work.tail = d->work.taken = 0;
}

// f81: after the tables are loaded; nothing to derive from them yet.
void k_f81(const uint64_t*) {}

void k_primary(const uint64_t*) {
  Ctx c;
  if (!load_ctx(c)) return;
  unsigned b = devrt::block_index(), w = devrt::warp_index();
  if (b >= unsigned(kPrimaryBlocksMax) || w >= unsigned(kPrimaryWarps)) return;
  c.hb = &c.ipc->primary_heartbeat[b * kPrimaryWarps + w];
  c.worker = int(b * kPrimaryWarps + w);
  worker(c);
}

void k_secondary(const uint64_t*) {
  Ctx c;
  if (!load_ctx(c)) return;
  unsigned b = devrt::block_index(), w = devrt::warp_index();
  if (b >= unsigned(kSecondaryBlocks) || w >= unsigned(kSecondaryWarps)) return;
  int g = int(b * kSecondaryWarps + w);
  c.hb = &c.ipc->secondary_heartbeat[g];
  if (g == 0) return leader(c);
  if (g <= kIpcDriveGroups) return watcher(c, g - 1);
  c.worker = kPrimaryBlocksMax * kPrimaryWarps + g;
  worker(c);
}

// read_ptr (source, destination): copies one 32-bit word.
void k_read_ptr(const uint64_t* a) {
  if (!first_warp()) return;
  auto* s = static_cast<uint32_t*>(devrt::at(a[0], 4));
  auto* d = static_cast<uint32_t*>(devrt::at(a[1], 4));
  if (s && d) devrt::store(*d, devrt::load(*s));
}

// set_dbl (doorbell, value): rings a doorbell.
void k_set_dbl(const uint64_t* a) {
  if (!first_warp()) return;
  auto* d = static_cast<uint32_t*>(devrt::at(a[0], 4));
  if (!d) return;
  devrt::store(*d, uint32_t(a[1]));
  devrt::wake(d);
}

}  // namespace

const std::vector<KernelEntry>& gpu_if_kernels() {
  static const std::vector<KernelEntry> k = {
      {"read_ptr", k_read_ptr, {8, 8}},
      {"set_dbl", k_set_dbl, {8, 4}},
  };
  return k;
}

const std::vector<KernelEntry>& gpu_queue_kernels() {
  static const std::vector<KernelEntry> k = {
      {"f81", k_f81, {}},
      {"gpu_k2", k_secondary, {4}},
      {"gpu_nvme_main", k_primary, {4}},
      {"f80", k_f80, {}},
      {"f79", k_f79, {4, 4}},
      {"f78", k_f78, {8, 4}},
  };
  return k;
}

}  // namespace zemra::device
