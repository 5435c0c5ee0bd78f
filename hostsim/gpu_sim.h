// The simulated GPU: devices of the host description, device memory, host
// registrations, streams, and the warps that run the registered kernels.
//
// machine.json "gpus": one object per device ordinal (absent or empty: the
// machine has no GPU). Keys and defaults:
//   "name" "Simulated GPU", "major" 7, "minor" 5, "sm_count" 40,
//   "shared_mem_per_block" 49152, "shared_mem_per_block_optin" 65536,
//   "driver_model" "TCC" or "WDDM" (default "TCC"), "driver_version" 12020,
//   "pci_domain" 0, "pci_bus" 1, "pci_device" 0,
//   "uuid" 32 hex digits (default derived from the ordinal),
//   "stack_size" 1024, "sm_clock_mhz" 1800, "p2p_tokens" true,
//   "memory" 8 GiB.
//
// A launch runs the registered body of the kernel on CPU threads, one per
// warp of the launch geometry (grid blocks x ceil(block threads / 32)), and
// completes when every warp has returned. The kernels are the device image's
// code; the simulator adds only what a misbehaving device shows (post_report:
// a stalled warp, an assertion with printf records, DMA error counts, a drive
// reported failed or missing), applied while the warps call their heartbeat.
// Background work (initialisation, resynchronisation, rebuild, consistency
// check), its progress and its findings are the device code's own: the
// simulator never writes the IPC page's bg_* or cc_* fields.
#pragma once

#include <cstdint>
#include <vector>

#include "hostsim/cuda.h"
#include "hostsim/host.h"

namespace hostsim::gpu {


// The device runtime's side of a running kernel (for the device code's
// runtime layer only): the calling warp, its memory and its faults. Outside a
// kernel the identity is block 0, warp 0 of one, and memory resolves to null.
namespace warp {
unsigned block();
unsigned blocks();
unsigned index();
unsigned count();
// Host view of [gpu_pointer, +len) of device-accessible memory, else null.
void* at(uint64_t gpu_pointer, size_t len);
// A device variable of the registered image, created on first use.
void* variable(const char* name, size_t* size);
// Clears a watchdog word, unless the warp is stalled by an injected fault;
// also where the injected faults take effect.
void heartbeat(uint32_t* word);
bool trapped();
void trap();
}  // namespace warp

}  // namespace hostsim::gpu

namespace hostsim {
// Adds the kernel driver's DMA requests (driver_dma.cc); called by
// register_modules().
void register_driver_dma();
}  // namespace hostsim
