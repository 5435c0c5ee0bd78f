// The simulated NVMe controllers bound to the kernel driver serve their I/O
// queues.
//
// A controller runs on a thread of the process that maps its register page
// (IOCTL_MAP_ADDRESS of its register window: the service, when it maps the
// doorbells for the GPU) or that sets up doorbell forwarding for it; one
// thread per controller and process, sleeping on its doorbell page while
// idle. Its I/O queues are the ones the driver creates at a reset, in the
// pre-allocated regions of its driver instance (qid 1..65):
//   SQ = region 1025 + instance*65 + qid-1, CQ = region 3105 + instance*65 + qid-1
//   entries per queue: min(2^qdepth_log2, 512) (the regions hold 512)
//   doorbells: the register page at window + 0x1000, SQ tail of qid at
//   2*qid*stride, CQ head at (2*qid+1)*stride; with forwarding, the
//   instance's forwarding page (region 5185 + instance) with stride 4.
// Disks attached as block devices (IOCTL_BLK_CREATE: SCSI disks, block
// devices) get the same service from the driver's emulation of a controller:
// 65 queues of 512 entries, 512-byte blocks, doorbells in the instance's
// forwarding page with stride 4, against the disk's backing file; it runs in
// the process that attached the disk.
// The reset count and the disabled flag of each instance are words in the
// driver's own DMA area, so that a reset or a disable by any process of the
// host reaches the controller's thread.
#pragma once

#include <cstdint>

#include "hostsim/host.h"

namespace hostsim {

// The bus address of the register window of a controller (machine.json
// controller entry) that has driver instance `inst`.
uint64_t controller_register_base(const json& controller, int inst);

// Starts the controller of driver instance `inst` in this process (once).
void start_nvme_controller(Host& host, int inst);
// The driver maps [bus, bus+len) of the register arena: starts the
// controller whose window it is.
void nvme_registers_mapped(Host& host, uint64_t bus, uint64_t len);
// A controller reset by the driver: doorbells back to 0, queues empty,
// enabled. A disable: the controller completes nothing until a reset.
void nvme_controller_reset(Host& host, int inst);
void nvme_controller_disable(Host& host, int inst);

}  // namespace hostsim
