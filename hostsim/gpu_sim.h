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
//   "memory" 8 GiB,
//   "bg_rate" sectors per second that the made-up background operations
//   (initialisation, resynchronisation, check) advance (default 1<<22; set_bg_rate() changes it while the host runs),
//   "cc_findings" [{"dg","at","pos","kind"}]: inconsistencies a
//   consistency check of drive group "dg" finds when its sweep passes
//   sector "at" (see add_cc_finding()).
//
// A launch runs the registered body of the kernel on CPU threads, one per
// warp of the launch geometry (grid blocks x ceil(block threads / 32)), and
// completes when every warp has returned. The kernels are the device image's
// code; the simulator adds only what a misbehaving device shows (post_report:
// a stalled warp, an assertion with printf records, DMA error counts, a drive
// reported failed or missing), applied while the warps call their heartbeat.
// A rebuild is the device code's own. Until the device code runs the other
// background operations itself, the simulator still advances the
// initialisation, resynchronisation or check of the first drive group that
// needs one at "bg_rate" (the IPC page's bg_* fields) and reports the
// "cc_findings" of a consistency check.
#pragma once

#include <cstdint>
#include <vector>

#include "hostsim/cuda.h"
#include "hostsim/host.h"

namespace hostsim::gpu {

// The rate, in sectors per second, at which the made-up background
// operations advance from now on (not a rebuild) (every process of the host sees it).
void set_bg_rate(Host& host, double sectors_per_second);
// An inconsistency the device finds: when a consistency check of drive group
// `dg` sweeps past sector `at` (the unit of bg_done), the device adds the
// entry kind << 56 | pos to its event list and raises cc_event_pending.
// `kind` 0 takes the check's policy: 3 (repaired) under auto-fix, else 1
// (found). Each finding is reported once per sweep that passes it.
void add_cc_finding(Host& host, int dg, uint64_t at, uint64_t pos, unsigned kind = 0);
void clear_cc_findings(Host& host);

// Blocks until every running main grid has returned (at most `ms`); true
// when none runs.
bool wait_grids_idle(Host& host, int ms);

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
