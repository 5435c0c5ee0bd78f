// Test helper: the bytes of the first gzip stream in `in`; the stream must
// end. `left`, when given, gets the count of input bytes after the stream.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zemra::testing {

inline std::string gunzip(const std::string& in, size_t* left = nullptr) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  std::vector<char> buf(1 << 20);
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  if (left) *left = zs.avail_in;
  inflateEnd(&zs);
  return out;
}

}  // namespace zemra::testing
