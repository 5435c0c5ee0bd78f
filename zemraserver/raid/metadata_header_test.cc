/*
 * Checks build_meta_header byte by byte against the header layout: every field at its offset, both
 * CRCs recomputed independently with zlib, and only zeros after byte 67.
 */
#include "zemraserver/raid/metadata_header.h"

#include <cstring>

#include <gtest/gtest.h>
#include <zlib.h>

namespace zemra {
namespace {

template <class T>
T get_le(const std::string& b, size_t off) {
  // Reads sizeof(T) bytes little-endian, the inverse of the builder's writes; the unsigned char
  // cast stops sign extension of bytes above 0x7F.
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{static_cast<unsigned char>(b[off + i])} << (8 * i);
  return static_cast<T>(v);
}

TEST(MetaHeader, FieldsAndChecksums) {
  const std::string config = "serialized configuration bytes";
  const std::string h = build_meta_header(1700000000, 0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, config);
  ASSERT_EQ(h.size(), 4096u);
  // Sixteen bytes are compared, so the NUL that ends the magic is checked too.
  EXPECT_EQ(std::memcmp(h.data(), "ZemraWorx Magic\0", 16), 0);
  EXPECT_EQ(get_le<uint32_t>(h, 16), 0u);  // new format
  EXPECT_EQ(get_le<uint32_t>(h, 20), 0u);
  EXPECT_EQ(get_le<uint64_t>(h, 24), 1u);
  EXPECT_EQ(get_le<uint64_t>(h, 32), 1700000000u);
  EXPECT_EQ(get_le<uint64_t>(h, 40), 0x1122334455667788ull);
  EXPECT_EQ(get_le<uint64_t>(h, 48), 0x99AABBCCDDEEFF00ull);
  EXPECT_EQ(get_le<uint32_t>(h, 56), config.size());
  const auto conf_crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(config.data()), static_cast<uInt>(config.size())));
  EXPECT_EQ(get_le<uint32_t>(h, 60), conf_crc);
  // The header CRC covers bytes 0..63, the size and config CRC included.
  const auto head_crc =
      static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(h.data()), 64));
  EXPECT_EQ(get_le<uint32_t>(h, 64), head_crc);
  // ASSERT rather than EXPECT stops at the first non-zero byte instead of reporting up to 4028
  // failures.
  for (size_t i = 68; i < h.size(); ++i) ASSERT_EQ(h[i], '\0') << i;
}

TEST(MetaHeader, ConfigCrcIsStandardCrc32) {
  // CRC-32 of no bytes is 0; of "123456789" it is the standard check value.
  EXPECT_EQ(get_le<uint32_t>(build_meta_header(0, 0, 0, ""), 60), 0u);
  EXPECT_EQ(get_le<uint32_t>(build_meta_header(0, 0, 0, "123456789"), 60), 0xCBF43926u);
}

}  // namespace
}  // namespace zemra
