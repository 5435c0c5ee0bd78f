// Win32-shaped raw disk access of the simulated host beyond win.h: the
// 32-bit-halves file pointer call and the disk capacity query. A disk's
// block length is its machine.json "block_length" (512 when absent).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "hostsim/win.h"

namespace hostsim::win {

using PLONG = LONG*;

inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

// Moves the file pointer to (high << 32 | low) from `method`; answers the new
// position's low half (and its high half through `high`), or
// INVALID_SET_FILE_POINTER with the last error set.
DWORD SetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method);

inline constexpr DWORD IOCTL_STORAGE_READ_CAPACITY = 0x002D5140;

struct STORAGE_READ_CAPACITY {
  ULONG Version = sizeof(STORAGE_READ_CAPACITY);
  ULONG Size = 0;
  ULONG BlockLength = 0;
  LARGE_INTEGER NumberOfBlocks{};
  LARGE_INTEGER DiskLength{};
};
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32);

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType = 0;
  DWORD DeviceNumber = 0;
  DWORD PartitionNumber = 0;
};

}  // namespace hostsim::win

namespace hostsim {

// The IOCTL_STORAGE_READ_CAPACITY answer of a disk (its machine.json entry)
// whose backing file holds `size` bytes: 0 or a Win32 error.
uint32_t read_capacity_answer(const nlohmann::json& disk, uint64_t size, void* out, uint32_t out_size,
                              uint32_t* returned);

}  // namespace hostsim
