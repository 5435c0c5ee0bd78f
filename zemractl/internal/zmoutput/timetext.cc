/*
 * Formats Unix seconds as local time text and byte counts as SI size text, adding the exact byte
 * count from 1000 bytes up.
 */
#include "zemractl/internal/zmoutput/timetext.h"

#include <ctime>

#include "zemractl/internal/zmoutput/size.h"

namespace zemractl::zmoutput {

std::string LocalTimeText(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // When the seconds cannot be converted to local time, the plain decimal seconds are shown
  // instead.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char buf[96];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

std::string LongSizeText(uint64_t bytes) {
  std::string s = SISizeText(bytes);
  if (bytes >= 1000) s += " (" + std::to_string(bytes) + " B)";
  return s;
}

}  // namespace zemractl::zmoutput
