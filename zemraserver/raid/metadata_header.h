// The 4096-byte header in front of every on-drive configuration copy.
//
// Little-endian layout:
//    0  16 bytes  magic "ZemraWorx Magic" and a NUL
//   16  uint32    Reserved_1 (0; non-zero only in the old header format)
//   20  uint32    Reserved_2 (0)
//   24  uint64    Version (1)
//   32  uint64    Timestamp, seconds since 1970-01-01 UTC
//   40  uint64    UuidLow
//   48  uint64    UuidHigh
//   56  uint32    ZemraConfSize, length of the serialized configuration
//   60  uint32    ZemraConfCrc, CRC-32 of those bytes
//   64  uint32    HeaderCrc, CRC-32 of bytes 0..63
//   68  zeros up to 4096
// CRC-32 is zlib's crc32 started from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zemra {

inline constexpr size_t kMetaHeaderSize = 4096;
inline constexpr char kMetaMagic[] = "ZemraWorx Magic";  // 15 characters and the NUL
inline constexpr uint64_t kMetaVersion = 1;

// Metadata areas of a drive, relative to the end of its usable space.
inline constexpr int kMetaAreaHeader = 0;  // "ZEMRA_META_HEADER", offset 0, at most 4096 bytes
inline constexpr int kMetaAreaConfig = 1;  // "ZEMRA_META_CONFIG", offset 4096, at most 2 MiB

// The header for one save of `config` (the serialized configuration).
std::string build_meta_header(uint64_t timestamp, uint64_t uuid_low, uint64_t uuid_high,
                              std::string_view config);

}  // namespace zemra
