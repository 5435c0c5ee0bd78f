// Test rig of the device kernels: a simulated host with one drive group,
// its queue driven by hand as the kernel driver would, and members whose
// first queue pair a small loop serves against memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/dma_wait.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/gpu/kernel_launch.h"

namespace zemra::testing {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 4096;
constexpr int kDg = 1;
constexpr int kQid = 3;

// A member drive: its queue pair 1 served by a thread against memory.
struct FakeDrive {
  int inst = 0;
  std::vector<uint8_t> data;
  NVMeQueuePair* qp = nullptr;
  uint8_t* sq_host = nullptr;
  uint8_t* cq_host = nullptr;
  uint32_t* sq_db = nullptr;
  uint32_t* cq_db = nullptr;
  int64_t host_off = 0;  // host - bus in the kernel pool
  uint32_t entries = 512;
  std::atomic<bool> silent{false};     // completes nothing
  std::atomic<bool> held{false};       // takes nothing off its queue until released
  // Takes commands off its queue but carries them out (late) only once
  // answer_late() is called.
  std::atomic<bool> late{false};
  std::atomic<int> late_left{0};  // commands kept late, not carried out yet
  std::atomic<uint16_t> fail_status{0};  // answers every command with this status
  std::atomic<bool> quit{false};
  std::atomic<int> bad_commands{0};
  std::atomic<int> data_commands{0};  // Read, Write, Write Zeroes
  std::atomic<uint32_t> most_blocks{0};  // the largest of them, in 4 KiB blocks
  std::atomic<uint64_t> blocks_read{0};  // 4 KiB blocks read by Read commands
  std::mutex pages_mu;
  std::vector<uint64_t> pages_kept;  // bus addresses of the pages (data, PRP list) of commands kept late
  std::vector<uint64_t> pages_used;  // ... of the commands carried out
  std::thread th;

  void answer_late() {
    late = false;
    hostsim::dma::wake(sq_db);
  }
  void serve() {
    uint32_t head = 0;
    std::vector<std::vector<uint8_t>> kept;
    while (!quit) {
      uint32_t seq = hostsim::dma::wake_seq(sq_db);
      uint32_t tail = std::atomic_ref<uint32_t>(*sq_db).load();
      if (!late && !kept.empty()) {
        for (const auto& e : kept) {
          carry_out(e.data(), head);
          late_left--;
        }
        kept.clear();
        continue;
      }
      if (tail == head || silent || held) {
        hostsim::dma::wait(sq_db, seq, 1s);
        continue;
      }
      while (head != tail) {
        const uint8_t* e = sq_host + head * 64;
        head = (head + 1) % entries;
        const bool keep = late;
        {
          std::lock_guard<std::mutex> l(pages_mu);
          for (uint64_t p : command_pages(e)) (keep ? pages_kept : pages_used).push_back(p);
        }
        if (keep) {
          kept.emplace_back(e, e + 64);
          late_left++;
        } else {
          carry_out(e, head);
        }
      }
    }
  }
  // The pages a command names: its data pages, and its PRP list's.
  std::vector<uint64_t> command_pages(const uint8_t* e) const {
    uint64_t prp1, prp2;
    std::memcpy(&prp1, e + 24, 8);
    std::memcpy(&prp2, e + 32, 8);
    const uint64_t len = uint64_t((le32(e + 48) & 0xFFFF) + 1) * 512;
    std::vector<uint64_t> out;
    if (e[0] != 1 && e[0] != 2) return out;
    if (len > 2 * kBlock) out.push_back(prp2 / kBlock * kBlock);
    prp_pages(prp1, prp2, len, out);
    return out;
  }
  uint32_t tail_cq = 0;
  uint8_t phase = 1;
  // Carries out one command and posts its completion (`head`: the queue's head).
  void carry_out(const uint8_t* e, uint32_t head) {
    uint8_t op = e[0];
    uint16_t cid = uint16_t(le32(e) >> 16);
    uint64_t slba;
    std::memcpy(&slba, e + 40, 8);
    uint32_t nlb = (le32(e + 48) & 0xFFFF) + 1;
    uint64_t prp1;
    std::memcpy(&prp1, e + 24, 8);
    uint16_t status = fail_status;
    uint64_t off = slba * 512, len = uint64_t(nlb) * 512;
    if (status == 0 && op != 0 && off + len > data.size()) status = 0x80;
    if (op == 1 || op == 2 || op == 8) {
      data_commands++;
      uint32_t blocks = uint32_t(len / kBlock);
      if (blocks > most_blocks) most_blocks = blocks;
      if (op == 2) blocks_read += blocks;
    }
    if (status == 0 && (op == 1 || op == 2)) {
      uint64_t prp2;
      std::memcpy(&prp2, e + 32, 8);
      std::vector<uint64_t> pages;
      if (!prp_pages(prp1, prp2, len, pages)) {
        bad_commands++;
        status = 0x04;  // Data Transfer Error
      }
      for (size_t k = 0; k < pages.size() && status == 0; ++k) {
        uint8_t* buf = reinterpret_cast<uint8_t*>(pages[k] + host_off);
        uint64_t n = std::min<uint64_t>(kBlock, len - k * kBlock);
        if (op == 1) std::memcpy(data.data() + off + k * kBlock, buf, n);
        if (op == 2) std::memcpy(buf, data.data() + off + k * kBlock, n);
      }
    } else if (status == 0 && op == 8) {
      std::memset(data.data() + off, 0, len);
    }
    uint8_t* c = cq_host + tail_cq * 16;
    uint32_t dw2 = head | 1u << 16;
    std::memcpy(c + 8, &dw2, 4);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(c + 12))
        .store(cid | uint32_t(phase) << 16 | uint32_t(status) << 17);
    hostsim::dma::wake(c);
    if (++tail_cq == entries) {
      tail_cq = 0;
      phase ^= 1;
    }
  }
  // The pages of a transfer of `len` bytes: PRP1, then PRP2 or the PRP list
  // it points at (the last entry of a list page chains to the next). False
  // for a pointer that is not page-aligned (list pointers: 8-byte aligned).
  bool prp_pages(uint64_t prp1, uint64_t prp2, uint64_t len, std::vector<uint64_t>& out) const {
    uint64_t n = (len + kBlock - 1) / kBlock;
    if (prp1 % kBlock) return false;
    out.push_back(prp1);
    if (n == 2) {
      out.push_back(prp2);
      return prp2 % kBlock == 0;
    }
    uint64_t list = prp2;
    while (out.size() < n) {
      if (list % 8) return false;
      const auto* e = reinterpret_cast<const uint64_t*>(list / kBlock * kBlock + host_off);
      uint64_t i = list % kBlock / 8;
      for (; i < kBlock / 8 && out.size() < n; ++i) {
        if (i == kBlock / 8 - 1 && n - out.size() > 1) break;  // the chain pointer
        if (e[i] % kBlock) return false;
        out.push_back(e[i]);
      }
      if (out.size() < n) list = e[kBlock / 8 - 1];
    }
    return true;
  }
  static uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
};

struct Completion {
  uint16_t cid = 0;
  uint16_t status = 0;
  uint16_t sq_head = 0;
  uint16_t sq_id = 0;
};

// A simulated host with one drive group on the device kernels: the group's
// queue kQid driven by hand, each member's first queue pair served by a
// FakeDrive.
class DeviceRig {
 public:
  // A group of `n` members of `member_blocks` blocks each in mode `mode`.
  bool open(uint16_t mode, int n, uint64_t group_blocks, uint64_t member_blocks,
            uint32_t gpu_pages = 64) {
    close();
    if (env) free_gpu_tables();
    env.reset();  // one simulated host at a time
    env = std::make_unique<testing::GpuEnv>(
        testing::gpu_machine({}, {{"nodes", {0}}, {"kern_pages", 1024}, {"gpu_pages", gpu_pages}}));
    if (!env->open_gpu() || !env->open_dma()) return false;
    fill_nvme_qp_table();
    const auto& pool = env->dma->descriptor();
    host_off = env->dma->addr_offs()[128];
    data_bus = pool.kern_pool[0] + 256 * kBlock;
    // The group's queues, as the service sets them up.
    DMARegion dbp = env->dma->get_dg_doorbell_page(kDg);
    std::memset(dbp.host_ptr(), 0, 4096);
    db_page = static_cast<uint8_t*>(dbp.host_ptr());
    for (int q = 1; q <= kDgQueuePairs; ++q)
      init_qp_entry(nvme_qp_table()[dg_qp_index(kDg, q)], uint16_t(q), 4, dbp,
                    env->dma->get_dg_sq(kDg, q), env->dma->get_dg_cq(kDg, q), 0);
    sq = static_cast<uint8_t*>(env->dma->get_dg_sq(kDg, kQid).host_ptr());
    cq = static_cast<uint8_t*>(env->dma->get_dg_cq(kDg, kQid).host_ptr());
    // The members' first queue pair, doorbells in their forwarding page.
    drives.clear();
    for (int i = 0; i < n; ++i) {
      auto d = std::make_unique<FakeDrive>();
      d->inst = 4 + i;
      d->data.assign(member_blocks * kBlock, 0);
      DMARegion dbl = env->dma->get_dblfw_page(d->inst);
      std::memset(dbl.host_ptr(), 0, 4096);
      DMARegion s = env->dma->get_sq(d->inst, 1, true), c = env->dma->get_cq(d->inst, 1, true);
      d->qp = &nvme_qp_table()[drive_qp_index(d->inst, 1)];
      init_qp_entry(*d->qp, 1, 4, dbl, s, c, 1);
      d->sq_host = static_cast<uint8_t*>(s.host_ptr());
      d->cq_host = static_cast<uint8_t*>(c.host_ptr());
      d->sq_db = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dbl.host_ptr()) + 8);
      d->cq_db = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dbl.host_ptr()) + 12);
      d->host_off = host_off;
      FakeDrive* raw = d.get();
      d->th = std::thread([raw] { raw->serve(); });
      drives.push_back(std::move(d));
    }
    if (init_gpu_resources(pool, env->dma->addr_offs(), 0, 0, 0, nullptr, 0, 0, nullptr) != 0)
      return false;
    ipc = static_cast<IPCPage*>(env->dma->ipc_page().host_ptr());
    clear_ipc_page(*ipc);
    uint8_t* slot = ipc->dg_slot[kDg];
    std::memcpy(slot, &mode, 2);
    uint16_t optimal = 2;
    std::memcpy(slot + 2, &optimal, 2);
    slot[4] = uint8_t(n);
    std::memcpy(slot + 16, &group_blocks, 8);
    uint64_t none = ~0ull;
    std::memcpy(slot + 24, &none, 8);
    for (int i = 0; i < n; ++i) {
      uint8_t* r = slot + 32 + 8 * i;
      r[0] = uint8_t(drives[i]->inst);
      r[1] = 1;             // PDS_ONLINE
      r[3] = 9 << 4 | 9;    // 512-byte LBAs, 512 entries
      ipc->pd_rebuild_pos[drives[i]->inst] = ~0ull;
    }
    return true;
  }
  // Stops the kernels and the members; the host stays until the next open.
  void close() {
    if (thread.joinable()) kick_stop();
    for (auto& d : drives) {
      d->quit = true;
      hostsim::dma::wake(d->sq_db);
      d->th.join();
    }
    drives.clear();
    sq_tail = cq_head = 0;
    cq_phase = 1;
    next_cid = 1;
  }
  ~DeviceRig() {
    close();
    if (env) free_gpu_tables();
  }
  void launch() {
    std::unique_lock<std::mutex> l(mu);
    ipc_store(ipc->requested_version, ipc->requested_version + 1);
    thread = std::thread([this] {
      std::unique_lock<std::mutex> g(mu);
      ipc_store(ipc->running_version, ipc->requested_version);
      run_gpu_kernels(*env->gpu, *env->dma, g, wake_cv, ack_cv, env->dma->ipc_page(), 8, 65, {});
    });
    ack_cv.wait_for(l, 5s);
  }
  // Starts the generation that runs the sweep the slot asks for, which
  // reports `total` and starts at `done`. The simulated GPU still makes up
  // sweep progress of its own; a progress report of its own kind, applied
  // once the generation runs, holds that for the generation. The members
  // take nothing until it has been applied (it rewrites the progress fields
  // once), so that every report after it is the device's.
  void launch_sweep(uint64_t total, uint64_t done) {
    for (auto& d : drives) d->held = true;
    ipc_store(ipc->primary_heartbeat[0], uint32_t(1));
    launch();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (ipc_load(ipc->primary_heartbeat[0]) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    hostsim::gpu::post_report(*env->host, {{"kind", "bg"}, {"dg", kDg}, {"total", total}, {"done", done}});
    auto taken = [&] {
      auto v = env->host->state_view("gpu_reports");
      return v && v->is_object() && v->contains("reports") && (*v)["reports"].empty();
    };
    while (!taken() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    for (auto& d : drives) {
      d->held = false;
      hostsim::dma::wake(d->sq_db);
    }
  }
  void kick_stop() {
    {
      std::lock_guard<std::mutex> l(mu);
      ipc_store(ipc->requested_version, ipc->requested_version + 1);
      wake_cv.notify_one();
    }
    thread.join();
  }
  uint8_t* page(uint32_t i) { return reinterpret_cast<uint8_t*>(data_bus + i * kBlock + host_off); }
  uint64_t bus(uint32_t i) { return data_bus + uint64_t(i) * kBlock; }

  // Queues one group command on queue kQid and rings the doorbell; the data
  // is in pages [first, first + count) of the buffer area, described with a
  // PRP list (in the page after them) when it spans more than two pages.
  uint16_t submit(uint8_t op, uint64_t slba, uint32_t count, uint32_t first = 0) {
    uint16_t cid = next_cid++;
    uint8_t* e = sq + sq_tail * 64;
    std::memset(e, 0, 64);
    uint32_t cdw0 = op | uint32_t(cid) << 16;
    std::memcpy(e, &cdw0, 4);
    uint32_t nsid = 1;
    std::memcpy(e + 4, &nsid, 4);
    uint64_t prp1 = bus(first), prp2 = 0;
    if (count == 2) prp2 = bus(first + 1);
    if (count > 2) {
      uint64_t* list = reinterpret_cast<uint64_t*>(page(first + count));
      for (uint32_t i = 1; i < count; ++i) list[i - 1] = bus(first + i);
      prp2 = bus(first + count);
    }
    if (op == 0x08) prp1 = 0;
    std::memcpy(e + 24, &prp1, 8);
    std::memcpy(e + 32, &prp2, 8);
    std::memcpy(e + 40, &slba, 8);
    uint32_t cdw12 = count - 1;
    std::memcpy(e + 48, &cdw12, 4);
    sq_tail = (sq_tail + 1) % 1024;
    auto* db = reinterpret_cast<uint32_t*>(db_page + 8 * kQid);
    std::atomic_ref<uint32_t>(*db).store(sq_tail);
    hostsim::dma::wake(db);
    return cid;
  }
  // The next completion, within `limit`.
  bool reap(Completion& out, std::chrono::milliseconds limit = 10s) {
    uint8_t* c = cq + cq_head * 16;
    auto* dw3p = reinterpret_cast<uint32_t*>(c + 12);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint32_t seq = hostsim::dma::wake_seq(c);
      uint32_t dw3 = std::atomic_ref<uint32_t>(*dw3p).load();
      if (((dw3 >> 16) & 1) == cq_phase) {
        uint32_t dw2;
        std::memcpy(&dw2, c + 8, 4);
        out = {uint16_t(dw3 & 0xFFFF), uint16_t((dw3 >> 17) & 0x7FFF), uint16_t(dw2 & 0xFFFF),
               uint16_t(dw2 >> 16)};
        if (++cq_head == 1024) {
          cq_head = 0;
          cq_phase ^= 1;
        }
        auto* hdb = reinterpret_cast<uint32_t*>(db_page + 8 * kQid + 4);
        std::atomic_ref<uint32_t>(*hdb).store(cq_head);
        hostsim::dma::wake(hdb);
        return true;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      hostsim::dma::wait(c, seq, end - now);
    }
  }
  // One command start to finish: its status, kLost when its completion did
  // not come or was not its own.
  static constexpr uint16_t kLost = 0xFFFF;
  uint16_t io(uint8_t op, uint64_t slba, uint32_t count, uint32_t first = 0) {
    uint16_t cid = submit(op, slba, count, first);
    Completion c;
    if (!reap(c) || c.cid != cid || c.sq_id != kQid) return kLost;
    return c.status;
  }
  static uint8_t pattern(uint64_t block, size_t i, uint8_t salt = 0) {
    return uint8_t((block * 131 + i * 7 + salt) ^ (i >> 8));
  }
  void fill(uint32_t first, uint64_t slba, uint32_t count, uint8_t salt = 0) {
    for (uint32_t b = 0; b < count; ++b)
      for (size_t i = 0; i < kBlock; ++i) page(first + b)[i] = pattern(slba + b, i, salt);
  }
  bool holds(uint32_t first, uint64_t slba, uint32_t count, uint8_t salt = 0) {
    for (uint32_t b = 0; b < count; ++b)
      for (size_t i = 0; i < kBlock; ++i)
        if (page(first + b)[i] != pattern(slba + b, i, salt)) return false;
    return true;
  }
  // A running two-member mirror with blocks [0, count) written.
  bool written_mirror(uint32_t count) {
    if (!open(2, 2, 32, 32)) return false;
    launch();
    fill(0, 0, count);
    return io(0x01, 0, count) == 0;
  }
  const uint8_t* member_block(int m, uint64_t mb) { return drives[m]->data.data() + mb * kBlock; }

  std::unique_ptr<testing::GpuEnv> env;
  std::vector<std::unique_ptr<FakeDrive>> drives;
  IPCPage* ipc = nullptr;
  uint8_t* db_page = nullptr;
  uint8_t *sq = nullptr, *cq = nullptr;
  uint32_t sq_tail = 0, cq_head = 0, cq_phase = 1;
  uint16_t next_cid = 1;
  int64_t host_off = 0;
  uint64_t data_bus = 0;
  std::mutex mu;
  std::condition_variable wake_cv, ack_cv;
  std::thread thread;
};

}  // namespace zemra::testing
