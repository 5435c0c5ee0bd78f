/*
 * Table-driven check of ParseByteSize: each case gives either the exact byte count or the exact
 * plain error text. A worked example is "1.5GiB": the digits 15 times 1073741824 make 16106127360,
 * and dropping one fraction digit leaves 1610612736. Likewise "1.0005k" is 10005 x 1000 =
 * 10005000, and dropping four fraction digits leaves 1000. "15EiB" is 15 x 2^60; 16EiB is 2^64,
 * one past UINT64_MAX. In " 10G" the leading blank leaves no number in front, and in "1-2G" the
 * number stops at "1", so the unit is "-2g".
 */
#include "zemractl/pkg/common/bytesize.h"

#include <gtest/gtest.h>

namespace zemractl::common {
namespace {

TEST(ByteSize, Texts) {
  struct {
    const char* text;
    uint64_t bytes;
    const char* error;  // "" = parses
  } cases[] = {
      {"1,000MB", 1000000000ULL, ""},
      {"1.5GiB", 1610612736ULL, ""},
      {"4.35GB", 4350000000ULL, ""},  // exactly: no binary-fraction rounding
      {"0.1kb", 100, ""},
      {"1.0005k", 1000, ""},          // cut to whole bytes
      {"99MiB", 103809024ULL, ""},
      {"100MB", 100000000ULL, ""},
      {"100MiB", 104857600ULL, ""},
      {"104857600", 104857600ULL, ""},
      {"7 B", 7, ""},
      {"2 tb ", 2000000000000ULL, ""},
      {"1E", 1000000000000000000ULL, ""},
      {"15EiB", 17293822569102704640ULL, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"1.", 1, ""},
      {".5k", 500, ""},
      {"0", 0, ""},
      {"16EiB", 0, "too large: 16EiB"},
      {"18446744073709551616", 0, "too large: 18446744073709551616"},
      {"99999999999999999999999999999999G", 0, "too large: 99999999999999999999999999999999G"},
      {"10GX", 0, "unhandled size name: gx (valid units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out)"},
      {"10 Gigabytes", 0, "unhandled size name: gigabytes (valid units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out)"},
      {"1-2G", 0, "unhandled size name: -2g (valid units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out)"},
      {"10XB", 0, "unhandled size name: xb (valid units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out)"},
      // The refusal names the whole argument, not the empty number in front.
      {" 10G", 0, "parsing \" 10G\": invalid syntax"},
      {"NaN", 0, "parsing \"NaN\": invalid syntax"},
      {"GB", 0, "parsing \"GB\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"1.2.3G", 0, "parsing \"1.2.3G\": invalid syntax"},
      {",.", 0, "parsing \",.\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // 12345 is a marker; the result is compared only for cases that parse.
    uint64_t got = 12345;
    Error e = ParseByteSize(c.text, &got);
    if (*c.error) {
      EXPECT_EQ(e.message(), c.error) << c.text;
      EXPECT_FALSE(e.has_status()) << c.text;
    } else {
      EXPECT_TRUE(e.ok()) << c.text << ": " << e.message();
      EXPECT_EQ(got, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace zemractl::common
