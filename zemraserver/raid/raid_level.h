// What the host code knows about each RAID level, in one place: the member
// counts a level accepts, its geometry (data drives, capacity and its
// inverse, the end of the background sweep, the largest transfer), how its
// members pair up, the failures it tolerates and the rules that derive a
// drive group's state from its members.
//
// The geometry facts come from the table that the device code shares
// (level_table.h); the state rules and transfer sizes live here. A new level
// is one more row of that table and one more `RaidLevel` in raid_level.cc.
// Every function is pure; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zemraserver/raid/level_table.h"

namespace zemra {

// Combined key of a virtual drive: drive-group id << 16 | virtual-drive id.
constexpr uint32_t vd_key(int32_t dg_id, int32_t vd_id) {
  return static_cast<uint32_t>(dg_id) << 16 | (static_cast<uint32_t>(vd_id) & 0xFFFF);
}
constexpr int32_t vd_key_dg(uint32_t key) { return static_cast<int32_t>(key >> 16); }
constexpr int32_t vd_key_vd(uint32_t key) { return static_cast<int32_t>(key & 0xFFFF); }

// A member as the state rules see it: its PhysicalDriveState and whether it
// carries PDF_DEGRADED.
struct MemberView {
  int32_t state = 0;
  bool degraded = false;
};

// The drive-group flags the state rules read.
struct StateFlags {
  bool rescue = false;  // DGF_RESCUE
  bool init = false;    // DGF_INIT
  bool resync = false;  // DGF_RESYNC
};

// What a level's member evaluation yields.
struct MemberVerdict {
  int32_t state = 0;            // a DriveGroupState
  bool copies = false;          // a second copy of the data remains
  bool partial = false;         // redundancy remains
  bool stopped = false;         // the evaluation ended early
  bool stop_no_rescue = false;  // ended early on lost data; rescue does not apply
};

class RaidLevel {
 public:
  virtual ~RaidLevel() = default;

  // The level's row of the table the device code shares (level_table.h).
  const LevelFacts& facts() const { return facts_; }
  int32_t mode() const { return facts_.mode; }
  // "RAID0", "RAID1", ...: the mode's text in the name tables.
  const char* name() const { return facts_.name; }
  // Parity drives per stripe (parity_nr): 1 for RAID 5, 2 for RAID 6, else 0.
  int32_t parity() const { return static_cast<int32_t>(facts_.parity); }
  // Whether the level keeps redundant data (everything but RAID 0): only
  // such groups are initialised, resynchronised and checked.
  bool redundant() const { return facts_.redundant; }
  // Whether members k and n - 1 - k hold the same data (RAID 10).
  bool mirrored_pairs() const { return facts_.mirrored_pairs; }

  // Whether a group of `count` members is valid for this level.
  bool accepts(size_t count) const { return facts_.accepts(count); }
  // Members whose space holds data (the rest holds parity or copies).
  uint32_t data_drives(uint32_t members) const { return facts_.data_drives(members); }
  // Blocks of a new group of `members` drives whose smallest member offers
  // `smallest_sectors` usable sectors.
  uint64_t capacity_blocks(uint64_t members, uint64_t smallest_sectors) const {
    return facts_.capacity_blocks(members, smallest_sectors);
  }
  // Sectors each member spends on a group of `block_num` blocks (the inverse
  // of `capacity_blocks`).
  uint64_t member_sectors(uint64_t members, uint64_t block_num) const {
    return facts_.member_sectors(members, block_num);
  }
  // The sector where a background sweep over members of `member_sectors`
  // sectors ends; `zero_init` is DGF_ZERO_INIT.
  uint64_t sweep_end(uint64_t member_sectors, bool zero_init) const {
    return facts_.sweep_end(member_sectors, zero_init);
  }
  // Largest transfer of one request to a virtual drive of the group (the
  // `max_xfer` of its creation parameters), for `data` data drives.
  virtual uint32_t max_xfer(uint32_t members, uint32_t data) const = 0;
  // Members that may be lost without losing data, in the worst case.
  virtual uint32_t tolerated_failures(uint32_t members) const = 0;

  // The state of a group whose flags allow an evaluation (not inconsistent,
  // or rescued), from its members in slot order.
  virtual MemberVerdict evaluate(std::span<const MemberView> members, StateFlags f) const = 0;
  // A resynchronising group that is not optimal: parity levels lose data
  // (true); mirroring levels resynchronise from the copies that remain.
  bool resync_needs_optimal() const { return facts_.parity > 0; }

 protected:
  explicit RaidLevel(const LevelFacts& facts) : facts_(facts) {}

 private:
  const LevelFacts& facts_;
};

// The description of DriveGroupMode `mode`; nullptr for a value that is none
// of the five levels.
const RaidLevel* raid_level(int32_t mode);

// Whether groups of `mode` keep redundant data. A mode outside the table is
// taken as redundant, so that nothing skips its initialisation or checks.
inline bool mode_is_redundant(int32_t mode) {
  const RaidLevel* l = raid_level(mode);
  return !l || l->redundant();
}

// Parity drives of `mode`; 0 for a mode outside the table.
inline int32_t mode_parity(int32_t mode) {
  const RaidLevel* l = raid_level(mode);
  return l ? l->parity() : 0;
}

}  // namespace zemra
