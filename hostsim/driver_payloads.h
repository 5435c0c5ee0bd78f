// Byte layouts of the kernel driver's private requests (hostsim/driver.h):
// for each request its size and the offset of each field, little endian.
// Texts are fixed fields up to their first NUL unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostsim::payload {

// The envelope of IOCTL_MINIPORT_PROCESS_SERVICE_IRP around a private code.
namespace service_irp {
inline constexpr uint32_t kHeaderSize = 16;  // the least an envelope holds
inline constexpr size_t kCode = 0;           // u32: the private code inside
inline constexpr size_t kLength = 4;         // u32: bytes of payload
inline constexpr size_t kPayload = 8;        // the payload, then 8 reserved bytes
}  // namespace service_irp

// Query of an NVMe controller by its NQN: 384 bytes in, the same 384 out.
namespace pci_nvme_query {
inline constexpr uint32_t kSize = 384;
inline constexpr size_t kRegisterBase = 0;   // u64 out: bus address of the register window
inline constexpr size_t kSectors = 16;       // u64 out: 512-byte sectors the service may use
inline constexpr size_t kInstance = 24;      // u32 out: driver instance
inline constexpr size_t kQueues = 28;        // i32 out: I/O queues
inline constexpr size_t kDoorbellStride = 32;  // u16 out: bytes between doorbells
inline constexpr size_t kForceDblfw = 34;    // u16 out: doorbells must be forwarded
inline constexpr size_t kQdepthLog2 = 36;    // u16 out: log2 of the queue depth
inline constexpr size_t kMdtsPages = 38;     // u16 out: 4 KiB pages a transfer may move
inline constexpr size_t kLbaShift = 40;      // u16 out: log2 of the block size
inline constexpr size_t kMpsMin = 42;        // u16 out: smallest memory page size
inline constexpr size_t kNqn = 76;           // in: the NQN asked for; kept in the answer
inline constexpr size_t kNqnWidth = 223;
inline constexpr size_t kModel = 299;        // out: model, blank padded
inline constexpr size_t kModelWidth = 40;
inline constexpr size_t kSerial = 339;       // out: serial number, blank padded
inline constexpr size_t kSerialWidth = 20;
inline constexpr size_t kTimeoutMs = 368;    // u32 out: command time-out
inline constexpr size_t kIpcParam = 372;     // u32 out
}  // namespace pci_nvme_query

// Attaching a disk as a block device: 776 bytes in, the same 776 out.
namespace blk_create {
inline constexpr uint32_t kSize = 776;
inline constexpr size_t kInstance = 0;       // u32 out: driver instance
inline constexpr size_t kQueues = 4;         // u32 in: I/O queues asked for
inline constexpr size_t kPath = 8;           // in: the disk's device path
inline constexpr size_t kPathWidth = 256;
inline constexpr size_t kPdoName = 264;      // in: PDO name, UTF-16 up to a NUL
inline constexpr size_t kPdoNameChars = 256;
}  // namespace blk_create

// Creating a drive group: 16 bytes in.
namespace dg_create {
inline constexpr uint32_t kSize = 16;
inline constexpr size_t kBlocks = 0;         // u64: 4 KiB blocks
inline constexpr size_t kDgId = 8;           // u32: drive group id
}  // namespace dg_create

// Starting a virtual drive: 392 bytes in.
namespace vd_create {
inline constexpr uint32_t kSize = 392;
inline constexpr size_t kBlockOffset = 0;    // u64: first 4 KiB block in its group
inline constexpr size_t kBlocks = 8;         // u64: 4 KiB blocks
inline constexpr size_t kDgId = 16;          // u32: its drive group
inline constexpr size_t kVdId = 20;          // u32: its id in the group
inline constexpr size_t kReady = 24;         // u32
inline constexpr size_t kMaxTransfer = 28;   // u32: bytes a request may move
inline constexpr size_t kNqn = 68;
inline constexpr size_t kNqnWidth = 223;
inline constexpr size_t kModel = 291;
inline constexpr size_t kModelWidth = 40;
inline constexpr size_t kSerial = 331;
inline constexpr size_t kSerialWidth = 20;
}  // namespace vd_create

// Resuming a virtual drive: one u64, the key in its low half, the flag in
// its high half.
namespace vd_resume {
inline constexpr uint32_t kSize = 8;
}  // namespace vd_resume

// The driver's internal I/O on an NVMe drive: 40 bytes, then for a write
// the data.
namespace internal_io {
inline constexpr uint32_t kHeaderSize = 40;
inline constexpr size_t kPdId = 0;           // u32: the service's physical drive id
inline constexpr size_t kInstance = 4;       // u32: driver instance
inline constexpr size_t kDirection = 8;      // u32: 0 read, 1 write, 2 flush
inline constexpr size_t kBuffer = 16;        // u64: the caller's buffer (unused here)
inline constexpr size_t kPosition = 24;      // u64: byte offset on the drive
inline constexpr size_t kLength = 32;        // u64: bytes
inline constexpr size_t kData = 40;          // the bytes of a write
}  // namespace internal_io

// Setting up doorbell forwarding: 12 bytes in.
namespace dblfw_setup {
inline constexpr uint32_t kSize = 12;
inline constexpr size_t kInstance = 0;       // u32: driver instance
inline constexpr size_t kQueues = 4;         // u32: forwarded queues
inline constexpr size_t kDgId = 8;           // u32: drive group served
}  // namespace dblfw_setup

// Requests on a driver instance named by one word: reset (the group id
// first, then the instance) and disable (the instance alone).
namespace instance_request {
inline constexpr uint32_t kResetSize = 8;
inline constexpr size_t kResetDgId = 0;      // u32
inline constexpr size_t kResetInstance = 4;  // u32
inline constexpr uint32_t kDisableSize = 4;
inline constexpr size_t kDisableInstance = 0;  // u32
}  // namespace instance_request

// Forcing kernel memory for a controller: its NQN, 223 bytes in.
namespace forcekmem {
inline constexpr uint32_t kSize = 223;
}  // namespace forcekmem

// A physical drive's group: 228 bytes in.
namespace pd_dg_id {
inline constexpr uint32_t kSize = 228;
inline constexpr size_t kGuid = 0;           // the drive's GUID text
inline constexpr size_t kGuidWidth = 224;
inline constexpr size_t kDgId = 224;         // u32
}  // namespace pd_dg_id

// The driver's version: 64 bytes out, text up to a NUL.
namespace version {
inline constexpr uint32_t kSize = 64;
}  // namespace version

// The data of a custom device event: the code, then the NQN and its NUL.
namespace device_event {
inline constexpr size_t kCode = 0;           // u32
inline constexpr size_t kNqn = 4;
}  // namespace device_event

}  // namespace hostsim::payload
