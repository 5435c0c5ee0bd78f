/*
 * Prepares the host side of memory shared with the device kernels. clear_ipc_page resets the IPC
 * page, and a fixed formula turns drive and drive-group queue numbers into indices of the
 * process-wide 2592-entry queue-pair table. The table is first filled with 0xFF; init_qp_entry
 * then fills single entries with the queues' bus, GPU and host addresses and their doorbell
 * pointers.
 */
#include "zemraserver/gpu/ipc_page.h"

#include <cstring>

namespace zemra {

void clear_ipc_page(IPCPage& page) {
  std::memset(static_cast<void*>(&page), 0, sizeof page);
  ipc_store(page.bg_dg_id, -1);
}

int drive_qp_index(int instance, int qid) {
  // Example: instance 2, qid 1 gives 2 × 65 + 0 = 130.
  if (instance < 0 || instance >= kDriverInstances || qid < 1 || qid > kDriveQueuePairs) return -22;
  return instance * kDriveQueuePairs + (qid - 1);
}

int dg_qp_index(int dg, int qid) {
  // Example: group 1, qid 3 gives 2080 + 128 + 2 = 2210; the last valid index is 2080 + 3 × 128 +
  // 127 = 2591.
  if (dg < 0 || dg >= kIpcDriveGroups || qid < 1 || qid > kDgQueuePairs) return -22;
  return kDgQpBase + dg * kDgQueuePairs + (qid - 1);
}

NVMeQueuePair* nvme_qp_table() {
  static NVMeQueuePair table[kQpTableEntries];
  return table;
}

void fill_nvme_qp_table() {
  std::memset(static_cast<void*>(nvme_qp_table()), 0xFF, sizeof(NVMeQueuePair) * kQpTableEntries);
}

void init_qp_entry(NVMeQueuePair& e, uint16_t qid, uint32_t stride, const DMARegion& doorbell,
                   const DMARegion& sq, const DMARegion& cq, int kind) {
  // Example: with qid 1 and stride 4, the submission doorbell sits at offset 8 and the completion
  // doorbell at offset 12.
  const uint32_t sq_off = 2u * uint32_t(qid) * stride;
  const uint32_t cq_off = (2u * uint32_t(qid) + 1u) * stride;
  e.qid = qid;
  e.sq_addr_p = sq.bus;
  e.sq_dev0 = 0;
  e.sq_dev1 = 0;
  e.sq_db_d = doorbell.gpu + sq_off;
  e.sq_db_h = doorbell.host + sq_off;
  e.sq_mem_d = sq.gpu;
  e.sq_mem_h = sq.host;
  // The queue is zeroed only when it has a host pointer: 32 KiB for a drive queue (kind 1), 64 KiB
  // for a group queue.
  if (sq.host) std::memset(sq.host_ptr(), 0, kind == 1 ? kDriveSqBytes : kDgSqBytes);
  e.cq_addr_p = cq.bus;
  e.cq_dev0 = 0;
  e.cq_dev1 = 0;
  e.cq_db_d = doorbell.gpu + cq_off;
  e.cq_db_h = doorbell.host + cq_off;
  e.cq_mem_d = cq.gpu;
  e.cq_mem_h = cq.host;
  if (cq.host) std::memset(cq.host_ptr(), 0, kind == 1 ? kDriveCqBytes : kDgCqBytes);
  e.phase = 1;
}

}  // namespace zemra
