// Host memory shared with the device kernels: the IPC page and the NVMe
// queue-pair table. Both are wire formats between host and device code;
// offsets are checked at compile time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>

#include "zemraserver/gpu/gpu_types.h"

namespace zemra {

inline constexpr int kIpcDriveGroups = 4;
inline constexpr size_t kIpcSlotSize = 288;
inline constexpr int kDriverInstances = 32;
inline constexpr int kPrimaryBlocksMax = 3;
inline constexpr int kPrimaryWarps = 12;
inline constexpr int kSecondaryBlocks = 3;
inline constexpr int kSecondaryWarps = 32;

struct IPCPage {
  uint8_t dg_slot[kIpcDriveGroups][kIpcSlotSize];         // as the running kernels see it
  uint8_t staged_dg_slot[kIpcDriveGroups][kIpcSlotSize];  // next contents of dg_slot
  uint64_t requested_version;
  uint64_t running_version;
  uint32_t pd_state[kDriverInstances];
  uint64_t pd_rebuild_pos[kDriverInstances];
  uint8_t rebuild_inst[kDriverInstances];
  uint64_t bg_done;
  uint64_t bg_total;
  int16_t bg_dg_id;
  uint16_t cc_event_pending;
  int32_t rebuild_inst_nr;
  uint32_t primary_heartbeat[kPrimaryBlocksMax * kPrimaryWarps];
  uint32_t secondary_heartbeat[kSecondaryBlocks * kSecondaryWarps];
  uint8_t primary_block_flag[kPrimaryBlocksMax];
  uint8_t secondary_warp_flag[kSecondaryBlocks * kSecondaryWarps];
  uint8_t reserved0;
  uint32_t primary_block_nr;
  uint32_t dma_err_cnt[kDriverInstances];
  uint32_t gpu_assert;
  uint8_t diag_reported;
  uint8_t reserved1[571];
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, staged_dg_slot) == 1152);
static_assert(offsetof(IPCPage, requested_version) == 2304);
static_assert(offsetof(IPCPage, running_version) == 2312);
static_assert(offsetof(IPCPage, pd_state) == 2320);
static_assert(offsetof(IPCPage, pd_rebuild_pos) == 2448);
static_assert(offsetof(IPCPage, rebuild_inst) == 2704);
static_assert(offsetof(IPCPage, bg_done) == 2736);
static_assert(offsetof(IPCPage, bg_total) == 2744);
static_assert(offsetof(IPCPage, bg_dg_id) == 2752);
static_assert(offsetof(IPCPage, cc_event_pending) == 2754);
static_assert(offsetof(IPCPage, rebuild_inst_nr) == 2756);
static_assert(offsetof(IPCPage, primary_heartbeat) == 2760);
static_assert(offsetof(IPCPage, secondary_heartbeat) == 2904);
static_assert(offsetof(IPCPage, primary_block_flag) == 3288);
static_assert(offsetof(IPCPage, secondary_warp_flag) == 3291);
static_assert(offsetof(IPCPage, primary_block_nr) == 3388);
static_assert(offsetof(IPCPage, dma_err_cnt) == 3392);
static_assert(offsetof(IPCPage, gpu_assert) == 3520);
static_assert(offsetof(IPCPage, diag_reported) == 3524);
static_assert(offsetof(IPCPage, reserved0) == 3387);
static_assert(offsetof(IPCPage, reserved1) == 3525);

// Byte 4 of a drive-group slot: its member count, non-zero exactly when the
// slot is active.
inline constexpr size_t kSlotMemberNrOffset = 4;
inline uint8_t slot_member_nr(const uint8_t* slot) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(slot[kSlotMemberNrOffset])).load();
}

// Fields the device writes while the host reads them (and the versions, which
// the device reads across the bus) are accessed as whole atomic values.
template <class T>
T ipc_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T, class V>
void ipc_store(T& field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_release);
}

// Service initialisation: the whole page zero, bg_dg_id -1.
void clear_ipc_page(IPCPage& page);

struct NVMeQueuePair {
  uint64_t sq_addr_p;
  uint64_t sq_db_d;
  uint64_t sq_db_h;
  uint32_t sq_dev0;
  uint32_t sq_dev1;
  uint64_t cq_addr_p;
  uint64_t cq_db_d;
  uint64_t cq_db_h;
  uint32_t cq_dev0;
  uint32_t cq_dev1;
  uint64_t sq_mem_d;
  uint64_t sq_mem_h;
  uint64_t cq_mem_d;
  uint64_t cq_mem_h;
  uint16_t qid;
  uint8_t dev_byte;
  uint8_t phase;
  uint8_t dev_tail[28];
};
static_assert(sizeof(NVMeQueuePair) == 128);
static_assert(offsetof(NVMeQueuePair, sq_db_d) == 8);
static_assert(offsetof(NVMeQueuePair, sq_db_h) == 16);
static_assert(offsetof(NVMeQueuePair, sq_dev0) == 24);
static_assert(offsetof(NVMeQueuePair, sq_dev1) == 28);
static_assert(offsetof(NVMeQueuePair, cq_addr_p) == 32);
static_assert(offsetof(NVMeQueuePair, cq_db_d) == 40);
static_assert(offsetof(NVMeQueuePair, cq_db_h) == 48);
static_assert(offsetof(NVMeQueuePair, cq_dev0) == 56);
static_assert(offsetof(NVMeQueuePair, cq_dev1) == 60);
static_assert(offsetof(NVMeQueuePair, sq_mem_d) == 64);
static_assert(offsetof(NVMeQueuePair, sq_mem_h) == 72);
static_assert(offsetof(NVMeQueuePair, cq_mem_d) == 80);
static_assert(offsetof(NVMeQueuePair, cq_mem_h) == 88);
static_assert(offsetof(NVMeQueuePair, qid) == 96);
static_assert(offsetof(NVMeQueuePair, dev_byte) == 98);
static_assert(offsetof(NVMeQueuePair, phase) == 99);
static_assert(offsetof(NVMeQueuePair, dev_tail) == 100);

inline constexpr int kDriveQueuePairs = 65;   // per driver instance
inline constexpr int kDgQueuePairs = 128;     // per drive group
inline constexpr int kDgQpBase = kDriverInstances * kDriveQueuePairs;  // 2080
inline constexpr int kQpTableEntries = kDgQpBase + kIpcDriveGroups * kDgQueuePairs;  // 2592
static_assert(kQpTableEntries == 2592);
static_assert(sizeof(NVMeQueuePair) * kQpTableEntries == 331776);

inline constexpr uint32_t kDriveSqBytes = 32 * 1024, kDriveCqBytes = 8 * 1024;
inline constexpr uint32_t kDgSqBytes = 64 * 1024, kDgCqBytes = 16 * 1024;
inline constexpr uint32_t kDgDoorbellStride = 4;

// Table index of a drive's queue pair (qid 1..65) or of a drive group's
// (qid 1..128); -22 when the instance, group or qid is out of range, so a
// caller cannot run into the next owner's entries.
int drive_qp_index(int instance, int qid);
int dg_qp_index(int dg, int qid);

// The process-wide queue-pair table (2,592 entries).
NVMeQueuePair* nvme_qp_table();
// Every byte 0xFF: entries never set up read as all ones, on both sides.
void fill_nvme_qp_table();

// Fills one entry. kind 1: a drive queue pair; any other: a drive group's.
// Doorbell offsets are 32-bit unsigned (2 x qid x stride and
// (2 x qid + 1) x stride) added to the doorbell base's pointers.
void init_qp_entry(NVMeQueuePair& entry, uint16_t qid, uint32_t stride, const DMARegion& doorbell,
                   const DMARegion& sq, const DMARegion& cq, int kind);

using QpIndexSet = std::set<int>;

}  // namespace zemra
