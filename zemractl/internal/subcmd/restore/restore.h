// The restore command: the stored configuration from the copies on the drives.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/cli/cli.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::restore {

std::unique_ptr<cli::Command> NewRestoreCmd();

inline constexpr const char kServiceDriverDesc[] = "Zemra NVMe Controller";
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint64_t kReservedTail = 67108864;         // 64 MiB at the end of a disk
inline constexpr uint32_t kMaxConfigSize = 2u * 1024 * 1024;  // the configuration area

// One disk to read.
struct DevInfo {
  int fd = 0;
  std::string name;  // "\\.\PhysicalDrive<n>"
};

// One valid copy.
struct ZemraConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;
  std::string Uuid;
  ::zmapi::ZemraConfig Config;
};

// The decoded first bytes of a metadata area.
struct ZemraMetaHeader {
  uint8_t Magic[16]{};
  uint64_t Timestamp = 0;
  uint8_t UuidBytes[16]{};  // UuidLow then UuidHigh, as stored
  uint32_t ZemraConfSize = 0;
  uint32_t ZemraConfCrc = 0;
  uint32_t HeaderCrc = 0;
};
ZemraMetaHeader DecodeHeader(const uint8_t* block);
bool HasMagic(const ZemraMetaHeader& h);

// The byte offset of the metadata area on a disk of `blocks` blocks of
// `block_length` bytes: the block count rounded down to whole 4 KiB, less
// 64 MiB. Only for block lengths 1 to 4096 and disks of at least 64 MiB.
uint64_t AreaOffset(uint64_t blocks, uint32_t block_length);

// 8-4-4-4-12 lowercase hexadecimal of 16 bytes in their order.
std::string UuidText(const uint8_t* bytes);
// "" for 0, else the local "YYYY-MM-DD HH:MM:SS +hhmm ZONE".
std::string TimeText(int64_t unix_seconds);

// Reads and checks the copy on one disk; false with the skip line written to
// `err` when the disk has none that is valid.
bool ReadDiskCopy(const DevInfo& dev, ZemraConfigInfo* info, std::ostream& err);

// The candidate --auto takes: the greatest timestamp, the first on a tie.
size_t ChooseNewest(const std::vector<ZemraConfigInfo>& candidates);

// An integer literal as the selection prompt reads it: sign, base prefix
// (0x, 0o or leading 0, 0b), underscores between digits; it must fit a
// signed 10-bit number. On failure `value` is 0 for no number, the nearest
// bound when out of range.
bool ParseSelection(const std::string& word, int64_t* value);

// Writes `bytes` whole to `path` (owner-only) through a temporary file in
// the same folder and a rename; on failure the old file is kept.
Error WriteFileAtomically(const std::string& path, const std::string& bytes);

// Where the service reads its stored configuration.
std::string ConfigPath();

}  // namespace zemractl::restore
