/*
 * Builds the state, progress and status texts of drives and drive groups from raw enumeration
 * values and sweep positions; the constants below decide which states add progress or status.
 */
#include "zemractl/internal/zmoutput/states.h"

#include <fmt/printf.h>

namespace zemractl::zmoutput {
namespace {
// Values of the schema's state enumerations that the texts depend on.
constexpr int kPDSRebuild = 5;
constexpr int kDGSRecovery = 5;
constexpr int kDGSFailed = 6;
constexpr int kDGSInit = 7;
constexpr int kDGSResync = 8;
constexpr int kDGSRescue = 9;
}  // namespace

// Cuts at the first underscore only: "A_B_C" gives "B_C", and a decimal number passed for an
// unnamed value comes back whole.
std::string TransformState(const std::string& enum_name) {
  size_t p = enum_name.find('_');
  return p == std::string::npos ? enum_name : enum_name.substr(p + 1);
}

std::string ProgressText(uint64_t cur, uint64_t end) {
  // An empty sweep has no progress to show: 0.00%, never NaN% or +Inf%.
  if (end == 0) return "0.00%";
  // cur 3, end 8: 3 / 8 * 100 = 37.5, printed "37.50%".
  const double pct = static_cast<double>(cur) / static_cast<double>(end) * 100.0;
  return fmt::sprintf("%2.2f%%", pct);
}

StateTriple PDStateTriple(int state, const std::string& state_name, int dg_state, uint64_t cur,
                          uint64_t end, int32_t dg_id, int32_t rebuilding_dg_id) {
  StateTriple t;
  t.state = TransformState(state_name);
  // Only a drive in the rebuild state gets progress and status; for every other drive both stay
  // empty.
  if (state != kPDSRebuild) return t;
  t.progress = ProgressText(cur, end);
  switch (dg_state) {
    // In recovery the status is in-progress only for the group being rebuilt, and pending for any
    // other.
    case kDGSRecovery: t.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending"; break;
    case kDGSFailed:
    case kDGSRescue: t.status = "failed"; break;
    case kDGSResync: t.status = "pending"; break;
    default: t.status = "in-progress"; break;
  }
  return t;
}

StateTriple DGStateTriple(int state, const std::string& state_name, uint64_t cur, uint64_t end,
                          int32_t dg_id, int32_t rebuilding_dg_id, bool cc_running, bool cc_error) {
  StateTriple t;
  t.state = TransformState(state_name);
  // The flags add a suffix: "(cc)", "(!)", or "(cc!)" when both are set.
  if (cc_running || cc_error) {
    t.state += "(";
    if (cc_running) t.state += "cc";
    if (cc_error) t.state += "!";
    t.state += ")";
  }
  std::string candidate = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
  // Recovery gets a status without progress, init and resync get both, and every other state
  // leaves them empty.
  if (state == kDGSRecovery) {
    t.status = candidate;
  } else if (state == kDGSInit || state == kDGSResync) {
    t.progress = ProgressText(cur, end);
    t.status = candidate;
  }
  return t;
}

}  // namespace zemractl::zmoutput
