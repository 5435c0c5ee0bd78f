/*
 * Unit tests for drive groups, their virtual drives, stripe-cache commands and hot-spare pools,
 * run against a simulated host (DriveHost). The tests read back what the host recorded: its IPC
 * page, kernel handle, event queue, command runner and call journal. Most tests build a fresh
 * GroupFixture, whose groups come from the constructor and so skip create()'s flag rewriting.
 * FlagTable and the host test call create() to cover that path. The driver tests decode the hex
 * payloads journaled for DeviceIoControl and CreateProcess calls, so they check the exact bytes
 * and command lines that were sent.
 */
#include "zemraserver/raid/drive_group.h"

#include <cstring>

#include <gtest/gtest.h>

#include "zemraserver/raid/drive_test_env.h"
#include "zemraserver/raid/hotspare_manager.h"
#include "zemraserver/raid/names.h"

namespace zemra {
namespace {

using namespace zmapi;
using json = nlohmann::json;
using testing_drives::DriveHost;
using Members = ZemraDriveGroup::Members;

// Owns the simulated host, built from the basic machine description. Groups keep a raw pointer to
// its page, so each fixture stays alive as long as the groups made from it.
struct GroupFixture {
  DriveHost h{hostsim::basic_machine()};
  // Makes n fake drives numbered 0..n-1 with guids "zemra.fake:m0", "zemra.fake:m1" and so on.
  // make_vd_serial hashes these guids, so SerialIsDeterministic relies on this naming.
  Members make_members(int n, uint32_t flags = PDF_USED) {
    Members m;
    for (int i = 0; i < n; ++i)
      m.push_back(h.make(PDT_FAKE, "zemra.fake:m" + std::to_string(i), i, flags));
    return m;
  }
  // Goes through the constructor, not create(), so no creation-flag rewriting or initialisation
  // runs; uuid is 1 and sync_pos starts at ~0. Tests that hold several groups at once pass
  // distinct dg ids, so each group writes its own staged slot.
  std::shared_ptr<ZemraDriveGroup> group(int32_t mode, int n, uint32_t flags = 0,
                                         uint64_t blocks = 1000, int32_t dg = 0) {
    return std::make_shared<ZemraDriveGroup>(dg, mode, blocks, make_members(n), &h.page, h.kernel,
                                             flags, 1, ~uint64_t{0}, RBS_NORMAL);
  }
};

// ---------------------------------------------------------------------------
// States

// Member letters: O online, R rebuild, M missing, D missing with PDF_DEGRADED.
void set_members(ZemraDriveGroup& g, const std::string& layout) {
  // Only the first layout.size() members change. PDF_DEGRADED is cleared before each letter is
  // applied, so only a 'D' leaves a member flagged.
  for (size_t i = 0; i < layout.size(); ++i) {
    auto& pd = *g.members[i];
    pd.flags &= ~static_cast<uint32_t>(PDF_DEGRADED);
    switch (layout[i]) {
      case 'O': pd.state = PDS_ONLINE; break;
      case 'R': pd.state = PDS_REBUILD; break;
      case 'M': pd.state = PDS_MISSING; break;
      case 'D':
        pd.state = PDS_MISSING;
        pd.flags |= PDF_DEGRADED;
        break;
    }
  }
}

// Each row gives a mode, a member layout and flags, then the state update_state() must return and
// the flags it must leave. A 'D' member makes every mode FAILED and leaves only DGF_INCONSISTENT,
// dropping even DGF_INIT. RAID10 "OM" with DGF_RESYNC drops RESYNC and reports DEGRADED, whereas
// RAID5 "OMOO" with RESYNC keeps the flag and reports OFFLINE. RESCUE with INCONSISTENT keeps both
// flags.
TEST(DriveGroupState, Table) {
  struct Case {
    int32_t mode;
    std::string members;
    uint32_t flags;
    int32_t state;
    uint32_t flags_after;  // flags expected after the evaluation
  } cases[] = {
      {DGM_RAID0, "OOO", 0, DGS_OPTIMAL, 0},
      {DGM_RAID0, "OMO", 0, DGS_OFFLINE, 0},
      {DGM_RAID0, "ODO", 0, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID0, "OOO", DGF_INIT, DGS_INIT, DGF_INIT},
      {DGM_RAID1, "OO", 0, DGS_OPTIMAL, 0},
      {DGM_RAID1, "OOM", 0, DGS_PARTIALLY_DEGRADED, 0},
      {DGM_RAID1, "OM", 0, DGS_DEGRADED, 0},
      {DGM_RAID1, "MM", 0, DGS_OFFLINE, 0},
      {DGM_RAID1, "DD", 0, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID1, "OR", 0, DGS_RECOVERY, 0},
      {DGM_RAID1, "OD", DGF_INIT, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID10, "OOOO", 0, DGS_OPTIMAL, 0},
      {DGM_RAID10, "MOOM", 0, DGS_OFFLINE, 0},
      {DGM_RAID10, "DOOD", 0, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID10, "MMOO", 0, DGS_DEGRADED, 0},
      {DGM_RAID10, "OOOR", 0, DGS_RECOVERY, 0},
      {DGM_RAID10, "OM", DGF_RESYNC, DGS_DEGRADED, 0},
      {DGM_RAID10, "OO", DGF_RESYNC, DGS_RESYNC, DGF_RESYNC},
      {DGM_RAID5, "OOOO", 0, DGS_OPTIMAL, 0},
      {DGM_RAID5, "OMOO", 0, DGS_DEGRADED, 0},
      {DGM_RAID5, "ODDO", 0, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID5, "OMMO", 0, DGS_OFFLINE, 0},
      {DGM_RAID5, "OROO", 0, DGS_RECOVERY, 0},
      {DGM_RAID5, "OOOO", DGF_RESYNC, DGS_RESYNC, DGF_RESYNC},
      {DGM_RAID5, "OMOO", DGF_RESYNC, DGS_OFFLINE, DGF_RESYNC},
      {DGM_RAID5, "ODOO", DGF_RESYNC, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID5, "OOOO", DGF_INIT, DGS_INIT, DGF_INIT},
      {DGM_RAID6, "OMOOO", 0, DGS_PARTIALLY_DEGRADED, 0},
      {DGM_RAID6, "OMMOO", 0, DGS_DEGRADED, 0},
      {DGM_RAID6, "MMMOO", 0, DGS_OFFLINE, 0},
      {DGM_RAID5, "OOOO", DGF_INCONSISTENT | DGF_RESCUE, DGS_RESCUE,
       DGF_INCONSISTENT | DGF_RESCUE},
      {DGM_RAID5, "OMMO", DGF_INCONSISTENT | DGF_RESCUE, DGS_FAILED,
       DGF_INCONSISTENT | DGF_RESCUE},
      {DGM_RAID5, "OOOO", DGF_INCONSISTENT, DGS_FAILED, DGF_INCONSISTENT},
      {DGM_RAID5, "OOOO", DGF_INIT | DGF_ZERO_INIT, DGS_INIT, DGF_INIT | DGF_ZERO_INIT},
      {DGM_RAID0, "ODO", DGF_INIT | DGF_ZERO_INIT, DGS_FAILED, DGF_INCONSISTENT},
  };
  // A fresh fixture per row keeps one row's events and slot writes out of the next row.
  for (const auto& c : cases) {
    GroupFixture f;
    auto g = f.group(c.mode, static_cast<int>(c.members.size()));
    set_members(*g, c.members);
    g->flags = c.flags;
    std::string what = dg_mode_name(c.mode) + " " + c.members + " flags " + std::to_string(c.flags);
    EXPECT_EQ(g->update_state(), c.state) << what;
    EXPECT_EQ(g->flags, c.flags_after) << what;
  }
}

TEST(DriveGroupState, OneEventPerChange) {
  GroupFixture f;
  auto g = f.group(DGM_RAID5, 3);
  // take() drains the queue, so each later take() sees only the events raised since the previous
  // one.
  auto ev = f.h.events->take();
  // Construction evaluates once: UNKNOWN -> OPTIMAL.
  ASSERT_FALSE(ev.empty());
  // The construction event names UNKNOWN as the old state and carries the group id as text.
  EXPECT_EQ(ev.back().first, 20005);
  EXPECT_EQ(ev.back().second.at("st_old"), dg_state_name(DGS_UNKNOWN));
  EXPECT_EQ(ev.back().second.at("dg_id"), "0");
  // Re-evaluating an unchanged group queues nothing.
  g->update_state();
  g->update_state();
  EXPECT_TRUE(f.h.events->take().empty());
  // Losing one of three RAID5 members changes the state once; the second update sees no change, so
  // exactly one event follows.
  g->members[1]->state = PDS_MISSING;
  g->update_state();
  g->update_state();
  ev = f.h.events->take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, 20002);
}

// ---------------------------------------------------------------------------
// Creation flags

TEST(DriveGroupCreate, FlagTable) {
  // The rows go through create(). A dirty RAID5 gains DGF_RESYNC and its sync restarts at 0, while
  // RAID0 gets no resync. A clean group is marked DGF_DIRTY and keeps its sync position, and an
  // INCONSISTENT group stays as it is. With DGF_INIT the init type decides: the default with all
  // members online ends initialisation at once (INIT cleared, sync ~0), while foreground adds
  // DGF_ZERO_INIT and starts the sync at 0.
  struct Case {
    int32_t mode;
    uint32_t flags;
    uint64_t sync_pos;
    int32_t init_type;
    bool one_not_online;
    uint32_t flags_after;
    uint64_t sync_after;
  } cases[] = {
      {DGM_RAID5, DGF_DIRTY, 77, DGIT_BACKGROUND, false, DGF_DIRTY | DGF_RESYNC, 0},
      {DGM_RAID0, DGF_DIRTY, 77, DGIT_BACKGROUND, false, DGF_DIRTY, 0},
      {DGM_RAID5, 0, 77, DGIT_BACKGROUND, false, DGF_DIRTY, 77},
      {DGM_RAID5, DGF_INCONSISTENT | DGF_DIRTY, 77, DGIT_BACKGROUND, false,
       DGF_INCONSISTENT | DGF_DIRTY, 77},
      // Fast initialisation: every member deallocated.
      {DGM_RAID5, DGF_INIT, 0, DGIT_DEFAULT, false, DGF_DIRTY, ~uint64_t{0}},
      // One member not online: its task answers -2, the group keeps INIT.
      {DGM_RAID5, DGF_INIT, 0, DGIT_DEFAULT, true, DGF_DIRTY | DGF_INIT, 0},
      {DGM_RAID5, DGF_INIT, 0, DGIT_FOREGROUND, false, DGF_DIRTY | DGF_INIT | DGF_ZERO_INIT, 0},
  };
  for (const auto& c : cases) {
    GroupFixture f;
    Members m = f.make_members(3);
    // PDS_UNCONFIGURED_GOOD counts as not online for the initialisation step.
    if (c.one_not_online) m[1]->state = PDS_UNCONFIGURED_GOOD;
    auto g = ZemraDriveGroup::create(0, c.mode, 1000, m, &f.h.page, f.h.kernel, c.flags, 1,
                                     c.sync_pos, c.init_type, RBS_NORMAL);
    std::string what = dg_mode_name(c.mode) + " flags " + std::to_string(c.flags);
    EXPECT_EQ(g->flags, c.flags_after) << what;
    EXPECT_EQ(g->sync_pos, c.sync_after) << what;
  }
}

// ---------------------------------------------------------------------------
// Geometry and virtual-drive bookkeeping

TEST(DriveGroupGeometry, ModesAndAlignment) {
  // A RAID10 of four members with 1000 blocks has four data drives and 4000 member sectors. Its
  // resync ends at 2000 unless DGF_ZERO_INIT stretches it over all 4000.
  GroupFixture f;
  auto r10 = f.group(DGM_RAID10, 4, 0, 1000);
  EXPECT_EQ(r10->data_drive_count(), 4u);
  EXPECT_EQ(r10->member_sectors(), 4000u);
  EXPECT_EQ(r10->sync_end_pos(), 2000u);
  r10->flags |= DGF_ZERO_INIT;
  EXPECT_EQ(r10->sync_end_pos(), 4000u);
  auto r6 = f.group(DGM_RAID6, 6, 0, 1000, 1);
  // A six-member RAID6 has four data drives; a 10000-byte request rounds up to the same 4 that
  // 16384 bytes gives.
  EXPECT_EQ(r6->align_vd_size(10000), 4u);
  EXPECT_EQ(r6->align_vd_size(16384), 4u);
  auto r1 = f.group(DGM_RAID1, 2, 0, 1000, 2);
  // Two mirrored members give 8000 member sectors, twice the four-member RAID10 figure.
  EXPECT_EQ(r1->member_sectors(), 8000u);
  // DGF_SKIP_HEAD_STRIPE reserves the head stripe at construction: with 3 data drives that is 3
  // blocks used, leaving 997 of 1000 free.
  auto r5 = f.group(DGM_RAID5, 4, DGF_SKIP_HEAD_STRIPE, 1000, 3);
  EXPECT_EQ(r5->used_block_num, 3u);
  EXPECT_EQ(r5->free_block_num, 997u);
}

// Builds a virtual-drive request. The default serial has 16 hex digits, the form make_vd_serial
// produces, and the nqn embeds both ids, so each drive's nqn is different.
VirtualDriveConfig vd_record(int32_t dg, int32_t vd, uint64_t off, uint64_t n,
                             std::string serial = "0123456789ABCDEF") {
  VirtualDriveConfig r;
  r.set_dg_id(dg);
  r.set_vd_id(vd);
  r.set_block_offset(off);
  r.set_block_num(n);
  r.set_nqn("nqn.2023-04.io.zemra:vd:" + std::to_string(dg) + "-" + std::to_string(vd));
  r.set_model("Zemra Virtual");
  r.set_serial(serial);
  r.set_fw_rev("1.0");
  return r;
}

// Walks the carving rules on a four-member RAID5 with its 3-block head reserved. The first drive
// must start at block 3 and a vd_id cannot repeat. A drive may not pass the end: 103 + 898 = 1001
// exceeds 1000, while 897 ends exactly at block 999.
TEST(DriveGroupVds, CarvingRefusalsAndLookup) {
  GroupFixture f;
  auto g = f.group(DGM_RAID5, 4, DGF_SKIP_HEAD_STRIPE, 1000);
  EXPECT_EQ(g->create_vd(vd_record(0, 0, 0, 10)), nullptr);  // offset must be 3
  ASSERT_NE(g->create_vd(vd_record(0, 0, 3, 100)), nullptr);
  EXPECT_EQ(g->create_vd(vd_record(0, 0, 103, 10)), nullptr);  // vd_id in use
  EXPECT_EQ(g->create_vd(vd_record(0, 1, 103, 898)), nullptr);  // beyond the free blocks
  ASSERT_NE(g->create_vd(vd_record(0, 1, 103, 897)), nullptr);
  EXPECT_EQ(g->free_block_num, 0u);
  // Besides its zero size at the group's end, this record carries a 21-character serial.
  auto bad = vd_record(0, 2, 1000, 0);
  bad.set_serial(std::string(21, 'A'));
  EXPECT_EQ(g->create_vd(bad), nullptr);
  // Block 2 lies in the reserved head, blocks 3..102 belong to VD0, blocks 103..999 belong to VD1,
  // and block 1000 is past the group.
  EXPECT_EQ(g->find_vd_by_block(2), nullptr);
  EXPECT_EQ(g->find_vd_by_block(3)->vd_id, 0);
  EXPECT_EQ(g->find_vd_by_block(102)->vd_id, 0);
  EXPECT_EQ(g->find_vd_by_block(103)->vd_id, 1);
  EXPECT_EQ(g->find_vd_by_block(999)->vd_id, 1);
  EXPECT_EQ(g->find_vd_by_block(1000), nullptr);
  // Deleting VD1 returns its blocks, leaving used at 3 reserved plus VD0's 100, and last_vd_id
  // falls back to 0. A second delete finds nothing.
  EXPECT_EQ(g->delete_vd(1), 0);
  EXPECT_EQ(g->delete_vd(1), -1);
  EXPECT_EQ(g->used_block_num, 103u);
  EXPECT_EQ(g->last_vd_id, 0);
  EXPECT_EQ(g->remove(), -16);  // still holds VD0
  EXPECT_EQ(g->stop_vd(5), -1);
  EXPECT_EQ(g->check_vd(5), -1);
  // A drive that was never started always passes the busy check.
  EXPECT_EQ(g->check_vd(0), 0);  // not started
  EXPECT_EQ(g->delete_vd(0), 0);
  // Kept so its dg_id can be checked after remove() empties the member list. remove() also zeroes
  // the member-count byte of the staged slot.
  auto first = g->members[0];
  EXPECT_EQ(g->remove(), 0);
  EXPECT_TRUE(g->members.empty());
  EXPECT_EQ(first->dg_id, -1);
  EXPECT_EQ(f.h.page.staged_dg_slot[0][4], 0);
}

// The serial is the 64-bit FNV-1a hash of the mode, the member guids, the vd id and the block
// count concatenated as text, printed as 16 upper-case hex digits. Repeating a call gives the same
// serial; changing the vd id gives another.
TEST(DriveGroupVds, SerialIsDeterministic) {
  GroupFixture f;
  auto a = f.group(DGM_RAID5, 3, 0, 1000, 0);
  std::string s = a->make_vd_serial(0, 100);
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(s, a->make_vd_serial(0, 100));
  EXPECT_NE(s, a->make_vd_serial(1, 100));
  std::string text = std::to_string(DGM_RAID5) + "zemra.fake:m0zemra.fake:m1zemra.fake:m2" + "0" + "100";
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(fnv1a64(text)));
  EXPECT_EQ(s, buf);
  // Pins fnv1a64 to the standard 64-bit FNV-1a results for two short inputs.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

// ---------------------------------------------------------------------------
// Slot bytes

TEST(DriveGroupSlot, ActiveAndInactiveBytes) {
  // A read-only RAID5 of three in group 1 is compared byte for byte with its 288-byte staged slot:
  // header fields occupy bytes 0..31, then one 8-byte record per member starts at offset 32.
  GroupFixture f;
  auto g = f.group(DGM_RAID5, 3, DGF_READONLY, 1000, 1);
  const uint8_t* s = f.h.page.staged_dg_slot[1];
  uint8_t want[288] = {};
  want[0] = DGM_RAID5;
  want[2] = DGS_OPTIMAL;
  want[4] = 3;
  want[6] = 1;
  want[8] = RBS_NORMAL;
  // The block count at offset 16 and the sync position at offset 24 are 8-byte copies in native
  // order; the sync position is still the constructor's ~0.
  uint64_t blocks = 1000, sync = ~uint64_t{0};
  std::memcpy(want + 16, &blocks, 8);
  std::memcpy(want + 24, &sync, 8);
  for (int i = 0; i < 3; ++i) {
    uint8_t* r = want + 32 + 8 * i;
    r[0] = static_cast<uint8_t>(g->members[i]->driver_instance);
    r[1] = PDS_ONLINE;
    r[2] = PDT_FAKE;
    r[3] = 9 << 4 | 9;
    r[4] = 1;  // ipc_param
  }
  EXPECT_EQ(std::memcmp(s, want, 288), 0);
  // Inactive: member_nr 0, mode and size still there.
  g->members[0]->state = PDS_MISSING;
  g->members[1]->state = PDS_MISSING;
  g->fill_ipc_slot();
  EXPECT_EQ(g->state, DGS_OFFLINE);
  EXPECT_EQ(s[4], 0);
  EXPECT_EQ(s[0], DGM_RAID5);
  EXPECT_EQ(std::memcmp(s + 16, &blocks, 8), 0);
  // A member outside online/rebuild is marked for a rebuild by the slot.
  g->members[0]->state = PDS_ONLINE;
  g->members[1]->state = PDS_UNCONFIGURED_GOOD;
  g->fill_ipc_slot();
  EXPECT_TRUE(g->members[1]->flags & PDF_DEGRADED);
  EXPECT_EQ(g->members[1]->rebuild_pos, 0u);
  // A member in rebuild serves: refilling the slot keeps where its rebuild is.
  g->members[1]->state = PDS_REBUILD;
  g->members[1]->rebuild_pos = 4096;
  g->fill_ipc_slot();
  EXPECT_EQ(g->members[1]->rebuild_pos, 4096u);
  EXPECT_EQ(g->members[1]->state, PDS_REBUILD);
  EXPECT_EQ(s[32 + 8 * 1 + 1], PDS_REBUILD);
}

// ---------------------------------------------------------------------------
// Membership

TEST(DriveGroupSlot, ConsistencyCheckPolicyAndPosition) {
  // Installs the consistency-check hooks. The first reports policy 2 and position 4242, for group
  // 0 only. The second records every group whose check is cleared. They are reset at the end of
  // the test.
  GroupFixture f;
  std::vector<int32_t> cleared;
  set_dg_cc_hooks({[](int32_t dg, uint8_t& policy, uint64_t& pos) {
                     if (dg != 0) return false;
                     policy = 2;
                     pos = 4242;
                     return true;
                   },
                   [&](int32_t dg) { cleared.push_back(dg); }});
  auto g = f.group(DGM_RAID5, 3, 0, 1000, 0);
  const uint8_t* s = f.h.page.staged_dg_slot[0];
  uint64_t pos = 0;
  std::memcpy(&pos, s + 24, 8);
  EXPECT_EQ(s[5], 2);
  EXPECT_EQ(pos, 4242u);
  EXPECT_TRUE(g->set_rebuild_speed(RBS_HIGH) == false);  // the running slot has no policy yet
  // Copying the staged slot into the running slot gives set_rebuild_speed the policy it checks, so
  // the change to LOW is accepted.
  std::memcpy(f.h.page.dg_slot[0], s, 288);
  EXPECT_TRUE(g->set_rebuild_speed(RBS_LOW));
  // Degraded: no check position in the slot.
  g->members[0]->state = PDS_MISSING;
  g->fill_ipc_slot();
  EXPECT_EQ(s[5], 0);
  std::memcpy(&pos, s + 24, 8);
  EXPECT_EQ(pos, ~uint64_t{0});
  // finish_sync and remove() each clear group 0's check, hence the two entries.
  g->finish_sync();
  g->remove();
  EXPECT_EQ(cleared, (std::vector<int32_t>{0, 0}));
  set_dg_cc_hooks({});
}

// remove_member unbinds the drive and returns the index it held. replace_member_at then puts the
// new drive in that position without shifting the others, and the newcomer starts in PDS_REBUILD.
TEST(DriveGroupMembers, ReplaceAtTheSlotTheRemovedMemberLeft) {
  GroupFixture f;
  auto g = f.group(DGM_RAID5, 4);
  auto old1 = g->members[1];
  auto next = g->members[2];
  int slot = g->remove_member(old1);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(old1->dg_id, -1);
  auto fresh = f.h.make(PDT_FAKE, "zemra.fake:new", 9);
  EXPECT_EQ(g->replace_member_at(fresh, static_cast<size_t>(slot)), 0);
  ASSERT_EQ(g->members.size(), 4u);
  EXPECT_EQ(g->members[1], fresh);
  EXPECT_EQ(g->members[2], next);  // not overwritten
  EXPECT_EQ(fresh->state, PDS_REBUILD);
  // Index 9 is past the four members; removing old1 a second time finds nothing and returns -2.
  EXPECT_EQ(g->replace_member_at(fresh, 9), -22);
  EXPECT_EQ(g->remove_member(old1), -2);
  EXPECT_EQ(g->find_member_by_instance(fresh->driver_instance), fresh);
}

// set_rebuild_speed returns false for an unchanged speed and for an optimal group with no check
// running. Once the group is in RECOVERY, a real change returns true.
TEST(DriveGroupMembers, RebuildSpeedKick) {
  GroupFixture f;
  auto g = f.group(DGM_RAID5, 3);
  EXPECT_FALSE(g->set_rebuild_speed(RBS_NORMAL));
  EXPECT_FALSE(g->set_rebuild_speed(RBS_HIGH));  // optimal, no check running
  g->members[0]->state = PDS_REBUILD;
  g->fill_ipc_slot();
  EXPECT_EQ(g->state, DGS_RECOVERY);
  EXPECT_FALSE(g->set_rebuild_speed(RBS_HIGH));  // same speed
  EXPECT_TRUE(g->set_rebuild_speed(RBS_LOW));
  // finish_sync brings the rebuilding member online.
  g->finish_sync();
  EXPECT_EQ(g->members[0]->state, PDS_ONLINE);
}

// ---------------------------------------------------------------------------
// Kernel driver: groups and virtual drives

TEST(DriveGroupDriver, StartStopAndVdParams) {
  // Removing the payload limit keeps full request bodies in the journal, so the 392-byte record
  // can be decoded.
  GroupFixture f;
  f.h.host().journal().set_payload_limit(SIZE_MAX);  // whole request payloads
  auto g = f.group(DGM_RAID6, 6, 0, 4000);
  ASSERT_EQ(g->start(), 0);
  EXPECT_NE(g->start(), 0);  // a second create of one id
  auto* vd = g->create_vd(vd_record(0, 0, 0, 400, "00000123456789AB"));
  ASSERT_NE(vd, nullptr);
  ASSERT_EQ(vd->start(), 0);
  EXPECT_EQ(vd->started, 1);
  auto entries = f.h.host().journal().entries("DeviceIoControl");
  std::string hexin;
  // Keeps the hex input of the last journaled call that carries this control code.
  for (const auto& e : entries)
    if (e.dump().find("0x00042438") != std::string::npos) hexin = e.value("in", std::string());
  // The request travels in the storage-port envelope: code, length, payload.
  if (hexin.size() == (392u + 16) * 2) hexin = hexin.substr(16, 392 * 2);
  ASSERT_EQ(hexin.size(), 392u * 2) << "no VD_CREATE input in the journal";
  uint8_t p[392];
  // Rebuilds the 392-byte record from the hex text, two digits per byte.
  for (size_t i = 0; i < 392; ++i) p[i] = static_cast<uint8_t>(std::stoul(hexin.substr(2 * i, 2), nullptr, 16));
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, p + o, 4); return v; };
  EXPECT_EQ(u32(24), 1u);    // ready: optimal
  EXPECT_EQ(u32(28), 496u);  // max_xfer for 4 data drives
  EXPECT_EQ(u32(32), 3u);    // parity_data_nr
  // The shift is floor(log2(496)) - 2 = 8 - 2 = 6.
  EXPECT_EQ(p[383], 6);      // max_xfer_shift
  EXPECT_EQ(p[384], 1);      // redundant
  EXPECT_EQ(p[386], 1);      // device queues
  // Serial "00000123456789AB" read as hex ends in 23 45 67 89 AB, which are the last five bytes of
  // both identifiers.
  const uint8_t eui[8] = {0x65, 0xA1, 0xD3, 0x23, 0x45, 0x67, 0x89, 0xAB};
  EXPECT_EQ(std::memcmp(p + 375, eui, 8), 0);
  const uint8_t nguid[16] = {0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x01,
                             0x65, 0xA1, 0xD3, 0x23, 0x45, 0x67, 0x89, 0xAB};
  EXPECT_EQ(std::memcmp(p + 359, nguid, 16), 0);
  // The model is padded with spaces to 40 bytes at offset 291; the nqn at offset 68 reads up to
  // its terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p) + 291, 40),
            "Zemra Virtual" + std::string(27, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p) + 68), vd->nqn);
  // Resume in RESYNC sends a high word 0; in OPTIMAL 1.
  ASSERT_EQ(vd->resume(), 0);
  g->flags |= DGF_RESYNC;
  g->fill_ipc_slot();
  EXPECT_EQ(g->state, DGS_RESYNC);
  ASSERT_EQ(vd->resume(), 0);
  // Collects the 8-byte input of each resume call: the low 32 bits carry the drive id and the high
  // word follows the group state at that moment.
  std::vector<uint64_t> keys;
  for (const auto& e : f.h.host().journal().entries("DeviceIoControl"))
    if (e.dump().find("0x00042444") != std::string::npos) {
      std::string h = e.value("in", std::string());
      if (h.size() == (8u + 16) * 2) h = h.substr(16);
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | std::stoul(h.substr(2 * i, 2), nullptr, 16);
      keys.push_back(v);
    }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], uint64_t{1} << 32 | vd->id);
  EXPECT_EQ(keys[1], uint64_t{vd->id});
  // After the drive stops, the group stops once; the second stop is refused.
  EXPECT_EQ(vd->stop(), 0);
  EXPECT_EQ(vd->started, 0);
  EXPECT_EQ(g->stop(), 0);
  EXPECT_NE(g->stop(), 0);
}

TEST(DriveGroupDriver, ReadyPerStateAndZeroInit) {
  // A degraded RAID5 still starts the drive but reports ready 0, and a RESYNC group starts it with
  // ready 1. A zero-initialising group and an OFFLINE group leave the drive unstarted, yet
  // vd->start() still returns 0.
  for (auto [layout, flags, ready, starts] :
       {std::tuple<const char*, uint32_t, uint32_t, bool>{"OMO", 0, 0, true},
        {"OOO", DGF_RESYNC, 1, true},
        {"OOO", DGF_INIT | DGF_ZERO_INIT, 0, false},
        {"MMO", 0, 0, false}}) {
    GroupFixture f;
    auto g = f.group(DGM_RAID5, 3, 0, 1000);
    ASSERT_EQ(g->start(), 0);
    set_members(*g, layout);
    g->flags = flags;
    g->fill_ipc_slot();
    auto* vd = g->create_vd(vd_record(0, 0, 0, 100));
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->start(), 0);
    EXPECT_EQ(vd->started != 0, starts) << layout << " " << flags;
    if (starts) {
      EXPECT_EQ(vd->create_params().ready, ready) << layout << " " << flags;
    }
  }
}

TEST(DriveGroupDriver, VdOfUnknownGroupRefused) {
  GroupFixture f;
  // This group is only constructed, never started in the driver.
  auto g = f.group(DGM_RAID1, 2);
  auto* vd = g->create_vd(vd_record(0, 0, 0, 10));
  ASSERT_NE(vd, nullptr);
  EXPECT_NE(vd->start(), 0);  // the group was never started in the driver
  EXPECT_EQ(vd->started, 0);
}

// Worked shifts: 2048 is 2^11, so 11 - 2 = 9; 128 is 2^7, giving 5.
TEST(VdLimits, MaxXfer) {
  EXPECT_EQ(vd_max_xfer(DGM_RAID5, 4, 3), 372u);
  EXPECT_EQ(vd_max_xfer(DGM_RAID6, 18, 16), 1984u);
  EXPECT_EQ(vd_max_xfer(DGM_RAID5, 18, 17), 2040u);
  EXPECT_EQ(vd_max_xfer(DGM_RAID0, 32, 32), 2048u);
  EXPECT_EQ(vd_max_xfer_shift(2048), 9);
  EXPECT_EQ(vd_max_xfer(DGM_RAID1, 2, 1), 128u);
  EXPECT_EQ(vd_max_xfer_shift(128), 5);
  EXPECT_EQ(vd_max_xfer(DGM_RAID10, 4, 4), 512u);
}

// ---------------------------------------------------------------------------
// Stripe cache through the command runner

TEST(VdStripeCache, ArgumentListsAndFailure) {
  // Only the table argument contains blanks, so it alone is quoted.
  EXPECT_EQ(join_command_line({"dmsetup", "create", "dg0vd1", "--table", "0 8 x a b 0"}),
            "dmsetup create dg0vd1 --table \"0 8 x a b 0\"");
  // The quote in a"b is escaped. In c\" the backslash before the quote is doubled and the quote is
  // escaped. The empty argument becomes "" so it still counts as an argument.
  EXPECT_EQ(join_command_line({"a\"b", "c\\\"", ""}), "\"a\\\"b\" \"c\\\\\\\"\" \"\"");
  // Runs the setup once with dmsetup succeeding and once with it failing; the simulated runner
  // answers every command starting with "dmsetup ".
  for (int exit_code : {0, 1}) {
    json m = hostsim::basic_machine();
    m["commands"] = json::array({{{"prefix", "dmsetup "}, {"stdout", "0\n"}, {"exit_code", exit_code}}});
    GroupFixture f{DriveHost(m)};
    auto g = f.group(DGM_RAID5, 3);
    ASSERT_EQ(g->start(), 0);
    auto* vd = g->create_vd(vd_record(0, 0, 0, 100));
    auto* cache = g->create_vd(vd_record(0, 1, 100, 50));
    ASSERT_EQ(vd->start(), 0);
    ASSERT_EQ(cache->start(), 0);
    // The blank inside this path shows that the table still stays one quoted argument.
    vd->dev_path = "\\\\?\\vd disk 0";
    cache->dev_path = "\\\\?\\vd1";
    vd->cache_vd = cache;
    cache->cache_owner = vd;
    int rc = vd->add_stripe_cache(false);
    if (exit_code == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(vd->cache_active, 1);
      EXPECT_EQ(vd->check(), 0);
      // With the cache active, the drive shows its mapper device and the cache drive shows a fixed
      // label.
      EXPECT_EQ(vd->display_dev_path(false), "/dev/mapper/dg0vd0");
      EXPECT_EQ(cache->display_dev_path(false), "= Stripe Cache =");
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(vd->cache_active, 0);
      EXPECT_EQ(vd->display_dev_path(false), "");
    }
    auto calls = f.h.host().journal().entries("CreateProcess");
    ASSERT_FALSE(calls.empty());
    // The table covers 800 sectors for the drive's 100 blocks (8 sectors per block), then lists
    // both device paths and a trailing 0. Backslashes and quotes appear doubled because dump()
    // escapes them as JSON.
    EXPECT_NE(calls[0].dump().find(
                  "dmsetup create dg0vd0 --table \\\"0 800 stripecache 2 \\\\\\\\?\\\\vd disk 0 "
                  "\\\\\\\\?\\\\vd1 0\\\""),
              std::string::npos)
        << calls[0].dump();
  }
}

TEST(VdStripeCache, FlushProgress) {
  json m = hostsim::basic_machine();
  // The status line reports 999 of 1000, which flush_progress turns into 0.999.
  m["commands"] = json::array({{{"prefix", "dmsetup status"}, {"stdout", "0 800 stripecache 2 1000 999\n"}, {"exit_code", 0}}});
  GroupFixture f{DriveHost(m)};
  auto g = f.group(DGM_RAID5, 3);
  auto* vd = g->create_vd(vd_record(0, 0, 0, 100));
  auto* cache = g->create_vd(vd_record(0, 1, 100, 50));
  double fr = 0;
  EXPECT_EQ(cache->flush_progress(fr), 0);
  EXPECT_EQ(fr, 1.0);  // no cache of its own
  vd->cache_vd = cache;
  EXPECT_EQ(vd->flush_progress(fr), 0);
  EXPECT_DOUBLE_EQ(fr, 0.999);
  // The cache is marked active but not fully flushed, so removal with require_flushed refuses with
  // -11 and keeps the cache.
  vd->cache_active = 1;
  EXPECT_EQ(vd->remove_stripe_cache(true, fr), -11);
  EXPECT_EQ(vd->cache_active, 1);
}

// ---------------------------------------------------------------------------
// Hot spares

TEST(HotSpares, PoolsCandidatesAndStrayGuid) {
  // Four spares with sizes 1000, 5000, 8000 and 8000. Pools are keyed by group id, with -1 as the
  // global pool. b sits in the pools of groups 0 and 1, a in group 2's, and c and d in the global
  // one. A guid with no drive behind it is dropped on load.
  GroupFixture f;
  auto a = f.h.make(PDT_FAKE, "zemra.fake:a", 1, 0, 0, 1000);
  auto b = f.h.make(PDT_FAKE, "zemra.fake:b", 2, 0, 0, 5000);
  auto c = f.h.make(PDT_FAKE, "zemra.fake:c", 3, 0, 0, 8000);
  auto d = f.h.make(PDT_FAKE, "zemra.fake:d", 4, 0, 0, 8000);
  HotspareManager hs;
  zmapi::ZemraConfig cfg;
  (*cfg.mutable_hotspares())[0].add_pd_guids("zemra.fake:b");
  (*cfg.mutable_hotspares())[0].add_pd_guids("zemra.fake:stray");
  (*cfg.mutable_hotspares())[1].add_pd_guids("zemra.fake:b");
  (*cfg.mutable_hotspares())[2].add_pd_guids("zemra.fake:a");
  (*cfg.mutable_hotspares())[-1].add_pd_guids("zemra.fake:d");
  (*cfg.mutable_hotspares())[-1].add_pd_guids("zemra.fake:c");
  HotspareManager::DriveMap map = {{a->guid, a}, {b->guid, b}, {c->guid, c}, {d->guid, d}};
  hs.load(cfg, map);
  EXPECT_EQ(hs.spares().count("zemra.fake:stray"), 0u);
  EXPECT_EQ(b->state, PDS_HOTSPARE);
  std::set<std::string> out;
  EXPECT_EQ(hs.find_candidates(3, 6000, out), 0);  // no own spares: global, text order
  EXPECT_EQ(out, (std::set<std::string>{"zemra.fake:c", "zemra.fake:d"}));
  EXPECT_EQ(hs.find_candidates(2, 6000, out), -2);  // own spare too small, no fallback
  EXPECT_EQ(hs.find_candidates(0, 4000, out), 0);
  EXPECT_EQ(out, std::set<std::string>{"zemra.fake:b"});
  // A missing drive is no longer a candidate.
  c->state = PDS_MISSING;
  EXPECT_EQ(hs.find_candidates(3, 6000, out), 0);
  EXPECT_EQ(out, std::set<std::string>{"zemra.fake:d"});
  // b stays a spare while group 1's pool still holds it; dropping that pool as well returns b to
  // unconfigured good.
  hs.remove_dg(0);
  EXPECT_TRUE(b->flags & PDF_HOTSPARE);
  hs.remove_dg(1);
  EXPECT_FALSE(b->flags & PDF_HOTSPARE);
  EXPECT_EQ(b->state, PDS_UNCONFIGURED_GOOD);
  std::set<int32_t> dgs;
  EXPECT_EQ(hs.get_dgs("zemra.fake:b", dgs), -2);
  // Clearing groups 0..3 leaves only the global pool, so d belongs to -1 alone.
  for (int g : {0, 1, 2, 3}) hs.remove_dg(g);
  EXPECT_EQ(hs.get_dgs("zemra.fake:d", dgs), 0);
  EXPECT_EQ(dgs, std::set<int32_t>{-1});
  // Adding a to group 2 and then removing it leaves group 2 with an empty pool, which save() still
  // writes. The global list comes out with c first, although d was loaded first.
  hs.add(a, {2});
  hs.remove_pd("zemra.fake:a");
  hs.save(cfg);
  ASSERT_TRUE(cfg.hotspares().count(2));
  EXPECT_EQ(cfg.hotspares().at(2).pd_guids_size(), 0);
  EXPECT_EQ(cfg.hotspares().at(-1).pd_guids(0), "zemra.fake:c");
}

}  // namespace
}  // namespace zemra

#include "hostsim/events.h"
#include "zemraserver/platform/disk.h"

namespace zemra {
namespace {

// A RAID 5 of three block-device drives on the host: started in the driver,
// its slot as the GPU reads it, and a started virtual drive listed as a disk
// whose WWID is its NQN until it stops.
TEST(DriveGroupOnHost, Raid5OfBlockDrivesAndItsVirtualDisk) {
  // Three 1 GiB SCSI disks back the block-device members.
  json m = hostsim::basic_machine();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(hostsim::add_scsi_disk(m, {{"id", "blk" + std::to_string(i)},
                                              {"size", uint64_t{1} << 30}})["path"]);
  DriveHost h(m);
  Members mem;
  for (int i = 0; i < 3; ++i) {
    mem.push_back(h.make(PDT_GENERIC_BLK, "zemra.blk:" + paths[i], i, 0, 1000));
    ASSERT_EQ(mem.back()->state, PDS_UNCONFIGURED_GOOD);
  }
  // Each member is bound to group 0 before create() runs.
  for (auto& pd : mem) pd->bind_dg(0, false);
  // Each member's sectors divided by 8 (8 sectors per block), times the 2 data drives of a
  // three-member RAID5.
  uint64_t blocks = mem[0]->nr_sects / 8 * 2;
  // DGF_INIT with background initialisation and sync 0 keeps the group in INIT. Its slot shows
  // state INIT and sync 0, while every member record shows online.
  auto g = ZemraDriveGroup::create(0, DGM_RAID5, blocks, mem, &h.page, h.kernel, DGF_INIT, 1, 0,
                                   DGIT_BACKGROUND, RBS_NORMAL);
  ASSERT_EQ(g->start(), 0);
  EXPECT_EQ(g->state, DGS_INIT);
  const uint8_t* s = h.page.staged_dg_slot[0];
  EXPECT_EQ(s[0], DGM_RAID5);
  EXPECT_EQ(s[2], DGS_INIT);
  EXPECT_EQ(s[4], 3);
  uint64_t b = 0, sync = 1;
  std::memcpy(&b, s + 16, 8);
  std::memcpy(&sync, s + 24, 8);
  EXPECT_EQ(b, blocks);
  EXPECT_EQ(sync, 0u);
  for (int i = 0; i < 3; ++i) {
    const uint8_t* r = s + 32 + 8 * i;
    EXPECT_EQ(r[0], mem[i]->driver_instance);
    EXPECT_EQ(r[1], PDS_ONLINE);
    EXPECT_EQ(r[2], PDT_GENERIC_BLK);
    EXPECT_EQ(r[3], 9 << 4 | 9);
  }
  auto rec = vd_record(0, 0, 0, 1000);
  auto* vd = g->create_vd(rec);
  ASSERT_NE(vd, nullptr);
  hostsim::EventReader events(h.host());
  ASSERT_EQ(vd->start(), 0);
  auto arrival = events.next(5000);
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->value("event", 0), 0x8000);
  std::string disk_path = arrival->value("path", std::string());
  EXPECT_NE(disk_path.find("ven_zemra"), std::string::npos) << disk_path;
  std::string path;
  // While the drive runs, its disk is found by WWID, which is the drive's nqn, under a
  // PHYSICALDRIVE path that matches get_dev_path().
  ASSERT_EQ(get_vd_disk_path_by_wwid(vd->nqn, path), 0);
  EXPECT_EQ(path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << path;
  EXPECT_EQ(vd->get_dev_path(), path);
  uint64_t size = 0;
  EXPECT_EQ(get_dev_size_by_path(path, size), 0);
  // 1000 blocks of 4096 bytes each.
  EXPECT_EQ(size, 1000u * 4096);
  ASSERT_EQ(vd->stop(), 0);
  // After the stop the WWID lookup fails, and a removal event arrives for the same disk path.
  EXPECT_NE(get_vd_disk_path_by_wwid(vd->nqn, path), 0);
  auto removal = events.next(5000);
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->value("event", 0), 0x8004);
  EXPECT_EQ(removal->value("path", std::string()), disk_path);
  EXPECT_EQ(g->stop(), 0);
}

}  // namespace
}  // namespace zemra
