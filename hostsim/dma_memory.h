// The kernel driver's DMA memory and the device-register arena of one host,
// as the simulated hardware (NVMe controllers, the driver's I/O path) sees
// them.
//
// Both arenas are one file of the host folder ("state/dma_memory"), mapped
// MAP_SHARED by every process of the host that uses them: a bus address
// names the same bytes in every process. The file holds, in order:
//   the DMA arena (pools, the pre-allocated regions, then the kernel
//   driver's own I/O buffers and queue state; bus 0x10_0000_0000)
//   the register arena (bus 0xE000_0000 to 0xFFFF_FFFF)
//   the wake sequences of dma_wait.h, one uint32 per page of both arenas
//   a header page (layout check, initialisation flag)
// The file is sparse; untouched pages cost nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace hostsim {

class Host;
class DmaMemory;

inline constexpr uint64_t kDmaBusBase = 0x1000000000ull;
inline constexpr uint64_t kRegisterBusBase = 0xE0000000ull;
inline constexpr uint64_t kRegisterArenaSize = 0x20000000ull;
// The kernel driver's own part of the DMA arena (never reported to the
// service): queue state of its virtual-drive I/O path, reset and disable
// words of each instance.
inline constexpr uint64_t kDriverAreaSize = 160ull << 20;
// The bounce buffers of the virtual-drive I/O path are the last pages of the
// first described node's kernel pool: the device reads and writes a group
// command's data there, so they lie in memory the service maps for it. Every
// kernel pool is this much larger than machine.json's kern_pages.
inline constexpr uint64_t kBouncePages = 4 * 128 * 257;  // per group queue: a list page, 1 MiB of data
inline constexpr uint32_t kBounceTableRoom = 264;        // pages

// The host's memory as mapped in this process (mapping it on first use), or
// null when it cannot be had. It lives as long as the host object; agents
// that run on threads of their own keep this pointer instead of asking the
// host again.
DmaMemory* dma_memory(Host& host);

// The host address of the bus range [bus, bus+len) in this process; null
// when the range is outside both arenas (or the memory cannot be had).
// The first form is lock-free.
uint8_t* dma_address(const DmaMemory& memory, uint64_t bus, uint64_t len);
uint8_t* dma_address(Host& host, uint64_t bus, uint64_t len);

// The bus addresses of the pre-allocated regions (empty when the memory
// cannot be had).
const std::vector<uint64_t>& dma_prealloc_regions(Host& host);
const std::vector<uint64_t>& dma_prealloc_regions(const DmaMemory& memory);

// The bus address of the kernel driver's own area (kDriverAreaSize bytes).
uint64_t dma_driver_area(const DmaMemory& memory);
// The bus address of the bounce buffers (kBouncePages pages).
uint64_t dma_bounce_area(const DmaMemory& memory);

// The bus address of [p, p+len) when it lies inside the DMA arena of `host`
// as mapped in this process, else 0.
uint64_t dma_bus_address(Host& host, const void* p, uint64_t len);

}  // namespace hostsim
