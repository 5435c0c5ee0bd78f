/*
 * Checks UTF-8 one sequence at a time through utf8_sequence_length, which both is_valid_utf8 and
 * escape_invalid_utf8 use. It also converts between a code page and UTF-16 with the Win32
 * size-then-convert calls.
 */
#include "zemraserver/platform/text.h"

#include <vector>

#include "zemraserver/platform/win32.h"

namespace zemra {

using namespace win;

size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Requires i < s.size(), since b does no bounds check.
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Range for the second byte, narrowed for some lead bytes; the later bytes always take
  // 0x80-0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 fall to the else branch, because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any further byte is read. For "nqn:" followed by C3 at i=4, n=2 and 6 > 5 gives
  // 0.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string escape_invalid_utf8(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    // Only the offending byte is escaped and the scan moves one byte on. In FF C3 A9, the FF
    // becomes \xFF and the two-byte sequence after it is copied intact.
    if (n == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      // The high nibble first, so 0xE8 gives 'E' then '8'.
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::u16string mb_to_wide(const char* text, unsigned code_page) {
  if (!text || !*text) return {};
  // Length -1 makes the count include the terminating NUL and stops conversion at the first NUL.
  int n = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  // One spare zero element; the string is built from the buffer up to its first NUL.
  std::vector<char16_t> buf(static_cast<size_t>(n) + 1, u'\0');
  if (MultiByteToWideChar(code_page, 0, text, -1, buf.data(), n) <= 0) return {};
  return std::u16string(buf.data());
}

std::string wide_to_mb(const char16_t* text, unsigned code_page) {
  if (!text || !*text) return {};
  int n = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1, '\0');
  if (WideCharToMultiByte(code_page, 0, text, -1, buf.data(), n, nullptr, nullptr) <= 0) return {};
  return std::string(buf.data());
}

}  // namespace zemra
