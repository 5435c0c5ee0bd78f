// The facts of each RAID level that the host code and the device code both
// need: accepted member counts, parity drives, data drives, the space each
// member gives a group, and where a background sweep ends.
//
// Plain constexpr data and arithmetic without dependencies, so that the
// device code can take its geometry from here as the host code does (see
// raid_level.h for the host's full description of a level, and
// gpu/device/raid_layout.h for the device's block layout). A new level is one
// more row of `kLevelTable`.
#pragma once

#include <cstdint>

namespace zemra {

// Bytes in one block, the unit of drive-group and virtual-drive sizes.
inline constexpr uint64_t kBlockBytes = 4096;
// 512-byte sectors in one block.
inline constexpr uint64_t kSectorsPerBlock = kBlockBytes / 512;

struct LevelFacts {
  int32_t mode;          // the level's DriveGroupMode value
  const char* name;      // "RAID0", "RAID1", ...: the mode's text in the name tables
  uint32_t parity;       // parity drives per stripe
  uint32_t min_members;  // fewest members a group may have
  bool mirrored_pairs;   // members k and n - 1 - k hold the same data; n is even
  bool one_data_drive;   // every member holds all the data
  uint32_t copies;       // times each member holds its share of the data
  bool redundant;        // keeps redundant data: initialised, resynchronised, checked

  // Whether a group of `count` members is valid for this level.
  constexpr bool accepts(uint64_t count) const {
    return count >= min_members && (!mirrored_pairs || count % 2 == 0);
  }
  // Members whose space holds data (the rest holds parity or copies).
  constexpr uint32_t data_drives(uint32_t members) const {
    return static_cast<uint32_t>(data_of(members));
  }
  // Blocks of a new group of `members` drives whose smallest member offers
  // `smallest_sectors` usable sectors.
  constexpr uint64_t capacity_blocks(uint64_t members, uint64_t smallest_sectors) const {
    return data_of(members) * (smallest_sectors / (copies * kSectorsPerBlock));
  }
  // Sectors each member spends on a group of `block_num` blocks (the inverse
  // of `capacity_blocks`); 0 for a member count without data drives.
  constexpr uint64_t member_sectors(uint64_t members, uint64_t block_num) const {
    const uint64_t d = data_of(members);
    return d ? block_num * copies / d * kSectorsPerBlock : 0;
  }
  // The sector where a background sweep over members of `member_sectors`
  // sectors ends; `zero_init` is DGF_ZERO_INIT. Without zeroing, a sweep
  // reads the first copy of each member's share and writes the others, so it
  // visits only the first of `copies` parts.
  constexpr uint64_t sweep_end(uint64_t member_sectors, bool zero_init) const {
    return zero_init ? member_sectors : member_sectors / copies;
  }

  constexpr uint64_t data_of(uint64_t members) const {
    if (one_data_drive) return 1;
    return members >= parity ? members - parity : 0;
  }
};

// mode, name, parity, min_members, mirrored_pairs, one_data_drive, copies, redundant
inline constexpr LevelFacts kLevelTable[] = {
    {1, "RAID0", 0, 1, false, false, 1, false},
    {2, "RAID1", 0, 2, false, true, 1, true},
    {3, "RAID10", 0, 2, true, false, 2, true},
    {4, "RAID5", 1, 3, false, false, 1, true},
    {5, "RAID6", 2, 4, false, false, 1, true},
};

// The facts of DriveGroupMode `mode`; nullptr for a value that is none of
// the levels.
constexpr const LevelFacts* level_facts(int32_t mode) {
  for (const LevelFacts& f : kLevelTable)
    if (f.mode == mode) return &f;
  return nullptr;
}

}  // namespace zemra
