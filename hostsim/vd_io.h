// The kernel driver's I/O path of virtual drives: reads, writes and flushes
// of a virtual drive's disk become NVMe commands on its drive group's
// submission queue for the calling processor (qid = processor + 1), which
// the device serves against the group's members.
//
// Group queue qid of drive group dg: SQ = pre-allocated region
// 1 + dg*128 + qid-1 (1024 entries), CQ = region 513 + dg*128 + qid-1 (1024
// entries), doorbells in the group's doorbell page (region 5217 + dg): SQ
// tail at byte 8*qid, CQ head at 8*qid + 4. Block addresses are group blocks
// of 4096 bytes: the virtual drive's block_offset plus the block in the
// drive. Data goes through the driver's own bounce buffers in DMA memory
// (256 KiB a command, PRP1/PRP2 or a PRP list; 1 MiB of pages per queue).
// Up to 64 commands are in flight on a queue, from any callers in any
// process of the host; a request larger than a command has several out at
// once. A caller that finds the queue without room waits for it.
#pragma once

#include <cstdint>

#include "hostsim/host.h"

namespace hostsim {

// Reads (or writes) `len` bytes at byte `offset` of virtual drive `key`
// (dg << 16 | vd). 0 or a Win32 error: ERROR_INVALID_PARAMETER for an
// offset or length that is not a multiple of 4096, ERROR_SECTOR_NOT_FOUND
// past the end, ERROR_DEVICE_NOT_CONNECTED once the drive is gone,
// ERROR_IO_DEVICE when no device answers within the time-out (machine.json
// "driver": {"vd_timeout_ms"}, default 10000) or the device reports an
// error, ERROR_CRC and ERROR_WRITE_FAULT for media errors.
uint32_t vd_read(Host& host, uint32_t key, uint64_t offset, void* buf, uint64_t len);
uint32_t vd_write(Host& host, uint32_t key, uint64_t offset, const void* buf, uint64_t len);
uint32_t vd_flush(Host& host, uint32_t key);

}  // namespace hostsim
