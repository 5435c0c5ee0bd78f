// The RAID arithmetic against the layout as documented in raid_layout.h.
// Member disks are memory; expected parity is recomputed here with plain byte
// loops and a GF(2^8) written out below, never with the code under test.
#include "zemraserver/gpu/device/raid_layout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zemra::raid {
namespace {

constexpr size_t B = kBlockBytes;

// ---- reference arithmetic, independent of the library ----

uint8_t ref_gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}

uint8_t ref_gf_pow2(uint32_t e) {
  uint8_t r = 1;
  while (e--) r = ref_gf_mul(r, 2);
  return r;
}

struct Loc {
  uint32_t member;
  uint64_t row;
};

uint32_t data_drives(Mode mode, uint32_t n) {
  switch (mode) {
    case Mode::kRaid1: return 1;
    case Mode::kRaid5: return n - 1;
    case Mode::kRaid6: return n - 2;
    default: return n;
  }
}

// Every copy of group block b, as the layout comment draws it.
std::vector<Loc> ref_copies(Mode mode, uint32_t n, uint64_t member_blocks, uint64_t b) {
  const uint32_t d = data_drives(mode, n);
  switch (mode) {
    case Mode::kRaid0: return {{uint32_t(b % n), b / n}};
    case Mode::kRaid1: {
      std::vector<Loc> v;
      for (uint32_t i = 0; i < n; ++i) v.push_back({i, b});
      return v;
    }
    case Mode::kRaid10:
      return {{uint32_t(b % n), b / n}, {uint32_t(n - 1 - b % n), member_blocks / 2 + b / n}};
    case Mode::kRaid5: {
      const uint64_t s = b / d;
      const uint32_t p = n - 1 - uint32_t(s % n);
      return {{uint32_t((p + 1 + b % d) % n), s}};
    }
    case Mode::kRaid6: {
      const uint64_t s = b / d;
      const uint32_t p = n - 1 - uint32_t(s % n);
      return {{uint32_t((p + 2 + b % d) % n), s}};
    }
  }
  return {};
}

uint32_t ref_p(uint32_t n, uint64_t s) { return n - 1 - uint32_t(s % n); }
uint32_t ref_q(uint32_t n, uint64_t s) { return (ref_p(n, s) + 1) % n; }

// ---- a group of memory members driven through the library ----

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buf = std::unique_ptr<uint8_t[], AlignedFree>;
Buf aligned(size_t bytes) { return Buf(static_cast<uint8_t*>(std::aligned_alloc(64, bytes))); }

void fill_pattern(uint8_t* p, uint64_t block, uint32_t gen) {
  std::mt19937_64 r(block * 1000003u + gen);
  for (size_t i = 0; i < B; i += 8) {
    const uint64_t v = r();
    std::memcpy(p + i, &v, 8);
  }
}

struct Case {
  Mode mode;
  uint32_t n;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  static const char* names[] = {"", "Raid0", "Raid1", "Raid10", "Raid5", "Raid6"};
  return std::string(names[int(info.param.mode)]) + "x" + std::to_string(info.param.n);
}

class Group {
 public:
  static constexpr uint64_t kStripes = 12;
  // Extents per map call: small, so the resumable mapping is exercised.
  static constexpr uint32_t kMaxExtents = 5;

  explicit Group(Case c) : c_(c) {
    const uint64_t blocks = kStripes * data_drives(c.mode, c.n);
    EXPECT_EQ(make_geometry(uint16_t(c.mode), c.n, blocks, false, &g_), 0);
    for (uint32_t i = 0; i < c.n; ++i) {
      disks_.push_back(aligned(g_.member_blocks * B));
      std::memset(disks_.back().get(), 0, g_.member_blocks * B);
      m_.state[i] = MemberState::kOnline;
    }
    model_.assign(g_.block_num * B, 0);
    for (uint32_t i = 0; i < c.n; ++i) scratch_.push_back(aligned(B));
  }

  const Geometry& geo() const { return g_; }
  Members& members() { return m_; }
  uint8_t* blk(uint32_t member, uint64_t row) { return disks_[member].get() + row * B; }

  // A member that stops serving: whatever it held can no longer be trusted.
  void lose(uint32_t member) {
    m_.state[member] = MemberState::kMissing;
    std::memset(disks_[member].get(), 0xEE, g_.member_blocks * B);
  }
  void start_rebuild(uint32_t member) {
    m_.state[member] = MemberState::kRebuild;
    m_.rebuild_pos[member] = 0;
    std::memset(disks_[member].get(), 0xEE, g_.member_blocks * B);
  }

  // Writes `count` pattern blocks of generation gen from block b; the model follows.
  int write(uint64_t b, uint32_t count, uint32_t gen) {
    Buf data = aligned(size_t(count) * B);
    for (uint32_t k = 0; k < count; ++k) fill_pattern(data.get() + k * B, b + k, gen);
    const int rc = write_raw(b, count, data.get());
    if (rc == 0) std::memcpy(&model_[b * B], data.get(), size_t(count) * B);
    return rc;
  }

  int read(uint64_t b, uint32_t count, uint8_t* out) {
    return for_each_extent(map_read, b, count, [&](const Extent& x) {
      if (x.reconstruct) {
        EXPECT_EQ(x.blocks, 1u);
        const int rc = rebuild_row(x.member, x.member_block, /*store=*/false);
        if (rc) return rc;
        std::memcpy(out + size_t(x.buf_block) * B, scratch_[x.member].get(), B);
        return 0;
      }
      EXPECT_TRUE(readable(m_, x.member, x.member_block + x.blocks - 1));
      for (uint32_t k = 0; k < x.blocks; ++k)
        std::memcpy(out + size_t(x.buf_block + k * x.buf_stride) * B, blk(x.member, x.member_block + k), B);
      return 0;
    });
  }

  // Recomputes member `target`'s block at `row` from the others into its
  // scratch buffer (RAID5/6: every lost member of the stripe is recomputed);
  // with store, also writes it to the member.
  int rebuild_row(uint32_t target, uint64_t row, bool store) {
    uint32_t read_mask = 0, lost_mask = 0, peer = 0;
    uint64_t peer_row = 0;
    int rc = rebuild_sources(g_, m_, target, row, &read_mask, &lost_mask, &peer, &peer_row);
    if (rc) return rc;
    if (g_.mode == Mode::kRaid1 || g_.mode == Mode::kRaid10) {
      EXPECT_TRUE(readable(m_, peer, peer_row));
      std::memcpy(scratch_[target].get(), blk(peer, peer_row), B);
    } else {
      for (uint32_t i = 0; i < c_.n; ++i) {
        if (read_mask & (1u << i)) {
          EXPECT_TRUE(readable(m_, i, row)) << "member " << i << " row " << row;
          std::memcpy(scratch_[i].get(), blk(i, row), B);
        }
      }
      rc = reconstruct_stripe(g_, row, lost_mask, ptrs());
      if (rc) return rc;
    }
    if (store) std::memcpy(blk(target, row), scratch_[target].get(), B);
    return 0;
  }

  // Rebuilds a member row by row; `during(row)` runs before each row.
  template <class F>
  void rebuild(uint32_t target, F during) {
    for (uint64_t row = 0; row < g_.member_blocks; ++row) {
      during(row);
      ASSERT_EQ(rebuild_row(target, row, true), 0) << "row " << row;
      m_.rebuild_pos[target] = (row + 1) * kSectorsPerBlock;
    }
    m_.state[target] = MemberState::kOnline;
  }

  // Every serving member block holds what the documented layout says.
  void expect_layout() {
    const uint32_t n = c_.n;
    for (uint64_t b = 0; b < g_.block_num; ++b)
      for (const Loc& l : ref_copies(c_.mode, n, g_.member_blocks, b))
        if (serving_at(l.member, l.row)) {
          ASSERT_EQ(std::memcmp(blk(l.member, l.row), &model_[b * B], B), 0)
              << "block " << b << " on member " << l.member << " row " << l.row;
        }
    if (c_.mode != Mode::kRaid5 && c_.mode != Mode::kRaid6) return;
    const uint32_t d = g_.data_drives;
    std::vector<uint8_t> p(B), q(B);
    for (uint64_t s = 0; s < g_.stripes; ++s) {
      std::fill(p.begin(), p.end(), 0);
      std::fill(q.begin(), q.end(), 0);
      for (uint32_t j = 0; j < d; ++j) {
        const uint8_t* dj = &model_[(s * d + j) * B];
        const uint8_t c = ref_gf_pow2(j);
        for (size_t i = 0; i < B; ++i) {
          p[i] ^= dj[i];
          q[i] ^= ref_gf_mul(c, dj[i]);
        }
      }
      if (serving_at(ref_p(n, s), s)) {
        ASSERT_EQ(std::memcmp(blk(ref_p(n, s), s), p.data(), B), 0) << "P of stripe " << s;
      }
      if (c_.mode == Mode::kRaid6 && serving_at(ref_q(n, s), s)) {
        ASSERT_EQ(std::memcmp(blk(ref_q(n, s), s), q.data(), B), 0) << "Q of stripe " << s;
      }
    }
  }

  void expect_reads_back() {
    Buf out = aligned(g_.block_num * B);
    ASSERT_EQ(read(0, uint32_t(g_.block_num), out.get()), 0);
    for (uint64_t b = 0; b < g_.block_num; ++b)
      ASSERT_EQ(std::memcmp(out.get() + b * B, &model_[b * B], B), 0) << "block " << b;
    // Short reads at odd places map on their own, too.
    for (uint64_t b = 1; b + 3 <= g_.block_num; b += 5) {
      ASSERT_EQ(read(b, 3, out.get()), 0);
      ASSERT_EQ(std::memcmp(out.get(), &model_[b * B], 3 * B), 0) << "from block " << b;
    }
  }

  // Writes over the whole group in uneven pieces, so that full stripes,
  // partial stripes and stripe-crossing writes all occur.
  void write_all(uint32_t gen, uint64_t skew = 0) {
    const uint32_t d = g_.data_drives;
    const uint32_t sizes[] = {1, 3, d, 2 * d + 1, 2, d + 1, 5};
    uint64_t b = skew;
    for (size_t i = 0; b < g_.block_num; ++i) {
      const uint32_t cnt = uint32_t(std::min<uint64_t>(sizes[i % 7], g_.block_num - b));
      ASSERT_EQ(write(b, cnt, gen), 0) << "write at " << b;
      b += cnt;
    }
  }

 private:
  // Whether the member's block at row holds live data (a rebuilding member
  // only below its rebuild position; writes above it are not checked).
  bool serving_at(uint32_t member, uint64_t row) const {
    return m_.state[member] == MemberState::kOnline ||
           (m_.state[member] == MemberState::kRebuild && (row + 1) * 8 <= m_.rebuild_pos[member]);
  }

  // Maps a range a few extents at a time, as a kernel with a small extent
  // array does, and hands each extent to fn.
  template <class Map, class F>
  int for_each_extent(Map map, uint64_t b, uint32_t count, F fn) {
    Extent ext[kMaxExtents];
    uint32_t cursor = 0, produced = 0;
    while (cursor < count) {
      int rc = map(g_, m_, b, count, &cursor, ext, kMaxExtents, &produced);
      for (uint32_t e = 0; rc == 0 && e < produced; ++e) rc = fn(ext[e]);
      if (rc) return rc;
    }
    return 0;
  }

  uint8_t* const* ptrs() {
    for (uint32_t i = 0; i < c_.n; ++i) ptr_[i] = scratch_[i].get();
    return ptr_;
  }

  int write_raw(uint64_t b, uint32_t count, const uint8_t* data) {
    if (g_.mode != Mode::kRaid5 && g_.mode != Mode::kRaid6) {
      return for_each_extent(map_write, b, count, [&](const Extent& x) {
        EXPECT_TRUE(writable(m_, x.member));
        for (uint32_t k = 0; k < x.blocks; ++k)
          std::memcpy(blk(x.member, x.member_block + k), data + size_t(x.buf_block + k * x.buf_stride) * B, B);
        return 0;
      });
    }
    const uint32_t d = g_.data_drives;
    for (uint64_t at = b; at < b + count;) {
      const uint64_t s = at / d;
      const uint32_t first = uint32_t(at % d);
      const uint32_t cnt = uint32_t(std::min<uint64_t>(d - first, b + count - at));
      StripePlan plan;
      int rc = plan_stripe_write(g_, m_, s, first, cnt, &plan);
      if (rc) return rc;
      for (uint32_t i = 0; i < c_.n; ++i) {
        if (plan.read_mask & (1u << i)) {
          EXPECT_TRUE(readable(m_, i, s)) << "plan reads member " << i << " at stripe " << s;
          std::memcpy(scratch_[i].get(), blk(i, s), B);
        } else {
          std::memset(scratch_[i].get(), 0x5A, B);  // nothing stale may leak in
        }
      }
      const uint8_t* nd[kMaxMembers] = {};
      for (uint32_t c = 0; c < cnt; ++c) nd[first + c] = data + (at - b + c) * B;
      rc = finish_stripe_write(g_, plan, ptrs(), nd);
      if (rc) return rc;
      for (uint32_t i = 0; i < c_.n; ++i) {
        if (!(plan.write_mask & (1u << i))) continue;
        EXPECT_TRUE(writable(m_, i));
        const uint8_t* src = scratch_[i].get();
        for (uint32_t j = first; j < first + cnt; ++j)
          if (plan.map.data[j] == i) src = nd[j];
        std::memcpy(blk(i, s), src, B);
      }
      at += cnt;
    }
    return 0;
  }

  Case c_;
  Geometry g_;
  Members m_;
  std::vector<Buf> disks_;
  std::vector<Buf> scratch_;
  uint8_t* ptr_[kMaxMembers] = {};
  std::vector<uint8_t> model_;
};

class RaidLayout : public testing::TestWithParam<Case> {};

TEST_P(RaidLayout, PatternsLandWhereTheLayoutSaysAndReadBack) {
  Group grp(GetParam());
  grp.write_all(1);
  grp.expect_layout();
  grp.write_all(2, 1);  // overwrite shifted by one block: partial-stripe updates of real data
  grp.expect_layout();
  grp.expect_reads_back();
}

INSTANTIATE_TEST_SUITE_P(Modes, RaidLayout,
                         testing::Values(Case{Mode::kRaid0, 2}, Case{Mode::kRaid0, 4}, Case{Mode::kRaid1, 2},
                                         Case{Mode::kRaid10, 4}, Case{Mode::kRaid5, 3}, Case{Mode::kRaid5, 5},
                                         Case{Mode::kRaid6, 4}, Case{Mode::kRaid6, 6}),
                         case_name);

// Every set of members the mode can lose: single members, and pairs for RAID6.
std::vector<std::vector<uint32_t>> losable(const Case& c) {
  std::vector<std::vector<uint32_t>> sets;
  for (uint32_t a = 0; a < c.n; ++a) {
    if (c.mode == Mode::kRaid6) {
      for (uint32_t b = a + 1; b < c.n; ++b) sets.push_back({a, b});
    } else {
      sets.push_back({a});
    }
  }
  return sets;
}

class RaidDegraded : public testing::TestWithParam<Case> {};

TEST_P(RaidDegraded, LostMembersReadBackTakeWritesAndRebuild) {
  const Case c = GetParam();
  for (const auto& lost : losable(c)) {
    SCOPED_TRACE("lost member " + std::to_string(lost[0]) + (lost.size() > 1 ? "+" + std::to_string(lost[1]) : ""));
    Group grp(c);
    grp.write_all(1);
    for (uint32_t m : lost) grp.lose(m);
    grp.expect_reads_back();
    // Writes while degraded keep the surviving members consistent.
    grp.write_all(2, 2);
    grp.expect_layout();
    grp.expect_reads_back();
    // A spare takes each lost member's place and is rebuilt from the others.
    for (uint32_t m : lost) grp.start_rebuild(m);
    for (uint32_t m : lost) grp.rebuild(m, [](uint64_t) {});
    grp.expect_layout();
    grp.expect_reads_back();
  }
}

TEST_P(RaidDegraded, WritesAndReadsDuringARebuildStayCorrect) {
  const Case c = GetParam();
  Group grp(c);
  grp.write_all(1);
  const uint32_t target = c.n - 1;
  grp.start_rebuild(target);
  const uint64_t mid = grp.geo().member_blocks / 2;
  grp.rebuild(target, [&](uint64_t row) {
    if (row != mid) return;
    // Halfway: the member is read only below its position (its blocks above
    // still hold garbage) and written everywhere.
    grp.expect_reads_back();
    grp.write_all(3, 1);
    grp.expect_layout();
    grp.expect_reads_back();
  });
  grp.expect_layout();
  grp.expect_reads_back();
}

INSTANTIATE_TEST_SUITE_P(Modes, RaidDegraded,
                         testing::Values(Case{Mode::kRaid1, 2}, Case{Mode::kRaid10, 4}, Case{Mode::kRaid5, 3},
                                         Case{Mode::kRaid5, 5}, Case{Mode::kRaid6, 4}, Case{Mode::kRaid6, 6}),
                         case_name);

TEST(RaidDegraded, TooManyLostMembersFailTheRange) {
  struct Lost {
    Case c;
    std::vector<uint32_t> members;
  };
  const Lost cases[] = {
      {{Mode::kRaid0, 4}, {2}},
      {{Mode::kRaid1, 2}, {0, 1}},
      {{Mode::kRaid10, 4}, {1, 2}},  // one mirrored pair
      {{Mode::kRaid5, 5}, {0, 3}},
      {{Mode::kRaid6, 6}, {0, 2, 5}},
  };
  for (const Lost& l : cases) {
    SCOPED_TRACE(case_name({l.c, 0}));
    Group grp(l.c);
    grp.write_all(1);
    for (uint32_t m : l.members) grp.lose(m);
    Buf out = aligned(grp.geo().block_num * B);
    EXPECT_EQ(grp.read(0, uint32_t(grp.geo().block_num), out.get()), -EIO);
    EXPECT_EQ(grp.write(0, uint32_t(grp.geo().block_num), 2), -EIO);
  }
  // Two pulled members of different RAID10 pairs leave every block a copy.
  Group grp({Mode::kRaid10, 4});
  grp.write_all(1);
  grp.lose(0);
  grp.lose(1);
  grp.expect_reads_back();
}

TEST(RaidGeometry, ModeArithmetic) {
  struct Row {
    Mode mode;
    uint32_t n;
    uint64_t blocks;
    bool zero_init;
    uint32_t data;
    uint64_t member_sectors, sweep_sectors;
  };
  const Row rows[] = {
      {Mode::kRaid0, 4, 1000, false, 4, 2000, 2000},
      {Mode::kRaid1, 2, 1000, false, 1, 8000, 8000},
      {Mode::kRaid10, 4, 1000, false, 4, 4000, 2000},
      {Mode::kRaid10, 4, 1000, true, 4, 4000, 4000},
      {Mode::kRaid5, 4, 300, false, 3, 800, 800},
      {Mode::kRaid6, 6, 400, false, 4, 800, 800},
  };
  for (const Row& r : rows) {
    Geometry g;
    ASSERT_EQ(make_geometry(uint16_t(r.mode), r.n, r.blocks, r.zero_init, &g), 0);
    EXPECT_EQ(g.data_drives, r.data);
    EXPECT_EQ(g.member_sectors, r.member_sectors);
    EXPECT_EQ(g.sweep_sectors, r.sweep_sectors);
    EXPECT_EQ(g.sweep_rows * kSectorsPerBlock, r.sweep_sectors);
  }
  struct Bad {
    uint16_t mode;
    uint32_t n;
    uint64_t blocks;
  };
  const Bad bad[] = {{0, 4, 100},  {6, 4, 100},  {1, 0, 100}, {1, 33, 330}, {2, 1, 100}, {3, 3, 99},
                     {4, 2, 100},  {5, 3, 100},  {4, 4, 100} /* not whole stripes */, {1, 4, 0}};
  for (const Bad& b : bad) {
    Geometry g;
    EXPECT_EQ(make_geometry(b.mode, b.n, b.blocks, false, &g), -EINVAL)
        << "mode " << b.mode << " n " << b.n << " blocks " << b.blocks;
  }
}

// The host sizes a new group from the level table; the device must take
// every such group, lay it out in whole stripes and need no more of a member
// than the member offers. Member counts the level refuses are refused here too.
TEST(RaidGeometry, EveryGroupTheHostSizesFitsTheDevice) {
  for (const LevelFacts& f : kLevelTable) {
    SCOPED_TRACE(f.name);
    for (uint32_t n = 1; n <= kMaxMembers; ++n) {
      Geometry g;
      if (!f.accepts(n)) {
        EXPECT_EQ(make_geometry(uint16_t(f.mode), n, 4096, false, &g), -EINVAL) << n;
        continue;
      }
      for (uint64_t smallest : {uint64_t{16}, uint64_t{8191}, uint64_t{1000003}, uint64_t{1} << 40}) {
        const uint64_t blocks = f.capacity_blocks(n, smallest);
        ASSERT_GT(blocks, 0u);
        for (bool zero_init : {false, true}) {
          ASSERT_EQ(make_geometry(uint16_t(f.mode), n, blocks, zero_init, &g), 0) << n << " " << smallest;
          EXPECT_EQ(g.stripes * g.data_drives, blocks);
          EXPECT_LE(g.member_sectors, smallest);
          EXPECT_EQ(g.member_sectors, f.member_sectors(n, blocks));
          EXPECT_LE(g.sweep_sectors, g.member_sectors);
          EXPECT_EQ(g.parity, f.parity);
        }
      }
    }
  }
}

TEST(RaidMapping, RangesBeyondTheGroupAndStridedExtents) {
  Geometry g;
  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid0), 4, 64, false, &g), 0);
  Members m;
  for (uint32_t i = 0; i < 4; ++i) m.state[i] = MemberState::kOnline;
  Extent ext[8];
  uint32_t cursor = 0, produced = 0;
  EXPECT_EQ(map_read(g, m, 60, 5, &cursor, ext, 8, &produced), -ERANGE);
  EXPECT_EQ(map_read(g, m, 65, 0, &cursor, ext, 8, &produced), -ERANGE);
  // 16 blocks from block 2: one extent per member, every 4th buffer block.
  ASSERT_EQ(map_read(g, m, 2, 16, &cursor, ext, 8, &produced), 0);
  ASSERT_EQ(produced, 4u);
  EXPECT_EQ(cursor, 16u);
  for (uint32_t e = 0; e < 4; ++e) {
    const uint32_t member = (2 + e) % 4;
    EXPECT_EQ(ext[e].member, member);
    EXPECT_EQ(ext[e].member_block, (2 + e) / 4);
    EXPECT_EQ(ext[e].buf_block, e);
    EXPECT_EQ(ext[e].buf_stride, 4);
    EXPECT_EQ(ext[e].blocks, 4u);
  }
  // RAID5 writes go through stripe planning.
  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid5), 4, 63, false, &g), 0);
  cursor = 0;
  EXPECT_EQ(map_write(g, m, 0, 3, &cursor, ext, 8, &produced), -EINVAL);
}

TEST(RaidMapping, Raid1ReadsSpreadOverTheCopies) {
  Geometry g;
  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid1), 2, 256, false, &g), 0);
  Members m;
  m.state[0] = m.state[1] = MemberState::kOnline;
  Extent ext[16];
  uint32_t cursor = 0, produced = 0;
  ASSERT_EQ(map_read(g, m, 0, 256, &cursor, ext, 16, &produced), 0);
  uint32_t per_member[2] = {};
  for (uint32_t e = 0; e < produced; ++e) per_member[ext[e].member] += ext[e].blocks;
  EXPECT_EQ(per_member[0], 128u);
  EXPECT_EQ(per_member[1], 128u);
  // RAID10: half of a long read comes from the mirror halves of the members.
  Geometry g10;
  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid10), 4, 4 * 128, false, &g10), 0);
  Members m10;
  for (uint32_t i = 0; i < 4; ++i) m10.state[i] = MemberState::kOnline;
  uint64_t from_mirrors = 0, total = 0;
  cursor = 0;
  while (cursor < 512) {
    ASSERT_EQ(map_read(g10, m10, 0, 512, &cursor, ext, 16, &produced), 0);
    for (uint32_t e = 0; e < produced; ++e) {
      total += ext[e].blocks;
      if (ext[e].member_block >= 128) from_mirrors += ext[e].blocks;
    }
  }
  EXPECT_EQ(total, 512u);
  EXPECT_EQ(from_mirrors, 256u);
  // A rebuilding copy serves only what lies below its position.
  m.state[1] = MemberState::kRebuild;
  m.rebuild_pos[1] = 40 * kSectorsPerBlock;
  cursor = 0;
  ASSERT_EQ(map_read(g, m, 0, 256, &cursor, ext, 16, &produced), 0);
  for (uint32_t e = 0; e < produced; ++e)
    if (ext[e].member == 1) {
      EXPECT_LE(ext[e].member_block + ext[e].blocks, 40u);
    }
}

TEST(RaidPlanning, PicksTheCheaperMethodTheMembersAllow) {
  enum : uint8_t { kOn, kGone, kRebuildAbove };  // kRebuildAbove: rebuilding, not yet at the stripe
  struct Row {
    const char* what;
    Mode mode;
    uint32_t n;
    uint32_t first, count;
    std::vector<std::pair<uint32_t, uint8_t>> members;  // by column: 'P', 'Q' or data column
    int rc;
    WriteMethod method;
    uint32_t reads;
  };
  // Stripe 0 of RAID5 n=5: data 0..3 on members 0..3, P on 4.
  // Stripe 0 of RAID6 n=6: Q on 0, data 0..3 on members 1..4, P on 5.
  const Row rows[] = {
      {"full stripe", Mode::kRaid5, 5, 0, 4, {}, 0, WriteMethod::kFull, 0},
      {"one of four: rmw 2 < rcw 3", Mode::kRaid5, 5, 1, 1, {}, 0, WriteMethod::kRmw, 2},
      {"three of four: rcw 1 < rmw 4", Mode::kRaid5, 5, 0, 3, {}, 0, WriteMethod::kRcw, 1},
      {"two of four: tie goes to rcw", Mode::kRaid5, 5, 0, 2, {}, 0, WriteMethod::kRcw, 2},
      {"raid6 one of four: tie", Mode::kRaid6, 6, 0, 1, {}, 0, WriteMethod::kRcw, 3},
      {"raid6 three of four", Mode::kRaid6, 6, 0, 3, {}, 0, WriteMethod::kRcw, 1},
      {"raid5 8 members one column", Mode::kRaid5, 8, 3, 1, {}, 0, WriteMethod::kRmw, 2},
      {"untouched column lost: rmw", Mode::kRaid5, 5, 0, 3, {{3, kGone}}, 0, WriteMethod::kRmw, 4},
      {"written column lost: rcw", Mode::kRaid5, 5, 1, 1, {{1, kGone}}, 0, WriteMethod::kRcw, 3},
      {"parity lost: nothing to read", Mode::kRaid5, 5, 1, 1, {{4, kGone}}, 0, WriteMethod::kRcw, 0},
      {"parity rebuilding above: rcw", Mode::kRaid5, 5, 1, 1, {{4, kRebuildAbove}}, 0, WriteMethod::kRcw, 3},
      {"raid6 written and untouched lost", Mode::kRaid6, 6, 0, 1, {{1, kGone}, {4, kGone}}, 0,
       WriteMethod::kReconstruct, 4},
      {"raid6 P and Q lost", Mode::kRaid6, 6, 0, 1, {{0, kGone}, {5, kGone}}, 0, WriteMethod::kRcw, 0},
      {"raid5 two lost", Mode::kRaid5, 5, 0, 1, {{1, kGone}, {2, kGone}}, -EIO, WriteMethod::kFull, 0},
      {"raid6 three lost", Mode::kRaid6, 6, 0, 4, {{0, kGone}, {1, kGone}, {2, kRebuildAbove}}, -EIO,
       WriteMethod::kFull, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Geometry g;
    ASSERT_EQ(make_geometry(uint16_t(r.mode), r.n, 10 * data_drives(r.mode, r.n), false, &g), 0);
    Members m;
    for (uint32_t i = 0; i < r.n; ++i) m.state[i] = MemberState::kOnline;
    uint32_t gone = 0;
    for (auto [member, how] : r.members) {
      m.state[member] = how == kGone ? MemberState::kMissing : MemberState::kRebuild;
      m.rebuild_pos[member] = 0;
      if (how == kGone) gone |= 1u << member;
    }
    StripePlan plan;
    ASSERT_EQ(plan_stripe_write(g, m, 0, r.first, r.count, &plan), r.rc);
    if (r.rc) continue;
    EXPECT_EQ(plan.method, r.method);
    EXPECT_EQ(plan.reads, r.reads);
    EXPECT_EQ(plan.read_mask & plan.lost_mask, 0u);
    EXPECT_EQ(plan.write_mask & gone, 0u);
    // Every written column that can take data, and every parity member that
    // can, is written.
    for (uint32_t j = r.first; j < r.first + r.count; ++j)
      if (!(gone & (1u << plan.map.data[j]))) {
        EXPECT_TRUE(plan.write_mask & (1u << plan.map.data[j]));
      }
    if (!(gone & (1u << plan.map.p))) {
      EXPECT_TRUE(plan.write_mask & (1u << plan.map.p));
    }
  }
  Geometry g;
  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid5), 3, 20, false, &g), 0);
  Members m;
  StripePlan plan;
  EXPECT_EQ(plan_stripe_write(g, m, 0, 1, 2, &plan), -EINVAL);
  EXPECT_EQ(plan_stripe_write(g, m, 0, 0, 0, &plan), -EINVAL);
  EXPECT_EQ(plan_stripe_write(g, m, 10, 0, 1, &plan), -ERANGE);
}

// Sweeps every row of a group as a consistency check does and lists the
// report entries it would post.
std::vector<uint64_t> sweep(Group& grp) {
  const Geometry& g = grp.geo();
  std::vector<uint64_t> found;
  for (uint64_t row = 0; row < g.sweep_rows; ++row) {
    uint8_t* member[kMaxMembers] = {};
    const uint8_t* mirror[kMaxMembers] = {};
    for (uint32_t i = 0; i < g.members; ++i) member[i] = grp.blk(i, row);
    uint32_t bad = 0;
    if (g.mode == Mode::kRaid5 || g.mode == Mode::kRaid6) {
      EXPECT_EQ(check_parity(g, row, member, &bad), 0);
      if (bad) found.push_back(cc_entry(kCcFound, cc_position(g, row, 0)));
      continue;
    }
    if (g.mode == Mode::kRaid10)
      for (uint32_t j = 0; j < g.members; ++j) mirror[j] = grp.blk(g.members - 1 - j, g.member_blocks / 2 + row);
    EXPECT_EQ(check_mirrors(g, member, mirror, &bad), 0);
    for (uint32_t j = 0; j < g.members; ++j) {
      if (!(bad & (1u << j))) continue;
      found.push_back(cc_entry(kCcFound, cc_position(g, row, j)));
      if (g.mode == Mode::kRaid1) break;  // one entry per block
    }
  }
  return found;
}

TEST(RaidCheck, ACorruptedBlockIsFoundAtItsStripeOrBlock) {
  struct Row {
    Case c;
    uint32_t member;
    uint64_t row;
    uint64_t position;   // expected report position
    uint32_t bad_mask;   // expected compare result at that row (RAID5/6)
  };
  const Row rows[] = {
      {{Mode::kRaid1, 2}, 1, 7, 7, 0},
      {{Mode::kRaid1, 2}, 0, 3, 3, 0},
      // RAID10 n=4: member 2 row 5 holds block 5*4+2 = 22; member 1 row 12+3 mirrors block 3*4+2 = 14.
      {{Mode::kRaid10, 4}, 2, 5, 22, 0},
      {{Mode::kRaid10, 4}, 1, 15, 14, 0},
      // RAID5 n=5 stripe 6: a data block makes P disagree.
      {{Mode::kRaid5, 5}, 0, 6, 6, 1u << ref_p(5, 6)},
      // RAID6 n=6: a data block shows in P and Q; P or Q alone only in itself.
      // (stripe 4 of RAID6 n=6: P on member 1, Q on 2, data on 3, 4, 5, 0)
      {{Mode::kRaid6, 6}, 3, 4, 4, (1u << ref_p(6, 4)) | (1u << ref_q(6, 4))},
      {{Mode::kRaid6, 6}, ref_q(6, 9), 9, 9, 1u << ref_q(6, 9)},
      {{Mode::kRaid6, 6}, ref_p(6, 2), 2, 2, 1u << ref_p(6, 2)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(case_name({r.c, 0}) + " member " + std::to_string(r.member) + " row " + std::to_string(r.row));
    Group grp(r.c);
    grp.write_all(1);
    EXPECT_TRUE(sweep(grp).empty());
    grp.blk(r.member, r.row)[100] ^= 0x40;
    EXPECT_EQ(sweep(grp), std::vector<uint64_t>{cc_entry(kCcFound, r.position)});
    if (r.bad_mask) {
      uint8_t* member[kMaxMembers] = {};
      for (uint32_t i = 0; i < r.c.n; ++i) member[i] = grp.blk(i, r.row);
      uint32_t bad = 0;
      ASSERT_EQ(check_parity(grp.geo(), r.row, member, &bad), 0);
      EXPECT_EQ(bad, r.bad_mask);
      // Repair: rewrite the parity from the data, and the next sweep is clean.
      ASSERT_EQ(compute_parity(grp.geo(), r.row, member), 0);
      EXPECT_TRUE(sweep(grp).empty());
    }
  }
}

TEST(RaidCheck, ReportEntriesCarryKindAndPosition) {
  EXPECT_EQ(cc_entry(kCcFound, 30), (uint64_t{1} << 56) | 30);
  EXPECT_EQ(cc_entry(kCcRepaired, (uint64_t{1} << 56) - 1), (uint64_t{3} << 56) | ((uint64_t{1} << 56) - 1));
  // A position wider than 56 bits cannot spill into the kind.
  EXPECT_EQ(cc_entry(kCcForceResynced, ~uint64_t{0}) >> 56, 2u);
}

TEST(RaidRoles, RowsNameWhatTheyHold) {
  Geometry g;
  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid6), 5, 30, false, &g), 0);
  // Every group block appears exactly once as a data row, and each stripe has one P and one Q.
  std::vector<int> seen(g.block_num, 0);
  for (uint64_t row = 0; row < g.member_blocks; ++row) {
    int p = 0, q = 0;
    for (uint32_t i = 0; i < 5; ++i) {
      RowRole r;
      ASSERT_EQ(row_role(g, i, row, &r), 0);
      if (r.role == Role::kP) {
        ++p;
        EXPECT_EQ(i, ref_p(5, row));
      } else if (r.role == Role::kQ) {
        ++q;
        EXPECT_EQ(i, ref_q(5, row));
      } else {
        ++seen[r.block];
        const Loc l = ref_copies(Mode::kRaid6, 5, g.member_blocks, r.block)[0];
        EXPECT_EQ(l.member, i);
        EXPECT_EQ(l.row, row);
      }
    }
    EXPECT_EQ(p, 1);
    EXPECT_EQ(q, 1);
  }
  for (int s : seen) EXPECT_EQ(s, 1);
  RowRole r;
  EXPECT_EQ(row_role(g, 5, 0, &r), -ERANGE);
  EXPECT_EQ(row_role(g, 0, g.member_blocks, &r), -ERANGE);

  ASSERT_EQ(make_geometry(uint16_t(Mode::kRaid10), 4, 40, false, &g), 0);
  ASSERT_EQ(row_role(g, 1, 12, &r), 0);  // second half: mirror of member 2's column
  EXPECT_EQ(r.role, Role::kMirror);
  EXPECT_EQ(r.block, 2u * 4 + 2);
  uint32_t peer = 0;
  uint64_t peer_row = 0;
  ASSERT_EQ(mirror_of(g, 1, 12, 0, &peer, &peer_row), 0);
  EXPECT_EQ(peer, 2u);
  EXPECT_EQ(peer_row, 2u);
}

}  // namespace
}  // namespace zemra::raid
