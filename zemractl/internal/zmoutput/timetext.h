// Times as the client shows them.
#pragma once

#include <cstdint>
#include <string>

namespace zemractl::zmoutput {

// Unix seconds in the local time zone: "2023-11-01 08:30:00 +0100 CET".
std::string LocalTimeText(int64_t unix_seconds);

// Long size text: the SI size text, then " (<count> B)" from 1000 bytes up.
std::string LongSizeText(uint64_t bytes);

}  // namespace zemractl::zmoutput
