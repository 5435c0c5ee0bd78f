// Little- and big-endian field access on byte buffers, shared by the host's
// modules that build or parse request payloads, pages and descriptors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

static_assert(std::endian::native == std::endian::little, "the host's byte layouts are little-endian");

// A little-endian T at byte `off` of `p` (no alignment needed).
template <class T>
T get(const void* p, size_t off = 0) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, sizeof v);
  return v;
}
// Stores a little-endian T at byte `off` of `p`.
template <class T>
void put(void* p, size_t off, T v) {
  std::memcpy(static_cast<uint8_t*>(p) + off, &v, sizeof v);
}

inline uint32_t get32(const uint8_t* p) { return get<uint32_t>(p); }
inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { put(b.data(), off, v); }
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { put(b.data(), off, v); }
inline void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) { put(b.data(), off, v); }

// The text of a fixed-width field of `width` bytes at byte `off` of `p`, up to
// its first NUL.
inline std::string field_text(const void* p, size_t off, size_t width) {
  const char* s = static_cast<const char*>(p) + off;
  return std::string(s, strnlen(s, width));
}

// Big-endian fields (the security protocol's packets).
inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put_be16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}
inline void put_be32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  put_be16(b, off, uint16_t(v >> 16));
  put_be16(b, off + 2, uint16_t(v));
}

// The bytes that hex text spells, two digits a byte (either case); empty
// when a character is not a hex digit. An odd last digit is ignored.
inline std::vector<uint8_t> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

}  // namespace hostsim
