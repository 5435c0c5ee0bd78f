// The kernel driver's DMA memory: the per-node DMA pools, the pre-allocated
// regions (IPC page, NVMe queues, doorbell pages) and the mapping of bus
// ranges into the calling process.
//
// machine.json "dma" (all optional):
//   "nodes": [0]            node ids the driver describes, in order
//   "node_count": n         the count it reports (default: the list's length)
//   "kern_pages": 8, "gpu_pages": 8            pages of each node's pools
//   "kern_lead_pages": 1, "gpu_lead_pages": 1  pages before the page-address
//                                              table inside each pool
//   "table_outside_pool": false   report the tables' bus addresses outside
//                                 their pools (a faulty driver)
// The memory exists in this process only (one lazily committed arena per
// host); bus addresses start at 0x10_0000_0000. Device registers (the NVMe
// controllers' register pages, bus addresses 0xE000_0000 to 0xFFFF_FFFF)
// map to a second lazily committed arena.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "hostsim/driver.h"
#include "hostsim/gpu_sim.h"
#include "hostsim/win.h"

namespace hostsim {

namespace {

constexpr uint32_t kGetDmaPool = driver_code(0);
constexpr uint32_t kMapAddress = driver_code(1);
constexpr uint32_t kUnmapAddress = driver_code(2);
constexpr uint32_t kGetPreallocMem = driver_code(3);

constexpr size_t kPoolDescSize = 4264;
constexpr size_t kPreallocWords = 5480;
constexpr size_t kPreallocUsed = 5221;
constexpr uint64_t kBusBase = 0x1000000000ull;
constexpr size_t kPage = 4096;
constexpr uint64_t kMmioBase = 0xE0000000ull;
constexpr size_t kMmioSize = 0x20000000ull;

size_t prealloc_region_size(size_t k) {
  if (k == 0) return 4096;
  if (k <= 512) return 64 * 1024;
  if (k <= 1024) return 16 * 1024;
  if (k <= 3104) return 32 * 1024;
  if (k <= 5184) return 8 * 1024;
  return 4096;
}

template <class T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

class DmaMemory {
 public:
  explicit DmaMemory(Host& host) : host_(host) {}
  ~DmaMemory() {
    if (arena_) ::munmap(arena_, arena_size_);
    if (mmio_) ::munmap(mmio_, kMmioSize);
  }

  // Builds the memory on first use; false when it cannot be had.
  bool ensure() {
    std::lock_guard<std::mutex> g(mu_);
    if (arena_) return true;
    json cfg = (*host_.view()).value("dma", json::object());
    std::vector<int> nodes = cfg.value("nodes", std::vector<int>{0});
    uint32_t count = cfg.value("node_count", uint32_t(nodes.size()));
    uint32_t kern_pages = cfg.value("kern_pages", 8u), gpu_pages = cfg.value("gpu_pages", 8u);
    uint32_t kern_lead = cfg.value("kern_lead_pages", 1u), gpu_lead = cfg.value("gpu_lead_pages", 1u);
    bool outside = cfg.value("table_outside_pool", false);

    size_t size = 0;
    std::vector<std::pair<int, size_t>> node_off;  // id, offset of its kernel pool
    for (int id : nodes) {
      if (id < 0 || id >= 128) continue;
      node_off.push_back({id, size});
      size += size_t(kern_pages + gpu_pages) * kPage;
    }
    size_t pre_off = size;
    for (size_t k = 0; k < kPreallocUsed; ++k) size += prealloc_region_size(k);
    size_t spare = size;
    size += kPage * 16;  // room for a table reported outside its pool
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    arena_ = static_cast<uint8_t*>(p);
    arena_size_ = size;

    desc_.assign(kPoolDescSize, 0);
    put<uint32_t>(desc_, 0, count);
    put<uint32_t>(desc_, 4, kern_lead);
    put<uint32_t>(desc_, 8, gpu_lead);
    put<uint32_t>(desc_, 12, kern_pages);
    put<uint32_t>(desc_, 16, gpu_pages);
    for (size_t i = 0; i < nodes.size() && i < 132; ++i) desc_[36 + i] = uint8_t(nodes[i]);
    for (auto [id, off] : node_off) {
      uint64_t kern = kBusBase + off, gpu = kern + size_t(kern_pages) * kPage;
      uint64_t kern_tbl = outside ? kBusBase + spare : kern + size_t(kern_lead) * kPage;
      uint64_t gpu_tbl = outside ? kBusBase + spare : gpu + size_t(gpu_lead) * kPage;
      put<uint64_t>(desc_, 168 + 8 * id, kern);
      put<uint64_t>(desc_, 1192 + 8 * id, gpu);
      put<uint64_t>(desc_, 2216 + 8 * id, kern_tbl);
      put<uint64_t>(desc_, 3240 + 8 * id, gpu_tbl);
      // Page-address tables: the bus address of every page of the pool.
      auto fill = [&](uint64_t pool, uint32_t pages, uint64_t tbl, uint32_t lead) {
        if (outside || pages <= lead) return;
        auto* t = reinterpret_cast<uint64_t*>(arena_ + (tbl - kBusBase));
        size_t room = size_t(pages - lead) * kPage / 8;
        for (uint32_t i = 0; i < pages && i < room; ++i) t[i] = pool + uint64_t(i) * kPage;
      };
      fill(kern, kern_pages, kern_tbl, kern_lead);
      fill(gpu, gpu_pages, gpu_tbl, gpu_lead);
    }
    prealloc_.assign(kPreallocWords, 0);
    size_t off = pre_off;
    for (size_t k = 0; k < kPreallocUsed; ++k) {
      prealloc_[k] = kBusBase + off;
      off += prealloc_region_size(k);
    }
    return true;
  }

  const std::vector<uint8_t>& desc() const { return desc_; }
  const std::vector<uint64_t>& prealloc() const { return prealloc_; }

  // Host address of [bus, bus+len), or null.
  uint8_t* map(uint64_t bus, uint64_t len) {
    std::lock_guard<std::mutex> g(mu_);
    uint8_t* h = nullptr;
    if (len == 0) return nullptr;
    if (bus >= kMmioBase && bus - kMmioBase < kMmioSize && len <= kMmioSize - (bus - kMmioBase)) {
      if (!mmio_) {
        void* p = ::mmap(nullptr, kMmioSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        mmio_ = static_cast<uint8_t*>(p);
      }
      h = mmio_ + (bus - kMmioBase);
    } else if (arena_ && bus >= kBusBase && bus - kBusBase <= arena_size_ &&
               len <= arena_size_ - (bus - kBusBase)) {
      h = arena_ + (bus - kBusBase);
    } else {
      return nullptr;
    }
    ++mappings_[{bus, reinterpret_cast<uintptr_t>(h), len}];
    return h;
  }

  bool unmap(uint64_t bus, uintptr_t h, uint64_t len) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = mappings_.find({bus, h, len});
    if (it == mappings_.end()) return false;
    if (--it->second == 0) mappings_.erase(it);
    return true;
  }

 private:
  Host& host_;
  std::mutex mu_;
  uint8_t* arena_ = nullptr;
  size_t arena_size_ = 0;
  uint8_t* mmio_ = nullptr;
  std::vector<uint8_t> desc_;
  std::vector<uint64_t> prealloc_;
  std::map<std::tuple<uint64_t, uintptr_t, uint64_t>, int> mappings_;
};

struct MapAddressRequest {
  uint64_t phys;
  uint64_t mapped;
  uint64_t length;
};
static_assert(sizeof(MapAddressRequest) == 24);

}  // namespace

void register_driver_dma() {
  add_driver_ioctl(kGetDmaPool, [](DriverRequest& r) -> uint32_t {
    auto& m = r.host.state<DmaMemory>();
    if (!r.out || r.out_size < kPoolDescSize) return win::ERROR_INSUFFICIENT_BUFFER;
    if (!m.ensure()) return win::ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(r.out, m.desc().data(), kPoolDescSize);
    *r.returned = kPoolDescSize;
    uint32_t n;
    std::memcpy(&n, m.desc().data(), 4);
    r.detail["node_count"] = n;
    return 0;
  });
  add_driver_ioctl(kGetPreallocMem, [](DriverRequest& r) -> uint32_t {
    auto& m = r.host.state<DmaMemory>();
    if (!r.out || r.out_size < kPreallocWords * 8) return win::ERROR_INSUFFICIENT_BUFFER;
    if (!m.ensure()) return win::ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(r.out, m.prealloc().data(), kPreallocWords * 8);
    *r.returned = kPreallocWords * 8;
    return 0;
  });
  add_driver_ioctl(kMapAddress, [](DriverRequest& r) -> uint32_t {
    auto& m = r.host.state<DmaMemory>();
    if (!r.in || r.in_size < 24 || !r.out || r.out_size < 24) return win::ERROR_INVALID_PARAMETER;
    MapAddressRequest q;
    std::memcpy(&q, r.in, 24);
    r.detail["phys"] = q.phys;
    r.detail["length"] = q.length;
    m.ensure();
    uint8_t* h = m.map(q.phys, q.length);
    if (!h) return win::ERROR_INVALID_PARAMETER;
    q.mapped = reinterpret_cast<uint64_t>(h);
    std::memcpy(r.out, &q, 24);
    *r.returned = 24;
    return 0;
  });
  add_driver_ioctl(kUnmapAddress, [](DriverRequest& r) -> uint32_t {
    auto& m = r.host.state<DmaMemory>();
    if (!r.in || r.in_size < 24) return win::ERROR_INVALID_PARAMETER;
    MapAddressRequest q;
    std::memcpy(&q, r.in, 24);
    r.detail["phys"] = q.phys;
    r.detail["length"] = q.length;
    if (!m.unmap(q.phys, uintptr_t(q.mapped), q.length)) return win::ERROR_INVALID_PARAMETER;
    *r.returned = 0;
    return 0;
  });
}

}  // namespace hostsim
