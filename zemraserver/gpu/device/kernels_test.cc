// The device kernels between a hand-driven group queue and members whose
// queues a small loop of the test serves against memory.
#include "zemraserver/gpu/device/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "zemraserver/gpu/device/device_rig.h"

namespace zemra {
namespace {

using namespace std::chrono_literals;
using testing::DeviceRig;
using testing::Completion;
using testing::kBlock;

struct Layout;

class DeviceKernels : public ::testing::Test, public DeviceRig {
 protected:
  // A running group laid out as `lay`.
  bool start(const Layout& lay);
  void parity_holds(const Layout& lay, uint64_t s);
  void written(const Layout& lay);
  void spares_in_rebuild(const std::vector<int>& spares, uint8_t speed);
  void layout_holds(const Layout& lay, const std::function<uint8_t(uint64_t)>& salt);
  // Waits until bg_done reaches at least `sectors`; false after 20 s.
  bool bg_reaches(uint64_t sectors) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (ipc_load(ipc->bg_done) < sectors) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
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

bool DeviceKernels::start(const Layout& lay) {
  if (!open(lay.mode, lay.n, lay.blocks, lay.member_blocks())) return false;
  launch();
  return true;
}

uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}

// P (and Q) of stripe s match its data blocks, by plain byte loops.
void DeviceKernels::parity_holds(const Layout& lay, uint64_t s) {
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
    if (lay.mode == 5) {
      ASSERT_EQ(member_block(lay.q_of(s), s)[i], q) << "Q of stripe " << s << " byte " << i;
    }
  }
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
    ASSERT_TRUE(start(lay));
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
      for (uint64_t s = 0; s < lay.member_blocks(); ++s) ASSERT_NO_FATAL_FAILURE(parity_holds(lay, s));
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

// A long command reaches each member as a few commands of consecutive
// blocks, none larger than the 32 pages every drive the service takes can
// move at once.
TEST_F(DeviceKernels, MembersGetFewCommandsWithinTheSmallestTransferSize) {
  const ModeCase cases[] = {{1, 2}, {4, 3}};
  for (const auto& mc : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << mc.mode << " members " << mc.members);
    const Layout lay{mc.mode, mc.members, 512};
    ASSERT_TRUE(start(lay));
    fill(0, 0, 256);
    for (auto& d : drives) d->data_commands = 0;
    ASSERT_EQ(io(0x01, 0, 256, 0), 0);
    std::memset(page(300), 0, 256 * kBlock);
    ASSERT_EQ(io(0x02, 0, 256, 300), 0);
    EXPECT_TRUE(holds(300, 0, 256));
    // Blocks per member and direction over 32, rounded up, and the RAID5
    // windows of stripes that split the runs.
    for (auto& d : drives) {
      EXPECT_LE(d->most_blocks, 32u);
      EXPECT_LE(d->data_commands, mc.mode == 1 ? 8 : 16);
      EXPECT_EQ(d->bad_commands, 0);
    }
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
    ASSERT_TRUE(start(lay));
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

// A degraded read reads each surviving block of the stripes it touches at
// most once (the stripes it rebuilds included), in long commands.
TEST_F(DeviceKernels, DegradedReadsReadEachBlockOnceInLongCommands) {
  struct Case {
    uint16_t mode;
    int members;
    std::vector<int> lost;
  };
  const Case cases[] = {{4, 4, {2}}, {4, 5, {0}}, {5, 6, {1}}, {5, 6, {1, 4}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members << " lost "
                                      << k.lost.size());
    const uint64_t data = k.mode == 4 ? k.members - 1 : k.members - 2, blocks = 96 * data;
    const Layout lay{k.mode, k.members, blocks};
    ASSERT_TRUE(start(lay));
    for (uint64_t b = 0; b < blocks; b += 96) {
      fill(0, b, 96);
      ASSERT_EQ(io(0x01, b, 96, 0), 0);
    }
    for (int m : k.lost) drives[m]->fail_status = 0x281;
    ASSERT_EQ(io(0x02, 0, uint32_t(2 * data), 300), 0);  // the members are reported failed
    const uint64_t first = 7, count = 256;  // not on a stripe boundary
    for (auto& d : drives) {
      d->data_commands = 0;
      d->blocks_read = 0;
    }
    std::memset(page(300), 0, count * kBlock);
    ASSERT_EQ(io(0x02, first, uint32_t(count), 300), 0);
    EXPECT_TRUE(holds(300, first, uint32_t(count)));
    const uint64_t stripes = (first + count - 1) / data - first / data + 1;
    uint64_t read = 0;
    for (int m = 0; m < k.members; ++m) {
      if (std::find(k.lost.begin(), k.lost.end(), m) != k.lost.end()) continue;
      read += drives[m]->blocks_read;
      EXPECT_LE(drives[m]->data_commands, 8) << "member " << m;
    }
    EXPECT_LE(read, stripes * uint64_t(k.members - int(k.lost.size())));
  }
}

TEST_F(DeviceKernels, WideParityGroupsWorkThroughAFewScratchPages) {
  // 4 pages: one before the page-address table, one for it, two to use.
  const Layout lay{5, 8, 48};
  ASSERT_TRUE(open(lay.mode, lay.n, lay.blocks, lay.member_blocks(), 4));
  launch();
  fill(0, 0, 48);
  ASSERT_EQ(io(0x01, 0, 48, 0), 0);
  fill(60, 7, 3, 5);  // a partial stripe: old data and parity are read
  ASSERT_EQ(io(0x01, 7, 3, 60), 0);
  drives[3]->fail_status = 0x281;
  drives[6]->fail_status = 0x281;
  std::memset(page(100), 0, 48 * kBlock);
  ASSERT_EQ(io(0x02, 0, 48, 100), 0);
  EXPECT_TRUE(holds(100, 0, 7));
  EXPECT_TRUE(holds(107, 7, 3, 5));
  EXPECT_TRUE(holds(110, 10, 38));
}

TEST_F(DeviceKernels, ParityWritesWithoutScratchPagesAreRefused) {
  ASSERT_TRUE(open(4, 3, 48, 24, 2));  // the pool holds nothing but its table
  launch();
  fill(0, 0, 2);
  EXPECT_EQ(io(0x01, 0, 2, 0), 0x06);
  EXPECT_EQ(io(0x02, 0, 2, 0), 0);  // optimal reads need none
}

TEST_F(DeviceKernels, AMemberInRebuildIsWrittenEverywhereAndReadOnlyBelowItsPosition) {
  ASSERT_TRUE(open(2, 2, 32, 32));
  ipc->dg_slot[testing::kDg][32 + 8 + 1] = 5;  // member 1: PDS_REBUILD
  ipc->pd_rebuild_pos[drives[1]->inst] = 10 * 8;  // rebuilt up to block 10
  launch();
  fill(0, 0, 20);
  ASSERT_EQ(io(0x01, 0, 20), 0);
  ASSERT_TRUE(bg_reaches(32 * 8));  // the rebuild touches the members no more
  // Block 2 lies below the rebuild position: only the write put it there.
  for (uint64_t b : {2ull, 15ull}) EXPECT_EQ(member_block(1, b)[33], pattern(b, 33));
  // Member 0 alone holds what blocks 10 and above read back.
  for (uint64_t b = 0; b < 20; ++b) std::memset(drives[0]->data.data() + b * kBlock, 0xA5, kBlock);
  ASSERT_EQ(io(0x02, 10, 10, 40), 0);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(page(40 + i)[100], 0xA5) << "block " << 10 + i;
  // With member 0 gone, blocks below the position still read from member 1.
  drives[0]->fail_status = 0x281;
  ASSERT_EQ(io(0x02, 0, 10, 60), 0);
  EXPECT_TRUE(holds(60, 0, 10));
  EXPECT_NE(io(0x02, 12, 1, 80), 0);
}

TEST_F(DeviceKernels, StatusOfCommandsTheGroupRefuses) {
  ASSERT_TRUE(open(1, 2, 64, 32));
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
  EXPECT_EQ(c.sq_id, testing::kQid);
  for (auto& d : drives) EXPECT_EQ(d->bad_commands, 0);
}

TEST_F(DeviceKernels, FailedAndMissingMembersAreReportedAndMirrorsStillRead) {
  ASSERT_TRUE(written_mirror(8));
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
  ASSERT_TRUE(written_mirror(1));
  drives[0]->fail_status = 0x04;
  drives[1]->fail_status = 0x04;
  EXPECT_EQ(io(0x02, 0, 1, 5), 0x04);
  EXPECT_GE(ipc_load(ipc->dma_err_cnt[drives[0]->inst]) + ipc_load(ipc->dma_err_cnt[drives[1]->inst]), 2u);
  EXPECT_EQ(ipc_load(ipc->pd_state[drives[0]->inst]), 0u);
}

// A member that does not answer in time is reported missing and given up
// on, but its drive may still carry the commands out later and write the
// pages they were given: none of those goes to another command until it
// has, and the group reads back after it has.
TEST_F(DeviceKernels, AMemberThatAnswersLateWritesNoPageAnotherCommandUses) {
  const Layout lay{4, 3, 96};  // RAID5, 48 stripes
  ASSERT_TRUE(start(lay));
  fill(0, 0, 96);
  ASSERT_EQ(io(0x01, 0, 96, 0), 0);
  auto pages_of = [](testing::FakeDrive& d, const std::vector<uint64_t>& v) {
    std::lock_guard<std::mutex> l(d.pages_mu);
    return v;
  };
  // Stripe 1: P on member 1, column 0 on member 2, column 1 on member 0.
  // Writing column 0 reads column 1 from member 0 into a scratch page.
  drives[0]->late = true;
  const std::vector<uint64_t> changed = {2, 5, 11, 40, 77};
  fill(100, 2, 1, 9);
  ASSERT_EQ(io(0x01, 2, 1, 100), 0);
  EXPECT_EQ(ipc_load(ipc->pd_state[drives[0]->inst]), 6u);
  const std::vector<uint64_t> kept = pages_of(*drives[0], drives[0]->pages_kept);
  ASSERT_FALSE(kept.empty());
  for (auto& d : drives) {
    std::lock_guard<std::mutex> l(d->pages_mu);
    d->pages_used.clear();
  }
  auto check_all = [&](uint32_t at) {
    std::memset(page(at), 0, 96 * kBlock);
    ASSERT_EQ(io(0x02, 0, 96, at), 0);
    for (uint64_t b = 0; b < 96; ++b) {
      const bool is_new = std::find(changed.begin(), changed.end(), b) != changed.end();
      EXPECT_TRUE(holds(at + uint32_t(b), b, 1, is_new ? 9 : 0)) << "block " << b;
    }
  };
  // Partial stripes written and degraded reads, all through scratch pages.
  for (size_t k = 1; k < changed.size(); ++k) {
    fill(100, changed[k], 1, 9);
    ASSERT_EQ(io(0x01, changed[k], 1, 100), 0);
  }
  ASSERT_NO_FATAL_FAILURE(check_all(200));
  for (int m = 1; m < 3; ++m)
    for (uint64_t p : pages_of(*drives[m], drives[m]->pages_used))
      ASSERT_EQ(std::count(kept.begin(), kept.end(), p), 0) << "member " << m << " used page " << std::hex << p;
  // The drive carries its commands out at last.
  drives[0]->answer_late();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (drives[0]->late_left > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(drives[0]->late_left, 0);
  ASSERT_NO_FATAL_FAILURE(check_all(200));
}

TEST_F(DeviceKernels, AKickDuringSteadyWritesLosesNoAcknowledgedWrite) {
  ASSERT_TRUE(open(1, 2, 256, 128));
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

// More commands at once than there are workers, with the members holding
// everything: every worker is stuck in a command, so nobody watches the
// doorbells and the rest wait in the work ring and the queue. Once the
// members answer, every command completes once, with its data in place,
// and the generation still ends at once.
TEST_F(DeviceKernels, ABurstBeyondTheWorkersCompletesEachCommandOnce) {
  constexpr uint32_t kCommands = 300;
  ASSERT_TRUE(open(1, 2, 2 * kCommands, kCommands));
  launch();
  for (auto& d : drives) d->held = true;
  for (uint32_t b = 0; b < kCommands; ++b) {
    fill(b, b, 1, 5);
    submit(0x01, b, 1, b);
  }
  std::this_thread::sleep_for(200ms);
  for (auto& d : drives) {
    d->held = false;
    hostsim::dma::wake(d->sq_db);
  }
  std::vector<int> seen(kCommands + 1, 0);
  for (uint32_t i = 0; i < kCommands; ++i) {
    Completion c;
    ASSERT_TRUE(reap(c)) << i << " completions";
    ASSERT_EQ(c.status, 0);
    ASSERT_GE(c.cid, 1);
    ASSERT_LE(c.cid, kCommands);
    ++seen[c.cid];
  }
  Completion extra;
  EXPECT_FALSE(reap(extra, 100ms));
  for (uint32_t cid = 1; cid <= kCommands; ++cid) EXPECT_EQ(seen[cid], 1) << "command " << cid;
  for (uint32_t b = 0; b < kCommands; ++b)
    for (auto [m, mb] : Layout{1, 2, 2 * kCommands}.copies(b)) ASSERT_EQ(member_block(m, mb)[7], pattern(b, 7, 5)) << b;
  // Then single commands, each served by the worker on watch.
  for (uint32_t b = 0; b < 16; ++b) {
    fill(b, b, 1, 6);
    ASSERT_EQ(io(0x01, b, 1, b), 0);
  }
  std::memset(page(0), 0, 16 * kBlock);
  ASSERT_EQ(io(0x02, 0, 16, 0), 0);
  EXPECT_TRUE(holds(0, 0, 16, 6));
  auto t0 = std::chrono::steady_clock::now();
  kick_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(DeviceKernels, HeartbeatsStayFreshWhileIdle) {
  ASSERT_TRUE(open(1, 2, 64, 32));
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

// ---- Rebuild ------------------------------------------------------------------
// A group of `rows` member rows in `mode`.
Layout rows_layout(uint16_t mode, int n, uint64_t rows) {
  const uint64_t blocks = mode == 2 ? rows : mode == 3 ? rows * n / 2 : rows * uint64_t(n - (mode - 3));
  return Layout{mode, n, blocks};
}

struct RebuildCase {
  uint16_t mode;
  int members;
  std::vector<int> spares;
};

// Writes the pattern over the whole running group, then stops the generation.
void DeviceKernels::written(const Layout& lay) {
  for (uint64_t b = 0; b < lay.blocks; b += 256) {
    fill(0, b, 256);
    ASSERT_EQ(io(0x01, b, 256, 0), 0);
  }
  kick_stop();
}

// Puts the slot in recovery at `speed` with `spares` in rebuild from row 0,
// filled with garbage first.
void DeviceKernels::spares_in_rebuild(const std::vector<int>& spares, uint8_t speed) {
  uint8_t* slot = ipc->dg_slot[testing::kDg];
  const uint16_t recovery = 5;
  std::memcpy(slot + 2, &recovery, 2);
  slot[8] = speed;
  for (int m : spares) {
    std::memset(drives[m]->data.data(), 0xEE, drives[m]->data.size());
    slot[32 + 8 * m + 1] = 5;  // PDS_REBUILD
    ipc->pd_rebuild_pos[drives[m]->inst] = 0;
  }
}

// Every copy of every block holds its pattern (with salt(b)), and parity holds.
void DeviceKernels::layout_holds(const Layout& lay, const std::function<uint8_t(uint64_t)>& salt) {
  for (uint64_t b = 0; b < lay.blocks; ++b)
    for (auto [m, mb] : lay.copies(b))
      for (size_t i = 0; i < kBlock; i += 97)
        ASSERT_EQ(member_block(m, mb)[i], pattern(b, i, salt(b))) << "block " << b << " member " << m;
  if (lay.mode >= 4)
    for (uint64_t s = 0; s < lay.member_blocks(); ++s) ASSERT_NO_FATAL_FAILURE(parity_holds(lay, s));
}

// Spares filled with garbage are rebuilt from the rest of the group, at the
// slowest speed so that writes and a new generation land in the middle.
TEST_F(DeviceKernels, RebuildsSparesFromTheGroupAcrossWritesAndAGenerationChange) {
  const RebuildCase cases[] = {{2, 2, {1}}, {3, 4, {2}}, {4, 3, {0}}, {4, 5, {3}}, {5, 4, {1, 3}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const uint64_t rows = 512;
    const Layout lay = rows_layout(k.mode, k.members, rows);
    const uint64_t blocks = lay.blocks;
    ASSERT_EQ(lay.member_blocks(), rows);
    ASSERT_TRUE(start(lay));
    ASSERT_NO_FATAL_FAILURE(written(lay));
    spares_in_rebuild(k.spares, 1);  // RBS_LOW
    uint8_t* slot = ipc->dg_slot[testing::kDg];
    launch();
    // Writes while the spares are rebuilt: at the start, the middle and the end.
    fill(300, 3, 5, 3);
    ASSERT_EQ(io(0x01, 3, 5, 300), 0);
    fill(310, blocks - 6, 6, 3);
    ASSERT_EQ(io(0x01, blocks - 6, 6, 310), 0);
    ASSERT_TRUE(bg_reaches(2 * 64 * 8));
    const uint64_t reached = ipc_load(ipc->bg_done);
    EXPECT_EQ(ipc_load(ipc->bg_dg_id), testing::kDg);
    EXPECT_EQ(ipc_load(ipc->bg_total), rows * 8);
    EXPECT_EQ(ipc_load(ipc->rebuild_inst_nr), int32_t(k.spares.size()));
    for (size_t i = 0; i < k.spares.size(); ++i)
      EXPECT_EQ(ipc->rebuild_inst[i], drives[k.spares[i]]->inst);
    kick_stop();
    ASSERT_LT(reached, rows * 8) << "the rebuild ended before the new generation";
    // The host writes the progress back; the next generation goes on from it.
    for (int m : k.spares) ipc->pd_rebuild_pos[drives[m]->inst] = reached;
    slot[8] = 16;  // RBS_HIGH
    launch();
    fill(320, blocks / 2, 4, 3);
    ASSERT_EQ(io(0x01, blocks / 2, 4, 320), 0);
    ASSERT_TRUE(bg_reaches(rows * 8));
    EXPECT_EQ(ipc_load(ipc->bg_done), rows * 8);
    kick_stop();
    ASSERT_NO_FATAL_FAILURE(layout_holds(lay, [&](uint64_t b) {
      return uint8_t((b >= 3 && b < 8) || b >= blocks - 6 || (b >= blocks / 2 && b < blocks / 2 + 4) ? 3 : 0);
    }));
  }
}

TEST_F(DeviceKernels, AFastRebuildInWindowsSideBySideNeverReportsARowNotYetRebuilt) {
  // A pool large enough for several windows at once at RBS_HIGH.
  const RebuildCase cases[] = {{2, 2, {0}}, {3, 4, {1}}, {4, 4, {3}}, {5, 5, {0, 2}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const uint64_t rows = 1024;
    const Layout lay = rows_layout(k.mode, k.members, rows);
    const uint64_t blocks = lay.blocks;
    ASSERT_TRUE(open(lay.mode, lay.n, lay.blocks, lay.member_blocks(), 1026));
    launch();
    ASSERT_NO_FATAL_FAILURE(written(lay));
    // What the spares must hold again, row by row.
    std::vector<std::vector<uint8_t>> want;
    for (int m : k.spares) want.push_back(drives[m]->data);
    spares_in_rebuild(k.spares, 16);  // RBS_HIGH
    ipc_store(ipc->bg_done, uint64_t(0));
    launch();
    // Writes while the spares are rebuilt; the rows they touch change.
    const uint64_t written[] = {5, blocks / 3, blocks - 9};
    std::vector<uint64_t> touched;
    for (uint64_t b : written) {
      fill(300, b, 4, 7);
      ASSERT_EQ(io(0x01, b, 4, 300), 0);
      for (uint64_t x = b; x < b + 4; ++x)
        for (auto [m, mb] : lay.copies(x)) touched.push_back(mb);
    }
    // Every row below the reported position is on the spares already.
    uint64_t done = 0, seen = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (done < rows * 8 && std::chrono::steady_clock::now() < end) {
      done = ipc_load(ipc->bg_done);
      ASSERT_GE(done, seen) << "the progress went back";
      for (uint64_t r = seen / 8; r < done / 8; ++r) {
        if (std::find(touched.begin(), touched.end(), r) != touched.end()) continue;
        for (size_t i = 0; i < k.spares.size(); ++i)
          ASSERT_EQ(std::memcmp(member_block(k.spares[i], r), want[i].data() + r * kBlock, kBlock), 0)
              << "row " << r << " of member " << k.spares[i] << " reported at " << done / 8;
      }
      seen = done;
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(done, rows * 8);
    EXPECT_EQ(ipc_load(ipc->bg_total), rows * 8);
    kick_stop();
    ASSERT_NO_FATAL_FAILURE(layout_holds(lay, [&](uint64_t b) {
      return uint8_t(std::any_of(std::begin(written), std::end(written), [&](uint64_t w) { return b >= w && b < w + 4; }) ? 7 : 0);
    }));
  }
}

// Degraded reads, rewrites and a rebuild in flight together on a pool of
// scratch pages just large enough for reads to join their runs: each waits
// for stripe locks and pages others hold, and every command must still
// complete with the right bytes. Workers that wait on each other forever
// cannot be stopped by a new generation either, so a command that does not
// complete within a minute ends the test process with that message rather
// than leaving it hanging.
TEST_F(DeviceKernels, ReadsWritesAndARebuildSharingAFewScratchPagesNeverWaitOnEachOther) {
  struct Case {
    uint16_t mode;
    int members;
    std::vector<int> lost;
    int spare;  // a member in rebuild from row 0, or -1
    uint32_t writes;  // rewrites of the bytes already there, per round
  };
  // RAID6 with one member lost joins runs across the stripes' other parity block.
  const Case cases[] = {{4, 5, {1}, -1, 0}, {5, 6, {2}, -1, 0}, {5, 8, {3}, -1, 0}, {5, 6, {0, 3}, -1, 8},
                        {5, 6, {1}, -1, 8}, {4, 5, {}, 3, 8},   {5, 6, {}, 4, 8}};
  constexpr uint32_t kReads = 16, kReadBlocks = 24, kWriteBlocks = 8;
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members << " lost "
                                      << k.lost.size() << " spare " << k.spare << " writes " << k.writes);
    const uint64_t rows = k.spare < 0 ? 256 : 1024;
    const Layout lay = rows_layout(k.mode, k.members, rows);
    // The smallest pool with which degraded reads join their runs.
    ASSERT_TRUE(open(lay.mode, lay.n, lay.blocks, lay.member_blocks(), 2 * uint32_t(k.members) + 10));
    launch();
    ASSERT_NO_FATAL_FAILURE(written(lay));
    if (k.spare >= 0) spares_in_rebuild({k.spare}, 1);  // RBS_LOW: the rebuild lasts through the rounds
    launch();
    for (int m : k.lost) drives[m]->fail_status = 0x281;
    const uint32_t span = kReadBlocks + 1;  // a command's pages and its PRP list
    const uint32_t write_pages = kReads * span;
    bool rebuilt = k.spare < 0;
    for (uint32_t round = 0; round < 400 && (round < 8 || !rebuilt); ++round) {
      rebuilt = ipc_load(ipc->bg_done) == rows * 8;
      std::map<uint16_t, std::pair<uint64_t, uint32_t>> reads;  // cid: block, first page
      std::vector<uint16_t> writes;
      for (uint32_t i = 0; i < kReads; ++i) {
        const uint64_t b = (round * 131 + i * 29) % (lay.blocks - kReadBlocks);
        std::memset(page(i * span), 0, kReadBlocks * kBlock);
        reads[submit(0x02, b, kReadBlocks, i * span)] = {b, i * span};
        if (i % 2 == 0 && i / 2 < k.writes) {
          const uint32_t first = write_pages + i / 2 * (kWriteBlocks + 1);
          fill(first, b + 3, kWriteBlocks);
          writes.push_back(submit(0x01, b + 3, kWriteBlocks, first));
        }
      }
      std::map<uint16_t, uint16_t> status;
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (status.size() < reads.size() + writes.size()) {
        Completion c;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms || !reap(c, left)) {
          std::fprintf(stderr,
                       "FATAL: mode %u, %d members, %zu lost, spare %d, %u writes, round %u: %zu of %zu commands "
                       "completed within 60 s: the group hangs, its workers waiting on each other\n",
                       k.mode, k.members, k.lost.size(), k.spare, k.writes, round, status.size(),
                       reads.size() + writes.size());
          std::fflush(stderr);
          std::_Exit(1);
        }
        status[c.cid] = c.status;
      }
      for (uint16_t cid : writes) ASSERT_EQ(status[cid], 0) << "write, round " << round;
      for (const auto& [cid, r] : reads) {
        ASSERT_EQ(status[cid], 0) << "read of block " << r.first << ", round " << round;
        ASSERT_TRUE(holds(r.second, r.first, kReadBlocks)) << "read of block " << r.first << ", round " << round;
      }
    }
    if (k.spare < 0) continue;
    ASSERT_TRUE(bg_reaches(rows * 8));
    kick_stop();
    ASSERT_NO_FATAL_FAILURE(layout_holds(lay, [](uint64_t) { return uint8_t(0); }));
  }
}

// ---- Initialisation, resync and consistency check ----------------------------
constexpr uint16_t kOptimal = 2, kInit = 7;


// Member sectors a sweep of `lay` covers.
uint64_t sweep_sectors(const Layout& lay, bool zero) {
  return (lay.mode == 3 && !zero ? lay.member_blocks() / 2 : lay.member_blocks()) * 8;
}

struct SweepCase {
  uint16_t mode;
  int members;
};
struct CheckCase {
  uint16_t mode;
  int members;
  int member;      // the member corrupted
  uint64_t row;    // at this member row
  uint64_t where;  // the report's position: block (RAID1/10) or stripe (RAID5/6)
};

class DeviceSweeps : public DeviceKernels {
 protected:
  void initialise_across_writes(const SweepCase& k);
  void check_and_repair(const CheckCase& k);
  // The slot asks for a sweep of the next generation: state, check policy,
  // zero-init flag, speed and sync position; the progress fields are reset
  // so that the next report is the new generation's.
  void ask(const Layout& lay, uint16_t state, uint8_t policy, bool zero, uint8_t speed, uint64_t sync_pos) {
    uint8_t* slot = ipc->dg_slot[testing::kDg];
    std::memcpy(slot + 2, &state, 2);
    slot[5] = policy;
    slot[7] = zero ? 1 : 0;
    slot[8] = speed;
    std::memcpy(slot + 24, &sync_pos, 8);
    ipc_store(ipc->bg_dg_id, int16_t(-1));
    ipc_store(ipc->bg_done, uint64_t(0));
    total_ = sweep_sectors(lay, zero);
    start_ = sync_pos == ~0ull ? 0 : std::min(sync_pos, total_) / 8 * 8;
  }
  void launch_sweep() { DeviceRig::launch_sweep(total_, start_); }
  // A group of garbage members running the initialisation the arguments ask for.
  bool initialising(const Layout& lay, bool zero, uint8_t speed, uint64_t sync_pos) {
    if (!open(lay.mode, lay.n, lay.blocks, lay.member_blocks())) return false;
    garbage();
    ask(lay, kInit, 0, zero, speed, sync_pos);
    launch_sweep();
    return true;
  }
  // Fills every member with bytes that are consistent nowhere.
  void garbage() {
    for (auto& d : drives)
      for (size_t i = 0; i < d->data.size(); ++i) d->data[i] = uint8_t((i * 2654435761u) >> 13 ^ d->inst * 29);
  }
  // Writes the pattern over the whole group through the group queue.
  void write_all(const Layout& lay, uint8_t salt = 0) {
    for (uint64_t b = 0; b < lay.blocks; b += 128) {
      uint32_t n = uint32_t(std::min<uint64_t>(128, lay.blocks - b));
      fill(0, b, n, salt);
      ASSERT_EQ(io(0x01, b, n, 0), 0) << "block " << b;
    }
  }
  // The host's reading of the check's report: takes the batch the device
  // posted, if any, and lets it post the next.
  void take_findings(std::vector<uint64_t>& found) {
    if (ipc_load(ipc->cc_event_pending) == 0) return;
    uint32_t n = 0;
    const uint64_t* ev = nullptr;
    if (env->gpu->fetch_event_list(n, ev) == 0) {
      found.insert(found.end(), ev, ev + n);
      env->gpu->clear_event_list(n);
    }
    ipc_store(ipc->cc_event_pending, uint16_t(0));
  }
  // Takes the report as it comes, in a thread of its own while it lives.
  struct FindingsTaker {
    FindingsTaker(DeviceSweeps& t, std::vector<uint64_t>& found)
        : th([this, &t, &found] {
            while (!stop) {
              t.take_findings(found);
              std::this_thread::sleep_for(2ms);
            }
          }) {}
    ~FindingsTaker() {
      stop = true;
      th.join();
    }
    std::atomic<bool> stop{false};
    std::thread th;
  };
  // A running group of `lay` with the pattern written over it, stopped.
  void written(const Layout& lay) {
    ASSERT_TRUE(open(lay.mode, lay.n, lay.blocks, lay.member_blocks()));
    ask(lay, kOptimal, 0, false, 16, ~0ull);
    launch();
    ASSERT_NO_FATAL_FAILURE(write_all(lay));
    kick_stop();
  }
  bool sweep_done() {
    return ipc_load(ipc->bg_dg_id) == testing::kDg && ipc_load(ipc->bg_done) == ipc_load(ipc->bg_total);
  }
  // Plays the host's part while the device runs its sweep: takes every
  // batch of findings until bg_done reaches bg_total with none pending.
  // False after `limit`.
  bool host_follows(std::vector<uint64_t>& found, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      take_findings(found);
      if (sweep_done() && ipc_load(ipc->cc_event_pending) == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Every copy of every block equal (RAID1/10), or every stripe's parity
  // right (RAID5/6).
  void consistent(const Layout& lay) {
    if (lay.mode >= 4) {
      for (uint64_t s = 0; s < lay.member_blocks(); ++s) ASSERT_NO_FATAL_FAILURE(parity_holds(lay, s));
      return;
    }
    for (uint64_t b = 0; b < lay.blocks; ++b) {
      auto c = lay.copies(b);
      for (size_t k = 1; k < c.size(); ++k)
        ASSERT_EQ(std::memcmp(member_block(c[0].first, c[0].second), member_block(c[k].first, c[k].second), kBlock), 0)
            << "block " << b << " copy " << k;
    }
  }
  uint64_t total_ = 0, start_ = 0;
};

const SweepCase kMirrored[] = {{2, 2}, {2, 3}, {3, 4}};
const SweepCase kParity[] = {{4, 3}, {4, 5}, {5, 4}, {5, 6}};

// Over garbage members, at the slowest speed with writes landing before,
// at and after the sweep position: every stripe ends consistent and the
// writes read back.
void DeviceSweeps::initialise_across_writes(const SweepCase& k) {
  SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
  const Layout lay = rows_layout(k.mode, k.members, 512);
  ASSERT_TRUE(initialising(lay, false, 1, 0));  // RBS_LOW
  fill(300, 3, 5, 3);
  ASSERT_EQ(io(0x01, 3, 5, 300), 0);
  fill(310, lay.blocks - 6, 6, 3);
  ASSERT_EQ(io(0x01, lay.blocks - 6, 6, 310), 0);
  ASSERT_TRUE(bg_reaches(64 * 8));
  fill(320, lay.blocks / 2, 4, 3);
  ASSERT_EQ(io(0x01, lay.blocks / 2, 4, 320), 0);
  std::vector<uint64_t> found;
  ASSERT_TRUE(host_follows(found));
  EXPECT_EQ(ipc_load(ipc->bg_total), sweep_sectors(lay, false));
  EXPECT_EQ(ipc_load(ipc->rebuild_inst_nr), 0);
  EXPECT_TRUE(found.empty());
  for (auto [first, page_at, count] : {std::tuple{3ull, 400u, 5u}, {lay.blocks - 6, 410u, 6u}, {lay.blocks / 2, 420u, 4u}}) {
    ASSERT_EQ(io(0x02, first, count, page_at), 0);
    EXPECT_TRUE(holds(page_at, first, count, 3)) << "block " << first;
  }
  kick_stop();
  ASSERT_NO_FATAL_FAILURE(consistent(lay));
}
TEST_F(DeviceSweeps, InitialisationMakesGarbageMirrorsConsistentAcrossWrites) {
  for (const auto& k : kMirrored) ASSERT_NO_FATAL_FAILURE(initialise_across_writes(k));
}
TEST_F(DeviceSweeps, InitialisationMakesGarbageParityConsistentAcrossWrites) {
  for (const auto& k : kParity) ASSERT_NO_FATAL_FAILURE(initialise_across_writes(k));
}

TEST_F(DeviceSweeps, ZeroInitialisationLeavesEveryMemberZero) {
  for (const auto& k : {SweepCase{2, 3}, SweepCase{3, 4}, SweepCase{4, 3}, SweepCase{5, 6}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const Layout lay = rows_layout(k.mode, k.members, 160);
    ASSERT_TRUE(initialising(lay, true, 16, ~0ull));
    std::vector<uint64_t> found;
    ASSERT_TRUE(host_follows(found));
    EXPECT_EQ(ipc_load(ipc->bg_total), sweep_sectors(lay, true));
    kick_stop();
    for (auto& d : drives)
      ASSERT_EQ(std::count(d->data.begin(), d->data.end(), 0), ptrdiff_t(d->data.size())) << "member " << d->inst;
  }
}

// A block corrupted behind the kernels' back: found at its position (and
// left as it is), then repaired under CCP_AUTO_FIX, after which a check
// finds nothing.
void DeviceSweeps::check_and_repair(const CheckCase& k) {
  SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members << " member "
                                    << k.member << " row " << k.row);
  const Layout lay = rows_layout(k.mode, k.members, 96);
  ASSERT_TRUE(open(lay.mode, lay.n, lay.blocks, lay.member_blocks()));
  ask(lay, kOptimal, 0, false, 16, ~0ull);
  launch();
  ASSERT_NO_FATAL_FAILURE(write_all(lay));
  kick_stop();
  uint8_t* victim = drives[k.member]->data.data() + k.row * kBlock;
  for (size_t i = 100; i < 108; ++i) victim[i] ^= 0x5A;
  struct Run {
    uint8_t policy;
    std::vector<uint64_t> expect;
  };
  // Found, then repaired (so the first check left it), then nothing.
  const Run runs[] = {{1, {uint64_t{1} << 56 | k.where}}, {2, {uint64_t{3} << 56 | k.where}}, {1, {}}};
  for (const Run& r : runs) {
    SCOPED_TRACE(::testing::Message() << "policy " << int(r.policy));
    ask(lay, kOptimal, r.policy, false, 16, 0);
    launch_sweep();
    std::vector<uint64_t> found;
    ASSERT_TRUE(host_follows(found));
    EXPECT_EQ(ipc_load(ipc->bg_total), sweep_sectors(lay, false));
    EXPECT_EQ(found, r.expect);
    kick_stop();
  }
  ASSERT_NO_FATAL_FAILURE(consistent(lay));
}
// 96 rows; RAID10 4 members: the mirrors start at row 48.
TEST_F(DeviceSweeps, ACheckFindsACorruptedMirrorBlockAndTheFixingPolicyRepairsIt) {
  const CheckCase cases[] = {
      {2, 2, 1, 70, 70},             // the second copy of block 70
      {2, 3, 2, 5, 5},
      {3, 4, 0, 30, 30 * 4 + 0},     // primary of column 0 in stripe 30
      {3, 4, 1, 48 + 7, 7 * 4 + 2},  // member 1's mirror half holds column 2
  };
  for (const auto& k : cases) ASSERT_NO_FATAL_FAILURE(check_and_repair(k));
}
TEST_F(DeviceSweeps, ACheckFindsACorruptedStripeAndTheFixingPolicyRepairsIt) {
  const CheckCase cases[] = {
      {4, 3, 0, 66, 66},  // data of stripe 66 (P on member 2)
      {4, 5, 4, 0, 0},    // P of stripe 0
      {5, 4, 0, 93, 93},  // data (P on member 2, Q on 3)
      {5, 6, 1, 95, 95},  // Q of stripe 95
  };
  for (const auto& k : cases) ASSERT_NO_FATAL_FAILURE(check_and_repair(k));
}

// Writes all over the group while a slow check runs: the locks keep the
// check from comparing half-written stripes, so it finds nothing, and the
// writes read back.
TEST_F(DeviceSweeps, WritesDuringACheckReadBackAndRaiseNoFinding) {
  const SweepCase cases[] = {{2, 2}, {3, 4}, {4, 3}, {5, 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const Layout lay = rows_layout(k.mode, k.members, 512);
    ASSERT_NO_FATAL_FAILURE(written(lay));
    ask(lay, kOptimal, 1, false, 1, 0);
    launch_sweep();
    std::vector<uint64_t> found;
    int writes = 0;
    {
      FindingsTaker host(*this, found);
      // Partial and whole stripes, spread over the group, until the check ends.
      uint64_t b = 1;
      auto limit = std::chrono::steady_clock::now() + 20s;
      while (!sweep_done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the check did not end";
        uint32_t count = 1 + uint32_t(b % 7);
        b = (b * 37 + 11) % (lay.blocks - 8);
        fill(0, b, count, 4);
        ASSERT_EQ(io(0x01, b, count, 0), 0);
        std::memset(page(20), 0, count * kBlock);
        ASSERT_EQ(io(0x02, b, count, 20), 0);
        ASSERT_TRUE(holds(20, b, count, 4)) << "block " << b;
        ++writes;
      }
    }
    EXPECT_GT(writes, 10);
    EXPECT_TRUE(found.empty()) << found.size() << " findings, the first at " << (found[0] & 0xFFFFFFFFFFFFFF);
    kick_stop();
    ASSERT_NO_FATAL_FAILURE(consistent(lay));
  }
}

// A slow check that repairs, with blocks corrupted behind the kernels' back
// (a second copy, or parity) and several writes in flight at a time all
// through it: the repairs never undo a write, every finding is one of the
// corrupted places, and the group ends consistent with the last data
// written.
TEST_F(DeviceSweeps, ARepairingCheckRacedByWritesInFlightUndoesNone) {
  const SweepCase cases[] = {{2, 2}, {3, 4}, {4, 3}, {5, 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const Layout lay = rows_layout(k.mode, k.members, 1024);
    ASSERT_NO_FATAL_FAILURE(written(lay));
    std::vector<uint8_t> salt(lay.blocks, 0);  // what each block holds
    // Every 16th row: the second copy of its first block, or the stripe's parity.
    std::vector<uint64_t> corrupted;
    for (uint64_t row = 3; row < lay.member_blocks() && corrupted.size() < 24; row += 16) {
      int member;
      uint64_t mrow, where;
      if (lay.mode >= 4) {
        member = lay.p_of(row), mrow = row, where = row;
      } else {
        const uint64_t b = lay.mode == 2 ? row : row * uint64_t(k.members);
        if (lay.mode == 3 && row >= lay.member_blocks() / 2) break;
        std::tie(member, mrow) = lay.copies(b)[1];
        where = b;
      }
      uint8_t* victim = drives[member]->data.data() + mrow * kBlock;
      for (size_t i = 0; i < 16; ++i) victim[i] ^= 0xA5;
      corrupted.push_back(where);
    }
    ask(lay, kOptimal, 2, false, 1, 0);  // CCP_AUTO_FIX, RBS_LOW
    launch_sweep();
    std::vector<uint64_t> found;
    std::optional<FindingsTaker> host(std::in_place, *this, found);
    // Rounds of six writes in flight (each its own range and pages), then
    // their read-back, until the check ends.
    constexpr int kInFlight = 6;
    uint64_t b = 5;
    int rounds = 0;
    auto limit = std::chrono::steady_clock::now() + 30s;
    while (!sweep_done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the check did not end";
      const uint8_t s = uint8_t(10 + rounds % 200);
      std::vector<std::pair<uint64_t, uint32_t>> ranges;
      for (int w = 0; w < kInFlight; ++w) {
        const uint64_t first = (b + uint64_t(w) * (lay.blocks / kInFlight)) % (lay.blocks - 8);
        ranges.push_back({first, 1 + uint32_t((b + uint64_t(w)) % 7)});
      }
      b = (b * 37 + 11) % lay.blocks;
      for (int w = 0; w < kInFlight; ++w) {
        fill(uint32_t(w) * 20, ranges[w].first, ranges[w].second, s);
        submit(0x01, ranges[w].first, ranges[w].second, uint32_t(w) * 20);
      }
      for (int w = 0; w < kInFlight; ++w) {
        Completion c;
        ASSERT_TRUE(reap(c));
        ASSERT_EQ(c.status, 0);
      }
      for (int w = 0; w < kInFlight; ++w)
        for (uint32_t x = 0; x < ranges[w].second; ++x) salt[ranges[w].first + x] = s;
      for (int w = 0; w < kInFlight; ++w) {
        std::memset(page(200), 0, ranges[w].second * kBlock);
        ASSERT_EQ(io(0x02, ranges[w].first, ranges[w].second, 200), 0);
        for (uint32_t x = 0; x < ranges[w].second; ++x)
          ASSERT_TRUE(holds(200 + x, ranges[w].first + x, 1, salt[ranges[w].first + x]))
              << "block " << ranges[w].first + x;
      }
      ++rounds;
    }
    host.reset();
    EXPECT_GT(rounds, 2) << "the writes did not overlap the check";
    for (uint64_t f : found) {
      EXPECT_EQ(f >> 56, 3u);
      EXPECT_EQ(std::count(corrupted.begin(), corrupted.end(), f & 0xFFFFFFFFFFFFFF), 1)
          << "a finding at " << (f & 0xFFFFFFFFFFFFFF) << " where nothing was corrupted";
    }
    for (uint64_t at = 0; at < lay.blocks; at += 128) {
      const uint32_t n = uint32_t(std::min<uint64_t>(128, lay.blocks - at));
      std::memset(page(300), 0, n * kBlock);
      ASSERT_EQ(io(0x02, at, n, 300), 0);
      for (uint32_t x = 0; x < n; ++x) ASSERT_TRUE(holds(300 + x, at + x, 1, salt[at + x])) << "block " << at + x;
    }
    kick_stop();
    ASSERT_NO_FATAL_FAILURE(consistent(lay));
  }
}

// A new generation mid-way: the sweep resumes from the position the host
// wrote back, and leaves the rows below it alone.
TEST_F(DeviceSweeps, AnInitialisationStoppedMidWayResumesFromItsPosition) {
  for (const auto& k : {SweepCase{3, 4}, SweepCase{5, 4}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " members " << k.members);
    const Layout lay = rows_layout(k.mode, k.members, 2048);
    ASSERT_TRUE(initialising(lay, false, 1, 0));
    ASSERT_TRUE(bg_reaches(2 * 64 * 8));
    kick_stop();
    const uint64_t reached = ipc_load(ipc->bg_done);
    ASSERT_LT(reached, sweep_sectors(lay, false)) << "the sweep ended before the new generation";
    ASSERT_EQ(reached % (64 * 8), 0u);
    // Row 0 made inconsistent again: the resumed sweep must not come back to it.
    std::memset(drives[0]->data.data(), 0x77, kBlock);
    const std::vector<uint8_t> row0(drives[0]->data.begin(), drives[0]->data.begin() + kBlock);
    ask(lay, kInit, 0, false, 16, reached);
    launch_sweep();
    std::vector<uint64_t> found;
    ASSERT_TRUE(host_follows(found));
    kick_stop();
    EXPECT_EQ(std::memcmp(drives[0]->data.data(), row0.data(), kBlock), 0);
    const uint64_t first = reached / 8;
    if (k.mode >= 4) {
      for (uint64_t s = first; s < lay.member_blocks(); ++s) ASSERT_NO_FATAL_FAILURE(parity_holds(lay, s));
    } else {
      for (uint64_t b = first * k.members; b < lay.blocks; ++b) {
        auto c = lay.copies(b);
        ASSERT_EQ(std::memcmp(member_block(c[0].first, c[0].second), member_block(c[1].first, c[1].second), kBlock), 0)
            << "block " << b;
      }
    }
  }
}

}  // namespace
}  // namespace zemra
