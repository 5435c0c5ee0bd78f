// Unique 64-bit stamps for the `uuid` of stored drive, drive-group and
// virtual-drive records:
//   bits 22-63  milliseconds since 2021-01-01 00:00 local time
//   bits 14-21  zero
//   bits  6-13  eight pseudo-random bits
//   bits  0-5   the caller's tag (kind of record)
// No two stamps of one process share their millisecond part, also when the
// system clock steps back. Thread-safe.
#pragma once

#include <cstdint>

namespace zemra {

inline constexpr uint32_t kStampTagPd = 0;
inline constexpr uint32_t kStampTagDg = 1;
inline constexpr uint32_t kStampTagVd = 2;

uint64_t unique_stamp(uint32_t tag);

}  // namespace zemra
