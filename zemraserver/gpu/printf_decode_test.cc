/*
 * Tests for decode_printf_record over records built here in the decoder's layout: a magic, a text
 * offset, 16-byte argument slots from byte 8, and the format text after them. The helpers build
 * slots for integers, floats, doubles and short strings; line decodes a record and expects a
 * kLine. The cases check each conversion, the width and precision caps, slots running out, text
 * without a terminator, and the record kinds that end reading.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zemraserver/gpu/printf_decode.h"

namespace zemra {
namespace {

struct Arg {
  // size goes into the slot's first 4 bytes and value into its last 8.
  uint32_t size;
  uint64_t value;
};

Arg u32(uint32_t v) { return {4, v}; }
Arg f32(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return {4, b};
}
Arg f64(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return {8, b};
}
Arg str(const char* s) {
  // size is the full string length, but only the first 8 bytes fit in the value, matching the
  // decoder's 8-byte limit.
  Arg a{uint32_t(std::strlen(s)), 0};
  std::memcpy(&a.value, s, std::min<size_t>(a.size, 8));
  return a;
}

std::vector<uint8_t> record(const std::string& fmt, const std::vector<Arg>& args,
                            uint16_t offset = 0) {
  std::vector<uint8_t> r(256, 0);
  uint16_t magic = kPrintfMagic;
  std::memcpy(r.data(), &magic, 2);
  // By default the text starts right after the last slot. A record with no arguments still gets
  // one empty 16-byte slot, which puts the text at byte 24.
  uint16_t off = offset ? offset : uint16_t(16 * std::max<size_t>(args.size(), 1));
  std::memcpy(r.data() + 2, &off, 2);
  for (size_t i = 0; i < args.size(); ++i) {
    std::memcpy(r.data() + 8 + 16 * i, &args[i].size, 4);
    std::memcpy(r.data() + 16 + 16 * i, &args[i].value, 8);
  }
  // The text is cut at the record's end; the zero fill behind a shorter text terminates it.
  std::memcpy(r.data() + 8 + off, fmt.data(), std::min<size_t>(fmt.size(), 256 - 8 - off));
  return r;
}

std::string line(const std::string& fmt, const std::vector<Arg>& args) {
  auto r = record(fmt, args);
  auto d = decode_printf_record(r.data());
  EXPECT_EQ(d.kind, PrintfRecordKind::kLine) << fmt;
  return d.text;
}

TEST(PrintfDecode, Conversions) {
  struct Case {
    std::string fmt;
    std::vector<Arg> args;
    std::string want;
  };
  // With one argument the default offset is 16. A second directive's slot at byte 24 would reach
  // past the argument area, so it prints as text.
  const std::vector<Case> cases = {
      {"plain text", {}, "plain text"},
      {"d=%d", {u32(42)}, "d=42"},
      {"i=%i", {u32(uint32_t(-7))}, "i=-7"},
      {"u=%u", {u32(uint32_t(-1))}, "u=4294967295"},
      {"[%5d|%-4d]", {u32(12), u32(3)}, "[   12|3   ]"},
      {"%05u", {u32(42)}, "00042"},
      {"%x %X %o", {u32(255), u32(255), u32(8)}, "ff FF 10"},
      {"%#x", {u32(255)}, "0xff"},
      {"%llu", {{8, 0x100000005ull}}, "5"},  // the low 32 bits
      {"%d", {u32(0xFFFFFFFFu)}, "-1"},
      {"%lld", {u32(0xFFFFFFFFu)}, "4294967295"},  // widened, then read as long
      {"%ld", {{8, 0x1FFFFFFFFull}}, "4294967295"},
      {"%hd", {u32(0x1FFFF)}, "-1"},
      {"%hhu", {u32(0x1FF)}, "255"},
      {"%hx", {u32(0x12345)}, "2345"},
      {"%c%c", {u32('o'), u32('k')}, "ok"},
      {"%p", {u32(0x1234)}, "0x1234"},
      {"%.2f", {f64(3.14159)}, "3.14"},
      {"%.1f", {f32(2.5f)}, "2.5"},
      {"%e", {f64(1000.0)}, "1.000000e+03"},
      {"%g %G", {f64(0.5), f64(1e-10)}, "0.5 1E-10"},
      {"%a", {f64(1.0)}, "0x1p+0"},
      {"%s!", {str("hello")}, "hello!"},
      {"%.3s", {str("abcdef")}, "abc"},
      {"100%%", {}, "100%"},
      {"%n", {u32(0)}, "%n"},
      {"%y", {u32(1)}, "%y"},
      {"%*d", {u32(1)}, "%*d"},
      {"%d %d", {u32(1)}, "1 %d"},  // no slot left: as text
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.fmt, c.args), c.want) << c.fmt;
}

TEST(PrintfDecode, WidthAndPrecisionAreCapped) {
  std::string s = line("%999999d", {u32(1)});
  // The width is capped at 64, so the single digit is padded to 64 characters.
  EXPECT_EQ(s.size(), size_t(kPrintfMaxWidth));
  s = line("%.999f", {f64(1.0)});
  // 1.0 at precision 64 prints "1." followed by 64 zeros, 66 characters in all.
  EXPECT_EQ(s.size(), size_t(2 + kPrintfMaxWidth));
}

TEST(PrintfDecode, MoreConversionsThanSlotsStayInsideTheRecord) {
  // Text offset 200: 12 slots lie between byte 8 and the text; conversions
  // past them print as text instead of reading the text or beyond the record.
  std::string fmt;
  for (int i = 0; i < 17; ++i) fmt += "%u";
  // The 34 bytes of text start at byte 208 and fit in the record. Each of the 12 zeroed slots
  // prints 0, and the last five directives print as text.
  auto r = record(fmt, {}, 200);
  auto d = decode_printf_record(r.data());
  ASSERT_EQ(d.kind, PrintfRecordKind::kLine);
  EXPECT_NE(d.text.find("%u%u"), std::string::npos);
}

TEST(PrintfDecode, UnterminatedTextEndsAtTheRecord) {
  auto r = record("", {u32(1)});
  // The default offset puts the text at byte 24, so 232 bytes of 'A' run to the record's end.
  std::memset(r.data() + 24, 'A', 256 - 24);  // no zero byte up to the end
  auto d = decode_printf_record(r.data());
  ASSERT_EQ(d.kind, PrintfRecordKind::kLine);
  EXPECT_EQ(d.text, std::string(256 - 24, 'A'));
}

TEST(PrintfDecode, RecordKinds) {
  auto overflow = record("x", {});
  uint16_t zero = 0;
  std::memcpy(overflow.data() + 2, &zero, 2);
  auto d = decode_printf_record(overflow.data());
  EXPECT_EQ(d.kind, PrintfRecordKind::kOverflow);
  EXPECT_EQ(d.text, "Printf buffer overflow");

  auto bad_magic = record("x", {});
  bad_magic[0] = 0;
  EXPECT_EQ(decode_printf_record(bad_magic.data()).kind, PrintfRecordKind::kEnd);

  // Offset 248 places the text at byte 256; 256 and 0xFFFF lie further out.
  for (uint16_t off : {uint16_t(248), uint16_t(256), uint16_t(0xFFFF)}) {
    auto r = record("", {});
    std::memcpy(r.data() + 2, &off, 2);
    EXPECT_EQ(decode_printf_record(r.data()).kind, PrintfRecordKind::kEnd) << off;
  }

  // The second slot's size of 257 is just above the 256 limit, so the first value is printed
  // before the message.
  auto corrupt = record("a=%d b=%d", {u32(1), {257, 0}});
  d = decode_printf_record(corrupt.data());
  EXPECT_EQ(d.kind, PrintfRecordKind::kCorrupt);
  EXPECT_EQ(d.text, "a=1 b=Corrupt printf buffer data - aborting");
}

}  // namespace
}  // namespace zemra
