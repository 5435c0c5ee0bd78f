/*
 * Serializes the fixed header for one configuration save into a zero-filled kMetaHeaderSize
 * buffer. Each field is written little-endian at its offset, and the header ends with two zlib
 * CRC-32 values: one over the configuration and one over the header itself.
 */
#include "zemraserver/raid/metadata_header.h"

#include <cstring>

#include <zlib.h>

namespace zemra {

namespace {

template <class T>
void put_le(std::string& buf, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    buf[offset + i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF);
}

uint32_t crc32_of(const void* data, size_t len) {
  // zlib's crc32 takes a 32-bit length; configurations stay far below that.
  return static_cast<uint32_t>(
      ::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(len)));
}

}  // namespace

std::string build_meta_header(uint64_t timestamp, uint64_t uuid_low, uint64_t uuid_high,
                              std::string_view config) {
  std::string h(kMetaHeaderSize, '\0');
  std::memcpy(h.data(), kMetaMagic, sizeof(kMetaMagic));
  put_le<uint64_t>(h, 24, kMetaVersion);
  put_le<uint64_t>(h, 32, timestamp);
  put_le<uint64_t>(h, 40, uuid_low);
  put_le<uint64_t>(h, 48, uuid_high);
  put_le<uint32_t>(h, 56, static_cast<uint32_t>(config.size()));
  put_le<uint32_t>(h, 60, crc32_of(config.data(), config.size()));
  // Written last because it covers bytes 0..63, which must already hold the size and configuration
  // CRC; bytes 16..23 stay zero from the buffer's fill.
  put_le<uint32_t>(h, 64, crc32_of(h.data(), 64));
  return h;
}

}  // namespace zemra
