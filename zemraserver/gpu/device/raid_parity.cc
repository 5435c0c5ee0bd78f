// Parity, recovery and the consistency-check compares, on ISA-L.
//
// A stripe of d data columns D0..Dd-1 is coded with the rows
//   Dj: the unit row e_j;   P: all ones;   Q: g^j for column j (g = 2),
// over GF(2^8) with the polynomial 0x11D, the field that ISA-L's pq_gen and
// erasure-code tables use. Any d surviving members give an invertible d x d
// system, so RAID6 recovers any two lost members and RAID5 any one.
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <cerrno>
#include <cstring>

#include "zemraserver/gpu/device/raid_layout.h"

namespace zemra::raid {
namespace {

constexpr int kLen = static_cast<int>(kBlockBytes);

uint32_t bits(uint32_t mask) { return static_cast<uint32_t>(__builtin_popcount(mask)); }

uint8_t gf_pow2(uint32_t e) {
  uint8_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = gf_mul(r, 2);
  return r;
}

// The code row of member `member` in stripe map `map` (d coefficients).
void code_row(const Geometry& g, const StripeMap& map, uint32_t member, uint8_t* row) {
  const uint32_t d = g.data_drives;
  for (uint32_t j = 0; j < d; ++j) {
    if (member == map.p) row[j] = 1;
    else if (member == map.q) row[j] = gf_pow2(j);
    else row[j] = map.data[j] == member ? 1 : 0;
  }
}

// P (and Q, when q is given) of the d columns col[].
int gen_parity(const Geometry& g, const uint8_t* const col[], uint8_t* p, uint8_t* q) {
  void* v[kMaxMembers + 2];
  const uint32_t d = g.data_drives;
  for (uint32_t j = 0; j < d; ++j) v[j] = const_cast<uint8_t*>(col[j]);
  if (q) {
    v[d] = p;
    v[d + 1] = q;
    return pq_gen(static_cast<int>(d + 2), kLen, v) ? -EINVAL : 0;
  }
  v[d] = p;
  return xor_gen(static_cast<int>(d + 1), kLen, v) ? -EINVAL : 0;
}

}  // namespace

int compute_parity(const Geometry& g, uint64_t stripe, uint8_t* const member[kMaxMembers]) {
  if (!has_parity(g)) return -EINVAL;
  StripeMap map;
  stripe_map(g, stripe, &map);
  const uint8_t* col[kMaxMembers];
  for (uint32_t j = 0; j < g.data_drives; ++j) col[j] = member[map.data[j]];
  return gen_parity(g, col, member[map.p], map.q == kNoMember ? nullptr : member[map.q]);
}

int reconstruct_stripe(const Geometry& g, uint64_t stripe, uint32_t lost_mask,
                       uint8_t* const member[kMaxMembers]) {
  if (!has_parity(g)) return -EINVAL;
  const uint32_t n = g.members, d = g.data_drives;
  const uint32_t all = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  lost_mask &= all;
  if (bits(lost_mask) > g.parity) return -EIO;
  if (!lost_mask) return 0;
  StripeMap map;
  stripe_map(g, stripe, &map);

  // One lost member with P at hand (or P itself lost in RAID5): the XOR of
  // the data columns and P that survive.
  const bool p_alive = !(lost_mask & (1u << map.p));
  if (bits(lost_mask) == 1 && (g.parity == 1 || (p_alive && lost_mask != (1u << map.q)))) {
    void* v[kMaxMembers];
    int k = 0;
    uint32_t lost = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (lost_mask & (1u << i)) lost = i;
      else if (i != map.q) v[k++] = member[i];
    }
    v[k++] = member[lost];
    return xor_gen(k, kLen, v) ? -EINVAL : 0;
  }

  // General case: take d survivors S, invert their code rows B, and express
  // every lost member's row r as (r * B^-1) over S.
  uint8_t b[kMaxMembers * kMaxMembers], inv[kMaxMembers * kMaxMembers];
  uint8_t* src[kMaxMembers];
  uint32_t k = 0;
  for (uint32_t pass = 0; pass < 2 && k < d; ++pass) {
    for (uint32_t i = 0; i < n && k < d; ++i) {
      const bool is_parity = i == map.p || i == map.q;
      if ((lost_mask & (1u << i)) || is_parity != (pass == 1)) continue;
      code_row(g, map, i, &b[k * d]);
      src[k++] = member[i];
    }
  }
  if (k < d || gf_invert_matrix(b, inv, static_cast<int>(d))) return -EIO;

  uint8_t rows[2 * kMaxMembers];
  uint8_t* out[2];
  uint32_t r = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(lost_mask & (1u << i))) continue;
    uint8_t lr[kMaxMembers];
    code_row(g, map, i, lr);
    for (uint32_t c = 0; c < d; ++c) {
      uint8_t acc = 0;
      for (uint32_t j = 0; j < d; ++j) acc ^= gf_mul(lr[j], inv[j * d + c]);
      rows[r * d + c] = acc;
    }
    out[r++] = member[i];
  }
  uint8_t tables[32 * kMaxMembers * 2];
  ec_init_tables(static_cast<int>(d), static_cast<int>(r), rows, tables);
  ec_encode_data(kLen, static_cast<int>(d), static_cast<int>(r), tables, src, out);
  return 0;
}

int finish_stripe_write(const Geometry& g, const StripePlan& plan, uint8_t* const member[kMaxMembers],
                        const uint8_t* const new_data[kMaxMembers]) {
  if (!has_parity(g)) return -EINVAL;
  const StripeMap& map = plan.map;
  const uint32_t d = g.data_drives;
  const bool write_p = plan.write_mask & (1u << map.p);
  const bool write_q = map.q != kNoMember && (plan.write_mask & (1u << map.q));
  if (!write_p && !write_q) return 0;

  if (plan.method == WriteMethod::kRmw) {
    // New parity = old parity + the written columns' old and new data, each
    // with its column's coefficient (adding twice is the difference).
    uint8_t coef[2 * 2 * kMaxMembers];
    uint8_t* out[2];
    uint32_t rows = 0;
    const uint32_t k = 2 * plan.count;
    const uint8_t parity_members[2] = {map.p, map.q};
    for (uint8_t pm : parity_members) {
      if (pm == kNoMember || !(plan.write_mask & (1u << pm))) continue;
      for (uint32_t c = 0; c < plan.count; ++c) {
        const uint8_t v = pm == map.p ? 1 : gf_pow2(plan.first + c);
        coef[rows * k + 2 * c] = v;
        coef[rows * k + 2 * c + 1] = v;
      }
      out[rows++] = member[pm];
    }
    uint8_t tables[32 * 2 * kMaxMembers * 2];
    ec_init_tables(static_cast<int>(k), static_cast<int>(rows), coef, tables);
    for (uint32_t c = 0; c < plan.count; ++c) {
      const uint32_t j = plan.first + c;
      ec_encode_data_update(kLen, static_cast<int>(k), static_cast<int>(rows), static_cast<int>(2 * c),
                            tables, member[map.data[j]], out);
      ec_encode_data_update(kLen, static_cast<int>(k), static_cast<int>(rows),
                            static_cast<int>(2 * c + 1), tables, const_cast<uint8_t*>(new_data[j]), out);
    }
    return 0;
  }

  if (plan.method == WriteMethod::kReconstruct) {
    const int rc = reconstruct_stripe(g, map.stripe, plan.lost_mask, member);
    if (rc) return rc;
  }
  const uint8_t* col[kMaxMembers];
  for (uint32_t j = 0; j < d; ++j)
    col[j] = (j >= plan.first && j < plan.first + plan.count) ? new_data[j] : member[map.data[j]];
  return gen_parity(g, col, member[map.p], map.q == kNoMember ? nullptr : member[map.q]);
}

int check_parity(const Geometry& g, uint64_t stripe, uint8_t* const member[kMaxMembers],
                 uint32_t* bad_mask) {
  *bad_mask = 0;
  if (!has_parity(g)) return -EINVAL;
  StripeMap map;
  stripe_map(g, stripe, &map);
  void* v[kMaxMembers + 2];
  const uint32_t d = g.data_drives;
  for (uint32_t j = 0; j < d; ++j) v[j] = member[map.data[j]];
  v[d] = member[map.p];
  if (xor_check(static_cast<int>(d + 1), kLen, v)) *bad_mask |= 1u << map.p;
  if (map.q != kNoMember) {
    // pq_check covers both; with P good a failure is Q's. With P bad, Q is
    // judged on its own against a recomputed copy.
    if (!(*bad_mask)) {
      v[d + 1] = member[map.q];
      if (pq_check(static_cast<int>(d + 2), kLen, v)) *bad_mask |= 1u << map.q;
    } else {
      alignas(64) uint8_t p[kBlockBytes], q[kBlockBytes];
      v[d] = p;
      v[d + 1] = q;
      if (pq_gen(static_cast<int>(d + 2), kLen, v)) return -EINVAL;
      if (std::memcmp(q, member[map.q], kBlockBytes)) *bad_mask |= 1u << map.q;
    }
  }
  return 0;
}

int check_mirrors(const Geometry& g, const uint8_t* const member[kMaxMembers],
                  const uint8_t* const mirror[kMaxMembers], uint32_t* bad_mask) {
  *bad_mask = 0;
  if (g.mode == Mode::kRaid1) {
    for (uint32_t i = 1; i < g.members; ++i)
      if (std::memcmp(member[0], member[i], kBlockBytes)) *bad_mask |= 1u << i;
    return 0;
  }
  if (g.mode == Mode::kRaid10) {
    for (uint32_t j = 0; j < g.members; ++j)
      if (std::memcmp(member[j], mirror[j], kBlockBytes)) *bad_mask |= 1u << j;
    return 0;
  }
  return -EINVAL;
}

}  // namespace zemra::raid
