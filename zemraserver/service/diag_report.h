// The diagnostic report written once the device code has asserted: the
// device's command and parity pools, compressed as one gzip stream and
// scrambled with an xorshift64 stream seeded with the report's time.
//
// File layout: the time (seconds since 1970) as 8 little-endian bytes, then
// the scrambled gzip data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zemraserver/common/xorshift.h"

namespace zemra {

// XORs `data` with the stream seeded with `seed`: each whole 8-byte word
// (little-endian) with the next state, then the 1 to 7 remaining bytes with
// the bytes of one more state, most significant first. Its own inverse.
void scramble_diag_data(uint8_t* data, size_t len, uint64_t seed);

// One gzip stream of `len` bytes (zlib's default level): 0, or a zlib error
// code (negative) with `out` undefined.
int gzip_compress(const uint8_t* data, size_t len, std::string& out);

// "diagReport-YYYYMMDD-HHMMSS" of `epoch` in local time.
std::string diag_report_file_name(int64_t epoch);

}  // namespace zemra
