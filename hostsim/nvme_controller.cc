/*
 * Runs one thread per driver instance in this process that fetches commands from the instance's
 * I/O submission queues, carries them out against the disk's backing file and posts completions.
 * Each time the host generation changes, a Controller re-reads the driver and machine state to set
 * up its doorbells, queues and namespace. It then loops: it applies resets counted in shared
 * vendor words, serves while active, owned by this process and not disabled, and otherwise sleeps
 * on the doorbell page. change_controller writes those vendor words and wakes the pages, so a
 * reset or disable from any process reaches the thread. NvmeControllers keeps at most one
 * Controller per instance.
 */
#include "hostsim/nvme_controller.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "hostsim/dma_memory.h"
#include "hostsim/dma_wait.h"
#include "hostsim/nvme_queue.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"

namespace hostsim {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDoorbellOffset = 0x1000;
constexpr uint64_t kVendorOffset = 32 * 1024;  // in the driver's area, 16 bytes an instance
constexpr uint32_t kQueues = 65;
// 512 entries fill the 32 KiB SQ region at 64 bytes per command and the 8 KiB CQ region at 16
// bytes per completion.
constexpr uint32_t kMaxEntries = 512;
// Region bases: instance i, queue index k uses SQ region kFirstSq + i*65 + k and CQ region
// kFirstCq + i*65 + k, plus one forwarding page at kFirstForward + i. For example, 1025 + 32*65 =
// 3105, so 32 instances fit between the bases.
constexpr size_t kFirstSq = 1025, kFirstCq = 3105, kFirstForward = 5185;

// What the driver tells a controller (or its emulation) of an instance.
struct Vendor {
  std::atomic<uint32_t> resets;
  std::atomic<uint32_t> disabled;
  std::atomic<uint32_t> owner;  // pid of the process whose thread serves the queues
  uint32_t reserved;
};

// Signal 0 only probes whether the process exists; EPERM still means it exists, so only ESRCH
// counts as gone.
bool alive(uint32_t pid) { return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH; }

// Instance 3's words start at byte 32768 + 3*16 of the driver area; callers treat a null result as
// nothing to act on.
Vendor* vendor_words(const DmaMemory& mem, int inst) {
  return reinterpret_cast<Vendor*>(
      dma_address(mem, dma_driver_area(mem) + kVendorOffset + uint64_t(inst) * sizeof(Vendor), sizeof(Vendor)));
}

// Instances are keyed by decimal string; both misses return a null json.
json driver_instance(Host& host, int inst) {
  auto st = host.state_view("driver");
  if (!st->contains("instances")) return nullptr;
  const json& all = (*st)["instances"];
  auto it = all.find(std::to_string(inst));
  return it == all.end() ? json() : *it;
}

// The register page of instance `inst`, or null.
uint8_t* register_page(Host& host, const DmaMemory& mem, int inst) {
  json i = driver_instance(host, inst);
  if (i.is_null() || i.value("kind", std::string()) != "nvme") return nullptr;
  json c = find_controller(*host.view(), i.value("controller", std::string()));
  if (c.is_null()) return nullptr;
  // Two pages: the registers, and the doorbells at kDoorbellOffset.
  return dma_address(mem, controller_register_base(c, inst), 2 * 4096);
}

// Serves one instance's queues on its own thread, from construction to destruction.
class Controller {
 public:
  Controller(Host& host, DmaMemory& mem, int inst) : host_(host), mem_(mem), inst_(inst) {
    // thread_ is assigned in the body, after every other member has been initialised, so run()
    // never sees a half-built object.
    thread_ = std::thread([this] { run(); });
  }
  ~Controller() {
    stop_.store(true);
    // Waking the page the thread sleeps on lets join return without waiting out the 100 ms
    // timeout.
    if (const void* p = waiting_on_.load()) dma::wake(p);
    thread_.join();
    if (vendor_) {
      uint32_t me = uint32_t(::getpid());
      // Gives up ownership only if this process still holds it, so another process's claim is
      // never cleared.
      vendor_->owner.compare_exchange_strong(me, 0);
    }
    record_counts(true);
    if (ns_.fd >= 0) ::close(ns_.fd);
  }

 private:
  // Re-reads what the controller depends on from the host's state.
  void refresh() {
    // Cleared first, so every early return leaves the controller serving nothing.
    active_ = false;
    json i = driver_instance(host_, inst_);
    std::string kind = i.is_null() ? "" : i.value("kind", std::string());
    if (kind != "nvme" && kind != "blk") return;
    auto m = host_.view();
    std::string disk = i.value("disk", std::string());
    if (disk.empty()) return;
    const auto& regions = dma_prealloc_regions(mem_);
    vendor_ = vendor_words(mem_, inst_);
    // Default doorbells for the blk emulation: the forwarding page with stride 4, 65 queues of 512
    // entries, 512-byte blocks and no transfer limit.
    uint8_t* forward = dma_address(mem_, regions[kFirstForward + inst_], 4096);
    uint8_t* db = forward;
    uint32_t stride = 4, entries = kMaxEntries, nq = kQueues, lba_shift = 9;
    uint64_t max_transfer = 0;
    if (kind == "nvme") {
      json c = find_controller(*m, i.value("controller", std::string()));
      if (c.is_null() || !controller_is_bound(*m, c)) return;
      id_ = c.value("id", std::string());
      json q = c.value("query", json::object());
      uint8_t* regs = dma_address(mem_, controller_register_base(c, inst_), 2 * 4096);
      auto st = host_.state_view("driver");
      // An instance listed under "dblfw" keeps the forwarding page and stride 4, even for an NVMe
      // drive.
      bool forwarded = st->contains("dblfw") && (*st)["dblfw"].contains(std::to_string(inst_));
      if (!forwarded) {
        db = regs ? regs + kDoorbellOffset : nullptr;
        stride = q.value("doorbell_stride", 4u);
      }
      uint32_t depth = q.value("qdepth_log2", 9u);
      // For example, qdepth_log2 2 gives 4 entries, and any value of 9 or more gives 512.
      entries = depth >= 9 ? kMaxEntries : (1u << depth);
      // The admin queue is not counted, so the default of 64 queues becomes 65, capped at kQueues.
      nq = std::min<uint32_t>(q.value("queues", 64u) + 1, kQueues);
      // The query's lba_shift wins, then the controller's lbads, then 9; lbads 12 means 4096-byte
      // blocks.
      lba_shift = q.value("lba_shift", c.value("lbads", 9u));
      // The default of 64 pages allows 256 KiB per command.
      max_transfer = uint64_t(q.value("mdts_pages", 64u)) * 4096;
    } else {
      id_ = disk;  // the driver's emulation of a controller for a disk
    }
    // The highest doorbell, qid 65's CQ head at 131*stride, must fit in one page: 4096/132 = 31 is
    // the largest accepted stride.
    if (!db || !vendor_ || stride < 4 || stride > 4096 / (2 * kQueues + 2)) return;
    doorbells_ = db;
    // The namespace: the whole disk in the controller's LBA format.
    if (disk != disk_) {
      // The file is reopened only when the disk id changes; a disk entry without a file leaves fd
      // at -1, and the method returns below.
      if (ns_.fd >= 0) ::close(ns_.fd);
      ns_.fd = -1;
      disk_ = disk;
      for (const auto& d : section(*m, "disks"))
        if (d.value("id", std::string()) == disk && d.contains("file")) {
          ns_.file = host_.path(d["file"].get<std::string>());
          ns_.fd = ::open(ns_.file.c_str(), O_RDWR | O_CLOEXEC);
          ns_.bytes = d.value("size", uint64_t{0});
        }
    }
    if (ns_.fd < 0) return;
    ns_.memory = &mem_;
    ns_.drive = disk;
    ns_.lba_shift = lba_shift;
    ns_.max_transfer = max_transfer;
    // Queue pairs are rebuilt, losing their progress, only when the count, the doorbell location
    // or the depth changes; otherwise queue state survives the refresh.
    if (qps_.size() != nq || qps_[0].sq_tail != reinterpret_cast<std::atomic<uint32_t>*>(db + 2 * stride) ||
        qps_[0].sq_entries != entries) {
      qps_.assign(nq, {});
      for (uint32_t k = 0; k < nq; ++k) {
        auto& p = qps_[k];
        uint32_t qid = k + 1;
        p.sqid = uint16_t(qid);
        p.sq = dma_address(mem_, regions[kFirstSq + inst_ * kQueues + k], 32 * 1024);
        p.cq = dma_address(mem_, regions[kFirstCq + inst_ * kQueues + k], 8 * 1024);
        p.sq_entries = p.cq_entries = entries;
        // With stride 4, qid 1's SQ tail is at byte 8 and its CQ head at byte 12.
        p.sq_tail = reinterpret_cast<std::atomic<uint32_t>*>(db + 2 * qid * stride);
        p.cq_head = reinterpret_cast<std::atomic<uint32_t>*>(db + (2 * qid + 1) * stride);
        if (!p.sq || !p.cq) {
          // An unmapped region leaves no queues at all, and active_ stays false.
          qps_.clear();
          return;
        }
      }
    }
    // A pulled drive answers nothing: its queues stay as they are.
    active_ = !disk_pulled(host_, disk);
  }

  void run() {
    // All-ones values force a refresh on the first pass, and a queue reset on the first look at
    // the count unless the count equals ~0.
    uint64_t gen = ~uint64_t{0};
    uint32_t resets = ~0u;
    while (!stop_.load()) {
      if (host_.generation() != gen) {
        gen = host_.generation();
        refresh();
      }
      const void* page = doorbells_ ? static_cast<const void*>(doorbells_) : &idle_word_;
      // waiting_on_ is published and the wake sequence taken before stop_ and the queues are
      // checked, so a wake that arrives later changes seq and the wait below returns at once.
      waiting_on_.store(page);
      // The sequence number taken here is what the wait below compares against, so wakes after
      // this point are not missed.
      uint32_t seq = dma::wake_seq(page);
      if (stop_.load()) break;
      size_t served = 0;
      if (vendor_) {
        uint32_t r = vendor_->resets.load(std::memory_order_acquire);
        if (r != resets) {
          // A new reset count empties every queue before anything is served.
          for (auto& q : qps_) q.reset();
          resets = r;
        }
        // A change of the host (a pull, a new binding) is looked at before
        // the next command.
        if (active_ && owns() && !vendor_->disabled.load(std::memory_order_acquire))
          served = nvme::serve(host_, ns_, qps_, counts_, [&] {
            // Checked between commands, so serve stops when the controller is disabled or the host
            // changes, and refresh runs before the next command.
            return vendor_->disabled.load(std::memory_order_acquire) || host_.generation() != gen;
          });
      }
      if (served) {
        busy_ = true;
        // Work was done, so the loop polls again without sleeping.
        continue;
      }
      // Counts are journaled only when the queues are idle.
      record_counts(false);
      // Right after work the next command usually follows at once.
      if (busy_) dma::wait_spin(page, seq, 20us, 100ms);
      else dma::wait(page, seq, 100ms);
      busy_ = false;
    }
  }

  // One process of the host serves a controller's queues: the first that
  // runs it, until it ends.
  bool owns() {
    uint32_t me = uint32_t(::getpid()), cur = vendor_->owner.load(std::memory_order_acquire);
    if (cur == me) return true;
    // A dead or absent owner is taken over by compare-exchange; if another process wins that race,
    // the exchange fails and this one does not serve.
    if (cur != 0 && alive(cur)) return false;
    return vendor_->owner.compare_exchange_strong(cur, me);
  }

  // The journal keeps counts: at most one line a second while they change.
  void record_counts(bool last) {
    auto now = std::chrono::steady_clock::now();
    // Nothing is written when the totals have not moved; outside the final call, nothing is
    // written within a second of the last line.
    if (counts_.total() == recorded_ || (!last && now - recorded_at_ < 1s)) return;
    recorded_ = counts_.total();
    recorded_at_ = now;
    host_.journal().record("NvmeCounts", {{"controller", id_}, {"instance", inst_},
                                          {"reads", counts_.reads}, {"writes", counts_.writes},
                                          {"flushes", counts_.flushes}, {"write_zeroes", counts_.zeroes},
                                          {"deallocates", counts_.deallocs}, {"errors", counts_.errors},
                                          {"read_bytes", counts_.read_bytes},
                                          {"written_bytes", counts_.written_bytes}});
  }

  Host& host_;
  DmaMemory& mem_;
  const int inst_;
  std::atomic<bool> stop_{false};
  std::atomic<const void*> waiting_on_{nullptr};
  uint32_t idle_word_ = 0;
  bool active_ = false;
  bool busy_ = false;
  std::string id_, disk_;
  uint8_t* doorbells_ = nullptr;
  Vendor* vendor_ = nullptr;
  nvme::Namespace ns_;
  std::vector<nvme::QueuePair> qps_;
  nvme::Counts counts_;
  uint64_t recorded_ = 0;
  std::chrono::steady_clock::time_point recorded_at_{};
  std::thread thread_;
};

}  // namespace

// The controllers running in this process, by driver instance.
class NvmeControllers {
 public:
  explicit NvmeControllers(Host& host) : host_(host) {}
  // Under the mutex, only the first call per instance creates a controller; later calls, even with
  // other memory, change nothing.
  void start(DmaMemory& mem, int inst) {
    std::lock_guard<std::mutex> g(mu_);
    auto& c = running_[inst];
    if (!c) c = std::make_unique<Controller>(host_, mem, inst);
  }

 private:
  Host& host_;
  std::mutex mu_;
  std::map<int, std::unique_ptr<Controller>> running_;
};

uint64_t controller_register_base(const json& controller, int inst) {
  json q = controller.value("query", json::object());
  // Without a register_base, instance 1's window is 0xF0010000, each instance getting 64 KiB.
  return q.value("register_base", uint64_t{0xF0000000} + uint64_t(inst) * 0x10000);
}

void start_nvme_controller(Host& host, int inst) {
  // Only instances 0..31 have regions in the layout above.
  if (inst < 0 || inst >= 32) return;
  DmaMemory* mem = dma_memory(host);  // made first, so it goes last
  if (!mem) return;
  host.state<NvmeControllers>().start(*mem, inst);
}

void nvme_registers_mapped(Host& host, uint64_t bus, uint64_t len) {
  auto st = host.state_view("driver");
  if (!st->contains("instances")) return;
  auto m = host.view();
  for (auto it = (*st)["instances"].begin(); it != (*st)["instances"].end(); ++it) {
    if (it.value().value("kind", std::string()) != "nvme") continue;
    int inst = std::stoi(it.key());
    json c = find_controller(*m, it.value().value("controller", std::string()));
    if (c.is_null()) continue;
    uint64_t base = controller_register_base(c, inst);
    // Overlap test of the half-open ranges [bus, bus+len) and [base, base+0x10000); for example,
    // mapping 0xF0001000 with length 4096 starts instance 0.
    if (bus < base + 0x10000 && base < bus + len) start_nvme_controller(host, inst);
  }
}

static void change_controller(Host& host, int inst, bool reset) {
  DmaMemory* mem = dma_memory(host);
  Vendor* v = mem ? vendor_words(*mem, inst) : nullptr;
  if (!v) return;
  // The doorbells the instance may use: the controller's registers (an
  // NVMe drive) and the forwarding page.
  uint8_t* regs = register_page(host, *mem, inst);
  uint8_t* pages[2] = {regs ? regs + kDoorbellOffset : nullptr,
                       dma_address(*mem, dma_prealloc_regions(*mem)[kFirstForward + inst], 4096)};
  if (reset) {
    v->disabled.store(1);  // nothing is fetched while the doorbells go back to 0
    // Clears all 1024 words of each 4 KiB doorbell page.
    for (uint8_t* p : pages)
      if (p)
        for (size_t w = 0; w < 1024; ++w)  // doorbells are read as they change
          reinterpret_cast<std::atomic<uint32_t>*>(p)[w].store(0, std::memory_order_relaxed);
    // The count is bumped only after the doorbells are zero, so the thread empties its queues
    // against zeroed tails; disabled is cleared afterwards.
    v->resets.fetch_add(1);
    v->disabled.store(0);
  } else {
    // A disable only sets the flag; only a reset clears it again.
    v->disabled.store(1);
  }
  for (uint8_t* p : pages)
    if (p) dma::wake(p);
}

void nvme_controller_reset(Host& host, int inst) {
  if (inst >= 0 && inst < 32) change_controller(host, inst, true);
}

void nvme_controller_disable(Host& host, int inst) {
  if (inst >= 0 && inst < 32) change_controller(host, inst, false);
}

}  // namespace hostsim
