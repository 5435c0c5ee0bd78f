// Little-endian field readers and ASCII case-insensitive comparisons shared
// by the platform requests.
#pragma once

#include <cstdint>
#include <string_view>

namespace zemra {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// `text` starts with `prefix`, ASCII letters compared without case.
inline bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// `a` and `b` are the same, ASCII letters compared without case.
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequal_prefix(a, b);
}

}  // namespace zemra
