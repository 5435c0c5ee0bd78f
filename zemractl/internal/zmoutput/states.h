// State words of drives and drive groups, with progress and status.
#pragma once

#include <cstdint>
#include <string>

namespace zemractl::zmoutput {

struct StateTriple {
  std::string state, progress, status;
};

// The part of an enumeration name after its first underscore; a name without
// one (a value the schema does not name) is shown as it is.
std::string TransformState(const std::string& enum_name);

// cur / end as a percentage with two decimals ("37.50%"); with end 0 the
// quotient is shown as "NaN%" (cur 0) or "+Inf%".
std::string ProgressText(uint64_t cur, uint64_t end);

StateTriple PDStateTriple(int state, const std::string& state_name, int dg_state, uint64_t cur,
                          uint64_t end, int32_t dg_id, int32_t rebuilding_dg_id);
StateTriple DGStateTriple(int state, const std::string& state_name, uint64_t cur, uint64_t end,
                          int32_t dg_id, int32_t rebuilding_dg_id, bool cc_running, bool cc_error);

}  // namespace zemractl::zmoutput
