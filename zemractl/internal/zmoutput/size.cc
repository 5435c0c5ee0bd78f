#include "zemractl/internal/zmoutput/size.h"

#include <cmath>
#include <cstdio>

namespace zemractl::zmoutput {
namespace {

std::string SizeText(uint64_t bytes, uint64_t base, const char* const (&units)[7]) {
  if (bytes < 10) return std::to_string(bytes) + " B";
  // The largest power of the base not above the count, found in integers so
  // that exact powers never fall into the unit below.
  int e = 0;
  uint64_t power = 1;
  while (e < 6 && bytes / power >= base) {
    power *= base;
    ++e;
  }
  double value = std::floor(static_cast<double>(bytes) / static_cast<double>(power) * 10 + 0.5) / 10;
  char buf[48];
  std::snprintf(buf, sizeof buf, value < 10 ? "%.1f %s" : "%.0f %s", value, units[e]);
  return buf;
}

}  // namespace

std::string SISizeText(uint64_t bytes) {
  static const char* const kUnits[7] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return SizeText(bytes, 1000, kUnits);
}

std::string IECSizeText(uint64_t bytes) {
  static const char* const kUnits[7] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return SizeText(bytes, 1024, kUnits);
}

}  // namespace zemractl::zmoutput
