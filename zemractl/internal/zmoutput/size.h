// Byte counts as the listings and prompts show them.
#pragma once

#include <cstdint>
#include <string>

namespace zemractl::zmoutput {

// 1000-based size text: below 10 the count and " B"; otherwise the count in
// the largest unit (B, kB, MB, GB, TB, PB, EB) not above it, rounded half up
// to one decimal, written with one decimal below 10 and none from 10 up:
// "9 B", "999 B", "1.0 kB", "4.0 TB", "500 GB".
std::string SISizeText(uint64_t bytes);

// The same with 1024-based units (B, KiB, MiB, GiB, TiB, PiB, EiB).
std::string IECSizeText(uint64_t bytes);

}  // namespace zemractl::zmoutput
