// Test helper: bytes from hex text ("0a 01 ff"); blanks are skipped, a bad
// digit or an odd count fails the test.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zemra::testing {

inline std::string unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) ADD_FAILURE() << "bad hex digit in test data: " << c;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) ADD_FAILURE() << "odd hex length in test data";
  return out;
}

}  // namespace zemra::testing
