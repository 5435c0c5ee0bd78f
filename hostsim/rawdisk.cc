// The disk capacity answer and the 32-bit-halves file pointer call.
#include <cstring>

#include "hostsim/win_rawdisk.h"

namespace hostsim {

// A null disk entry means the handle is not a disk, so the answer is ERROR_INVALID_FUNCTION.
// "block_length" defaults to 512. A zero block length gives zero blocks rather than dividing by
// zero. A remainder is dropped: 1 MiB + 4196 bytes at 4096 gives 257 blocks.
uint32_t read_capacity_answer(const nlohmann::json& disk, uint64_t size, void* out, uint32_t out_size,
                              uint32_t* returned) {
  if (disk.is_null()) return win::ERROR_INVALID_FUNCTION;
  if (!out || out_size < sizeof(win::STORAGE_READ_CAPACITY)) return win::ERROR_INSUFFICIENT_BUFFER;
  win::STORAGE_READ_CAPACITY cap;
  uint64_t block = disk.value("block_length", uint64_t{512});
  cap.Size = sizeof cap;
  cap.BlockLength = static_cast<win::ULONG>(block);
  cap.NumberOfBlocks.QuadPart = static_cast<int64_t>(block ? size / block : 0);
  cap.DiskLength.QuadPart = static_cast<int64_t>(size);
  std::memcpy(out, &cap, sizeof cap);
  *returned = sizeof cap;
  return 0;
}

namespace win {

// Without `high`, `low` is sign-extended, so a negative move stays negative. Success clears the
// last error because 0xFFFFFFFF is also a valid low half.
DWORD SetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
  LARGE_INTEGER d;
  d.QuadPart = high ? static_cast<int64_t>((uint64_t(uint32_t(*high)) << 32) | uint32_t(low))
                    : static_cast<int64_t>(low);
  LARGE_INTEGER now;
  if (!SetFilePointerEx(h, d, &now, method)) return INVALID_SET_FILE_POINTER;
  if (high) *high = static_cast<LONG>(now.QuadPart >> 32);
  SetLastError(0);
  return static_cast<DWORD>(now.QuadPart & 0xFFFFFFFF);
}

}  // namespace win
}  // namespace hostsim
