// Marsaglia's xorshift64 generator (shifts 13, 7, 17): the masks of the
// stored records and of the diagnostic report.
#pragma once

#include <cstdint>

namespace zemra {

// One step: the next state after `s` (never 0 for a state that is not 0).
inline uint64_t xorshift64_next(uint64_t s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace zemra
