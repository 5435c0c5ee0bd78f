// The device kernels: the drive groups' queues served on the members' queues.
//
// Roles of the warps of one generation (the two main grids):
//   secondary grid (gpu_k2), warp g = block x 32 + warp:
//     g = 0      the leader: watches requested_version and ends the generation
//     g = 1..4   the doorbell watcher of drive group g - 1: while no worker
//                is on watch for the group, takes commands off the group's
//                128 submission queues into the work ring
//     g = 5      the background warp: a rebuild, initialisation, resync or
//                consistency check
//     g = 6..8   the rebuild's helpers at RBS_HIGH, then workers
//     others     workers
//   primary grid (gpu_nvme_main): workers.
// A worker takes one group command, maps it onto the members, submits the
// member commands on its own queue of each member (queue id by worker),
// waits for their completions and posts the group completion. It takes the
// command from the work ring, or off the group's queues itself: a worker
// with nothing to do goes on watch for a group that has no worker on watch
// (one at a time per group) and sleeps on its doorbells; the command a
// doorbell brings is served by the worker it woke (any more go to the work
// ring), and once its member commands are out the watch passes to a
// sleeping worker. So a command costs no hand-over between warps on its way
// in. Every warp clears its watchdog word whenever it wakes and sleeps at
// most one second at a time, so an idle device costs one wake-up per warp
// and second.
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
// Group blocks map onto the members as raid_layout.h draws it. RAID5/6
// writes go a window of stripes at a time under the stripes' locks: the
// stripes are worked on in the warp's memory, the data columns go out from
// the command's own pages, old blocks come in and parity goes out through
// scratch pages (the GPU pool of the first described DMA node, after its
// page-address table). A read that needs a lost member is rebuilt from the
// rest of its stripe the same way. Members that fail or stop answering are
// reported in pd_state (3 failed, 6 missing) and lost for the rest of the
// generation; transfer errors count in dma_err_cnt. DSM deallocation is
// completed without touching the members: it is advisory, and parity stays
// consistent.
#include "zemraserver/gpu/device/kernels.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "zemraserver/gpu/device/raid_layout.h"
#include "zemraserver/gpu/gpu_types.h"
#include "zemraserver/gpu/ipc_page.h"

namespace zemra::device {

namespace {

constexpr uint64_t kMs = 1'000'000ull;
constexpr uint64_t kIdleWaitNs = 1000 * kMs;   // heartbeat period of a sleeping warp
constexpr uint64_t kLeaderWaitNs = 50 * kMs;   // how fast a kick is noticed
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

// ---- Device state (in the device variable raid_cmd_pool) -------------------
struct DriveQueue {
  uint32_t lock;
  uint32_t outstanding;
  uint32_t entries;  // the queue's size, once a command went out on it
  // By command id: bit 31 done, bit 30 given up on (no completion in time:
  // the drive may still carry it out), low 15 bits status.
  uint32_t status[kMaxDriveEntries];
};
constexpr uint32_t kDone = 0x80000000u, kAbandoned = 0x40000000u;

struct Work {
  uint8_t sqe[64];
  uint16_t dg, qid;
  uint32_t sq_head;  // the group queue's head once this command was taken
};

// Worker numbers: primary warps 0..35, secondary warps 36 + their index.
constexpr uint32_t kWorkerSlots = kPrimaryBlocksMax * kPrimaryWarps + kSecondaryBlocks * kSecondaryWarps;

struct WorkRing {
  uint32_t lock;
  uint32_t head, tail;
  uint32_t taken;  // commands taken and not yet completed
  uint32_t idle_nr;
  uint16_t idle[kWorkerSlots];  // sleeping workers, each on its own word
  Work items[kWorkRing];
};

struct GroupQueue {
  uint32_t lock;  // posting completions
};

constexpr uint32_t kScratchMax = 1024;
constexpr uint32_t kStripeLocks = 4096;

// A command given up on may still be carried out by its drive, which then
// writes the pages it was given (and reads its PRP list) late. Those pages
// are parked: kept out of use, whoever gives them back, until every command
// given up on of each drive that holds them has completed, or the drive no
// longer serves any group (the host has taken it out).
struct Scratch {
  uint32_t lock;
  uint32_t pages;      // usable pages
  uint64_t first_bus;  // bus address of the first
  int64_t bus_to_gpu;  // GPU pointer - bus address in that pool
  uint64_t used[kScratchMax / 64];
  uint64_t returned[kScratchMax / 64];       // parked pages their taker gave back
  uint32_t parked[kScratchMax];              // by page: the drives (bit by instance) holding it
  uint32_t parked_nr;                        // pages parked
  uint32_t abandoned[kDriverInstances];      // by drive: commands given up on, not completed
};

// The rebuild of a generation as its warps share it: the lead (the
// background warp) and up to kRebuildWarps - 1 helpers.
constexpr int kRebuildWarps = 4;
constexpr uint32_t kJobUnset = 0, kJobShared = 1, kJobAlone = 2;
struct RebuildJob {
  uint32_t lock;
  uint32_t phase;  // kJobUnset until the lead has chosen; kJobShared: helpers take windows
  int32_t dg;
  uint32_t targets;
  uint32_t stopped;  // a window failed: no more are taken
  uint64_t next, window;
  uint64_t open[kRebuildWarps];  // first row of each warp's window, ~0 when none
};

struct DeviceState {
  uint64_t ipc_gpu;
  int32_t cpu_nr, qp_nr, primary_blocks;
  uint32_t stop;
  uint32_t pd_bad[kDriverInstances];  // 0, or the state reported this generation
  DriveQueue dq[kDriverInstances][kQueuesPerDrive];
  GroupQueue gq[kIpcDriveGroups][kDgQueuePairs];
  WorkRing work;
  uint32_t take_lock[kIpcDriveGroups];  // taking commands off a group's queues
  Scratch scratch;
  RebuildJob rebuild;
  uint32_t stripe_locks[kStripeLocks];
  // One word per worker, each in a page of its own (wake sequences are per
  // page), so that a new command wakes one sleeping worker, not all.
  uint8_t idle_pages[(kWorkerSlots + 1) * 4096];
  // The worker on watch for each group (worker + 1, 0 for none), in a page
  // of their own: the groups' watcher warps sleep on it while it is set.
  uint8_t watch_page[2 * 4096];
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
  // The group whose watch this worker still holds while it serves the
  // command the watch brought: passed on once the member commands are out.
  mutable int watch_to_pass = -1;
};

void pass_watch(const Ctx& c);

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
  for (int spin = 0;; ++spin) {
    uint32_t e = 0;
    if (devrt::atomic_cas(w, e, 1u)) return;
    if (spin < 200) continue;  // held briefly: try again before sleeping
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

// ---- Parked scratch pages (see Scratch) -----------------------------------------
// The scratch page of bus address `bus`, or -1 outside the pool.
int scratch_index(const Scratch& sc, uint64_t bus) {
  if (bus < sc.first_bus || bus - sc.first_bus >= uint64_t(sc.pages) * 4096) return -1;
  return int((bus - sc.first_bus) / 4096);
}

// Drive `inst` holds none of its parked pages any more; those their takers
// gave back are free again. Under the pool's lock.
void unpark(Scratch& sc, int inst) {
  for (uint32_t i = 0; i < sc.pages; ++i) {
    if (!(sc.parked[i] >> inst & 1)) continue;
    sc.parked[i] &= ~(1u << inst);
    if (sc.parked[i]) continue;
    devrt::store(sc.parked_nr, sc.parked_nr - 1);
    const uint64_t bit = 1ull << (i % 64);
    if (sc.returned[i / 64] & bit) {
      sc.returned[i / 64] &= ~bit;
      sc.used[i / 64] &= ~bit;
    }
  }
}

// A command of drive `inst` that was given up on has completed after all.
void late_completion(const Ctx& c, int inst) {
  Scratch& sc = c.d->scratch;
  lock(sc.lock);
  const uint32_t left = sc.abandoned[inst];
  if (left) devrt::store(sc.abandoned[inst], left - 1);
  if (left == 1) unpark(sc, inst);
  unlock(sc.lock);
  devrt::wake(&sc.lock);
}

// Reaps the completions that have arrived on drive queue (inst, q).
void reap(const Ctx& c, NVMeQueuePair& e, DriveQueue& dq, uint32_t entries, int inst) {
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
    if (cid < entries) {
      const uint32_t was = devrt::load(dq.status[cid]);
      devrt::store(dq.status[cid], kDone | ((dw3 >> 17) & 0x7FFF));
      if (was & kAbandoned) late_completion(c, inst);
    }
    if (dq.outstanding) --dq.outstanding;
    if (++head == entries) {
      head = 0;
      phase ^= 1;
    }
    any = true;
  }
  if (!any) return;
  const uint32_t was = devrt::load(e.cq_dev0);  // the head last written
  devrt::store(e.cq_dev0, head);
  devrt::store(e.phase, phase);
  if (auto* db = static_cast<uint32_t*>(devrt::at(e.cq_db_d, 4))) {
    devrt::store(*db, head);
    // The controller waits for the head only with its completion queue
    // full, which takes a whole ring of completions since the last head
    // written (submit() keeps fewer commands out than that). The wake is a
    // trip through the scheduler for the controller, whose submission
    // doorbell shares the page: only when it may be waiting.
    if ((head + 1) % entries == was) devrt::wake(db);
  }
}

// Gives up on command `s`, which did not complete in time: unless it has
// completed meanwhile, the scratch pages among `pages` (its data pages and
// PRP list) stay parked until it does.
void abandon(const Ctx& c, const Submitted& s, const std::vector<uint64_t>& pages) {
  DriveQueue& dq = c.d->dq[s.inst][s.q];
  Scratch& sc = c.d->scratch;
  lock(dq.lock);
  const uint32_t st = devrt::load(dq.status[s.cid]);
  if (!(st & kDone)) {
    devrt::store(dq.status[s.cid], st | kAbandoned);
    lock(sc.lock);
    devrt::store(sc.abandoned[s.inst], sc.abandoned[s.inst] + 1);
    for (uint64_t b : pages) {
      const int i = scratch_index(sc, b & ~uint64_t{0xFFF});
      if (i < 0) continue;
      if (!sc.parked[i]) devrt::store(sc.parked_nr, sc.parked_nr + 1);
      sc.parked[i] |= 1u << s.inst;
    }
    unlock(sc.lock);
  }
  unlock(dq.lock);
}

int drive_queue_index(const Ctx& c, int inst, int worker) {
  int usable = c.d->qp_nr < kQueuesPerDrive ? c.d->qp_nr : kQueuesPerDrive;
  if (usable < 1) usable = 1;
  int q = (worker < 0 ? 0 : worker) % usable;
  // Queues the host never set up read as all ones; fall back to the first.
  while (q > 0 && c.qps[inst * kDriveQueuePairs + q].qid == 0xFFFF) --q;
  return q;
}

// Puts `count` commands (64 bytes each at `sqes`) on the worker's queue of
// member `m`, with one doorbell write for as many as fit at a time. Returns
// how many went out (their ids in `out`): none when the queue is not set up,
// fewer when the queue reaches the id of a command given up on.
uint32_t submit(const Ctx& c, const Member& m, uint8_t* sqes, uint32_t count, Submitted* out) {
  int q = drive_queue_index(c, m.inst, c.worker);
  NVMeQueuePair& e = c.qps[m.inst * kDriveQueuePairs + q];
  DriveQueue& dq = c.d->dq[m.inst][q];
  if (e.qid == 0xFFFF) return 0;
  auto* sq = static_cast<uint8_t*>(devrt::at(e.sq_mem_d, m.entries * 64));
  auto* db = static_cast<uint32_t*>(devrt::at(e.sq_db_d, 4));
  if (!sq || !db) return 0;
  uint32_t k = 0;
  while (k < count) {
    lock(dq.lock);
    dq.entries = m.entries;
    reap(c, e, dq, m.entries, m.inst);
    // The id of a command given up on stays taken until it completes: the
    // drive is not used again meanwhile.
    if (devrt::load(dq.status[e.sq_dev0 % m.entries]) & kAbandoned) {
      unlock(dq.lock);
      return k;
    }
    if (dq.outstanding + 1 >= m.entries) {
      // Room comes with the completion at the head (see complete()).
      auto* next = static_cast<uint8_t*>(devrt::at(e.cq_mem_d + devrt::load(e.cq_dev0) * 16, 16));
      uint32_t seq = next ? devrt::wake_seq(next) : 0;
      unlock(dq.lock);
      pass_watch(c);  // nobody waits for the doorbells meanwhile
      beat(c);
      if (next) devrt::wait(next, seq, kMs);
      continue;
    }
    uint32_t tail = e.sq_dev0;
    const uint32_t first = k;
    for (; k < count && dq.outstanding + 1 < m.entries; ++k) {
      if (k != first && (devrt::load(dq.status[tail]) & kAbandoned)) break;
      uint8_t* sqe = sqes + size_t(k) * 64;
      uint16_t cid = uint16_t(tail);
      put<uint32_t>(sqe, (get<uint32_t>(sqe) & 0xFF) | uint32_t(cid) << 16);
      put<uint32_t>(sqe + 4, 1);  // NSID
      devrt::store(dq.status[cid], 0u);
      std::memcpy(sq + tail * 64, sqe, 64);
      ++dq.outstanding;
      tail = (tail + 1) % m.entries;
      out[k] = {m.inst, q, cid};
    }
    devrt::store(e.sq_dev0, tail);
    devrt::fence();
    devrt::store(*db, tail);
    unlock(dq.lock);
    devrt::wake(db);
  }
  return count;
}

bool submit(const Ctx& c, const Member& m, uint8_t* sqe, Submitted& s) { return submit(c, m, sqe, 1, &s) == 1; }

// Waits for a submitted command; its status, or -1 when the drive did not
// answer in time.
int complete(const Ctx& c, const Member& m, const Submitted& s, uint64_t deadline) {
  NVMeQueuePair& e = c.qps[s.inst * kDriveQueuePairs + s.q];
  DriveQueue& dq = c.d->dq[s.inst][s.q];
  for (;;) {
    uint32_t st = devrt::load(dq.status[s.cid]);
    if (st & kDone) return int(st & 0x7FFF);
    // The next completion lands in the entry at the head once everything
    // before it is reaped: the sequence of that entry's page is read under
    // the lock, after the reap, so that a completion posted after the reap
    // wakes this worker. (Read before the lock, another worker could move
    // the head onto the next page in between, and the wake would go to a
    // page nobody here watches.)
    lock(dq.lock);
    reap(c, e, dq, m.entries, s.inst);
    uint32_t head = devrt::load(e.cq_dev0);
    auto* next = static_cast<uint8_t*>(devrt::at(e.cq_mem_d + head * 16, 16));
    uint32_t seq = next ? devrt::wake_seq(next) : 0;
    bool posted = next && ((devrt::load(*reinterpret_cast<uint32_t*>(next + 12)) >> 16) & 1) == e.phase;
    unlock(dq.lock);
    st = devrt::load(dq.status[s.cid]);
    if (st & kDone) return int(st & 0x7FFF);
    if (posted) continue;  // arrived since the reap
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
constexpr uint16_t kDgsRecovery = 5, kDgsInit = 7, kDgsResync = 8;

// The slot asks for an initialisation or resync (its state), or a
// consistency check (a cc_policy); a group in recovery is rebuilt instead.
bool sweep_asked(const uint8_t* slot) {
  const uint16_t state = get<uint16_t>(slot + 2);
  if (state == kDgsRecovery) return false;
  return state == kDgsInit || state == kDgsResync || slot[5] != 0;
}

struct Group;
void refresh_members(const Ctx& c, Group& g);

struct Group {
  raid::Geometry geo;
  raid::Members mem;
  bool readonly = false;
  bool swept = false;  // an initialisation, resync or check may sweep it
  int n = 0;
  Member m[32];
};

// The group of slot `dg` as the device serves it: members that failed or
// went missing in this generation count as lost.
bool load_group(const Ctx& c, int dg, Group& g) {
  const uint8_t* s = c.ipc->dg_slot[dg];
  g.n = s[4];
  if (g.n == 0 || g.n > 32) return false;
  g.readonly = (s[6] & 1) != 0;
  g.swept = sweep_asked(s);
  if (raid::make_geometry(get<uint16_t>(s), uint32_t(g.n), get<uint64_t>(s + 16), s[7] != 0,
                          &g.geo) != 0)
    return false;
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
  refresh_members(c, g);
  return true;
}

// What the layout may use of each member now: online, rebuilding (read
// below its rebuild position), or lost (not serving, or failed or missing in
// this generation).
void refresh_members(const Ctx& c, Group& g) {
  for (int i = 0; i < g.n; ++i) {
    const Member& m = g.m[i];
    bool bad = devrt::load(c.d->pd_bad[m.inst]) != 0;
    raid::MemberState st = raid::MemberState::kMissing;
    if (!bad && m.state == kPdsOnline) st = raid::MemberState::kOnline;
    if (!bad && m.state == kPdsRebuild) {
      st = raid::MemberState::kRebuild;
      uint64_t pos = devrt::load(c.ipc->pd_rebuild_pos[m.inst]);
      g.mem.rebuild_pos[i] = pos == ~0ull ? 0 : pos;
    }
    g.mem.state[i] = st;
  }
}

void build_member_cmd(uint8_t* sqe, uint8_t op, const Member& m, uint64_t mblock, uint32_t blocks,
                      uint64_t prp1, uint64_t prp2) {
  std::memset(sqe, 0, 64);
  sqe[0] = op;
  uint32_t per = 4096u >> m.lba_shift;
  put<uint64_t>(sqe + 24, prp1);
  put<uint64_t>(sqe + 32, prp2);
  put<uint64_t>(sqe + 40, mblock * per);
  put<uint32_t>(sqe + 48, blocks * per - 1);
}

// Member block commands of one batch: submitted together, then reaped.
struct Io {
  Io(int slot_, uint8_t op_, uint64_t mblock_, uint64_t bus_, uint32_t tag_)
      : slot(slot_), op(op_), mblock(mblock_), bus(bus_), tag(tag_) {}
  int slot = 0;
  uint8_t op = 0;
  uint64_t mblock = 0;
  uint64_t bus = 0;   // the page (0 for Write Zeroes)
  uint32_t tag = 0;   // the caller's: which block or member the command is for
  Submitted s;
  bool sent = false;
  int status = 0;
};

struct ScratchPages;
bool run_ios(const Ctx& c, Group& g, std::vector<Io>& ios, const ScratchPages* lists = nullptr);

// ---- Scratch pages (the device's part of the DMA pools) ------------------------
// The GPU pool of the first described node, after its page-address table,
// holds the pages the device reads members into and writes parity from.
struct ScratchPages {
  std::vector<uint64_t> bus;
  std::vector<uint8_t*> ptr;
  std::vector<uint32_t> index;
};

// Marks `count` free pages used, if the pool has them free now.
bool grab_scratch(Scratch& sc, uint32_t count, ScratchPages& out) {
  out.index.assign(count, 0);
  lock(sc.lock);
  uint32_t found = 0;
  for (uint32_t i = 0; i < sc.pages && found < count; ++i)
    if (!(sc.used[i / 64] >> (i % 64) & 1)) out.index[found++] = i;
  if (found == count)
    for (uint32_t k = 0; k < count; ++k) sc.used[out.index[k] / 64] |= 1ull << (out.index[k] % 64);
  unlock(sc.lock);
  if (found != count) return false;
  out.bus.resize(count);
  out.ptr.resize(count);
  for (uint32_t k = 0; k < count; ++k) {
    out.bus[k] = sc.first_bus + uint64_t(out.index[k]) * 4096;
    out.ptr[k] = static_cast<uint8_t*>(devrt::at(out.bus[k] + uint64_t(sc.bus_to_gpu), 4096));
  }
  return true;
}

// The pages of the pool that are not parked: what a taker can count on.
uint32_t pool_pages(const Ctx& c) { return c.d->scratch.pages - devrt::load(c.d->scratch.parked_nr); }

// Reaps the queues of drives that hold parked pages: nobody else may, once
// the drive is lost for the generation.
void reap_abandoned(const Ctx& c) {
  for (int inst = 0; inst < kDriverInstances; ++inst) {
    if (devrt::load(c.d->scratch.abandoned[inst]) == 0) continue;
    for (int q = 0; q < kQueuesPerDrive; ++q) {
      DriveQueue& dq = c.d->dq[inst][q];
      NVMeQueuePair& e = c.qps[inst * kDriveQueuePairs + q];
      lock(dq.lock);
      if (dq.entries && e.qid != 0xFFFF) reap(c, e, dq, dq.entries, inst);
      unlock(dq.lock);
    }
  }
}

// Takes `count` pages at once (a caller never holds some while waiting for
// more, so takers cannot block each other); false when the pool is smaller.
bool take_scratch(const Ctx& c, uint32_t count, ScratchPages& out) {
  Scratch& sc = c.d->scratch;
  for (;;) {
    if (count > pool_pages(c)) return false;
    uint32_t seq = devrt::wake_seq(&sc.lock);
    if (grab_scratch(sc, count, out)) return true;
    reap_abandoned(c);
    if (grab_scratch(sc, count, out)) return true;
    beat(c);
    devrt::wait(&sc.lock, seq, kMs);
  }
}

void give_scratch(const Ctx& c, const ScratchPages& p) {
  Scratch& sc = c.d->scratch;
  lock(sc.lock);
  for (uint32_t i : p.index) {
    const uint64_t bit = 1ull << (i % 64);
    if (sc.parked[i])
      sc.returned[i / 64] |= bit;
    else
      sc.used[i / 64] &= ~bit;
  }
  unlock(sc.lock);
  devrt::wake(&sc.lock);
}

// Member commands carry at most this many blocks: the service takes only
// drives whose MDTS is at least 32 pages.
constexpr uint32_t kMaxMemberBlocks = 32;
// The PRP list of a command of more than two blocks: up to 31 entries in a
// 256-byte slot of a scratch page.
constexpr uint32_t kListSlot = 256, kListsPerPage = 4096 / kListSlot;

// The PRP-list pages a batch of `blocks` blocks can need at most: a list
// serves a command of three blocks or more.
uint32_t list_pages_for(size_t blocks) { return uint32_t((blocks / 3 + kListsPerPage - 1) / kListsPerPage); }

// Runs a batch; failed members are reported (and lost from then on). True
// when every command succeeded. Blocks of one member that follow each other
// with one opcode go out as one command (up to kMaxMemberBlocks), their
// pages described by a PRP list in scratch pages: in `lists` when the caller
// took them (list_pages_for(ios.size()) pages), otherwise taken here only
// when free at once (a caller of transfer() already holds scratch pages):
// without them commands carry one or two blocks (PRP1 and PRP2).
bool run_ios(const Ctx& c, Group& g, std::vector<Io>& ios, const ScratchPages* lists) {
  std::vector<uint32_t> order(ios.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto before = [&](uint32_t a, uint32_t b) {
    const Io &x = ios[a], &y = ios[b];
    if (x.slot != y.slot) return x.slot < y.slot;
    if (x.op != y.op) return x.op < y.op;
    return x.mblock < y.mblock;
  };
  // A RAID0/1/10 range maps member by member in order already.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  // Runs [first, first + count) of `order`.
  struct Run {
    uint32_t first, count;
    uint64_t prp2 = 0;
  };
  auto make_runs = [&](uint32_t most) {
    std::vector<Run> runs;
    for (uint32_t i = 0; i < order.size(); ++i) {
      const Io& io = ios[order[i]];
      if (!runs.empty()) {
        Run& r = runs.back();
        const Io& last = ios[order[r.first + r.count - 1]];
        if (r.count < most && io.op != kOpFlush && last.slot == io.slot && last.op == io.op &&
            last.mblock + 1 == io.mblock) {
          ++r.count;
          continue;
        }
      }
      runs.push_back({i, 1});
    }
    return runs;
  };
  std::vector<Run> runs = make_runs(kMaxMemberBlocks);
  uint32_t lists_nr = 0;
  for (const Run& r : runs)
    if (r.count > 2 && ios[order[r.first]].op != kOpWriteZeroes) ++lists_nr;
  ScratchPages own;
  const bool taken_here = lists_nr != 0 && !lists;
  bool have_lists = lists_nr == 0 || lists ||
                    grab_scratch(c.d->scratch, (lists_nr + kListsPerPage - 1) / kListsPerPage, own);
  if (!have_lists) runs = make_runs(2);
  const ScratchPages& lp = lists ? *lists : own;
  uint32_t slot = 0;
  for (Run& r : runs) {
    const Io& first = ios[order[r.first]];
    if (first.op == kOpWriteZeroes || r.count == 1) continue;
    if (r.count == 2) {
      r.prp2 = ios[order[r.first + 1]].bus;
      continue;
    }
    uint32_t page = slot / kListsPerPage, off = slot % kListsPerPage * kListSlot;
    auto* list = reinterpret_cast<uint64_t*>(lp.ptr[page] + off);
    for (uint32_t k = 1; k < r.count; ++k) list[k - 1] = ios[order[r.first + k]].bus;
    r.prp2 = lp.bus[page] + off;
    ++slot;
  }
  devrt::fence();  // the lists before the commands that point at them
  // Each member's commands go out together, behind one doorbell write.
  std::vector<uint8_t> sqes(runs.size() * 64);
  std::vector<Submitted> subs(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    const Io& io = ios[order[runs[k].first]];
    build_member_cmd(&sqes[k * 64], io.op, g.m[io.slot], io.mblock, runs[k].count, io.bus, runs[k].prp2);
  }
  for (size_t k = 0, end = 0; k < runs.size(); k = end) {
    const int slot = ios[order[runs[k].first]].slot;
    while (end < runs.size() && ios[order[runs[end].first]].slot == slot) ++end;
    const uint32_t sent = submit(c, g.m[slot], &sqes[k * 64], uint32_t(end - k), &subs[k]);
    for (size_t j = k; j < end; ++j) {
      Io& io = ios[order[runs[j].first]];
      io.sent = j - k < sent;
      io.s = subs[j];
    }
  }
  pass_watch(c);  // the members work meanwhile
  uint64_t deadline = devrt::now_ns() + kDriveTimeoutNs;
  bool ok = true;
  for (const Run& r : runs) {
    Io& io = ios[order[r.first]];
    int status = io.sent ? complete(c, g.m[io.slot], io.s, deadline) : -1;
    for (uint32_t k = 0; k < r.count; ++k) ios[order[r.first + k]].status = status;
    if (status < 0 && io.sent) {
      std::vector<uint64_t> pages;
      for (uint32_t k = 0; k < r.count; ++k) pages.push_back(ios[order[r.first + k]].bus);
      if (r.count > 2) pages.push_back(r.prp2);
      abandon(c, io.s, pages);
    }
    if (status != 0) {
      report_member(c, g.m[io.slot], status);
      ok = false;
    }
  }
  if (taken_here && have_lists) give_scratch(c, own);
  refresh_members(c, g);
  return ok;
}

// Stripes handled together; their blocks are worked on in the warp's own
// memory and reach the members through scratch pages (transfer()).
constexpr uint32_t kWindowStripes = 64;
// Member rows a rebuild or sweep window covers at most.
constexpr uint32_t kBackgroundRows = 256;

// One member block moved between the warp's memory and a member.
struct Xfer {
  int slot;
  uint8_t op;  // kOpRead or kOpWrite
  uint64_t row;
  uint8_t* local;
};

// A read of a block nobody wants (join_runs) whose discard page is still
// to be given: one page per member, taken with the pages of the batch it
// goes out with.
constexpr uint32_t kDiscardTag = ~0u;
bool unplaced_discard(const Io& io) { return io.op == kOpRead && io.tag == kDiscardTag && io.bus == 0; }

// The members of the unplaced discard reads of `ios`, in slot order.
std::vector<int> discard_members(const std::vector<Io>& ios) {
  std::vector<int> members;
  for (const Io& io : ios)
    if (unplaced_discard(io)) members.push_back(io.slot);
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

// Gives the unplaced discard reads of [first, last) page k of `bus` for
// member members[k].
void place_discards(std::vector<Io>::iterator first, std::vector<Io>::iterator last, const std::vector<int>& members,
                    const uint64_t* bus) {
  for (; first != last; ++first)
    if (unplaced_discard(*first))
      first->bus = bus[size_t(std::lower_bound(members.begin(), members.end(), first->slot) - members.begin())];
}

// Moves the blocks through as many scratch pages as the pool gives at a
// time, each batch with the pages of its PRP lists taken beside its data
// pages, so that a member's rows go out as long commands. `direct`, when
// given, are commands on pages of their own (not scratch) that go out with
// the first batch, with the discard pages their joined reads need taken in
// the same take: a caller of transfer() holds no scratch page, so takers
// never wait for each other. False when a member failed (it is then lost
// for the caller's next try); kStInternal-worthy when the pool has no page
// at all.
bool transfer(const Ctx& c, Group& g, const std::vector<Xfer>& xs, bool& no_pages,
              std::vector<Io>* direct = nullptr) {
  uint32_t pool = pool_pages(c);
  no_pages = pool == 0 && !xs.empty();
  if (no_pages) return false;
  bool ok = true;
  size_t extra = direct ? direct->size() : 0;
  const std::vector<int> discards = extra ? discard_members(*direct) : std::vector<int>{};
  const uint32_t discard_nr = uint32_t(discards.size());
  if (extra && (xs.empty() || list_pages_for(extra) + 1 + discard_nr > pool)) {
    ScratchPages dp;
    if (discard_nr && !take_scratch(c, discard_nr, dp)) {
      no_pages = true;
      return false;
    }
    place_discards(direct->begin(), direct->end(), discards, dp.bus.data());
    if (!run_ios(c, g, *direct)) ok = false;
    if (discard_nr) give_scratch(c, dp);
    extra = 0;
  }
  size_t i = 0;
  while (i < xs.size()) {
    // Pages parked meanwhile are not to be waited for.
    pool = std::max<uint32_t>(std::min(pool, pool_pages(c)), 1);
    const uint32_t bins = extra ? discard_nr : 0, room = pool > bins ? pool - bins : 1;
    uint32_t take = uint32_t(std::min<size_t>(xs.size() - i, room));
    while (take > 1 && take + list_pages_for(take + extra) > room) --take;
    const uint32_t lists = take + list_pages_for(take + extra) <= room ? list_pages_for(take + extra) : 0;
    ScratchPages sp;
    if (!take_scratch(c, take + lists + bins, sp)) {
      no_pages = true;
      return false;
    }
    ScratchPages lp;
    lp.bus.assign(sp.bus.begin() + take, sp.bus.begin() + take + lists);
    lp.ptr.assign(sp.ptr.begin() + take, sp.ptr.begin() + take + lists);
    std::vector<Io> ios;
    ios.reserve(take + extra);
    for (uint32_t k = 0; k < take; ++k) {
      const Xfer& x = xs[i + k];
      if (x.op == kOpWrite) std::memcpy(sp.ptr[k], x.local, 4096);
      ios.push_back({x.slot, x.op, x.row, sp.bus[k], k});
    }
    if (extra) {
      ios.insert(ios.end(), direct->begin(), direct->end());
      place_discards(ios.begin() + take, ios.end(), discards, sp.bus.data() + take + lists);
    }
    if (!run_ios(c, g, ios, lists ? &lp : nullptr)) ok = false;
    if (extra) std::copy(ios.begin() + take, ios.end(), direct->begin());
    extra = 0;
    for (uint32_t k = 0; k < take; ++k)
      if (xs[i + k].op == kOpRead && ios[k].status == 0) std::memcpy(xs[i + k].local, sp.ptr[k], 4096);
    give_scratch(c, sp);
    i += take;
  }
  return ok;
}

// Stripe locks: one writer or rebuilder per stripe of RAID5/6 at a time.
uint32_t& stripe_lock(const Ctx& c, int dg, uint64_t stripe) {
  uint64_t h = (stripe * 0x9E3779B97F4A7C15ull) ^ uint64_t(dg) << 60;
  return c.d->stripe_locks[(h >> 40) % kStripeLocks];
}

// The locks of a window of stripes, each word once and in address order, so
// that two workers never wait for each other.
struct LockSet {
  std::vector<uint32_t*> words;
  void add(uint32_t& w) { words.push_back(&w); }
  void lock_all() {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (uint32_t* w : words) lock(*w);
  }
  void unlock_all() {
    for (uint32_t* w : words) unlock(*w);
  }
};

// RAID1/10: a member row being rebuilt, locked by the rebuilder while it
// copies the row and by writers while they write it.
uint32_t& mirror_row_lock(const Ctx& c, int dg, uint32_t member, uint64_t row) {
  return stripe_lock(c, dg, row ^ (uint64_t(member) + 1) << 48);
}

uint8_t* page_ptr(const Ctx& c, uint64_t bus) {
  uint64_t g = bus_to_gpu(c, bus);
  return g ? static_cast<uint8_t*>(devrt::at(g, 4096)) : nullptr;
}

uint32_t bits(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// A warp's working memory for a window of stripes, zeroed unless the caller
// fills every block it uses (reads or computes it): kept from one
// window to the next, so that a window does not pay for fresh pages (a
// megabyte of page faults) every time.
uint8_t* window_memory(size_t bytes, bool zero = true) {
  thread_local std::vector<uint8_t> mem;
  if (mem.size() < bytes) mem.resize(bytes);
  if (zero) std::memset(mem.data(), 0, bytes);
  return mem.data();
}

// A block the command reads from a member of a stripe that also has a
// block to rebuild: read once, into the command's own page, under the
// stripe's lock, and rebuilt from there.
struct Wanted {
  uint64_t stripe;
  uint32_t member;
  uint32_t buf;  // the command's block
  bool operator<(const Wanted& o) const { return stripe != o.stripe ? stripe < o.stripe : member < o.member; }
};

// Rebuilds blocks of lost members (reconstruct extents, one block each)
// from the rest of their stripes, a window of stripes at a time under their
// locks (held while the members are read). The command's blocks of those
// stripes (`wanted`, sorted) are read with them, straight into the
// command's pages, and so are its other reads (`plain`, each with the window
// its row falls in: a member's rows of a window then join into long
// commands; `discards`: the discard pages their joined reads take at most,
// beside each window's pages). kStOk, a failure status, or kRetry when a
// member dropped out under the reads (the statuses of `plain` say which).
constexpr uint16_t kRetry = 0xFFFF;

uint16_t rebuild_reads(const Ctx& c, Group& g, int dg, const std::vector<raid::Extent>& lost_blocks,
                       const uint64_t* pages, const std::vector<Wanted>& wanted, std::vector<Io>& plain,
                       uint32_t discards) {
  const uint32_t n = uint32_t(g.n);
  std::sort(plain.begin(), plain.end(), [](const Io& a, const Io& b) { return a.mblock < b.mblock; });
  size_t next_plain = 0;
  const uint32_t pool = pool_pages(c) > discards ? pool_pages(c) - discards : 0,
                 lists = list_pages_for(size_t(kWindowStripes) * n);
  const size_t scratch_budget = pool > lists ? pool - lists : 1;
  size_t i = 0;
  while (i < lost_blocks.size()) {
    // The next window: extents of up to kWindowStripes distinct stripes,
    // fewer when the blocks they read through scratch pages (those the
    // command does not read itself) would not go out in one batch, so that
    // each member's rows of the window go out as long commands.
    std::vector<uint64_t> stripes;
    size_t end = i, scratch_blocks = 0;
    while (end < lost_blocks.size()) {
      uint64_t s = lost_blocks[end].member_block;
      if (std::find(stripes.begin(), stripes.end(), s) == stripes.end()) {
        auto own = std::equal_range(wanted.begin(), wanted.end(), Wanted{s, 0, 0},
                                    [](const Wanted& a, const Wanted& b) { return a.stripe < b.stripe; });
        const size_t more = n - 1 - size_t(own.second - own.first);
        if (stripes.size() == kWindowStripes || (!stripes.empty() && scratch_blocks + more > scratch_budget)) break;
        stripes.push_back(s);
        scratch_blocks += more;
      }
      ++end;
    }
    uint8_t* mem = window_memory(stripes.size() * n * 4096, false);
    std::vector<uint8_t*> bufs(stripes.size() * n);
    for (size_t k = 0; k < bufs.size(); ++k) bufs[k] = mem + k * 4096;
    LockSet locks;
    for (uint64_t s : stripes) locks.add(stripe_lock(c, dg, s));
    locks.lock_all();
    std::vector<Xfer> reads;
    std::vector<Io> direct;
    const uint64_t last_stripe = *std::max_element(stripes.begin(), stripes.end());
    const size_t plain_from = next_plain;
    while (next_plain < plain.size() && (end == lost_blocks.size() || plain[next_plain].mblock <= last_stripe))
      direct.push_back(plain[next_plain++]);
    const size_t plain_nr = next_plain - plain_from;
    std::vector<uint32_t> lost(stripes.size(), 0);
    uint16_t st = kStOk;
    for (size_t k = 0; k < stripes.size(); ++k)
      for (uint32_t m = 0; m < n; ++m) {
        if (!raid::readable(g.mem, m, stripes[k])) {
          lost[k] |= 1u << m;
          continue;
        }
        auto w = std::lower_bound(wanted.begin(), wanted.end(), Wanted{stripes[k], m, 0});
        if (w != wanted.end() && w->stripe == stripes[k] && w->member == m) {
          direct.push_back({int(m), kOpRead, stripes[k], pages[w->buf], w->buf});
          bufs[k * n + m] = page_ptr(c, pages[w->buf]);
        } else {
          reads.push_back({int(m), kOpRead, stripes[k], bufs[k * n + m]});
        }
      }
    for (uint32_t l : lost)
      if (bits(l) > g.geo.parity) st = kStReadError;
    bool no_pages = false;
    if (st == kStOk && !transfer(c, g, reads, no_pages, &direct)) st = no_pages ? kStInternal : kRetry;
    for (size_t k = 0; k < plain_nr; ++k) plain[plain_from + k].status = direct[k].status;
    locks.unlock_all();
    // Lost blocks the command reads are rebuilt straight into its pages.
    std::vector<uint8_t*> dsts(end - i);
    for (size_t e = i; e < end; ++e) {
      const raid::Extent& x = lost_blocks[e];
      size_t k = size_t(std::find(stripes.begin(), stripes.end(), x.member_block) - stripes.begin());
      dsts[e - i] = page_ptr(c, pages[x.buf_block]);
      if (dsts[e - i]) bufs[k * n + x.member] = dsts[e - i];
    }
    for (size_t k = 0; k < stripes.size() && st == kStOk; ++k)
      if (raid::reconstruct_stripe(g.geo, stripes[k], lost[k], &bufs[k * n]) != 0) st = kStReadError;
    for (size_t e = i; e < end && st == kStOk; ++e)
      if (!dsts[e - i]) st = kStTransfer;
    if (st != kStOk) return st;
    i = end;
  }
  return kStOk;
}

// ---- Reads -------------------------------------------------------------------------
// A parity group's read skips the parity blocks, which breaks each member's
// blocks into runs of (members - parity) and so many small commands. Reading
// the skipped blocks too, into a discard page, joins the runs: a block
// more per run costs less than a command. `also`: rows every member of
// `ios` reads besides (the stripes a degraded read rebuilds). The number of
// discard pages the joined reads need (one per member), 0 when none are
// joined. With `bucket`, only when its pages are free at once (they are
// then taken, the caller gives them back); without, the discard reads are
// left for transfer() to give pages in the take of their batch.
uint32_t join_runs(const Ctx& c, const Group& g, std::vector<Io>& ios, ScratchPages* bucket,
                   const std::vector<uint64_t>& also = {}) {
  if (!g.geo.parity || ios.size() + also.size() < 2) return 0;
  std::vector<std::pair<int, uint64_t>> at;
  at.reserve(ios.size());
  for (const Io& io : ios) at.push_back({io.slot, io.mblock});
  if (!also.empty()) {
    std::vector<int> slots;
    for (const Io& io : ios) slots.push_back(io.slot);
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    for (int m : slots)
      for (uint64_t r : also) at.push_back({m, r});
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<Io> fill;
  for (size_t i = 1; i < at.size(); ++i) {
    uint64_t gap = at[i].second - at[i - 1].second - 1;
    if (at[i].first != at[i - 1].first || gap == 0 || gap > g.geo.parity) continue;
    for (uint64_t b = at[i - 1].second + 1; b < at[i].second; ++b)
      fill.push_back({at[i].first, kOpRead, b, 0, kDiscardTag});
  }
  // One discard page per member, so that no two drives write one page at
  // the same time.
  const std::vector<int> members = discard_members(fill);
  if (fill.empty() || (bucket && !grab_scratch(c.d->scratch, uint32_t(members.size()), *bucket))) return 0;
  if (bucket) place_discards(fill.begin(), fill.end(), members, bucket->bus.data());
  ios.insert(ios.end(), fill.begin(), fill.end());
  return uint32_t(members.size());
}

uint16_t read_blocks(const Ctx& c, Group& g, int dg, uint64_t slba, uint32_t nlb, const uint64_t* pages) {
  uint16_t last = kStReadError;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<Io> ios;
    std::vector<raid::Extent> direct, rebuild;
    raid::Extent ex[64];
    uint32_t cursor = 0;
    bool failed = false;
    while (cursor < nlb) {
      uint32_t produced = 0;
      int rc = raid::map_read(g.geo, g.mem, slba, nlb, &cursor, ex, 64, &produced);
      if (rc == -ERANGE) return kStLbaRange;
      if (rc != 0) return kStReadError;
      for (uint32_t e = 0; e < produced; ++e) (ex[e].reconstruct ? rebuild : direct).push_back(ex[e]);
    }
    // Stripes with a block to rebuild are read whole by rebuild_reads; the
    // command's other blocks of them go with it rather than twice.
    std::vector<uint64_t> degraded;
    for (const raid::Extent& x : rebuild) degraded.push_back(x.member_block);
    std::sort(degraded.begin(), degraded.end());
    degraded.erase(std::unique(degraded.begin(), degraded.end()), degraded.end());
    std::vector<Wanted> wanted;
    for (const raid::Extent& x : direct)
      for (uint32_t k = 0; k < x.blocks; ++k) {
        const uint32_t buf = x.buf_block + k * x.buf_stride;
        const uint64_t row = x.member_block + k;
        if (std::binary_search(degraded.begin(), degraded.end(), row) && page_ptr(c, pages[buf]))
          wanted.push_back({row, x.member, buf});
        else
          ios.push_back({x.member, kOpRead, row, pages[buf], buf});
      }
    std::sort(wanted.begin(), wanted.end());
    // A failed read: a transfer error unless a member failed otherwise.
    auto note_failure = [&] {
      failed = true;
      bool any = false, other = false;
      for (const Io& io : ios) {
        any |= io.status != 0;
        other |= io.status != 0 && io.status != kStTransfer;
      }
      if (any) last = other ? kStReadError : kStTransfer;
    };
    if (rebuild.empty()) {
      ScratchPages bucket;
      const bool joined = join_runs(c, g, ios, &bucket) != 0;
      const bool ran = run_ios(c, g, ios);
      if (joined) give_scratch(c, bucket);
      if (!ran) note_failure();
    } else {
      pass_watch(c);  // rebuild_reads waits for stripe locks and scratch pages
      // The discard pages go with each window's pages, taken once its
      // stripes are locked (nothing is held while waiting for the locks or
      // the pages): only with a pool that leaves the windows enough.
      const uint32_t discards =
          c.d->scratch.pages >= 2 * uint32_t(g.n) + 8 ? join_runs(c, g, ios, nullptr, degraded) : 0;
      uint16_t st = rebuild_reads(c, g, dg, rebuild, pages, wanted, ios, discards);
      if (st == kRetry)
        note_failure();
      else if (st != kStOk)
        return st;
    }
    if (!failed) return kStOk;
    // A member failed under the read: map again without it.
  }
  return last;
}

// ---- Writes ------------------------------------------------------------------------
// RAID0/1/10: every writable copy; each block needs one copy written.
uint16_t write_copies(const Ctx& c, Group& g, int dg, uint8_t op, uint64_t slba, uint32_t nlb,
                      const uint64_t* pages) {
  std::vector<Io> ios;
  raid::Extent ex[64];
  uint32_t cursor = 0;
  // The rows of members in rebuild against the rebuilder's copy, and every
  // row while a sweep may copy or compare the mirrors.
  LockSet locks;
  while (cursor < nlb) {
    uint32_t produced = 0;
    int rc = raid::map_write(g.geo, g.mem, slba, nlb, &cursor, ex, 64, &produced);
    if (rc == -ERANGE) return kStLbaRange;
    if (rc != 0) return kStWriteFault;
    for (uint32_t e = 0; e < produced; ++e)
      for (uint32_t k = 0; k < ex[e].blocks; ++k) {
        uint32_t buf = ex[e].buf_block + k * ex[e].buf_stride;
        ios.push_back({ex[e].member, op, ex[e].member_block + k, pages ? pages[buf] : 0, buf});
        if (g.swept || g.mem.state[ex[e].member] == raid::MemberState::kRebuild)
          locks.add(mirror_row_lock(c, dg, ex[e].member, ex[e].member_block + k));
      }
  }
  if (!locks.words.empty()) pass_watch(c);  // before waiting for a row
  locks.lock_all();
  bool all_ok = run_ios(c, g, ios);
  locks.unlock_all();
  if (all_ok) return kStOk;
  std::vector<uint8_t> written(nlb, 0);
  for (const Io& io : ios)
    if (io.status == 0) written[io.tag] = 1;
  for (uint32_t i = 0; i < nlb; ++i)
    if (!written[i]) return kStWriteFault;
  return kStOk;
}

// RAID5/6: a window of stripes at a time under their locks, each stripe
// with the method that reads fewest blocks; the reads of the whole window
// go out together, then its writes.
struct StripeJob {
  uint64_t stripe = 0;
  uint32_t first = 0, count = 0;
  const uint64_t* pages = nullptr;  // the command's pages of columns first..
  raid::StripePlan plan;
};

uint16_t write_window(const Ctx& c, Group& g, int dg, uint8_t op, std::vector<StripeJob>& jobs) {
  static const uint8_t zero[4096] = {};
  const uint32_t n = uint32_t(g.n);
  // Zeroed below stripe by stripe: a full-stripe write reads nothing into
  // it, and its parity is made in whole blocks.
  uint8_t* mem = window_memory(jobs.size() * n * 4096, false);
  std::vector<bool> zeroed(jobs.size(), false);
  std::vector<uint8_t*> bufs(jobs.size() * n);
  for (size_t k = 0; k < bufs.size(); ++k) bufs[k] = mem + k * 4096;
  // The new data of each job in the warp's memory, in column order.
  std::vector<const uint8_t*> fresh(jobs.size() * raid::kMaxMembers, nullptr);
  for (size_t k = 0; k < jobs.size(); ++k)
    for (uint32_t x = 0; x < jobs[k].count; ++x) {
      const uint8_t* p = op == kOpWriteZeroes ? zero : page_ptr(c, jobs[k].pages[x]);
      if (!p) return kStTransfer;
      fresh[k * raid::kMaxMembers + jobs[k].first + x] = p;
    }
  LockSet locks;
  for (const StripeJob& j : jobs) locks.add(stripe_lock(c, dg, j.stripe));
  locks.lock_all();
  uint16_t result = kStWriteFault;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool planned = true;
    for (StripeJob& j : jobs)
      if (raid::plan_stripe_write(g.geo, g.mem, j.stripe, j.first, j.count, &j.plan) != 0) planned = false;
    if (!planned) break;
    for (size_t k = 0; k < jobs.size(); ++k)
      if (jobs[k].plan.method != raid::WriteMethod::kFull && !zeroed[k]) {
        std::memset(mem + k * n * 4096, 0, size_t(n) * 4096);
        zeroed[k] = true;
      }
    std::vector<Xfer> reads;
    for (size_t k = 0; k < jobs.size(); ++k)
      for (uint32_t m = 0; m < n; ++m)
        if (jobs[k].plan.read_mask >> m & 1) reads.push_back({int(m), kOpRead, jobs[k].stripe, bufs[k * n + m]});
    bool no_pages = false;
    if (!reads.empty() && !transfer(c, g, reads, no_pages)) {
      if (no_pages) {
        result = kStInternal;
        break;
      }
      continue;  // plan again without the member that dropped out
    }
    // Data columns go out from the command's own pages. When the pool holds
    // the window's parity, parity is made straight in scratch pages (an old
    // parity block read for a read-modify-write is moved there first) and
    // goes out with the data; otherwise it is made in the warp's memory and
    // goes out through transfer().
    auto column_of = [](const StripeJob& j, uint32_t m) {
      for (uint32_t x = 0; x < j.count; ++x)
        if (j.plan.map.data[j.first + x] == m) return int(x);
      return -1;
    };
    auto is_parity = [&](const StripeJob& j, uint32_t m) {
      return (j.plan.write_mask >> m & 1) && column_of(j, m) < 0;
    };
    uint32_t parity_nr = 0;
    for (const StripeJob& j : jobs)
      for (uint32_t m = 0; m < n; ++m) parity_nr += is_parity(j, m) ? 1 : 0;
    const bool direct = parity_nr != 0 && parity_nr <= pool_pages(c);
    ScratchPages sp;
    if (direct) {
      if (!take_scratch(c, parity_nr, sp)) {
        result = kStInternal;
        break;
      }
      uint32_t next = 0;
      for (size_t k = 0; k < jobs.size(); ++k)
        for (uint32_t m = 0; m < n; ++m) {
          if (!is_parity(jobs[k], m)) continue;
          if (jobs[k].plan.read_mask >> m & 1) std::memcpy(sp.ptr[next], bufs[k * n + m], 4096);
          bufs[k * n + m] = sp.ptr[next++];
        }
    }
    std::vector<Io> data;
    std::vector<Xfer> parity;
    bool failed = false;
    uint32_t next = 0;
    for (size_t k = 0; k < jobs.size() && !failed; ++k) {
      StripeJob& j = jobs[k];
      if (raid::finish_stripe_write(g.geo, j.plan, &bufs[k * n], &fresh[k * raid::kMaxMembers]) != 0) {
        failed = true;
        break;
      }
      for (uint32_t m = 0; m < n; ++m) {
        if (!(j.plan.write_mask >> m & 1)) continue;
        const int column = column_of(j, m);
        if (column < 0 && direct)
          data.push_back({int(m), kOpWrite, j.stripe, sp.bus[next++], m});
        else if (column < 0)
          parity.push_back({int(m), kOpWrite, j.stripe, bufs[k * n + m]});
        else if (op == kOpWriteZeroes)
          data.push_back({int(m), kOpWriteZeroes, j.stripe, 0, m});
        else
          data.push_back({int(m), kOpWrite, j.stripe, j.pages[column], m});
      }
    }
    if (failed) {
      if (direct) give_scratch(c, sp);
      break;
    }
    run_ios(c, g, data);
    if (direct) {
      give_scratch(c, sp);
    } else {
      transfer(c, g, parity, no_pages);
      if (no_pages) {
        result = kStInternal;
        break;
      }
    }
    // Members that dropped out are rebuilt later; the stripes stay readable
    // while no more than their parity count are lost.
    uint32_t lost = 0;
    for (uint32_t m = 0; m < n; ++m)
      if (!raid::writable(g.mem, m)) lost |= 1u << m;
    result = bits(lost) <= g.geo.parity ? kStOk : kStWriteFault;
    break;
  }
  locks.unlock_all();
  return result;
}

uint16_t write_parity(const Ctx& c, Group& g, int dg, uint8_t op, uint64_t slba, uint32_t nlb,
                      const uint64_t* pages) {
  static const uint64_t no_pages[raid::kMaxMembers] = {};
  const uint32_t d = g.geo.data_drives;
  // As many stripes as the scratch pool holds the parity of, so that parity
  // and data go out in one batch, less the pages the batch's PRP lists take
  // (two runs a member at most: kWindowStripes is 2 x kMaxMemberBlocks).
  const uint32_t list_pages = (2 * uint32_t(g.n) + kListsPerPage - 1) / kListsPerPage;
  const uint32_t pool = pool_pages(c);
  const uint32_t room = pool > 2 * list_pages ? pool - list_pages : pool;
  uint32_t window = room / (g.geo.parity ? g.geo.parity : 1);
  window = window < 1 ? 1 : window > kWindowStripes ? kWindowStripes : window;
  std::vector<StripeJob> jobs;
  uint32_t i = 0;
  while (i < nlb) {
    uint64_t b = slba + i;
    StripeJob j;
    j.stripe = b / d;
    j.first = uint32_t(b % d);
    j.count = d - j.first < nlb - i ? d - j.first : nlb - i;
    j.pages = pages ? pages + i : no_pages;
    jobs.push_back(j);
    i += j.count;
    if (jobs.size() == window || i == nlb) {
      uint16_t st = write_window(c, g, dg, op, jobs);
      if (st != kStOk) return st;
      jobs.clear();
    }
  }
  return kStOk;
}

uint16_t run_flush(const Ctx& c, Group& g) {
  std::vector<Io> ios;
  for (int i = 0; i < g.n; ++i)
    if (raid::writable(g.mem, uint32_t(i))) ios.push_back({i, kOpFlush, 0, 0, uint32_t(i)});
  for (Io& io : ios) {
    uint8_t sqe[64] = {};
    sqe[0] = kOpFlush;
    io.sent = submit(c, g.m[io.slot], sqe, io.s);
  }
  pass_watch(c);
  uint64_t deadline = devrt::now_ns() + kDriveTimeoutNs;
  for (Io& io : ios) {
    int st = io.sent ? complete(c, g.m[io.slot], io.s, deadline) : -1;
    if (st < 0 && io.sent) abandon(c, io.s, {});
    if (st != 0) report_member(c, g.m[io.slot], st);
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
  if (slba >= g.geo.block_num || nlb > g.geo.block_num - slba) return kStLbaRange;
  if (op != kOpRead && g.readonly) return kStWriteFault;
  std::vector<uint64_t> pages(op == kOpWriteZeroes ? 0 : nlb);
  if (op != kOpWriteZeroes && !prp_pages(c, sqe, nlb, pages.data())) return kStTransfer;
  const uint64_t* p = op == kOpWriteZeroes ? nullptr : pages.data();
  if (op == kOpRead) return read_blocks(c, g, w.dg, slba, nlb, p);
  // Stripe locks can keep a parity write waiting: the watch goes on first.
  if (g.geo.parity) {
    pass_watch(c);
    return write_parity(c, g, w.dg, op, slba, nlb, p);
  }
  return write_copies(c, g, w.dg, op, slba, nlb, p);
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
uint32_t* idle_word(const Ctx& c, uint32_t worker) {
  uintptr_t base = (reinterpret_cast<uintptr_t>(c.d->idle_pages) + 4095) & ~uintptr_t{4095};
  return reinterpret_cast<uint32_t*>(base + uintptr_t(worker) * 4096);
}

void wake_all_workers(const Ctx& c) {
  for (uint32_t i = 0; i < kWorkerSlots; ++i) devrt::wake(idle_word(c, i));
}

// The word naming the worker on watch for group `dg` (worker + 1, 0: none).
uint32_t& watch_word(const Ctx& c, int dg) {
  uintptr_t base = (reinterpret_cast<uintptr_t>(c.d->watch_page) + 4095) & ~uintptr_t{4095};
  return reinterpret_cast<uint32_t*>(base)[dg];
}

// The page of group `dg`'s doorbells; null when the group has no queues.
void* doorbell_page(const Ctx& c, int dg) {
  const NVMeQueuePair& first = c.qps[kDgQpBase + dg * kDgQueuePairs];
  return first.qid == 1 ? devrt::at(first.sq_db_d & ~uint64_t{0xFFF}, 4096) : nullptr;
}

bool group_active(const Ctx& c, int dg) {
  return c.ipc->dg_slot[dg][4] != 0 && c.qps[kDgQpBase + dg * kDgQueuePairs].qid == 1;
}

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
  int sleeper = r.idle_nr ? r.idle[--r.idle_nr] : -1;
  unlock(r.lock);
  if (sleeper >= 0) {
    devrt::wake(idle_word(c, uint32_t(sleeper)));
    return true;
  }
  // No worker sleeps: the workers on watch are the free ones.
  for (int dg = 0; dg < kIpcDriveGroups; ++dg)
    if (devrt::load(watch_word(c, dg)) != 0)
      if (void* page = doorbell_page(c, dg)) devrt::wake(page);
  return true;
}

// Counts a command the caller took off a group queue to serve itself, as
// push_work() counts those it queues; false once the generation ends.
bool claim_work(const Ctx& c) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  const bool ok = !ending(c);
  if (ok) ++r.taken;
  unlock(r.lock);
  return ok;
}

bool pop_work(const Ctx& c, Work& w) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  bool got = r.head != r.tail;
  if (got) w = r.items[r.head++ % kWorkRing];
  unlock(r.lock);
  return got;
}

bool work_waiting(const Ctx& c) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  bool waiting = r.head != r.tail;
  unlock(r.lock);
  return waiting;
}

void work_done(const Ctx& c) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  bool last = --r.taken == 0;
  unlock(r.lock);
  devrt::wake(&r.head);  // a watcher waiting for room
  if (last && ending(c)) wake_all_workers(c);
}

// Sleeps until a command arrives (or a second passes): the worker goes on
// the idle list unless work is already waiting.
void idle(const Ctx& c) {
  WorkRing& r = c.d->work;
  uint32_t me = uint32_t(c.worker);
  uint32_t* word = idle_word(c, me);
  lock(r.lock);
  if (r.head != r.tail || ending(c)) {
    unlock(r.lock);
    return;
  }
  uint32_t seq = devrt::wake_seq(word);
  r.idle[r.idle_nr++] = uint16_t(me);
  unlock(r.lock);
  devrt::wait(word, seq, kIdleWaitNs);
  lock(r.lock);
  for (uint32_t i = 0; i < r.idle_nr; ++i)
    if (r.idle[i] == me) {
      r.idle[i] = r.idle[--r.idle_nr];
      break;
    }
  unlock(r.lock);
}

// True once the generation ends with no command taken and not completed.
bool drained(const Ctx& c) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  bool done = ending(c) && r.taken == 0;
  unlock(r.lock);
  return done;
}

// ---- Watch ------------------------------------------------------------------------
// Gives up the watch of group `dg` held by this worker: to a sleeping worker
// while the generation runs, otherwise to nobody (the group's watcher warp
// then takes commands until a worker goes on watch again).
void leave_watch(const Ctx& c, int dg) {
  WorkRing& r = c.d->work;
  lock(r.lock);
  const int next = !ending(c) && r.idle_nr ? r.idle[--r.idle_nr] : -1;
  devrt::store(watch_word(c, dg), next >= 0 ? uint32_t(next) + 1 : 0u);
  unlock(r.lock);
  if (next >= 0)
    devrt::wake(idle_word(c, uint32_t(next)));
  else
    devrt::wake(&watch_word(c, dg));
}

void pass_watch(const Ctx& c) {
  if (c.watch_to_pass < 0) return;
  const int dg = c.watch_to_pass;
  c.watch_to_pass = -1;
  leave_watch(c, dg);
}

// The group this worker is on watch for: one handed to it, or (`claim`,
// with no work waiting) an active group that has nobody on watch. -1 for
// none.
int take_watch(const Ctx& c, bool claim) {
  WorkRing& r = c.d->work;
  const uint32_t me = uint32_t(c.worker) + 1;
  int mine = -1;
  bool fresh = false;
  lock(r.lock);
  for (int dg = 0; dg < kIpcDriveGroups && mine < 0; ++dg)
    if (devrt::load(watch_word(c, dg)) == me) mine = dg;
  if (mine < 0 && claim && r.head == r.tail && !ending(c))
    for (int dg = 0; dg < kIpcDriveGroups && mine < 0; ++dg)
      if (devrt::load(watch_word(c, dg)) == 0 && group_active(c, dg)) {
        devrt::store(watch_word(c, dg), me);
        mine = dg;
        fresh = true;
      }
  unlock(r.lock);
  // The group's watcher warp may be asleep on the doorbells: it moves off.
  if (fresh)
    if (void* page = doorbell_page(c, mine)) devrt::wake(page);
  return mine;
}

// ---- Taking commands ---------------------------------------------------------------
enum class Took { kAll, kOwn, kStopped };

// Takes the new commands of group `dg` off its submission queues into the
// work ring; with `own`, the first of them into *own instead, for the
// caller to serve. kOwn once *own is filled (the rest went to the ring, or
// stay queued when it is full); kStopped when the ring is full or the
// generation ends.
Took take_commands(const Ctx& c, int dg, Work* own) {
  lock(c.d->take_lock[dg]);
  bool have_own = false;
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
      if (own && !have_own) {
        if (!claim_work(c)) break;
        *own = w;
        have_own = true;
      } else if (!push_work(c, w)) {
        break;
      }
      head = w.sq_head;
      devrt::store(e.sq_dev0, head);
    }
    if (head != tail) {
      unlock(c.d->take_lock[dg]);
      return have_own ? Took::kOwn : Took::kStopped;
    }
  }
  unlock(c.d->take_lock[dg]);
  return have_own ? Took::kOwn : Took::kAll;
}

// A worker on watch for group `dg`: sleeps on its doorbells until a command
// comes (true: it is in `w`, and the watch is passed on once the command's
// member commands are out), a second passes (false, still on watch), or the
// worker is wanted elsewhere: work waiting in the ring, the generation
// ending (false, the watch left).
bool watch(const Ctx& c, int dg, Work& w) {
  void* page = doorbell_page(c, dg);
  if (!page) {
    leave_watch(c, dg);
    return false;
  }
  for (;;) {
    beat(c);
    uint32_t seq = devrt::wake_seq(page);
    const Took t = take_commands(c, dg, &w);
    if (t == Took::kOwn) {
      c.watch_to_pass = dg;
      return true;
    }
    if (t == Took::kStopped || ending(c) || work_waiting(c)) {
      leave_watch(c, dg);
      return false;
    }
    if (!devrt::wait(page, seq, kIdleWaitNs)) return false;
  }
}

// ---- Warp roles --------------------------------------------------------------------
void worker(Ctx& c) {
  if (c.worker < 0 || uint32_t(c.worker) >= kWorkerSlots) return;
  for (;;) {
    beat(c);
    Work w;
    if (pop_work(c, w)) {
      // A watch handed over meanwhile goes on once this command is out.
      c.watch_to_pass = take_watch(c, false);
    } else {
      if (drained(c)) {
        if (int dg = take_watch(c, false); dg >= 0) leave_watch(c, dg);
        return;
      }
      const int dg = take_watch(c, true);
      if (dg < 0) {
        idle(c);
        continue;
      }
      if (!watch(c, dg, w)) continue;
    }
    const uint16_t status = execute(c, w);
    pass_watch(c);
    post(c, w, status);
    work_done(c);
  }
}

void watcher(Ctx& c, int dg) {
  void* page = doorbell_page(c, dg);
  bool active = c.ipc->dg_slot[dg][4] != 0 && page;
  uint32_t& on_watch = watch_word(c, dg);
  while (!ending(c)) {
    beat(c);
    if (!active) {
      uint32_t seq = devrt::wake_seq(&c.d->stop);
      if (!ending(c)) devrt::wait(&c.d->stop, seq, kIdleWaitNs);
      continue;
    }
    // A worker on watch takes the commands.
    uint32_t wseq = devrt::wake_seq(&on_watch);
    if (devrt::load(on_watch) != 0) {
      devrt::wait(&on_watch, wseq, kIdleWaitNs);
      continue;
    }
    uint32_t seq = devrt::wake_seq(page);
    if (take_commands(c, dg, nullptr) == Took::kStopped) {
      if (ending(c)) break;
      // The ring is full: wait for the workers.
      uint32_t s2 = devrt::wake_seq(&c.d->work.head);
      devrt::wait(&c.d->work.head, s2, kMs);
      continue;
    }
    if (devrt::load(on_watch) != 0) continue;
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
  wake_all_workers(c);
  devrt::wake(&watch_word(c, 0));  // watcher warps waiting for the watch
  for (int dg = 0; dg < kIpcDriveGroups; ++dg)
    if (void* page = doorbell_page(c, dg)) devrt::wake(page);
}

// ---- Rebuild -----------------------------------------------------------------------
// A rebuild goes a window of member rows at a time, each window under the
// locks foreground writes take, worked on in scratch pages held for the
// window: the sources are read straight into them, RAID5/6 rebuild the lost
// blocks in place, and the targets are written from the same pages, so a
// member byte is copied only by the drives. At RBS_HIGH several warps take
// windows side by side (the lead and its helpers below); each holds the locks
// of its own window only, in the same order as every writer, so they wait
// for writers and each other as writers do. The progress reported is the
// first row of the lowest window not yet done.
constexpr uint32_t kRebuildMinRows = 32;  // the smallest window worth a warp of its own
// Scratch pages a rebuild leaves free: a foreground write window's parity
// and lists, or half of a smaller pool.
constexpr uint32_t kForegroundPages = 160;

// Pages a window takes per row: one per member for RAID5/6 (the survivors
// read into them, the lost rebuilt in them), one per target for mirrors.
uint32_t rebuild_row_pages(const Group& g, uint32_t targets) {
  return g.geo.parity ? uint32_t(g.n) : bits(targets);
}

// The scratch pages a rebuild may hold at once, over all its warps.
uint32_t rebuild_budget(const Ctx& c) {
  const uint32_t pages = pool_pages(c);
  return pages - std::min(pages / 2, kForegroundPages);
}

// The rows of a window when `warps` warps share the budget; 0 when not
// even one row fits.
uint64_t rebuild_rows(const Ctx& c, const Group& g, uint32_t targets, uint32_t warps) {
  const uint32_t share = rebuild_budget(c) / warps, per = rebuild_row_pages(g, targets);
  uint64_t rows = std::min<uint64_t>(kBackgroundRows, share / per);
  while (rows > 0 && rows * per + list_pages_for(rows * per) > share) --rows;
  return rows;
}

// A window larger than the pool: the blocks are gathered in the warp's
// memory and moved through as many scratch pages as the pool has at a time.
bool rebuild_through_memory(const Ctx& c, Group& g, uint32_t targets, uint64_t row, uint64_t end) {
  const uint32_t n = uint32_t(g.n);
  const bool mirror = g.geo.parity == 0;
  const size_t rows = size_t(end - row);
  uint8_t* mem = window_memory(rows * n * 4096, false);
  std::vector<uint8_t*> bufs(rows * n);
  for (size_t k = 0; k < bufs.size(); ++k) bufs[k] = mem + k * 4096;
  std::vector<Xfer> reads, writes;
  std::vector<uint32_t> lost(rows, 0), read_from(rows, 0);
  for (size_t k = 0; k < rows; ++k)
    for (uint32_t t = 0; t < n; ++t) {
      if (!(targets >> t & 1)) continue;
      uint32_t read_mask = 0, lost_mask = 0, peer = 0;
      uint64_t peer_row = 0;
      if (raid::rebuild_sources(g.geo, g.mem, t, row + k, &read_mask, &lost_mask, &peer, &peer_row) != 0)
        return false;
      uint8_t* dst = bufs[k * n + t];
      if (mirror) {
        reads.push_back({int(peer), kOpRead, peer_row, dst});
      } else {
        lost[k] |= lost_mask;
        for (uint32_t m = 0; m < n; ++m)
          if ((read_mask >> m & 1) && !(read_from[k] >> m & 1)) {
            reads.push_back({int(m), kOpRead, row + k, bufs[k * n + m]});
            read_from[k] |= 1u << m;
          }
      }
      writes.push_back({int(t), kOpWrite, row + k, dst});
    }
  bool no_pages = false;
  if (!transfer(c, g, reads, no_pages)) return false;
  for (size_t k = 0; k < rows && !mirror; ++k)
    if (lost[k] && raid::reconstruct_stripe(g.geo, row + k, lost[k], &bufs[k * n]) != 0) return false;
  return transfer(c, g, writes, no_pages);
}

// Copies one window of member rows [row, end) onto the members in rebuild
// (`targets`): RAID1/10 from a readable copy, RAID5/6 reconstructed from the
// rest of the stripe, under the locks foreground writes take. The window's
// pages are taken only while its locks are held and only when free at once:
// a warp never waits for pages holding locks, nor for locks holding pages.
// False when a row cannot be rebuilt, a member dropped out (the host then
// reacts and starts a new generation) or the generation ends.
bool rebuild_window(const Ctx& c, Group& g, int dg, uint32_t targets, uint64_t row, uint64_t end) {
  const uint32_t n = uint32_t(g.n);
  const bool mirror = g.geo.parity == 0;
  const size_t rows = size_t(end - row);
  const uint32_t per = rebuild_row_pages(g, targets);
  const uint32_t data_pages = uint32_t(rows) * per, lists = list_pages_for(data_pages);
  // Pages parked for a drive that may still answer late are not counted.
  bool in_pages = data_pages + lists <= pool_pages(c);
  LockSet locks;
  for (uint64_t r = row; r < end; ++r)
    for (uint32_t t = 0; t < n; ++t) {
      if (!(targets >> t & 1)) continue;
      if (mirror)
        locks.add(mirror_row_lock(c, dg, t, r));
      else
        locks.add(stripe_lock(c, dg, r));
    }
  ScratchPages sp;
  for (;;) {
    const uint32_t seq = devrt::wake_seq(&c.d->scratch.lock);
    locks.lock_all();
    in_pages = in_pages && data_pages + lists <= pool_pages(c);
    if (!in_pages || grab_scratch(c.d->scratch, data_pages + lists, sp)) break;
    locks.unlock_all();
    if (ending(c)) return false;
    beat(c);
    devrt::wait(&c.d->scratch.lock, seq, kMs);
  }
  refresh_members(c, g);
  if (!in_pages) {
    const bool ok = rebuild_through_memory(c, g, targets, row, end);
    locks.unlock_all();
    return ok;
  }
  ScratchPages lp;
  lp.bus.assign(sp.bus.begin() + data_pages, sp.bus.end());
  lp.ptr.assign(sp.ptr.begin() + data_pages, sp.ptr.end());
  // Page of member (or, for mirrors, target) slot s at row k.
  auto at = [&](size_t k, uint32_t s) { return k * per + s; };
  std::vector<Io> reads, writes;
  std::vector<uint32_t> lost(rows, 0);
  std::vector<uint8_t*> bufs(mirror ? 0 : rows * n);
  bool ok = true;
  for (size_t k = 0; k < rows && ok; ++k) {
    uint32_t read_from = 0, slot = 0;
    for (uint32_t t = 0; t < n && ok; ++t) {
      if (!(targets >> t & 1)) continue;
      uint32_t read_mask = 0, lost_mask = 0, peer = 0;
      uint64_t peer_row = 0;
      if (raid::rebuild_sources(g.geo, g.mem, t, row + k, &read_mask, &lost_mask, &peer, &peer_row) != 0) {
        ok = false;
        break;
      }
      const size_t page = at(k, mirror ? slot++ : t);
      if (mirror) {
        reads.push_back({int(peer), kOpRead, peer_row, sp.bus[page], uint32_t(page)});
      } else {
        lost[k] |= lost_mask;
        for (uint32_t m = 0; m < n; ++m)
          if ((read_mask >> m & 1) && !(read_from >> m & 1)) {
            reads.push_back({int(m), kOpRead, row + k, sp.bus[at(k, m)], uint32_t(at(k, m))});
            read_from |= 1u << m;
          }
      }
      writes.push_back({int(t), kOpWrite, row + k, sp.bus[page], uint32_t(page)});
    }
    if (!mirror)
      for (uint32_t m = 0; m < n; ++m) bufs[k * n + m] = sp.ptr[at(k, m)];
  }
  if (ok) ok = run_ios(c, g, reads, &lp);
  for (size_t k = 0; k < rows && ok && !mirror; ++k)
    if (lost[k] && raid::reconstruct_stripe(g.geo, row + k, lost[k], &bufs[k * n]) != 0) ok = false;
  if (ok) ok = run_ios(c, g, writes, &lp);
  give_scratch(c, sp);
  locks.unlock_all();
  return ok;
}

// The rows of a rebuild or sweep window: kWindowStripes, or as many rows as
// the scratch pool moves in one batch (a block per member and row), so that
// with a large pool every member has several long commands out at once.
uint64_t background_rows(const Ctx& c, const Group& g) {
  return std::clamp<uint64_t>(c.d->scratch.pages / uint32_t(g.n), kWindowStripes, kBackgroundRows);
}

// The pause after each window of `rows` rows: none at RBS_HIGH (16), longer
// the lower the slot's rebuild_speed (RBS_NORMAL 4, RBS_LOW 1), in
// proportion to the window so that a speed means one pace whatever the
// window's size.
uint64_t rebuild_pause_ns(uint8_t speed, uint64_t rows) {
  if (speed == 0 || speed >= 16) return 0;
  return (16u / speed - 1u) * kMs * rows / kWindowStripes;
}

// Sleeps after a window of `rows` rows as the slot's rebuild_speed asks;
// false once the generation ends.
bool pace(const Ctx& c, uint8_t speed, uint64_t rows) {
  if (uint64_t pause = rebuild_pause_ns(speed, rows)) {
    uint32_t seq = devrt::wake_seq(&c.d->stop);
    if (!ending(c)) devrt::wait(&c.d->stop, seq, pause);
  }
  return !ending(c);
}

// The members of `g` in PDS_REBUILD.
uint32_t rebuild_targets(const Group& g) {
  uint32_t targets = 0;
  if (g.geo.mode == raid::Mode::kRaid0) return 0;
  for (int m = 0; m < g.n; ++m)
    if (g.mem.state[m] == raid::MemberState::kRebuild) targets |= 1u << m;
  return targets;
}

// The start of a background job as the host reads it: the members listed
// in rebuild_inst, the job's end and its position, both in member sectors
// of group `dg`; bg_dg_id last, once the rest is in place.
void report_start(const Ctx& c, int dg, int32_t listed, uint64_t total, uint64_t row) {
  devrt::store(c.ipc->rebuild_inst_nr, listed);
  devrt::store(c.ipc->bg_total, total);
  devrt::store(c.ipc->bg_done, row * raid::kSectorsPerBlock);
  devrt::store(c.ipc->bg_dg_id, int16_t(dg));
}

// Tells the helpers what the lead chose (once a generation); they wait on
// the stop word's page.
void publish_job(const Ctx& c, uint32_t phase) {
  RebuildJob& j = c.d->rebuild;
  lock(j.lock);
  if (j.phase == kJobUnset) j.phase = phase;
  unlock(j.lock);
  devrt::wake(&c.d->stop);
}

// Warp `me` of the rebuild takes windows until none is left, one fails or
// the generation ends; after each it moves bg_done to the first row of the
// lowest window not yet done (never past a failed one).
void rebuild_windows(const Ctx& c, Group& g, int me, uint8_t speed) {
  RebuildJob& j = c.d->rebuild;
  const uint64_t last = g.geo.member_blocks;
  for (;;) {
    beat(c);
    lock(j.lock);
    if (j.stopped || j.next >= last || ending(c)) {
      unlock(j.lock);
      return;
    }
    const uint64_t row = j.next, end = std::min(row + j.window, last);
    const int dg = j.dg;
    const uint32_t targets = j.targets;
    j.next = end;
    j.open[me] = row;
    unlock(j.lock);
    const bool ok = rebuild_window(c, g, dg, targets, row, end);
    lock(j.lock);
    if (ok)
      j.open[me] = ~0ull;
    else
      j.stopped = 1;
    uint64_t low = j.next;
    for (uint64_t open : j.open) low = std::min(low, open);
    if (low * raid::kSectorsPerBlock > devrt::load(c.ipc->bg_done) || low == last)
      devrt::store(c.ipc->bg_done, low == last ? g.geo.member_sectors : low * raid::kSectorsPerBlock);
    unlock(j.lock);
    if (!ok || !pace(c, speed, end - row)) return;
  }
}

// Rebuilds the members in PDS_REBUILD of group `dg` from their rebuild
// position, and reports the progress in member sectors (bg_done of
// bg_total) for the members listed in rebuild_inst. At RBS_HIGH the helpers
// take windows too, as many as the scratch pool gives windows of
// kRebuildMinRows rows or more.
void rebuild(const Ctx& c, Group& g, int dg, uint32_t targets) {
  uint64_t row = ~0ull;
  int32_t listed = 0;
  for (int m = 0; m < g.n; ++m) {
    if (!(targets >> m & 1)) continue;
    row = std::min(row, g.mem.rebuild_pos[m] / raid::kSectorsPerBlock);
    c.ipc->rebuild_inst[listed++] = g.m[m].inst;
  }
  row = std::min(row, g.geo.member_blocks);
  report_start(c, dg, listed, g.geo.member_sectors, row);
  const uint8_t speed = c.ipc->dg_slot[dg][8];
  uint32_t warps = speed >= 16 ? kRebuildWarps : 1;
  while (warps > 1 && rebuild_rows(c, g, targets, warps) < kRebuildMinRows) --warps;
  uint64_t window = rebuild_rows(c, g, targets, warps);
  // Short windows cost more round trips than batches through the warp's
  // memory: a small pool goes that way, in windows too large for it.
  if (window < kRebuildMinRows) window = background_rows(c, g);
  RebuildJob& j = c.d->rebuild;
  lock(j.lock);
  j.dg = dg;
  j.targets = targets;
  j.next = row;
  j.window = window;
  for (uint64_t& open : j.open) open = ~0ull;
  unlock(j.lock);
  publish_job(c, warps > 1 ? kJobShared : kJobAlone);
  rebuild_windows(c, g, 0, speed);
}

// A helper of the rebuild (warp `me` of kRebuildWarps): takes windows when
// the lead shares its job, then serves the group queues as a worker.
void rebuild_helper(Ctx& c, int me) {
  RebuildJob& j = c.d->rebuild;
  for (;;) {
    beat(c);
    const uint32_t seq = devrt::wake_seq(&c.d->stop);
    lock(j.lock);
    const uint32_t phase = j.phase;
    const int dg = j.dg;
    unlock(j.lock);
    if (phase == kJobShared && !ending(c)) {
      Group g;
      if (load_group(c, dg, g)) rebuild_windows(c, g, me, 16);
      break;
    }
    if (phase != kJobUnset || ending(c)) break;
    devrt::wait(&c.d->stop, seq, kIdleWaitNs);
  }
  worker(c);
}

// ---- Initialisation, resynchronisation and consistency check -----------------
// A sweep visits the member rows [sync_pos / 8, sweep_rows) a window at a
// time under the locks foreground writes take (stripe locks; for mirrors
// the row lock of every member, which writers of a swept group take too):
//   initialisation, resync: parity recomputed from the data and written
//     (RAID5/6), or the first readable copy written over the others
//     (RAID1/10); a zero initialisation writes zeros on every member
//     instead (zeros are their own parity);
//   check: every member read, parity or copies compared. Each inconsistent
//     stripe (RAID5/6) or block (RAID1/10) is reported found, or repaired
//     under CCP_AUTO_FIX, which rewrites parity or the other copies from the
//     first readable member.
// Rows where a member cannot be read are left as they are: there is nothing
// to compare them with, and the group's state tells the host so.
constexpr uint8_t kCcpAutoFix = 2;
constexpr uint32_t kCcEventMax = 8192;  // entries the report holds

enum class SweepKind : uint8_t { kInit, kResync, kCheck };

struct Sweep {
  SweepKind kind = SweepKind::kInit;
  bool zero = false;
  bool fix = false;
  std::vector<uint64_t> found;  // report entries not yet handed to the host
};

// Buffers of one window: `rows` rows of one block per member, in the
// warp's window memory.
struct RowBuffers {
  RowBuffers(size_t rows, uint32_t n) : n(n), ptr(rows * n) {
    uint8_t* mem = window_memory(rows * n * raid::kBlockBytes, false);
    for (size_t k = 0; k < ptr.size(); ++k) ptr[k] = mem + k * raid::kBlockBytes;
  }
  uint8_t** row(size_t k) { return &ptr[k * n]; }
  uint32_t n;
  std::vector<uint8_t*> ptr;
};

bool zero_rows(const Ctx& c, Group& g, uint64_t row, uint64_t end) {
  std::vector<Io> ios;
  for (uint64_t r = row; r < end; ++r)
    for (int m = 0; m < g.n; ++m)
      if (raid::writable(g.mem, uint32_t(m))) ios.push_back({m, kOpWriteZeroes, r, 0, uint32_t(m)});
  return run_ios(c, g, ios);
}

bool parity_rows(const Ctx& c, Group& g, Sweep& sw, uint64_t row, uint64_t end) {
  const uint32_t n = uint32_t(g.n);
  const bool check = sw.kind == SweepKind::kCheck;
  const size_t rows = size_t(end - row);
  RowBuffers b(rows, n);
  std::vector<raid::StripeMap> maps(rows);
  std::vector<uint8_t> skip(rows, 0);
  std::vector<Xfer> reads, writes;
  for (size_t k = 0; k < rows; ++k) {
    raid::stripe_map(g.geo, row + k, &maps[k]);
    uint32_t need = 0;
    for (uint32_t j = 0; j < g.geo.data_drives; ++j) need |= 1u << maps[k].data[j];
    if (check) need = n == 32 ? ~0u : (1u << n) - 1;
    for (uint32_t m = 0; m < n && !skip[k]; ++m)
      if ((need >> m & 1) && !raid::readable(g.mem, m, row + k)) skip[k] = 1;
    if (skip[k]) continue;
    for (uint32_t m = 0; m < n; ++m)
      if (need >> m & 1) reads.push_back({int(m), kOpRead, row + k, b.row(k)[m]});
  }
  bool no_pages = false;
  if (!transfer(c, g, reads, no_pages)) return false;
  for (size_t k = 0; k < rows; ++k) {
    if (skip[k]) continue;
    uint32_t rewrite = 0;
    if (check) {
      uint32_t bad = 0;
      if (raid::check_parity(g.geo, row + k, b.row(k), &bad) != 0) return false;
      if (!bad) continue;
      sw.found.push_back(raid::cc_entry(sw.fix ? raid::kCcRepaired : raid::kCcFound,
                                        raid::cc_position(g.geo, row + k, 0)));
      if (!sw.fix) continue;
      rewrite = bad;
    } else {
      rewrite = 1u << maps[k].p;
      if (maps[k].q != raid::kNoMember) rewrite |= 1u << maps[k].q;
    }
    if (raid::compute_parity(g.geo, row + k, b.row(k)) != 0) return false;
    for (uint32_t m = 0; m < n; ++m)
      if ((rewrite >> m & 1) && raid::writable(g.mem, m)) writes.push_back({int(m), kOpWrite, row + k, b.row(k)[m]});
  }
  return transfer(c, g, writes, no_pages);
}

bool mirror_rows(const Ctx& c, Group& g, Sweep& sw, uint64_t row, uint64_t end) {
  const uint32_t n = uint32_t(g.n);
  const bool check = sw.kind == SweepKind::kCheck;
  const bool raid10 = g.geo.mode == raid::Mode::kRaid10;
  const uint64_t half = g.geo.member_blocks / 2;
  const size_t rows = size_t(end - row);
  // RAID1: slot m of a row is member m. RAID10: slot j is the primary of
  // column j (member j, row), slot n + j its mirror (member n-1-j, half + row).
  const uint32_t slots = raid10 ? 2 * n : n;
  RowBuffers b(rows, slots);
  auto where = [&](uint32_t s, uint64_t r, uint32_t* member, uint64_t* mrow) {
    *member = !raid10 || s < n ? s % n : n - 1 - (s - n);
    *mrow = raid10 && s >= n ? half + r : r;
  };
  auto readable = [&](uint32_t s, uint64_t r) {
    uint32_t m;
    uint64_t mr;
    where(s, r, &m, &mr);
    return raid::readable(g.mem, m, mr);
  };
  // Copy sets: RAID1 one set of n slots per row, RAID10 one pair per column.
  const uint32_t sets = raid10 ? n : 1, per = raid10 ? 2 : n;
  auto slot_of = [&](uint32_t set, uint32_t i) { return raid10 ? set + i * n : i; };
  std::vector<Xfer> reads, writes;
  std::vector<int> source(rows * sets, -1);  // per copy set: the slot copied from
  for (size_t k = 0; k < rows; ++k)
    for (uint32_t set = 0; set < sets; ++set) {
      const uint64_t r = row + k;
      uint32_t readable_nr = 0;
      for (uint32_t i = 0; i < per; ++i) {
        uint32_t s = slot_of(set, i);
        if (!readable(s, r)) continue;
        if (source[k * sets + set] < 0) source[k * sets + set] = int(s);
        ++readable_nr;
        if (check || source[k * sets + set] == int(s)) {
          uint32_t m;
          uint64_t mr;
          where(s, r, &m, &mr);
          reads.push_back({int(m), kOpRead, mr, b.row(k)[s]});
        }
      }
      if (check && readable_nr < 2) source[k * sets + set] = -1;  // nothing to compare
    }
  bool no_pages = false;
  if (!transfer(c, g, reads, no_pages)) return false;
  for (size_t k = 0; k < rows; ++k) {
    const uint64_t r = row + k;
    for (uint32_t set = 0; set < sets; ++set) {
      const int src = source[k * sets + set];
      if (src < 0) continue;
      uint32_t rewrite = 0;  // slots to write the source over
      for (uint32_t i = 0; i < per; ++i) {
        const uint32_t s = slot_of(set, i);
        if (int(s) == src) continue;
        if (check && (!readable(s, r) || std::memcmp(b.row(k)[s], b.row(k)[src], raid::kBlockBytes) == 0))
          continue;
        rewrite |= 1u << i;
      }
      if (check && rewrite) {
        sw.found.push_back(raid::cc_entry(sw.fix ? raid::kCcRepaired : raid::kCcFound,
                                          raid::cc_position(g.geo, r, set)));
        if (!sw.fix) rewrite = 0;
      }
      for (uint32_t i = 0; i < per; ++i) {
        if (!(rewrite >> i & 1)) continue;
        uint32_t m;
        uint64_t mr;
        where(slot_of(set, i), r, &m, &mr);
        if (raid::writable(g.mem, m)) writes.push_back({int(m), kOpWrite, mr, b.row(k)[src]});
      }
    }
  }
  return transfer(c, g, writes, no_pages);
}

// One window of sweep rows [row, end) under the writers' locks. False when
// a member dropped out (the host then reacts and starts a new generation).
bool sweep_window(const Ctx& c, Group& g, int dg, Sweep& sw, uint64_t row, uint64_t end) {
  const bool parity = g.geo.parity != 0;
  const uint64_t half = g.geo.member_blocks / 2;
  LockSet locks;
  for (uint64_t r = row; r < end; ++r) {
    if (parity) {
      locks.add(stripe_lock(c, dg, r));
      continue;
    }
    for (int m = 0; m < g.n; ++m) {
      locks.add(mirror_row_lock(c, dg, uint32_t(m), r));
      if (g.geo.mode == raid::Mode::kRaid10 && r < half)
        locks.add(mirror_row_lock(c, dg, uint32_t(m), half + r));
    }
  }
  locks.lock_all();
  refresh_members(c, g);
  bool ok = true;
  if (sw.zero)
    ok = zero_rows(c, g, row, end);
  else if (parity)
    ok = parity_rows(c, g, sw, row, end);
  else if (g.geo.mode != raid::Mode::kRaid0)
    ok = mirror_rows(c, g, sw, row, end);
  locks.unlock_all();
  return ok;
}

// Hands the check's findings to the host once it has taken the previous
// batch (cc_event_pending back at 0). True when none are left.
bool post_findings(const Ctx& c, Sweep& sw) {
  if (sw.found.empty()) return true;
  if (devrt::load(c.ipc->cc_event_pending) != 0) return false;
  size_t bytes = 0;
  auto* list = static_cast<uint64_t*>(devrt::variable("cc_event_list", &bytes));
  auto* nr = static_cast<uint32_t*>(devrt::variable("cc_event_nr"));
  if (!list || !nr) return false;
  const size_t count = std::min<size_t>({sw.found.size(), bytes / 8, kCcEventMax});
  for (size_t i = 0; i < count; ++i) devrt::store(list[i], sw.found[i]);
  devrt::store(*nr, uint32_t(count));
  devrt::store(c.ipc->cc_event_pending, uint16_t(1));
  sw.found.erase(sw.found.begin(), sw.found.begin() + ptrdiff_t(count));
  return sw.found.empty();
}

// Waits while findings are left to post or the host has not taken the last
// batch (it clears cc_event_pending without a wake-up: look again every
// 50 ms). False once the generation ends.
bool findings_taken(const Ctx& c, Sweep& sw) {
  while (!post_findings(c, sw) || devrt::load(c.ipc->cc_event_pending) != 0) {
    if (ending(c)) return false;
    beat(c);
    uint32_t seq = devrt::wake_seq(&c.d->stop);
    if (!ending(c)) devrt::wait(&c.d->stop, seq, 50 * kMs);
  }
  return !ending(c);
}

// Runs the sweep the slot of group `dg` asks for, from its sync_pos, and
// reports the position in member sectors (bg_done of bg_total =
// sweep_sectors). A check's bg_done reaches bg_total only once the host has
// taken every finding.
void sweep(const Ctx& c, Group& g, int dg) {
  const uint8_t* slot = c.ipc->dg_slot[dg];
  const uint16_t state = get<uint16_t>(slot + 2);
  Sweep sw;
  sw.kind = state == kDgsInit ? SweepKind::kInit : state == kDgsResync ? SweepKind::kResync : SweepKind::kCheck;
  sw.zero = sw.kind == SweepKind::kInit && slot[7] != 0;
  sw.fix = slot[5] == kCcpAutoFix;
  const uint64_t total = g.geo.sweep_sectors;
  const uint64_t pos = get<uint64_t>(slot + 24);
  uint64_t row = (pos == ~0ull ? 0 : std::min(pos, total)) / raid::kSectorsPerBlock;
  report_start(c, dg, 0, total, row);
  if (sw.kind == SweepKind::kCheck && g.geo.mode == raid::Mode::kRaid0) return;  // nothing to compare
  const uint8_t speed = slot[8];
  const uint64_t window = background_rows(c, g);
  while (row < g.geo.sweep_rows && !ending(c)) {
    beat(c);
    uint64_t end = std::min<uint64_t>(row + window, g.geo.sweep_rows);
    if (!sweep_window(c, g, dg, sw, row, end)) return;
    const uint64_t rows = end - row;
    row = end;
    // A full report waits for the host; otherwise the sweep goes on.
    if (sw.found.size() >= kCcEventMax) {
      if (!findings_taken(c, sw)) return;
    } else {
      post_findings(c, sw);
    }
    if (row < g.geo.sweep_rows) {
      devrt::store(c.ipc->bg_done, row * raid::kSectorsPerBlock);
      if (!pace(c, speed, rows)) return;
    }
  }
  if (findings_taken(c, sw)) devrt::store(c.ipc->bg_done, total);
}

// The background warp of a generation: rebuilds the members in PDS_REBUILD
// of the first active group that has any; without one, runs the sweep of the
// first group whose slot asks for one. It stops with the generation; the
// next one goes on from the position the host wrote back (pd_rebuild_pos,
// the slot's sync_pos).
void background(Ctx& c) {
  Group g;
  bool done = false;
  for (int i = 0; i < kIpcDriveGroups && !done; ++i) {
    if (c.ipc->dg_slot[i][4] == 0 || !load_group(c, i, g)) continue;
    if (uint32_t targets = rebuild_targets(g)) {
      rebuild(c, g, i, targets);
      done = true;
    }
  }
  publish_job(c, kJobAlone);  // no rebuild to share
  for (int i = 0; i < kIpcDriveGroups && !done; ++i) {
    if (c.ipc->dg_slot[i][4] == 0 || !sweep_asked(c.ipc->dg_slot[i]) || !load_group(c, i, g)) continue;
    sweep(c, g, i);
    done = true;
  }
  while (!ending(c)) {
    beat(c);
    uint32_t seq = devrt::wake_seq(&c.d->stop);
    if (!ending(c)) devrt::wait(&c.d->stop, seq, kIdleWaitNs);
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

// Whether driver instance `inst` serves a group of the slots (online or in
// rebuild).
bool serving(const IPCPage* ipc, int inst) {
  if (!ipc) return true;
  for (int dg = 0; dg < kIpcDriveGroups; ++dg) {
    const uint8_t* s = ipc->dg_slot[dg];
    for (int k = 0; k < s[4] && k < 32; ++k) {
      const uint8_t* r = s + 32 + 8 * k;
      if ((r[0] & 31) == inst && (r[1] == kPdsOnline || r[1] == kPdsRebuild)) return true;
    }
  }
  return false;
}

// The drive queues and the parked pages of a new generation (the scratch
// pool as it was in `before`). Commands given up on still hold their ids
// (counted outstanding) and their pages while their drive serves a group:
// it may still carry them out. A drive the host took out of every group
// has lost its queues; what it held is forgotten.
void keep_parked(DeviceState& d, const Scratch& before) {
  Scratch& sc = d.scratch;
  const bool same_pool = before.pages == sc.pages && before.first_bus == sc.first_bus;
  const auto* ipc = static_cast<const IPCPage*>(devrt::at(d.ipc_gpu, sizeof(IPCPage)));
  for (int inst = 0; inst < kDriverInstances; ++inst) {
    const bool keep = same_pool && before.abandoned[inst] != 0 && serving(ipc, inst);
    for (DriveQueue& q : d.dq[inst]) {
      q.lock = 0;
      q.outstanding = 0;
      for (uint32_t& st : q.status) {
        if (!(st & kAbandoned)) continue;
        if (keep)
          ++q.outstanding;
        else
          st = kDone | kStInternal;
      }
    }
    if (!keep) continue;
    sc.abandoned[inst] = before.abandoned[inst];
    for (uint32_t i = 0; i < sc.pages; ++i) {
      if (!(before.parked[i] >> inst & 1)) continue;
      if (!sc.parked[i]) ++sc.parked_nr;
      // Every page was given back when the last generation ended.
      sc.parked[i] |= 1u << inst;
      sc.used[i / 64] |= 1ull << (i % 64);
      sc.returned[i / 64] |= 1ull << (i % 64);
    }
  }
}

// f80: the state of a new generation.
void k_f80(const uint64_t*) {
  if (!first_warp()) return;
  auto* d = static_cast<DeviceState*>(devrt::variable("raid_cmd_pool"));
  if (!d) return;
  d->stop = 0;
  std::memset(d->pd_bad, 0, sizeof d->pd_bad);
  for (auto& g : d->gq)
    for (auto& q : g) q.lock = 0;
  d->work.lock = 0;
  d->work.head = d->work.tail = d->work.taken = d->work.idle_nr = 0;
  std::memset(d->take_lock, 0, sizeof d->take_lock);
  std::memset(d->watch_page, 0, sizeof d->watch_page);
  std::memset(d->stripe_locks, 0, sizeof d->stripe_locks);
  std::memset(&d->rebuild, 0, sizeof d->rebuild);
  // Scratch pages: the GPU pool of the first described node, after its
  // page-address table (8 bytes per page of the pool).
  const Scratch before = d->scratch;
  std::memset(&d->scratch, 0, sizeof d->scratch);
  const auto* pool = static_cast<const ZEMRA_DMA_Pool*>(devrt::variable("dma_pool"));
  const auto* offs = static_cast<const int64_t*>(devrt::variable("addr_offs"));
  if (pool && offs && pool->node_nr > 0 && pool->node_ids[0] < kMaxDmaNodes) {
    int n = pool->node_ids[0];
    uint32_t table = (pool->gpu_pages * 8 + 4095) / 4096;
    uint32_t skip = pool->gpu_lead_pages + table;
    if (pool->gpu_pages > skip) {
      uint32_t usable = pool->gpu_pages - skip;
      d->scratch.pages = usable < kScratchMax ? usable : kScratchMax;
      d->scratch.first_bus = pool->gpu_pool[n] + uint64_t(skip) * 4096;
      d->scratch.bus_to_gpu = offs[256 + n];
    }
  }
  keep_parked(*d, before);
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
  if (g == kIpcDriveGroups + 1) return background(c);
  c.worker = kPrimaryBlocksMax * kPrimaryWarps + g;  // below kWorkerSlots
  if (g <= kIpcDriveGroups + kRebuildWarps) return rebuild_helper(c, g - kIpcDriveGroups - 1);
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
