// Geometry, block mapping and stripe-write planning (layout picture in
// raid_layout.h).
#include "zemraserver/gpu/device/raid_layout.h"

#include <cerrno>

namespace zemra::raid {
namespace {

// RAID1/10 reads alternate between the copies every 32 blocks (128 KiB).
constexpr unsigned kSpreadShift = 5;

// Counts the set bits of a member mask; the layout uses it to count lost members and reads.
uint32_t bits(uint32_t mask) { return static_cast<uint32_t>(__builtin_popcount(mask)); }

// The modes this layout maps are the rows of the shared level table.
static_assert(level_facts(static_cast<int32_t>(Mode::kRaid0))->parity == 0 &&
                  level_facts(static_cast<int32_t>(Mode::kRaid1))->one_data_drive &&
                  level_facts(static_cast<int32_t>(Mode::kRaid10))->mirrored_pairs &&
                  level_facts(static_cast<int32_t>(Mode::kRaid5))->parity == 1 &&
                  level_facts(static_cast<int32_t>(Mode::kRaid6))->parity == 2,
              "Mode and kLevelTable agree");

// One member block that a mapped group block touches.
struct Piece {
  // Member index within the group; also indexes ExtentSink's open-extent table.
  uint8_t member;
  // Set to 1 when the member cannot be read at this row, so the block must be rebuilt from the
  // other members of that row.
  uint8_t reconstruct;
  // Row on the member, in blocks.
  uint64_t member_block;
};

// Collects pieces into extents: a piece continues the member's open extent
// when it is the next member block and its buffer block keeps the extent's
// stride.
class ExtentSink {
 public:
  // Every member starts with no open extent.
  ExtentSink(Extent* out, uint32_t max) : out_(out), max_(max) {
    for (auto& o : open_) o = kNone;
  }

  // Extents that the pieces would open.
  uint32_t needed(const Piece* p, uint32_t n, uint32_t buf) const {
    // Counted against the state before any of the pieces is added, so map_range can test whether a
    // whole group block fits and add all its pieces or none.
    uint32_t fresh = 0;
    for (uint32_t i = 0; i < n; ++i) fresh += joins(p[i], buf) ? 0 : 1;
    return fresh;
  }
  bool room(uint32_t fresh) const { return produced_ + fresh <= max_; }

  // Example: an extent opened at buffer block 0 that takes a piece at buffer block 3 gets stride 3
  // and two blocks, and then only buffer block 6 can extend it.
  void add(const Piece& p, uint32_t buf) {
    if (joins(p, buf)) {
      Extent& e = out_[open_[p.member]];
      if (e.blocks == 1) e.buf_stride = static_cast<uint16_t>(buf - e.buf_block);
      ++e.blocks;
      return;
    }
    Extent& e = out_[produced_];
    e = Extent{};
    e.member = p.member;
    e.reconstruct = p.reconstruct;
    e.member_block = p.member_block;
    e.buf_block = buf;
    e.blocks = 1;
    e.buf_stride = 1;
    // A reconstruct extent is never left open, so each reconstructed block gets an extent of its
    // own.
    open_[p.member] = p.reconstruct ? kNone : produced_;
    ++produced_;
  }
  uint32_t produced() const { return produced_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  bool joins(const Piece& p, uint32_t buf) const {
    if (p.reconstruct || open_[p.member] == kNone) return false;
    const Extent& e = out_[open_[p.member]];
    if (p.member_block != e.member_block + e.blocks) return false;
    // A second block fixes the stride; the gap is capped at 0xFFFF so it fits the 16-bit
    // buf_stride without truncation.
    if (e.blocks == 1) return buf > e.buf_block && buf - e.buf_block <= 0xFFFF;
    return buf == e.buf_block + e.blocks * e.buf_stride;
  }

  Extent* out_;
  uint32_t max_;
  uint32_t produced_ = 0;
  // Index in out_ of each member's open extent, or kNone.
  uint32_t open_[kMaxMembers];
};

// Members that cannot be read at a row.
uint32_t lost_at(const Geometry& g, const Members& m, uint64_t row) {
  // Bit i is set when member i cannot be read at this row.
  uint32_t lost = 0;
  for (uint32_t i = 0; i < g.members; ++i)
    if (!readable(m, i, row)) lost |= 1u << i;
  return lost;
}

// The pieces of group block b for a read (one) or a write (every writable copy).
int pieces_of(const Geometry& g, const Members& m, uint64_t b, bool write, Piece* p, uint32_t* n) {
  *n = 0;
  const uint32_t members = g.members;
  switch (g.mode) {
    case Mode::kRaid0: {
      // Example: with 4 members, block 10 lands on member 2, row 2.
      const uint8_t mem = static_cast<uint8_t>(b % members);
      const uint64_t row = b / members;
      if (write ? !writable(m, mem) : !readable(m, mem, row)) return -EIO;
      p[(*n)++] = Piece{mem, 0, row};
      return 0;
    }
    case Mode::kRaid1: {
      if (write) {
        for (uint32_t i = 0; i < members; ++i)
          if (writable(m, i)) p[(*n)++] = Piece{static_cast<uint8_t>(i), 0, b};
        return *n ? 0 : -EIO;
      }
      uint32_t ok[kMaxMembers];
      uint32_t k = 0;
      for (uint32_t i = 0; i < members; ++i)
        if (readable(m, i, b)) ok[k++] = i;
      if (!k) return -EIO;
      // Readers rotate across the readable copies every 32 blocks: block 70 with two readable
      // copies gives 70 >> 5 = 2, 2 % 2 = 0, so ok[0].
      p[(*n)++] = Piece{static_cast<uint8_t>(ok[(b >> kSpreadShift) % k]), 0, b};
      return 0;
    }
    case Mode::kRaid10: {
      // Example with 4 members: block 9 has s = 2, j = 1, so its primary is member 1 row 2 and its
      // mirror is member 2 row half + 2.
      const uint64_t s = b / members;
      const uint32_t j = static_cast<uint32_t>(b % members);
      const uint64_t half = g.member_blocks / 2;
      const Piece copy[2] = {Piece{static_cast<uint8_t>(j), 0, s},
                             Piece{static_cast<uint8_t>(members - 1 - j), 0, half + s}};
      if (write) {
        for (const Piece& c : copy)
          if (writable(m, c.member)) p[(*n)++] = c;
        return *n ? 0 : -EIO;
      }
      // Bit 5 of the row picks which copy is tried first; the other copy is the fallback when the
      // first is unreadable.
      const uint32_t first = static_cast<uint32_t>((s >> kSpreadShift) & 1);
      for (uint32_t t = 0; t < 2; ++t) {
        const Piece& c = copy[first ^ t];
        if (readable(m, c.member, c.member_block)) {
          p[(*n)++] = c;
          return 0;
        }
      }
      return -EIO;
    }
    case Mode::kRaid5:
    case Mode::kRaid6: {
      // Parity modes do not write here; their writes are planned per stripe by plan_stripe_write.
      if (write) return -EINVAL;
      const uint64_t s = b / g.data_drives;
      StripeMap map;
      stripe_map(g, s, &map);
      const uint8_t mem = map.data[b % g.data_drives];
      if (readable(m, mem, s)) {
        p[(*n)++] = Piece{mem, 0, s};
        return 0;
      }
      // A missing data block can be rebuilt only while the row has at most as many lost members as
      // parity members.
      if (bits(lost_at(g, m, s)) > g.parity) return -EIO;
      p[(*n)++] = Piece{mem, 1, s};
      return 0;
    }
  }
  // Reached only for a mode value outside the switch.
  return -EINVAL;
}

int map_range(const Geometry& g, const Members& m, uint64_t block, uint32_t count, uint32_t* cursor,
              Extent* out, uint32_t max, uint32_t* produced, bool write) {
  *produced = 0;
  // Written as count > block_num - block so that block + count cannot overflow.
  if (block > g.block_num || count > g.block_num - block) return -ERANGE;
  // The cursor is the offset already mapped within the request, and it is also the buffer block of
  // the next block, so a call that ran out of room resumes where it stopped.
  if (*cursor > count) return -EINVAL;
  ExtentSink sink(out, max);
  Piece p[kMaxMembers];
  while (*cursor < count) {
    uint32_t n = 0;
    const int rc = pieces_of(g, m, block + *cursor, write, p, &n);
    if (rc) return rc;
    const uint32_t fresh = sink.needed(p, n, *cursor);
    if (!sink.room(fresh)) {
      // Out of room: with some extents already produced, the call returns 0 with partial progress
      // in the cursor; -ENOSPC only when not even the first block fits.
      if (!sink.produced()) return -ENOSPC;
      break;
    }
    for (uint32_t i = 0; i < n; ++i) sink.add(p[i], *cursor);
    ++*cursor;
  }
  *produced = sink.produced();
  return 0;
}

}  // namespace

// Fills *g only on success; on any -EINVAL it is left untouched.
int make_geometry(uint16_t mode, uint32_t members, uint64_t block_num, bool zero_init, Geometry* g) {
  if (members < 1 || members > kMaxMembers || block_num == 0) return -EINVAL;
  const LevelFacts* f = level_facts(mode);
  if (!f || !f->accepts(members)) return -EINVAL;
  Geometry r;
  r.mode = static_cast<Mode>(mode);
  r.members = members;
  r.block_num = block_num;
  r.data_drives = f->data_drives(members);
  r.parity = f->parity;
  // The group size must be a whole number of stripes.
  if (block_num % r.data_drives) return -EINVAL;
  r.stripes = block_num / r.data_drives;
  // A RAID10 member holds its share twice: primaries, then its partner's mirrors.
  r.member_sectors = f->member_sectors(members, block_num);
  r.member_blocks = r.member_sectors / kSectorsPerBlock;
  r.sweep_sectors = f->sweep_end(r.member_sectors, zero_init);
  r.sweep_rows = r.sweep_sectors / kSectorsPerBlock;
  *g = r;
  return 0;
}

bool readable(const Members& m, uint32_t member, uint64_t row) {
  if (member >= kMaxMembers) return false;
  switch (m.state[member]) {
    case MemberState::kOnline:
      return true;
    case MemberState::kRebuild:
      // Rebuilt rows are those wholly below the rebuild position.
      return m.rebuild_pos[member] / kSectorsPerBlock > row;
    default:
      return false;
  }
}

// Rebuilding members take writes as well, so rows behind the rebuild position stay current and
// rows ahead do not need rebuilding again for new data.
bool writable(const Members& m, uint32_t member) {
  return member < kMaxMembers &&
         (m.state[member] == MemberState::kOnline || m.state[member] == MemberState::kRebuild);
}

void stripe_map(const Geometry& g, uint64_t stripe, StripeMap* out) {
  StripeMap r;
  r.stripe = stripe;
  const uint32_t n = g.members;
  for (uint32_t i = 0; i < kMaxMembers; ++i) r.data[i] = kNoMember;
  if (has_parity(g)) {
    // Parity rotates backward, one member per stripe, with Q right after P and data after the
    // parity, wrapping. Example, RAID6 with 5 members, stripe 1: P is 3, Q is 4 and data columns
    // 0..2 are members 0, 1, 2.
    const uint32_t p = n - 1 - static_cast<uint32_t>(stripe % n);
    r.p = static_cast<uint8_t>(p);
    if (g.parity == 2) r.q = static_cast<uint8_t>((p + 1) % n);
    for (uint32_t j = 0; j < g.data_drives; ++j) r.data[j] = static_cast<uint8_t>((p + g.parity + j) % n);
  } else {
    for (uint32_t j = 0; j < g.data_drives; ++j) r.data[j] = static_cast<uint8_t>(j);
  }
  *out = r;
}

// Inverse of the block mapping: from a member row it returns the role, group block, stripe row and
// data column.
int row_role(const Geometry& g, uint32_t member, uint64_t row, RowRole* out) {
  if (member >= g.members || row >= g.member_blocks) return -ERANGE;
  const uint32_t n = g.members;
  RowRole r;
  switch (g.mode) {
    case Mode::kRaid0:
      r = RowRole{Role::kData, row * n + member, row, member};
      break;
    case Mode::kRaid1:
      r = RowRole{Role::kData, row, row, 0};
      break;
    case Mode::kRaid10: {
      const uint64_t half = g.member_blocks / 2;
      if (row < half) {
        r = RowRole{Role::kData, row * n + member, row, member};
      } else {
        const uint32_t col = n - 1 - member;
        r = RowRole{Role::kMirror, (row - half) * n + col, row - half, col};
      }
      break;
    }
    case Mode::kRaid5:
    case Mode::kRaid6: {
      const uint32_t p = n - 1 - static_cast<uint32_t>(row % n);
      if (member == p) {
        // Parity rows belong to no group block, so block and column are 0.
        r = RowRole{Role::kP, 0, row, 0};
      } else if (g.parity == 2 && member == (p + 1) % n) {
        r = RowRole{Role::kQ, 0, row, 0};
      } else {
        // Adding 2n keeps the unsigned difference non-negative. Example, RAID6 with 5 members, row
        // 1: P is 3, member 0 gives (0 + 10 - 3 - 2) % 5 = column 0, group block 3, matching
        // stripe_map.
        const uint32_t col = (member + 2 * n - p - g.parity) % n;
        r = RowRole{Role::kData, row * g.data_drives + col, row, col};
      }
      break;
    }
  }
  *out = r;
  return 0;
}

int mirror_of(const Geometry& g, uint32_t member, uint64_t row, uint32_t other, uint32_t* peer,
              uint64_t* peer_row) {
  if (member >= g.members || row >= g.member_blocks) return -ERANGE;
  // RAID1 has no fixed partner, so the caller names the copy in other.
  if (g.mode == Mode::kRaid1) {
    if (other >= g.members || other == member) return -EINVAL;
    *peer = other;
    *peer_row = row;
    return 0;
  }
  if (g.mode == Mode::kRaid10) {
    const uint64_t half = g.member_blocks / 2;
    *peer = g.members - 1 - member;
    *peer_row = row < half ? row + half : row - half;
    return 0;
  }
  return -EINVAL;
}

int rebuild_sources(const Geometry& g, const Members& m, uint32_t target, uint64_t row,
                    uint32_t* read_mask, uint32_t* lost_mask, uint32_t* peer, uint64_t* peer_row) {
  if (target >= g.members || row >= g.member_blocks) return -ERANGE;
  *read_mask = 0;
  *lost_mask = 1u << target;
  switch (g.mode) {
    case Mode::kRaid0:
      return -EIO;
    case Mode::kRaid1:
      // The first readable member other than the target supplies the copy.
      for (uint32_t i = 0; i < g.members; ++i) {
        if (i != target && readable(m, i, row)) {
          *read_mask = 1u << i;
          *peer = i;
          *peer_row = row;
          return 0;
        }
      }
      return -EIO;
    case Mode::kRaid10:
      // The result can be ignored here: the range was already checked and the mode is RAID10, so
      // mirror_of returns 0.
      mirror_of(g, target, row, 0, peer, peer_row);
      if (!readable(m, *peer, *peer_row)) return -EIO;
      *read_mask = 1u << *peer;
      return 0;
    case Mode::kRaid5:
    case Mode::kRaid6: {
      // The target always counts as lost, even if it reads, so it is never a source.
      const uint32_t lost = lost_at(g, m, row) | (1u << target);
      if (bits(lost) > g.parity) return -EIO;
      // Shifting by 32 is undefined, so a full group is special-cased.
      const uint32_t all = g.members == 32 ? 0xFFFFFFFFu : (1u << g.members) - 1;
      *lost_mask = lost;
      *read_mask = all & ~lost;
      return 0;
    }
  }
  return -EINVAL;
}

uint64_t cc_position(const Geometry& g, uint64_t row, uint32_t column) {
  // In RAID10 the position mixes row and column like the group block order; other modes use the
  // row alone.
  return g.mode == Mode::kRaid10 ? row * g.members + column : row;
}

int map_read(const Geometry& g, const Members& m, uint64_t block, uint32_t count, uint32_t* cursor,
             Extent* out, uint32_t max, uint32_t* produced) {
  return map_range(g, m, block, count, cursor, out, max, produced, false);
}

int map_write(const Geometry& g, const Members& m, uint64_t block, uint32_t count, uint32_t* cursor,
              Extent* out, uint32_t max, uint32_t* produced) {
  *produced = 0;
  if (has_parity(g)) return -EINVAL;
  return map_range(g, m, block, count, cursor, out, max, produced, true);
}

int plan_stripe_write(const Geometry& g, const Members& m, uint64_t stripe, uint32_t first,
                      uint32_t count, StripePlan* plan) {
  // Data columns written are [first, first + count) and must stay inside the stripe.
  if (!has_parity(g) || count == 0 || first >= g.data_drives || count > g.data_drives - first)
    return -EINVAL;
  if (stripe >= g.stripes) return -ERANGE;
  StripePlan r;
  stripe_map(g, stripe, &r.map);
  r.first = first;
  r.count = count;
  r.lost_mask = lost_at(g, m, stripe);
  // A stripe that has lost more members than it has parity cannot take a parity update.
  if (bits(r.lost_mask) > g.parity) return -EIO;

  uint32_t written = 0, untouched = 0, targets = 0;
  for (uint32_t j = 0; j < g.data_drives; ++j) {
    const uint32_t bit = 1u << r.map.data[j];
    if (j >= first && j < first + count) written |= bit;
    else untouched |= bit;
  }
  const uint8_t parity_members[2] = {r.map.p, r.map.q};
  for (uint8_t p : parity_members)
    if (p != kNoMember && writable(m, p)) targets |= 1u << p;
  for (uint32_t i = 0; i < g.members; ++i)
    if (((written | targets) & (1u << i)) && writable(m, i)) r.write_mask |= 1u << i;

  // A full-stripe write computes parity from the new data alone, so it reads nothing.
  if (count == g.data_drives) {
    r.method = WriteMethod::kFull;
  } else if (!targets) {
    // No parity member takes the write: only the data goes out.
    r.method = WriteMethod::kRcw;
  } else {
    // Read-modify-write reads the old data being replaced and the old parity; reconstruct-write
    // reads the untouched columns. Example, RAID5 with 4 data columns: writing one column costs 2
    // versus 3 reads, so read-modify-write; writing two costs 3 versus 2, so reconstruct-write.
    const bool rmw_ok = !((written | targets) & r.lost_mask);
    const bool rcw_ok = !(untouched & r.lost_mask);
    const uint32_t rmw_reads = bits(written | targets);
    const uint32_t rcw_reads = bits(untouched);
    // Ties go to reconstruct-write: its parity follows from the data on disk.
    if (rcw_ok && (!rmw_ok || rcw_reads <= rmw_reads)) {
      r.method = WriteMethod::kRcw;
      r.read_mask = untouched;
    } else if (rmw_ok) {
      r.method = WriteMethod::kRmw;
      r.read_mask = written | targets;
    } else {
      // When lost members block both methods, every readable member is read.
      const uint32_t all = g.members == 32 ? 0xFFFFFFFFu : (1u << g.members) - 1;
      r.method = WriteMethod::kReconstruct;
      r.read_mask = all & ~r.lost_mask;
    }
  }
  r.reads = bits(r.read_mask);
  *plan = r;
  return 0;
}

}  // namespace zemra::raid
