#include "zemraserver/raid/raid_level.h"

#include <gtest/gtest.h>

#include <vector>

#include "zemraapi.pb.h"

namespace zemra {
namespace {

using namespace zmapi;

const int32_t kModes[] = {DGM_RAID0, DGM_RAID1, DGM_RAID10, DGM_RAID5, DGM_RAID6};

TEST(RaidLevel, TableAndUnknownModes) {
  for (int32_t m : kModes) {
    const RaidLevel* l = raid_level(m);
    ASSERT_NE(l, nullptr) << m;
    EXPECT_EQ(l->mode(), m);
  }
  EXPECT_EQ(raid_level(-1), nullptr);
  EXPECT_EQ(raid_level(99), nullptr);
  // Unknown modes skip nothing and have no parity.
  EXPECT_TRUE(mode_is_redundant(99));
  EXPECT_EQ(mode_parity(99), 0);
  EXPECT_FALSE(mode_is_redundant(DGM_RAID0));
  EXPECT_EQ(mode_parity(DGM_RAID6), 2);
}

TEST(RaidLevel, MemberCounts) {
  struct Case {
    int32_t mode;
    std::vector<size_t> ok, refused;
  };
  const Case cases[] = {
      {DGM_RAID0, {1, 2, 7, 32}, {0}},
      {DGM_RAID1, {2, 3}, {0, 1}},
      {DGM_RAID10, {2, 4, 32}, {0, 1, 3, 5}},
      {DGM_RAID5, {3, 4, 32}, {0, 1, 2}},
      {DGM_RAID6, {4, 5, 32}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    const RaidLevel* l = raid_level(c.mode);
    for (size_t n : c.ok) EXPECT_TRUE(l->accepts(n)) << l->name() << " " << n;
    for (size_t n : c.refused) EXPECT_FALSE(l->accepts(n)) << l->name() << " " << n;
  }
}

// Capacity of a new group from its smallest member, and the member space a
// group of that capacity needs: both directions for each level.
TEST(RaidLevel, CapacityAndItsInverse) {
  struct Case {
    int32_t mode;
    uint64_t members, smallest, blocks, data, member_sectors;
  };
  const Case cases[] = {
      {DGM_RAID0, 4, 8003, 4000, 4, 8000},
      {DGM_RAID1, 3, 8003, 1000, 1, 8000},
      {DGM_RAID10, 4, 8015, 2000, 4, 8000},
      {DGM_RAID5, 4, 8007, 3000, 3, 8000},
      {DGM_RAID6, 5, 8007, 3000, 3, 8000},
  };
  for (const auto& c : cases) {
    const RaidLevel* l = raid_level(c.mode);
    SCOPED_TRACE(l->name());
    EXPECT_EQ(l->capacity_blocks(c.members, c.smallest), c.blocks);
    EXPECT_EQ(l->data_drives(static_cast<uint32_t>(c.members)), c.data);
    EXPECT_EQ(l->member_sectors(c.members, c.blocks), c.member_sectors);
    // A group never needs more of a member than the member offers.
    for (uint64_t n = 1; n <= 8; ++n) {
      if (!l->accepts(n)) continue;
      for (uint64_t s : {uint64_t{0}, uint64_t{15}, uint64_t{8192}, uint64_t{1000003}})
        EXPECT_LE(l->member_sectors(n, l->capacity_blocks(n, s)), s) << n << " " << s;
    }
  }
  // No members, no space, and no division by zero.
  EXPECT_EQ(raid_level(DGM_RAID0)->member_sectors(0, 100), 0u);
  EXPECT_EQ(raid_level(DGM_RAID5)->member_sectors(1, 100), 0u);
}

TEST(RaidLevel, SweepEnd) {
  EXPECT_EQ(raid_level(DGM_RAID10)->sweep_end(4000, false), 2000u);
  EXPECT_EQ(raid_level(DGM_RAID10)->sweep_end(4000, true), 4000u);
  for (int32_t m : {DGM_RAID0, DGM_RAID1, DGM_RAID5, DGM_RAID6})
    EXPECT_EQ(raid_level(m)->sweep_end(4000, false), 4000u) << m;
}

// Every set of up to `tolerated_failures` missing members (their data intact)
// keeps the group serving, and some set of one more takes it offline.
TEST(RaidLevel, ToleratedFailuresAgreeWithTheStateRules) {
  for (int32_t m : kModes) {
    const RaidLevel* l = raid_level(m);
    for (uint32_t n = 1; n <= 6; ++n) {
      if (!l->accepts(n)) continue;
      SCOPED_TRACE(std::string(l->name()) + " of " + std::to_string(n));
      const uint32_t t = l->tolerated_failures(n);
      bool beyond_goes_offline = t >= n;
      for (uint32_t set = 0; set < (1u << n); ++set) {
        std::vector<MemberView> v(n, MemberView{PDS_ONLINE, false});
        uint32_t missing = 0;
        for (uint32_t i = 0; i < n; ++i)
          if (set >> i & 1) {
            v[i].state = PDS_MISSING;
            ++missing;
          }
        const int32_t s = l->evaluate(v, {}).state;
        if (missing <= t) {
          EXPECT_NE(s, DGS_OFFLINE) << "missing set " << set;
          EXPECT_NE(s, DGS_FAILED) << "missing set " << set;
        } else if (missing == t + 1 && s == DGS_OFFLINE) {
          beyond_goes_offline = true;
        }
      }
      EXPECT_TRUE(beyond_goes_offline);
    }
  }
}

// A missing member whose data is stale cannot come back: RAID 10 loses the
// pair it belongs to only, the parity levels beyond their parity count.
TEST(RaidLevel, LostDataAndPairs) {
  const MemberView on{PDS_ONLINE, false}, lost{PDS_MISSING, true}, gone{PDS_MISSING, false};
  const RaidLevel* r10 = raid_level(DGM_RAID10);
  EXPECT_TRUE(r10->mirrored_pairs());
  std::vector<MemberView> pair_lost{lost, on, on, lost};
  EXPECT_EQ(r10->evaluate(pair_lost, {}).state, DGS_FAILED);
  std::vector<MemberView> pair_out{lost, on, on, gone};
  EXPECT_EQ(r10->evaluate(pair_out, {}).state, DGS_OFFLINE);
  std::vector<MemberView> two_pairs{lost, lost, on, on};
  EXPECT_EQ(r10->evaluate(two_pairs, {}).state, DGS_DEGRADED);

  std::vector<MemberView> r5{lost, lost, on, on};
  MemberVerdict v = raid_level(DGM_RAID5)->evaluate(r5, {});
  EXPECT_EQ(v.state, DGS_FAILED);
  EXPECT_TRUE(v.stop_no_rescue);
  std::vector<MemberView> r6{gone, on, on, on, on};
  v = raid_level(DGM_RAID6)->evaluate(r6, {});
  EXPECT_EQ(v.state, DGS_DEGRADED);
  EXPECT_TRUE(v.partial);
  EXPECT_TRUE(raid_level(DGM_RAID6)->resync_needs_optimal());
  EXPECT_FALSE(r10->resync_needs_optimal());
}

TEST(VdKey, PacksAndSplits) {
  EXPECT_EQ(vd_key(0, 0), 0u);
  EXPECT_EQ(vd_key(3, 7), 0x30007u);
  EXPECT_EQ(vd_key(1, 0x1FFFF), 0x1FFFFu);  // the drive id keeps 16 bits
  EXPECT_EQ(vd_key_dg(vd_key(255, 9)), 255);
  EXPECT_EQ(vd_key_vd(vd_key(255, 9)), 9);
  EXPECT_EQ(kBlockBytes, 4096u);
  EXPECT_EQ(kSectorsPerBlock, 8u);
}

}  // namespace
}  // namespace zemra
