/*
 * Tests of the diagnostic report helpers. The scrambler's output is checked against a key stream
 * rebuilt here with xorshift64_step, and the scrambler is checked to undo itself. The gzip output
 * is checked to be one stream that the test helper decodes back to the input. The file name is
 * checked in a fixed time zone.
 */
#include "zemraserver/service/diag_report.h"


#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zemraserver/raid/names.h"
#include "zemraserver/service/test_gzip.h"

namespace zemra {
namespace {

TEST(DiagScramble, GeneratorStep) {
  // The first outputs of xorshift64 (13, 7, 17) from seed 1.
  EXPECT_EQ(xorshift64_step(1), 1082269761ull);
  EXPECT_EQ(xorshift64_step(1082269761ull), 1152992998833853505ull);
}

// Zero input shows the key stream itself: whole words little-endian, the
// tail from the most significant byte of one more state down.
TEST(DiagScramble, KeyStreamLayout) {
  const uint64_t seed = 1765843200;  // a time in seconds
  // Lengths 1 and 7 run only the tail path and 8 only the word path; 19 and 43 run both, as two or
  // five words plus three tail bytes.
  for (size_t len : {0, 1, 7, 8, 16, 19, 23, 24, 8 * 5 + 3}) {
    std::vector<uint8_t> data(len, 0);
    scramble_diag_data(data.data(), data.size(), seed);
    std::vector<uint8_t> want;
    uint64_t s = seed;
    // The expected bytes are rebuilt without the scrambler: one generator step per whole word,
    // with the word's bytes taken from the low end up.
    for (size_t w = 0; w < len / 8; ++w) {
      s = xorshift64_step(s);
      for (int b = 0; b < 8; ++b) want.push_back(static_cast<uint8_t>(s >> (8 * b)));
    }
    if (len % 8) {
      s = xorshift64_step(s);
      // For the tail, byte i is taken from bit 56 - 8i, so byte 0 is the top byte of the extra
      // state.
      for (size_t i = 0; i < len % 8; ++i) want.push_back(static_cast<uint8_t>(s >> (56 - 8 * i)));
    }
    EXPECT_EQ(data, want) << "length " << len;
  }
}

TEST(DiagScramble, OwnInverseAndSeedMatters) {
  // 8003 bytes are 1000 whole words plus a 3-byte tail, so the round trip covers both paths.
  std::vector<uint8_t> orig(8 * 1000 + 3);
  for (size_t i = 0; i < orig.size(); ++i) orig[i] = static_cast<uint8_t>(i * 31 + 7);
  auto a = orig;
  scramble_diag_data(a.data(), a.size(), 42);
  EXPECT_NE(a, orig);
  auto b = orig;
  scramble_diag_data(b.data(), b.size(), 43);
  EXPECT_NE(a, b);
  scramble_diag_data(a.data(), a.size(), 42);
  EXPECT_EQ(a, orig);
}

TEST(DiagCompress, OneGzipStreamThatDecodes) {
  // The sizes are empty, one byte and 3 MiB, to cover the smallest streams and one that spans many
  // deflate blocks.
  for (size_t len : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    std::string data(len, '\0');
    // The data is mostly zeros with one nonzero byte every 4099, so it compresses well without
    // being uniform.
    for (size_t i = 0; i < len; i += 4099) data[i] = static_cast<char>(i % 251);
    std::string packed;
    ASSERT_EQ(gzip_compress(reinterpret_cast<const uint8_t*>(data.data()), len, packed), 0);
    // A gzip member needs at least its 10-byte header and 8-byte trailer.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x8b);
    size_t left = 0;
    EXPECT_EQ(testing::gunzip(packed, &left), data) << "length " << len;
    EXPECT_EQ(left, 0u) << "one stream, nothing after it";
  }
}

TEST(DiagReportName, LocalTime) {
  const char* old = std::getenv("TZ");
  // The old TZ is saved so that it can be restored afterwards and later tests keep the process's
  // zone.
  std::string saved = old ? old : "";
  setenv("TZ", "ZMT-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(diag_report_file_name(0), "diagReport-19700101-020000");
  // 2026-12-16 23:05:09 UTC is the next day locally.
  EXPECT_EQ(diag_report_file_name(1797462309), "diagReport-20261217-010509");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // tzset is called again so that the restored TZ takes effect.
  tzset();
}

}  // namespace
}  // namespace zemra
