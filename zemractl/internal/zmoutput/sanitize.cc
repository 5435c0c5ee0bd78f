#include "zemractl/internal/zmoutput/sanitize.h"

namespace zemractl::zmoutput {

std::string SanitizeTerminalText(const std::string& s) {
  // Most texts hold nothing to take out: the plain start is copied whole.
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c == 0xC2) break;
    ++i;
  }
  if (i == n) return s;
  std::string out;
  out.reserve(n);
  out.assign(s, 0, i);
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {  // ESC: skip the whole sequence
      ++i;
      if (i >= n) break;
      unsigned char k = static_cast<unsigned char>(s[i]);
      if (k == '[') {  // CSI: parameters and intermediates up to a final byte
        ++i;
        while (i < n && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        if (i < n) ++i;
      } else if (k == ']' || k == 'P' || k == '^' || k == '_' || k == 'X') {
        // OSC and other strings: up to BEL or ESC backslash
        ++i;
        while (i < n && s[i] != '\a' && !(s[i] == 0x1B && i + 1 < n && s[i + 1] == '\\')) ++i;
        if (i < n) i += s[i] == '\a' ? 1 : 2;
      } else {
        ++i;  // two-byte sequence
      }
      continue;
    }
    if (c == '\r') {
      if (i + 1 < n && s[i + 1] == '\n') out += '\r';
      ++i;
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      ++i;
      continue;
    }
    // C1 controls in UTF-8 form (U+0080 to U+009F).
    if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace zemractl::zmoutput
