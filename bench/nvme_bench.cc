// The simulated NVMe controllers: commands per second through one queue pair
// and through 32 drives at once, and 4 KiB / 1 MiB reads and writes through a
// controller against pread/pwrite of the same backing file.
//
//   build/bench/zemra_nvme_bench --benchmark_min_time=1s
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostsim/dma_memory.h"
#include "hostsim/durability.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/nvme_controller.h"
#include "hostsim/nvme_queue_driver.h"
#include "hostsim/testing.h"

namespace {

using namespace std::chrono_literals;
using hostsim::kDmaBusBase;

constexpr uint64_t kDriveBytes = 1ull << 30;
constexpr uint32_t kPoolPages = 4096;
constexpr uint64_t kSpan = 64ull << 20;

struct Rig {
  explicit Rig(int drives) {
    hostsim::json m = hostsim::basic_machine();
    m["dma"] = {{"nodes", hostsim::json::array({0})}, {"kern_pages", kPoolPages}};
    for (int i = 0; i < drives; ++i) {
      hostsim::add_nvme_drive(m, i, kDriveBytes);
      m["nvme_controllers"][i]["lbads"] = 12;
      m["nvme_controllers"][i]["query"] = {{"mdts_pages", 256}};  // 1 MiB commands
    }
    host = std::make_unique<hostsim::ScopedHost>(m);
    (*host)->journal().keep_entries(0);
    hostsim::Host& h = **host;
    h.update_state("driver", [&](hostsim::json& st) {
      for (int i = 0; i < drives; ++i) {
        std::string id = "nvme" + std::to_string(i);
        st["instances"][std::to_string(i)] = {{"kind", "nvme"}, {"controller", id}, {"disk", id}};
      }
    });
    const auto& regions = hostsim::dma_prealloc_regions(h);
    for (int i = 0; i < drives; ++i) {
      auto* db = reinterpret_cast<std::atomic<uint32_t>*>(
          hostsim::dma_address(h, 0xF0001000 + uint64_t(i) * 0x10000, 4096));
      queues.emplace_back(hostsim::dma_address(h, regions[1025 + i * 65], 32768),
                          hostsim::dma_address(h, regions[3105 + i * 65], 8192), 512, db + 2, db + 3);
      hostsim::start_nvme_controller(h, i);
    }
    fd = ::open((host->dir() / "disks/nvme0.img").c_str(), O_RDWR);
    // The span the transfers cycle through is written once, so that both
    // the controller and pread/pwrite find it in the page cache.
    std::vector<uint8_t> fill(1 << 20, 0x33);
    for (uint64_t off = 0; off < kSpan; off += fill.size())
      if (::pwrite(fd, fill.data(), fill.size(), off_t(off)) != ssize_t(fill.size())) fd = -1;
    // Data pages from page 16 on; a PRP list for 1 MiB transfers in page 8.
    auto* list = reinterpret_cast<uint64_t*>(page(8));
    for (uint32_t k = 1; k < 256; ++k) list[k - 1] = page_bus(16 + k);
  }
  ~Rig() {
    if (fd >= 0) ::close(fd);
  }
  uint64_t page_bus(uint32_t n) const { return kDmaBusBase + uint64_t(n) * 4096; }
  uint8_t* page(uint32_t n) const { return hostsim::dma_address(**host, page_bus(n), 4096); }

  std::unique_ptr<hostsim::ScopedHost> host;
  std::vector<hostsim::nvme::QueueDriver> queues;
  int fd = -1;
};

// Queue depth `depth` of 4 KiB reads on each of `drives` drives, from one
// submitting thread.
void commands(benchmark::State& state) {
  int drives = int(state.range(0)), depth = int(state.range(1));
  Rig rig(drives);
  uint64_t done = 0;
  for (auto& q : rig.queues)
    for (int k = 0; k < depth; ++k) q.submit(0x02, uint16_t(k), uint64_t(k), 1, rig.page_bus(16 + k));
  // Each round takes what has completed on every queue and sends it again.
  for (auto _ : state) {
    bool any = false;
    for (auto& q : rig.queues) {
      auto c = q.next(drives == 1 ? 10s : 0s);
      if (!c) continue;
      if (c->status) {
        state.SkipWithError("command failed");
        return;
      }
      q.submit(0x02, c->cid, c->cid, 1, rig.page_bus(16 + c->cid));
      ++done;
      any = true;
    }
    if (!any) std::this_thread::yield();
  }
  for (auto& q : rig.queues)
    for (int k = 0; k < depth; ++k) q.next(10s);
  state.counters["commands/s"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
BENCHMARK(commands)->Args({1, 1})->Args({1, 32})->Args({32, 8})->UseRealTime();

// One command at a time through the controller.
void controller_io(benchmark::State& state, uint8_t opc) {
  uint32_t pages = uint32_t(state.range(0));
  Rig rig(1);
  auto& q = rig.queues[0];
  std::memset(rig.page(16), 0x5A, size_t(pages) * 4096);
  uint64_t prp2 = pages == 2 ? rig.page_bus(17) : pages > 2 ? rig.page_bus(8) : 0;
  uint64_t lba = 0, span = kSpan / 4096;
  for (auto _ : state) {
    q.submit(opc, 1, lba, pages, rig.page_bus(16), prp2);
    auto c = q.next(10s);
    if (!c || c->status) {
      state.SkipWithError("command failed");
      return;
    }
    lba = (lba + pages) % span;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * pages * 4096);
}
void controller_read(benchmark::State& s) { controller_io(s, 0x02); }
void controller_write(benchmark::State& s) { controller_io(s, 0x01); }
BENCHMARK(controller_read)->Arg(1)->Arg(256)->UseRealTime();
BENCHMARK(controller_write)->Arg(1)->Arg(256)->UseRealTime();

// The same transfers as plain pread/pwrite of the backing file.
void file_io(benchmark::State& state, bool write) {
  uint32_t pages = uint32_t(state.range(0));
  Rig rig(1);
  std::vector<uint8_t> buf(size_t(pages) * 4096, 0x5A);
  uint64_t off = 0, span = kSpan;
  for (auto _ : state) {
    ssize_t n = write ? ::pwrite(rig.fd, buf.data(), buf.size(), off_t(off))
                      : ::pread(rig.fd, buf.data(), buf.size(), off_t(off));
    if (n != ssize_t(buf.size())) {
      state.SkipWithError("short transfer");
      return;
    }
    off = (off + buf.size()) % span;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * pages * 4096);
}
void file_read(benchmark::State& s) { file_io(s, false); }
void file_write(benchmark::State& s) { file_io(s, true); }
BENCHMARK(file_read)->Arg(1)->Arg(256)->UseRealTime();
BENCHMARK(file_write)->Arg(1)->Arg(256)->UseRealTime();

// pwrite of the backing file as a controller writes it, through the
// durability model: what saving the old bytes costs without the queues'
// wake-ups. Range 1: the span is saved already (a rewrite since the last
// flush); with a flush every round, every write saves its range again.
void recorded_write(benchmark::State& state) {
  uint32_t pages = uint32_t(state.range(0));
  const bool flush = state.range(1) != 0;
  Rig rig(1);
  const auto path = rig.host->dir() / "disks/nvme0.img";
  std::vector<uint8_t> buf(size_t(pages) * 4096, 0x5A);
  uint64_t off = 0, span = kSpan;
  for (auto _ : state) {
    if (flush) {
      state.PauseTiming();
      hostsim::note_flushed(**rig.host, path);
      state.ResumeTiming();
    }
    hostsim::WriteRecord undo(**rig.host, path, rig.fd, off, buf.size());
    if (::pwrite(rig.fd, buf.data(), buf.size(), off_t(off)) != ssize_t(buf.size())) {
      state.SkipWithError("short transfer");
      return;
    }
    off = (off + buf.size()) % span;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * pages * 4096);
}
BENCHMARK(recorded_write)->Args({1, 0})->Args({256, 0})->Args({1, 1})->Args({256, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
