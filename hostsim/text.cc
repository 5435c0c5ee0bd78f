// Text conversion of the simulated host: UTF-8 / UTF-16 (handles.h) and the
// Win32 code-page calls.
#include <cstring>
#include <string>

#include "hostsim/handles.h"
#include "hostsim/win.h"

namespace hostsim {

using namespace win;

// ---------------------------------------------------------------------------
// Text.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The code point starts as U+FFFD and is replaced only when the sequence decodes correctly.
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte from 0xF8 up cannot start a sequence.
      n = 0;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Rejects overlong forms by the smallest value each length may encode; for example, C0 80
      // decodes to 0, which is below 0x80, so it is rejected.
      static const uint32_t min_for[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Values above U+10FFFF and UTF-16 surrogate values are also invalid in UTF-8.
      if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      // A bad sequence costs one U+FFFD and one byte, and the next byte is examined again, so a
      // truncated E2 82 gives two U+FFFD.
      i += 1;
      continue;
    }
    // Characters above the BMP become surrogate pairs: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Two units are combined only when a high surrogate is followed directly by a low one.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A lone surrogate becomes U+FFFD, which is written as the three bytes EF BF BD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

size_t wlen(const char16_t* s) {
  size_t n = 0;
  // A null pointer gives length 0.
  if (s)
    while (s[n]) ++n;
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII A to Z are changed; every other byte is left unchanged.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

namespace win {

// ---------------------------------------------------------------------------
int MultiByteToWideChar(unsigned code_page, DWORD, LPCSTR src, int src_len, LPWSTR dst,
                        int dst_len) {
  // Only code page 0 and CP_UTF8 are accepted, and both are decoded as UTF-8; an empty source or a
  // negative buffer size also fails.
  if (!src || src_len == 0 || (code_page != CP_UTF8 && code_page != 0) || dst_len < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of -1 includes the terminating null, so the returned count includes it too.
  size_t n = src_len < 0 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  std::u16string w = utf8_to_utf16(std::string_view(src, n));
  // A buffer size of 0 asks only for the size, and `dst` is not touched.
  if (dst_len == 0) return static_cast<int>(w.size());
  // Output that does not fit is rejected as a whole; nothing is written partially.
  if (w.size() > static_cast<size_t>(dst_len)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, w.data(), w.size() * sizeof(char16_t));
  return static_cast<int>(w.size());
}

int WideCharToMultiByte(unsigned code_page, DWORD, LPCWSTR src, int src_len, LPSTR dst,
                        int dst_len, LPCSTR, BOOL* used_default) {
  if (!src || src_len == 0 || (code_page != CP_UTF8 && code_page != 0) || dst_len < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Reported as FALSE because this conversion substitutes U+FFFD and never uses a default
  // character.
  if (used_default) *used_default = FALSE;
  size_t n = src_len < 0 ? wlen(src) + 1 : static_cast<size_t>(src_len);
  std::string s = utf16_to_utf8(std::u16string_view(src, n));
  if (dst_len == 0) return static_cast<int>(s.size());
  if (s.size() > static_cast<size_t>(dst_len)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, s.data(), s.size());
  return static_cast<int>(s.size());
}

}  // namespace win
}  // namespace hostsim
