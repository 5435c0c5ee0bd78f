// The device kernels between a hand-driven group queue and members whose
// queues a small loop of the test serves against memory.
#include "zemraserver/gpu/device/kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hostsim/dma_wait.h"
#include "zemraserver/common/test_wait.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/gpu_test_env.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/gpu/kernel_launch.h"
#include "zemraserver/gpu/supervision.h"

namespace zemra {
namespace {

using namespace std::chrono_literals;
using hostsim::json;
using testing::eventually;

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
  std::atomic<uint16_t> fail_status{0};  // answers every command with this status
  std::atomic<bool> quit{false};
  std::thread th;

  void serve() {
    uint32_t head = 0, tail_cq = 0;
    uint8_t phase = 1;
    while (!quit) {
      uint32_t seq = hostsim::dma::wake_seq(sq_db);
      uint32_t tail = std::atomic_ref<uint32_t>(*sq_db).load();
      if (tail == head || silent) {
        hostsim::dma::wait(sq_db, seq, 20ms);
        continue;
      }
      while (head != tail) {
        const uint8_t* e = sq_host + head * 64;
        head = (head + 1) % entries;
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
        if (status == 0 && (op == 1 || op == 2)) {
          EXPECT_LE(len, kBlock);  // PRP1 only
          uint8_t* buf = reinterpret_cast<uint8_t*>(prp1 + host_off);
          if (op == 1) std::memcpy(data.data() + off, buf, len);
          if (op == 2) std::memcpy(buf, data.data() + off, len);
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
    }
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
};

class DeviceKernels : public ::testing::Test {
 protected:
  // A group of `n` members of `member_blocks` blocks each in mode `mode`.
  void open(uint16_t mode, int n, uint64_t group_blocks, uint64_t member_blocks) {
    if (env) free_gpu_tables();
    env.reset();  // one simulated host at a time
    env = std::make_unique<testing::GpuEnv>(
        testing::gpu_machine({}, {{"nodes", {0}}, {"kern_pages", 512}, {"gpu_pages", 64}}));
    ASSERT_TRUE(env->open_gpu());
    ASSERT_TRUE(env->open_dma());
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
    ASSERT_EQ(init_gpu_resources(pool, env->dma->addr_offs(), 0, 0, 0, nullptr, 0, 0, nullptr), 0);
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
  }
  void TearDown() override {
    if (thread.joinable()) kick_stop();
    for (auto& d : drives) {
      d->quit = true;
      hostsim::dma::wake(d->sq_db);
      d->th.join();
    }
    free_gpu_tables();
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
        out = {uint16_t(dw3 & 0xFFFF), uint16_t((dw3 >> 17) & 0x7FFF), uint16_t(dw2 & 0xFFFF)};
        EXPECT_EQ(dw2 >> 16, uint32_t(kQid));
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
  // One command start to finish: its status.
  uint16_t io(uint8_t op, uint64_t slba, uint32_t count, uint32_t first = 0) {
    uint16_t cid = submit(op, slba, count, first);
    Completion c;
    EXPECT_TRUE(reap(c));
    EXPECT_EQ(c.cid, cid);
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
  void written_mirror(uint32_t count) {
    open(2, 2, 32, 32);
    launch();
    fill(0, 0, count);
    ASSERT_EQ(io(0x01, 0, count), 0);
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

// The layout, computed here independently of the device code. Data block b
// of the group: (member slot, member block) of each copy.
struct Layout {
  uint16_t mode;
  int n;
  uint64_t blocks;
  uint32_t data() const { return mode == 1 || mode == 3 ? n : mode == 2 ? 1 : mode == 4 ? n - 1 : n - 2; }
  uint64_t member_blocks() const { return mode == 2 ? blocks : mode == 3 ? blocks * 2 / n : blocks / data(); }
  int p_of(uint64_t s) const { return n - 1 - int(s % n); }
  int q_of(uint64_t s) const { return (p_of(s) + 1) % n; }
  std::vector<std::pair<int, uint64_t>> copies(uint64_t b) const {
    switch (mode) {
      case 1: return {{int(b % n), b / n}};
      case 2: {
        std::vector<std::pair<int, uint64_t>> v;
        for (int i = 0; i < n; ++i) v.push_back({i, b});
        return v;
      }
      case 3: {
        int j = int(b % n);
        uint64_t s = b / n;
        return {{j, s}, {n - 1 - j, member_blocks() / 2 + s}};
      }
      case 4: {
        uint64_t s = b / data();
        return {{(p_of(s) + 1 + int(b % data())) % n, s}};
      }
      case 5: {
        uint64_t s = b / data();
        return {{(p_of(s) + 2 + int(b % data())) % n, s}};
      }
    }
    return {};
  }
};

uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}

struct ModeCase {
  uint16_t mode;
  int members;
};

TEST_F(DeviceKernels, WritesLandWhereTheLayoutSaysAndReadBack) {
  const ModeCase cases[] = {{1, 2}, {1, 4}, {2, 2}, {3, 4}, {4, 3}, {4, 5}, {5, 4}, {5, 6}};
  for (const auto& mc : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << mc.mode << " members " << mc.members);
    const Layout lay{mc.mode, mc.members, 48};
    if (thread.joinable()) kick_stop();
    for (auto& d : drives) {
      d->quit = true;
      hostsim::dma::wake(d->sq_db);
      d->th.join();
    }
    drives.clear();
    sq_tail = cq_head = 0;
    cq_phase = 1;
    open(mc.mode, mc.members, lay.blocks, lay.member_blocks());
    launch();
    // One long command with a PRP list, one of two pages, one of one page
    // (partial stripes at both ends, full stripes between).
    fill(0, 3, 40);
    ASSERT_EQ(io(0x01, 3, 40, 0), 0);
    fill(100, 44, 2);
    ASSERT_EQ(io(0x01, 44, 2, 100), 0);
    fill(110, 47, 1);
    ASSERT_EQ(io(0x01, 47, 1, 110), 0);
    for (uint64_t b : {3ull, 20ull, 42ull, 44ull, 45ull, 47ull}) {
      for (auto [m, mb] : lay.copies(b))
        for (size_t i = 0; i < kBlock; i += 97)
          ASSERT_EQ(member_block(m, mb)[i], pattern(b, i)) << "block " << b << " member " << m;
    }
    if (mc.mode >= 4) {
      // Parity of every stripe, by plain byte loops.
      for (uint64_t s = 0; s < lay.member_blocks(); ++s) {
        for (size_t i = 0; i < kBlock; ++i) {
          uint8_t p = 0, q = 0, gj = 1;
          for (uint32_t j = 0; j < lay.data(); ++j) {
            auto [m, mb] = lay.copies(s * lay.data() + j)[0];
            uint8_t v = member_block(m, mb)[i];
            p ^= v;
            q ^= gf_mul(gj, v);
            gj = gf_mul(gj, 2);
          }
          ASSERT_EQ(member_block(lay.p_of(s), s)[i], p) << "P of stripe " << s << " byte " << i;
          if (mc.mode == 5) ASSERT_EQ(member_block(lay.q_of(s), s)[i], q) << "Q of stripe " << s << " byte " << i;
        }
      }
    }
    std::memset(page(200), 0, 50 * kBlock);
    ASSERT_EQ(io(0x02, 3, 40, 200), 0);
    EXPECT_TRUE(holds(200, 3, 40));
    ASSERT_EQ(io(0x02, 47, 1, 250), 0);
    EXPECT_TRUE(holds(250, 47, 1));
    // Write Zeroes clears every copy.
    ASSERT_EQ(io(0x08, 20, 2), 0);
    for (auto [m, mb] : lay.copies(21)) EXPECT_EQ(member_block(m, mb)[5], 0);
    ASSERT_EQ(io(0x02, 19, 4, 260), 0);
    EXPECT_TRUE(holds(260, 19, 1));
    EXPECT_EQ(page(261)[7], 0);
    EXPECT_TRUE(holds(263, 22, 1));
  }
}

TEST_F(DeviceKernels, DegradedParityGroupsRebuildReadsAndTakeWrites) {
  struct Case {
    uint16_t mode;
    int members;
    std::vector<int> lost;
    bool silent;
  };
  const Case cases[] = {{4, 3, {1}, true}, {4, 5, {4}, false}, {5, 4, {0, 2}, false}, {5, 6, {1, 5}, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const Layout lay{k.mode, k.members, 48};
    if (thread.joinable()) kick_stop();
    for (auto& d : drives) {
      d->quit = true;
      hostsim::dma::wake(d->sq_db);
      d->th.join();
    }
    drives.clear();
    sq_tail = cq_head = 0;
    cq_phase = 1;
    open(k.mode, k.members, lay.blocks, lay.member_blocks());
    launch();
    fill(0, 0, 48);
    ASSERT_EQ(io(0x01, 0, 48, 0), 0);
    for (int m : k.lost) {
      if (k.silent)
        drives[m]->silent = true;
      else
        drives[m]->fail_status = 0x281;
    }
    std::memset(page(100), 0, 48 * kBlock);
    ASSERT_EQ(io(0x02, 0, 48, 100), 0);
    EXPECT_TRUE(holds(100, 0, 48));
    for (int m : k.lost) EXPECT_EQ(ipc_load(ipc->pd_state[drives[m]->inst]), k.silent ? 6u : 3u);
    // A write to the degraded group, read back through reconstruction.
    fill(200, 5, 9, 7);
    ASSERT_EQ(io(0x01, 5, 9, 200), 0);
    std::memset(page(300), 0, 9 * kBlock);
    ASSERT_EQ(io(0x02, 5, 9, 300), 0);
    EXPECT_TRUE(holds(300, 5, 9, 7));
  }
}

TEST_F(DeviceKernels, StatusOfCommandsTheGroupRefuses) {
  open(1, 2, 64, 32);
  launch();
  EXPECT_EQ(io(0x02, 64, 1), 0x80);  // past the end
  EXPECT_EQ(io(0x02, 60, 8), 0x80);  // crosses the end
  EXPECT_EQ(io(0x7F, 0, 1), 0x01);   // unknown opcode
  EXPECT_EQ(io(0x00, 0, 1), 0);      // flush
  Completion c;
  uint16_t cid = submit(0x02, 0, 1);
  ASSERT_TRUE(reap(c));
  EXPECT_EQ(c.cid, cid);
  EXPECT_EQ(c.sq_head, sq_tail);
}

TEST_F(DeviceKernels, FailedAndMissingMembersAreReportedAndMirrorsStillRead) {
  written_mirror(8);
  // Member 0 answers with a media error: reported failed, reads go on from
  // member 1.
  drives[0]->fail_status = 0x281;
  std::memset(page(20), 0, 8 * kBlock);
  ASSERT_EQ(io(0x02, 0, 8, 20), 0);
  EXPECT_TRUE(holds(20, 0, 8));
  EXPECT_EQ(ipc_load(ipc->pd_state[drives[0]->inst]), 3u);
  // Member 1 stops answering: reported missing, the read fails.
  drives[1]->silent = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(io(0x02, 0, 1, 20), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(device::kDriveTimeoutNs));
  EXPECT_EQ(ipc_load(ipc->pd_state[drives[1]->inst]), 6u);
}

TEST_F(DeviceKernels, TransferErrorsCountAndLeaveTheDrive) {
  written_mirror(1);
  drives[0]->fail_status = 0x04;
  drives[1]->fail_status = 0x04;
  EXPECT_EQ(io(0x02, 0, 1, 5), 0x04);
  EXPECT_GE(ipc_load(ipc->dma_err_cnt[drives[0]->inst]) + ipc_load(ipc->dma_err_cnt[drives[1]->inst]), 2u);
  EXPECT_EQ(ipc_load(ipc->pd_state[drives[0]->inst]), 0u);
}

TEST_F(DeviceKernels, AKickDuringSteadyWritesLosesNoAcknowledgedWrite) {
  open(1, 2, 256, 128);
  launch();
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    for (int i = 0; i < 3 && !done; ++i) {
      std::this_thread::sleep_for(30ms);
      kick_stop();
      launch();
    }
  });
  std::vector<bool> acked(256, false);
  // Eight commands in flight at a time, each block in its own page.
  uint32_t inflight = 0;
  std::vector<uint64_t> order;
  for (uint64_t b = 0; b < 256; ++b) {
    fill(uint32_t(b), b, 1, 9);
    submit(0x01, b, 1, uint32_t(b));
    order.push_back(b);
    if (++inflight == 8) {
      Completion c;
      ASSERT_TRUE(reap(c));
      ASSERT_EQ(c.status, 0);
      acked[c.cid - 1] = true;
      --inflight;
    }
  }
  while (inflight) {
    Completion c;
    ASSERT_TRUE(reap(c));
    ASSERT_EQ(c.status, 0);
    acked[c.cid - 1] = true;
    --inflight;
  }
  done = true;
  kicker.join();
  for (uint64_t b = 0; b < 256; ++b) {
    ASSERT_TRUE(acked[b]);
    for (auto [m, mb] : Layout{1, 2, 256}.copies(b)) ASSERT_EQ(member_block(m, mb)[11], pattern(b, 11, 9)) << b;
  }
}

TEST_F(DeviceKernels, HeartbeatsStayFreshWhileIdle) {
  open(1, 2, 64, 32);
  launch();
  std::this_thread::sleep_for(1500ms);
  uint32_t now = uint32_t(std::time(nullptr));
  for (int i = 0; i < 36; ++i) {
    uint32_t w = ipc_load(ipc->primary_heartbeat[i]);
    EXPECT_TRUE(w == 0 || now - w < 3) << "primary " << i;
  }
  for (int i = 0; i < 96; ++i) {
    uint32_t w = ipc_load(ipc->secondary_heartbeat[i]);
    EXPECT_TRUE(w == 0 || now - w < 3) << "secondary " << i;
  }
}

}  // namespace
}  // namespace zemra
