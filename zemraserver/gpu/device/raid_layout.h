// RAID arithmetic of the device kernels: where a drive-group block lives on
// the members, how a stripe write is planned, parity, recovery and the
// consistency-check compares.
//
// Plain C++ that the kernels call on the I/O path: no allocation, no
// exceptions, no logging, fixed-size arrays of at most 32 members. Results are
// 0 or a negative errno value. Block buffers handed in are 4096 bytes and
// 32-byte aligned (DMA buffers are page aligned). Parity and recovery use ISA-L, which stands in
// for the GPU's arithmetic on this platform.
//
// Units: a block is 4096 bytes (the group's unit, and one block per member in
// each stripe); member positions are member blocks; sweep and rebuild
// positions, as the host reads them, are 512-byte member sectors.
//
// Layout (group block b, n members, d data drives, H = member_blocks / 2):
//
//   RAID0   stripe s = b / n, column j = b % n; member j, member block s.
//   RAID1   every member holds group block b at member block b.
//   RAID10  stripe s = b / n, column j = b % n. The primary copy is on member
//           j at member block s (first half of every member); the mirror is
//           on the pair partner n-1-j at member block H + s (second half).
//           A sweep of the first half visits every block once.
//
//             n = 4      member 0   member 1   member 2   member 3
//             row 0      b0         b1         b2         b3
//             row 1      b4         b5         b6         b7
//             ...
//             row H      b3'        b2'        b1'        b0'
//             row H+1    b7'        b6'        b5'        b4'
//
//   RAID5   stripe s is member block s on every member. Parity P of stripe s
//           is on member p = n-1 - (s % n); data column j (0 .. d-1) is on
//           member (p + 1 + j) % n. The parity moves one member to the left
//           each stripe and the data starts right of it, wrapping.
//
//             n = 4      member 0   member 1   member 2   member 3
//             stripe 0   D0         D1         D2         P
//             stripe 1   D4         D5         P          D3
//             stripe 2   D8         P          D6         D7
//             stripe 3   P          D9         D10        D11
//
//   RAID6   stripe s is member block s on every member. P of stripe s is on
//           member p = n-1 - (s % n), Q on member (p + 1) % n; data column j
//           is on member (p + 2 + j) % n.
//           P = D0 ^ D1 ^ ... ^ Dd-1; Q = sum of g^j * Dj over GF(2^8) with
//           the polynomial 0x11D and g = 2 (column j, not member).
//
//             n = 5      member 0   member 1   member 2   member 3   member 4
//             stripe 0   Q          D0         D1         D2         P
//             stripe 1   D3         D4         D5         P          Q
//             stripe 2   D7         D8         P          Q          D6
//             stripe 3   D11        P          Q          D9         D10
//             stripe 4   P          Q          D12        D13        D14
#pragma once

#include <cstdint>

#include "zemraserver/raid/level_table.h"

namespace zemra::raid {

inline constexpr uint32_t kBlockBytes = static_cast<uint32_t>(zemra::kBlockBytes);
inline constexpr uint32_t kSectorsPerBlock = static_cast<uint32_t>(zemra::kSectorsPerBlock);
inline constexpr uint32_t kMaxMembers = 32;
inline constexpr uint8_t kNoMember = 0xFF;

// The values of DriveGroupMode, as the slot's `mode` holds them.
enum class Mode : uint16_t { kRaid0 = 1, kRaid1 = 2, kRaid10 = 3, kRaid5 = 4, kRaid6 = 5 };

// Fixed shape of a group, from the slot's mode, member count and block_num.
struct Geometry {
  Mode mode = Mode::kRaid0;
  uint32_t members = 0;        // n
  uint32_t data_drives = 0;    // blocks per stripe: n, 1, n, n-1, n-2
  uint32_t parity = 0;         // parity members per stripe: 0, 0, 0, 1, 2
  uint64_t block_num = 0;      // group blocks
  uint64_t member_blocks = 0;  // blocks each member holds
  uint64_t member_sectors = 0; // member_blocks * 8: where a rebuild ends
  uint64_t sweep_sectors = 0;  // where an init/resync/check sweep ends (sectors)
  uint64_t sweep_rows = 0;     // sweep_sectors / 8: member rows a sweep visits
  uint64_t stripes = 0;        // stripes that hold group blocks (RAID1: blocks)
};
// Whether the group keeps rotating parity (RAID5/6).
inline bool has_parity(const Geometry& g) { return g.parity > 0; }

// Progress as the host reads it (bg_done of bg_total) is in member sectors:
// an initialisation, resynchronisation or check reports the sweep position
// (row * 8) of sweep_sectors, starting from the slot's sync_pos; a rebuild
// reports the rebuilt sectors of member_sectors (the member's rebuild_pos).

// Fills *g from the level's row of kLevelTable (level_table.h), which the
// host code shares. -EINVAL for an unknown mode, a member count the mode does
// not take (RAID0 1-32, RAID1 2-32, RAID10 even 2-32, RAID5 3-32, RAID6 4-32) or
// a block_num that is zero or not a whole number of stripes (the host sizes
// groups in whole stripes). zero_init: a RAID10 sweep then covers both halves
// of every member.
int make_geometry(uint16_t mode, uint32_t members, uint64_t block_num, bool zero_init, Geometry* g);

// What the kernels know of each member slot.
enum class MemberState : uint8_t {
  kMissing = 0,  // not serving (failed, missing, offline): neither read nor written
  kOnline = 1,
  kRebuild = 2,  // being rebuilt: written everywhere, read only below rebuild_pos
};

struct Members {
  MemberState state[kMaxMembers] = {};
  uint64_t rebuild_pos[kMaxMembers] = {};  // sectors, for kRebuild members
};

// A member's block at member block `row` can be read (online, or rebuilt past it).
bool readable(const Members& m, uint32_t member, uint64_t row);
// A member takes writes (online or rebuilding).
bool writable(const Members& m, uint32_t member);

// Stripe of a RAID0/5/6/10 group: the members holding each role.
struct StripeMap {
  uint64_t stripe = 0;           // stripe number = member block on every member (RAID0/5/6)
  uint8_t data[kMaxMembers];     // data column j -> member (RAID10: primary member)
  uint8_t p = kNoMember;         // RAID5/6
  uint8_t q = kNoMember;         // RAID6
};
void stripe_map(const Geometry& g, uint64_t stripe, StripeMap* out);

// What a member holds at a member row.
enum class Role : uint8_t { kData, kP, kQ, kMirror };
struct RowRole {
  Role role = Role::kData;
  uint64_t block = 0;   // kData/kMirror: the group block held there
  uint64_t stripe = 0;  // the stripe (RAID1: the block) the row belongs to
  uint32_t column = 0;  // kData/kMirror: column in the stripe
};
int row_role(const Geometry& g, uint32_t member, uint64_t row, RowRole* out);

// The other copy of a mirrored member block (RAID1: member `other`'s same row;
// RAID10: the pair partner's row in the other half). -EINVAL elsewhere.
int mirror_of(const Geometry& g, uint32_t member, uint64_t row, uint32_t other, uint32_t* peer,
              uint64_t* peer_row);

// One piece of a mapped range: `blocks` consecutive member blocks from
// member_block on `member`; the k-th of them is the caller's buffer block
// buf_block + k * buf_stride (in 4096-byte blocks from the range's start).
// reconstruct: the member cannot be read there; the block (blocks == 1) must
// be rebuilt from its stripe with reconstruct_stripe().
struct Extent {
  uint8_t member = 0;
  uint8_t reconstruct = 0;
  uint16_t buf_stride = 1;
  uint32_t blocks = 0;
  uint64_t member_block = 0;
  uint32_t buf_block = 0;
};

// Which members a rebuild of `target` reads at member row `row`:
//   RAID1/10: one readable copy (*peer, at *peer_row; see mirror_of);
//   RAID5/6:  every readable member but the target (*read_mask); *lost_mask
//             holds the target and the other unreadable members, to pass to
//             reconstruct_stripe.
// -EIO when nothing can rebuild the row (RAID0, no copy, too many lost).
int rebuild_sources(const Geometry& g, const Members& m, uint32_t target, uint64_t row,
                    uint32_t* read_mask, uint32_t* lost_mask, uint32_t* peer, uint64_t* peer_row);

// Range mapping, resumable: fills up to max extents for group blocks
// [block, block + count), starting at *cursor (0 on the first call, in blocks
// from `block`), and advances *cursor past what it mapped; done when *cursor
// == count. -ERANGE for blocks beyond block_num; -EIO when a block has no
// readable copy (or, RAID5/6, its stripe has more lost members than parity);
// -ENOSPC when max cannot hold the extents of a single block (max >= the
// member count always can).
//   map_read: one readable copy per block; RAID1/10 reads spread over the
//             copies (by 128 KiB chunk); RAID5/6 data on an unreadable member
//             comes back as reconstruct extents.
//   map_write (RAID0/1/10 only; RAID5/6 use plan_stripe_write): every
//             writable copy. -EIO when no copy of a block is writable.
int map_read(const Geometry& g, const Members& m, uint64_t block, uint32_t count, uint32_t* cursor,
             Extent* out, uint32_t max, uint32_t* produced);
int map_write(const Geometry& g, const Members& m, uint64_t block, uint32_t count, uint32_t* cursor,
              Extent* out, uint32_t max, uint32_t* produced);

// Write planning for one RAID5/6 stripe, columns [first, first + count).
enum class WriteMethod : uint8_t {
  kFull,         // every column new: parity from the new data, nothing read
  kRmw,          // read old data of the written columns and old parity; apply the difference
  kRcw,          // read the untouched columns; parity from the whole stripe
  kReconstruct,  // degraded: read every readable member, rebuild lost untouched
                 // columns, then parity from the whole stripe
};
struct StripePlan {
  WriteMethod method = WriteMethod::kFull;
  StripeMap map;
  uint32_t first = 0, count = 0;  // data columns written
  uint32_t read_mask = 0;         // members to read before finish_stripe_write
  uint32_t write_mask = 0;        // members to write afterwards (data columns and parity)
  uint32_t lost_mask = 0;         // members that cannot be read at this stripe
  uint32_t reads = 0;             // bits in read_mask
};
// Picks the method with the fewest reads among those the members allow.
// -EIO when more members are lost than the stripe has parity, -EINVAL for a
// bad column range or a mode without parity.
int plan_stripe_write(const Geometry& g, const Members& m, uint64_t stripe, uint32_t first,
                      uint32_t count, StripePlan* plan);

// Completes a planned write. member[i]: one 4096-byte block buffer per member
// slot (scratch for all of them); those in read_mask hold what was read.
// new_data[j]: the new block of written column j. On return the buffers of
// the parity members hold the new P (and Q); lost untouched columns that were
// needed were rebuilt into their member's buffer. Then write, for each member
// in write_mask, new_data of its column or its parity buffer.
int finish_stripe_write(const Geometry& g, const StripePlan& plan, uint8_t* const member[kMaxMembers],
                        const uint8_t* const new_data[kMaxMembers]);

// Parity of a whole stripe, in member order: member[] holds every data
// column; the P (and Q) member buffers receive the parity.
int compute_parity(const Geometry& g, uint64_t stripe, uint8_t* const member[kMaxMembers]);

// Rebuilds the members in lost_mask (data or parity) from the others of the
// stripe, which member[] holds. RAID5: one lost; RAID6: up to two. -EIO when
// more are lost, -EINVAL for other modes.
int reconstruct_stripe(const Geometry& g, uint64_t stripe, uint32_t lost_mask,
                       uint8_t* const member[kMaxMembers]);

// Consistency-check compares over one sweep row (every member readable, its
// block at that row in member[]).
//   RAID5/6: *bad_mask = parity members whose stored block differs from the
//            parity recomputed from the data; the row is the stripe.
//   RAID1:   *bad_mask = members whose copy differs from member 0's.
//   RAID10:  row < H; *bad_mask = columns j whose primary (member j, row)
//            differs from its mirror (member n-1-j, row H+row); the caller
//            passes the mirrors in mirror[j]. Block = row * n + j.
int check_parity(const Geometry& g, uint64_t stripe, uint8_t* const member[kMaxMembers],
                 uint32_t* bad_mask);
int check_mirrors(const Geometry& g, const uint8_t* const member[kMaxMembers],
                  const uint8_t* const mirror[kMaxMembers], uint32_t* bad_mask);

// Consistency-check report entries: kind in bits 56-63 (CCEvent: 1 found
// inconsistent, 2 force-resynced, 3 repaired), position in bits 0-55: a group
// block for RAID1/10, a stripe number for RAID5/6.
inline constexpr uint8_t kCcFound = 1;
inline constexpr uint8_t kCcForceResynced = 2;
inline constexpr uint8_t kCcRepaired = 3;
inline constexpr uint64_t cc_entry(uint8_t kind, uint64_t position) {
  return (uint64_t{kind} << 56) | (position & ((uint64_t{1} << 56) - 1));
}
// The report position of an inconsistency a check found at sweep row `row`:
// RAID5/6 the stripe (the row), RAID1 the block (the row), RAID10 the block
// of column `column` (bit of check_mirrors' mask) in stripe `row`.
uint64_t cc_position(const Geometry& g, uint64_t row, uint32_t column);

}  // namespace zemra::raid
