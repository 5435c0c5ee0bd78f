// The kernel driver's DMA memory: the per-node DMA pools, the pre-allocated
// regions (IPC page, NVMe queues, doorbell pages) and the mapping of bus
// ranges into the calling process.
//
// machine.json "dma" (all optional):
//   "nodes": [0]            node ids the driver describes, in order
//   "node_count": n         the count it reports (default: the list's length)
//   "kern_pages": 8, "gpu_pages": 1040         pages of each node's pools
//                                              (kernel pools: kBouncePages and
//                                              room for their table more; the
//                                              device's scratch pages are the
//                                              first GPU pool's, after its table)
//   "kern_lead_pages": 1, "gpu_lead_pages": 1  pages before the page-address
//                                              table inside each pool
//   "table_outside_pool": false   report the tables' bus addresses outside
//                                 their pools (a faulty driver)
// The memory is shared by every process of the host (dma_memory.h); bus
// addresses start at 0x10_0000_0000. Device registers (the NVMe controllers'
// register pages, bus addresses 0xE000_0000 to 0xFFFF_FFFF) follow it in the
// same file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "hostsim/dma_memory.h"
#include "hostsim/dma_wait.h"
#include "hostsim/driver.h"
#include "hostsim/gpu_sim.h"
#include "hostsim/nvme_controller.h"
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
constexpr size_t kPage = 4096;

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

constexpr uint64_t kMagic = 0x324d4d4441524d5aull;  // layout version 2

struct FileHeader {
  uint64_t magic;
  uint64_t arena_size;
  uint64_t total_size;
};

}  // namespace

class DmaMemory {
 public:
  explicit DmaMemory(Host& host) : host_(host) {}
  ~DmaMemory() {
    if (base_) {
      dma::remove_arena(base_);
      dma::remove_arena(base_ + arena_size_);
      ::munmap(base_, file_size_);
    }
  }

  // Maps the host's memory on first use (creating and laying out the file
  // when this process is the first); false when it cannot be had.
  bool ensure() {
    if (ready_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(mu_);
    if (base_) return true;
    json cfg = (*host_.view()).value("dma", json::object());
    std::vector<int> nodes = cfg.value("nodes", std::vector<int>{0});
    uint32_t count = cfg.value("node_count", uint32_t(nodes.size()));
    uint32_t kern_pages = cfg.value("kern_pages", 8u), gpu_pages = cfg.value("gpu_pages", 1040u);
    // The bounce buffers end the pool, behind the room its larger
    // page-address table takes.
    kern_pages += uint32_t(kBouncePages) + kBounceTableRoom;
    const uint32_t bounce_at = kern_pages - uint32_t(kBouncePages);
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
    driver_area_ = kDmaBusBase + size;
    size += kDriverAreaSize;

    size_t pages = (size + kRegisterArenaSize) / kPage;
    size_t seq_bytes = (pages * 4 + kPage - 1) / kPage * kPage;
    size_t total = size + kRegisterArenaSize + seq_bytes + kPage;
    if (!map_file(size, total)) return false;

    desc_.assign(kPoolDescSize, 0);
    put<uint32_t>(desc_, 0, count);
    put<uint32_t>(desc_, 4, kern_lead);
    put<uint32_t>(desc_, 8, gpu_lead);
    put<uint32_t>(desc_, 12, kern_pages);
    put<uint32_t>(desc_, 16, gpu_pages);
    for (size_t i = 0; i < nodes.size() && i < 132; ++i) desc_[36 + i] = uint8_t(nodes[i]);
    std::vector<std::function<void()>> fills;
    for (auto [id, off] : node_off) {
      uint64_t kern = kDmaBusBase + off, gpu = kern + size_t(kern_pages) * kPage;
      uint64_t kern_tbl = outside ? kDmaBusBase + spare : kern + size_t(kern_lead) * kPage;
      uint64_t gpu_tbl = outside ? kDmaBusBase + spare : gpu + size_t(gpu_lead) * kPage;
      put<uint64_t>(desc_, 168 + 8 * id, kern);
      put<uint64_t>(desc_, 1192 + 8 * id, gpu);
      put<uint64_t>(desc_, 2216 + 8 * id, kern_tbl);
      put<uint64_t>(desc_, 3240 + 8 * id, gpu_tbl);
      // Page-address tables: the bus address of every page of the pool.
      auto fill = [this, outside](uint64_t pool, uint32_t pages, uint64_t tbl, uint32_t lead) {
        if (outside || pages <= lead) return;
        auto* t = reinterpret_cast<uint64_t*>(base_ + (tbl - kDmaBusBase));
        size_t room = size_t(pages - lead) * kPage / 8;
        for (uint32_t i = 0; i < pages && i < room; ++i) t[i] = pool + uint64_t(i) * kPage;
      };
      fills.push_back([=] { fill(kern, kern_pages, kern_tbl, kern_lead); });
      fills.push_back([=] { fill(gpu, gpu_pages, gpu_tbl, gpu_lead); });
    }
    bounce_area_ = node_off.empty() ? 0 : kDmaBusBase + node_off[0].second + uint64_t(bounce_at) * kPage;
    if (!initialise(fills)) return false;
    prealloc_.assign(kPreallocWords, 0);
    size_t off = pre_off;
    for (size_t k = 0; k < kPreallocUsed; ++k) {
      prealloc_[k] = kDmaBusBase + off;
      off += prealloc_region_size(k);
    }
    auto* seqs = reinterpret_cast<std::atomic<uint32_t>*>(base_ + size + kRegisterArenaSize);
    dma::add_arena(base_, size, seqs);
    dma::add_arena(base_ + size, kRegisterArenaSize, seqs + size / kPage);
    ready_.store(true, std::memory_order_release);
    return true;
  }

  uint64_t driver_area() const { return driver_area_; }
  uint64_t bounce_area() const { return bounce_area_; }
  const std::vector<uint8_t>& desc() const { return desc_; }
  const std::vector<uint64_t>& prealloc() const { return prealloc_; }

  // Host address of [bus, bus+len), or null. Needs ensure().
  uint8_t* at(uint64_t bus, uint64_t len) const {
    if (!ready_.load(std::memory_order_acquire) || len == 0) return nullptr;
    if (bus >= kRegisterBusBase && bus - kRegisterBusBase < kRegisterArenaSize &&
        len <= kRegisterArenaSize - (bus - kRegisterBusBase))
      return base_ + arena_size_ + (bus - kRegisterBusBase);
    if (bus >= kDmaBusBase && bus - kDmaBusBase <= arena_size_ && len <= arena_size_ - (bus - kDmaBusBase))
      return base_ + (bus - kDmaBusBase);
    return nullptr;
  }

  uint64_t bus_of(const void* p, uint64_t len) const {
    if (!ready_.load(std::memory_order_acquire)) return 0;
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
    if (a < b || a - b > arena_size_ || len > arena_size_ - (a - b)) return 0;
    return kDmaBusBase + (a - b);
  }

  // Host address of [bus, bus+len), or null; counted as a mapping.
  uint8_t* map(uint64_t bus, uint64_t len) {
    uint8_t* h = at(bus, len);
    if (!h) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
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
  // Opens (creating) the host's memory file, sized `total`, and maps it whole.
  bool map_file(size_t arena_size, size_t total) {
    std::string file = host_.path("state/dma_memory").string();
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX) == 0;
    struct stat st{};
    ok = ok && ::fstat(fd, &st) == 0;
    if (ok && size_t(st.st_size) < total) ok = ::ftruncate(fd, off_t(total)) == 0;
    void* p = ok ? ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0)
                 : MAP_FAILED;
    if (p == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    base_ = static_cast<uint8_t*>(p);
    arena_size_ = arena_size;
    file_size_ = total;
    fd_ = fd;  // still locked: initialise() unlocks
    return true;
  }

  // Lays out a new file once (the first process of the host does it).
  bool initialise(const std::vector<std::function<void()>>& fills) {
    auto* h = reinterpret_cast<FileHeader*>(base_ + file_size_ - kPage);
    bool ok = true;
    if (h->magic != kMagic) {
      for (auto& f : fills) f();
      h->arena_size = arena_size_;
      h->total_size = file_size_;
      h->magic = kMagic;
    } else if (h->arena_size != arena_size_ || h->total_size != file_size_) {
      ok = false;  // a file of another layout: never reinterpret its bytes
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    if (!ok) {
      ::munmap(base_, file_size_);
      base_ = nullptr;
    }
    return ok;
  }

  Host& host_;
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  uint8_t* base_ = nullptr;
  size_t arena_size_ = 0, file_size_ = 0;
  uint64_t driver_area_ = 0;
  uint64_t bounce_area_ = 0;
  int fd_ = -1;
  std::vector<uint8_t> desc_;
  std::vector<uint64_t> prealloc_;
  std::map<std::tuple<uint64_t, uintptr_t, uint64_t>, int> mappings_;
};

DmaMemory* dma_memory(Host& host) {
  auto& m = host.state<DmaMemory>();
  return m.ensure() ? &m : nullptr;
}

uint8_t* dma_address(const DmaMemory& memory, uint64_t bus, uint64_t len) { return memory.at(bus, len); }

uint8_t* dma_address(Host& host, uint64_t bus, uint64_t len) {
  DmaMemory* m = dma_memory(host);
  return m ? m->at(bus, len) : nullptr;
}

const std::vector<uint64_t>& dma_prealloc_regions(Host& host) {
  auto& m = host.state<DmaMemory>();
  m.ensure();
  return m.prealloc();
}

const std::vector<uint64_t>& dma_prealloc_regions(const DmaMemory& memory) { return memory.prealloc(); }

uint64_t dma_driver_area(const DmaMemory& memory) { return memory.driver_area(); }
uint64_t dma_bounce_area(const DmaMemory& memory) { return memory.bounce_area(); }

uint64_t dma_bus_address(Host& host, const void* p, uint64_t len) {
  return host.state<DmaMemory>().bus_of(p, len);
}

namespace {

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
    // A controller's registers mapped for the GPU: it serves from here on.
    if (q.phys >= kRegisterBusBase && q.phys - kRegisterBusBase < kRegisterArenaSize)
      nvme_registers_mapped(r.host, q.phys, q.length);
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
