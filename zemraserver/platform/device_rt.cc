/*
 * Implements the device runtime on the host simulator. Launch identity, GPU memory lookup, device
 * variables, the watchdog word and traps go to the simulated GPU's warp layer. Wake sequences,
 * wakes and timed waits go to its DMA wait layer.
 */
#include "zemraserver/platform/device_rt.h"

#include <chrono>

#include "hostsim/dma_wait.h"
#include "hostsim/gpu_sim.h"

namespace zemra::devrt {

namespace warp = hostsim::gpu::warp;

unsigned block_index() { return warp::block(); }
unsigned block_count() { return warp::blocks(); }
unsigned warp_index() { return warp::index(); }
unsigned warps_per_block() { return warp::count(); }

void* at(uint64_t gpu_pointer, size_t len) { return warp::at(gpu_pointer, len); }
void* variable(const char* name, size_t* size) { return warp::variable(name, size); }

void heartbeat(uint32_t* word) { warp::heartbeat(word); }
bool trapped() { return warp::trapped(); }
void trap() { warp::trap(); }

uint32_t wake_seq(const void* addr) { return hostsim::dma::wake_seq(addr); }
void wake(const void* addr) { hostsim::dma::wake(addr); }
bool wait(const void* addr, uint32_t seq, uint64_t timeout_ns) {
  return hostsim::dma::wait(addr, seq, std::chrono::nanoseconds(timeout_ns));
}

// Reads the steady clock, so successive values never go backwards; its epoch is arbitrary, so only
// differences between readings carry meaning.
uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace zemra::devrt
