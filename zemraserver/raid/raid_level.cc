#include "zemraserver/raid/raid_level.h"

#include <algorithm>
#include <iterator>

#include "zemraapi.pb.h"

namespace zemra {

using namespace zmapi;

namespace {

// The table row of `mode`; the static_asserts below keep every mode in it.
constexpr const LevelFacts& facts_of(int32_t mode) { return *level_facts(mode); }

// By value: with the sanitizers, a compiler may not fold the address of a
// table row into a constant.
constexpr bool in_table(int32_t mode) {
  for (const LevelFacts& f : kLevelTable)
    if (f.mode == mode) return true;
  return false;
}
static_assert(in_table(DGM_RAID0) && in_table(DGM_RAID1) && in_table(DGM_RAID10) && in_table(DGM_RAID5) &&
                  in_table(DGM_RAID6),
              "every DriveGroupMode level has a row in kLevelTable");
static_assert(std::size(kLevelTable) == DriveGroupMode_ARRAYSIZE - 1,
              "kLevelTable has one row per DriveGroupMode level");

// The member steps that RAID 1 and RAID 5/6 share, for a member that is not
// online. `lost` counts the missing members with stale data (only without
// rescue), `out` the members that do not serve; the group survives
// `tolerated` of each. Under `early` (an initialisation, and for the parity
// levels a resynchronisation) the first such member decides at once.
class LossCount {
 public:
  LossCount(MemberVerdict& v, bool rescue, bool early, int tolerated)
      : v_(v), rescue_(rescue), early_(early), tolerated_(tolerated) {}

  enum Step { kStop, kNext, kSettle };

  // Counts the member; kStop ends the evaluation, kNext goes on with the
  // next member, kSettle asks for `settle` after the level's own marks.
  Step count(const MemberView& pd) {
    const bool rebuild = pd.state == PDS_REBUILD;
    if (!rescue_ && pd.degraded) {
      ++lost_;
      if (early_) {
        v_.state = DGS_FAILED;
        v_.stopped = v_.stop_no_rescue = true;
        return kStop;
      }
    }
    if (!(rebuild && rescue_ && v_.state != DGS_OFFLINE)) {
      ++out_;
      if (early_) {
        v_.state = DGS_OFFLINE;
        return kNext;
      }
    }
    return kSettle;
  }

  // The state after the member; true when that ends the evaluation.
  bool settle(const MemberView& pd) {
    if (lost_ > tolerated_) {
      v_.state = DGS_FAILED;
      v_.stopped = v_.stop_no_rescue = true;
      return true;
    }
    if (out_ > tolerated_) {
      v_.state = DGS_OFFLINE;
      v_.stopped = true;
      return true;
    }
    if (pd.state == PDS_REBUILD)
      v_.state = DGS_RECOVERY;
    else if (v_.state != DGS_RECOVERY)
      v_.state = DGS_DEGRADED;
    return false;
  }

 private:
  MemberVerdict& v_;
  const bool rescue_, early_;
  const int tolerated_;
  int lost_ = 0, out_ = 0;
};

// ---------------------------------------------------------------------------

class Raid0 final : public RaidLevel {
 public:
  Raid0() : RaidLevel(facts_of(DGM_RAID0)) {}
  uint32_t max_xfer(uint32_t members, uint32_t) const override {
    return std::min<uint32_t>(128 * members, 2048);
  }
  uint32_t tolerated_failures(uint32_t) const override { return 0; }

  MemberVerdict evaluate(std::span<const MemberView> members, StateFlags f) const override {
    MemberVerdict v{DGS_OPTIMAL};
    for (const auto& pd : members) {
      if (pd.state == PDS_ONLINE) continue;
      if (f.rescue) {
        if (pd.state != PDS_REBUILD) v.state = DGS_OFFLINE;
      } else if (pd.degraded) {
        v.state = DGS_FAILED;
        v.stopped = v.stop_no_rescue = true;
        break;
      } else {
        v.state = DGS_OFFLINE;
      }
    }
    return v;
  }
};

class Raid1 final : public RaidLevel {
 public:
  Raid1() : RaidLevel(facts_of(DGM_RAID1)) {}
  uint32_t max_xfer(uint32_t, uint32_t) const override { return 128; }
  uint32_t tolerated_failures(uint32_t n) const override { return n ? n - 1 : 0; }

  MemberVerdict evaluate(std::span<const MemberView> members, StateFlags f) const override {
    MemberVerdict v{DGS_OPTIMAL};
    // Data is gone only when every member lost it, and out of reach only
    // when no member serves.
    LossCount loss(v, f.rescue, f.init, static_cast<int>(members.size()) - 1);
    int online = 0, held = 0;
    for (const auto& pd : members) {
      if (pd.state == PDS_ONLINE) {
        if (++held > 1) v.copies = true;
        if (++online > 1) v.partial = v.copies = true;
        continue;
      }
      if (pd.state == PDS_REBUILD && ++held > 1) v.copies = true;
      const LossCount::Step step = loss.count(pd);
      if (step == LossCount::kStop) break;
      if (step == LossCount::kNext) continue;
      if (loss.settle(pd)) break;
    }
    return v;
  }
};

class Raid10 final : public RaidLevel {
 public:
  Raid10() : RaidLevel(facts_of(DGM_RAID10)) {}
  uint32_t max_xfer(uint32_t members, uint32_t) const override {
    return std::min<uint32_t>(128 * members, 2048);
  }
  uint32_t tolerated_failures(uint32_t n) const override { return n >= 2 ? 1 : 0; }

  MemberVerdict evaluate(std::span<const MemberView> members, StateFlags f) const override {
    const bool R = f.rescue, I = f.init;
    const int n = static_cast<int>(members.size());
    MemberVerdict v{DGS_OPTIMAL};
    int32_t& X = v.state;
    for (int k = 0; k < n / 2 && !v.stopped; ++k) {
      const auto& a = members[k];
      const auto& b = members[n - 1 - k];
      bool lose = false;
      if (I) {
        if (a.degraded || b.degraded) {
          X = DGS_FAILED;
          v.stopped = true;
          break;
        }
        if (!(X != DGS_OFFLINE && a.state == PDS_ONLINE && b.state == PDS_ONLINE)) {
          X = DGS_OFFLINE;
          continue;
        }
      }
      if (a.state == PDS_ONLINE) {
        if (b.state == PDS_ONLINE) {
          v.partial = v.copies = true;
        } else if (b.state == PDS_REBUILD || X == DGS_RECOVERY) {
          X = DGS_RECOVERY;
          v.copies = true;
        } else {
          X = DGS_DEGRADED;
        }
      } else if (!R || a.state == PDS_REBUILD) {
        if (b.state == PDS_ONLINE) {
          if (a.state == PDS_REBUILD || X == DGS_RECOVERY) {
            X = DGS_RECOVERY;
            v.copies = true;
          } else {
            X = DGS_DEGRADED;
          }
        } else {
          lose = true;
        }
      } else {
        if (b.state == PDS_ONLINE) {
          if (X == DGS_RECOVERY)
            v.copies = true;
          else
            X = DGS_DEGRADED;
        } else if (b.state != PDS_REBUILD) {
          X = DGS_OFFLINE;
          continue;
        } else {
          lose = true;
        }
      }
      if (lose) {
        X = (a.degraded && b.degraded) ? DGS_FAILED : DGS_OFFLINE;
        v.stopped = true;
      }
    }
    return v;
  }
};

// RAID 5 and RAID 6: one description, `parity` drives per stripe.
class ParityRaid final : public RaidLevel {
 public:
  explicit ParityRaid(int32_t mode) : RaidLevel(facts_of(mode)) {}
  // Whole stripes of 4 sectors per data drive, at most 2048 and 124 per data drive.
  uint32_t max_xfer(uint32_t, uint32_t data) const override {
    if (data == 0) return 0;
    uint32_t cap = std::min<uint32_t>(124 * data, 2048);
    return cap / (4 * data) * (4 * data);
  }
  uint32_t tolerated_failures(uint32_t) const override {
    return static_cast<uint32_t>(parity());
  }

  MemberVerdict evaluate(std::span<const MemberView> members, StateFlags f) const override {
    const int n = static_cast<int>(members.size()), p = parity();
    MemberVerdict v{DGS_OPTIMAL};
    v.partial = v.copies = true;
    LossCount loss(v, f.rescue, f.init || f.resync, p);
    int online = n, held = n;
    for (const auto& pd : members) {
      if (pd.state == PDS_ONLINE) continue;
      --online;
      if (pd.state != PDS_REBUILD && --held <= n - p) v.copies = false;
      const LossCount::Step step = loss.count(pd);
      if (step == LossCount::kStop) break;
      if (step == LossCount::kNext) continue;
      if (online <= n - p) v.partial = false;
      if (loss.settle(pd)) break;
    }
    return v;
  }
};

const Raid0 kRaid0;
const Raid1 kRaid1;
const Raid10 kRaid10;
const ParityRaid kRaid5(DGM_RAID5);
const ParityRaid kRaid6(DGM_RAID6);

const RaidLevel* const kLevels[] = {&kRaid0, &kRaid1, &kRaid10, &kRaid5, &kRaid6};

}  // namespace

const RaidLevel* raid_level(int32_t mode) {
  for (const RaidLevel* l : kLevels)
    if (l->mode() == mode) return l;
  return nullptr;
}

}  // namespace zemra
