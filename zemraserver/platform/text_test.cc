// Texts from devices and files made fit for the stored configuration.
#include "zemraserver/platform/text.h"

#include <gtest/gtest.h>

#include "zemraserver/platform/win32.h"

namespace zemra {
namespace {

TEST(Utf8Text, EscapeTable) {
  struct Case {
    const char* what;
    std::string in;
    bool valid;
    std::string out;
  };
  // Each case gives the expected validity and the escaped text; valid inputs, NUL bytes included,
  // come back unchanged.
  const Case cases[] = {
      {"plain ASCII", "nqn.2014-08.org:a", true, "nqn.2014-08.org:a"},
      {"empty", "", true, ""},
      {"NUL and padding kept", std::string("a\0 b  ", 6), true, std::string("a\0 b  ", 6)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE"},
      {"latin-1 byte", "ZS\xE8-4000", false, "ZS\\xE8-4000"},
      {"sequence cut at the end", "nqn:\xC3", false, "nqn:\\xC3"},
      {"three-byte sequence cut", "a\xE2\x82", false, "a\\xE2\\x82"},
      {"lone continuation byte", "\x80x", false, "\\x80x"},
      {"overlong slash", "\xC0\xAF", false, "\\xC0\\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
      {"0xFF", "\xFF", false, "\\xFF"},
      {"good after bad", "\xFF\xC3\xA9", false, "\\xFF\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A NUL byte is below 0x80 and so is a valid one-byte sequence.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(escape_invalid_utf8(c.in), c.out);
    // Escaping adds only ASCII, so its output must always pass the check.
    EXPECT_TRUE(is_valid_utf8(escape_invalid_utf8(c.in)));
  }
}

// WMI answers and registry texts arrive in UTF-16: the narrow form is UTF-8
// also for a lone surrogate.
TEST(Utf8Text, WideTextAlwaysGivesUtf8) {
  // Lone high and low surrogates at the start, middle and end of the text, next to ordinary
  // characters.
  const std::u16string cases[] = {
      u"Vendor",
      std::u16string(u"A") + char16_t(0xD800) + u"B",
      std::u16string(u"end") + char16_t(0xDBFF),
      std::u16string(1, char16_t(0xDC00)),
      u"\u00E9\u20AC",
  };
  for (const auto& w : cases) {
    // Lone surrogates must not make the conversion fail; the test requires UTF-8 output either
    // way.
    const std::string narrow = wide_to_mb(w.c_str(), win::CP_UTF8);
    // wide_to_mb answers empty when a conversion call fails, so a non-empty result shows the call
    // went through.
    EXPECT_FALSE(narrow.empty());
    // The output must hold no encoded surrogate, which utf8_sequence_length rejects after a 0xED
    // lead byte.
    EXPECT_TRUE(is_valid_utf8(narrow)) << narrow;
  }
}

}  // namespace
}  // namespace zemra
