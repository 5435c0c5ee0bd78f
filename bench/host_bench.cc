// Cost of the simulated host per request: a 4 KiB internal I/O through the
// kernel driver with 1 and with 32 drives, against the plain pread/pwrite of
// the backing file it ends in.
//
//   build/bench/zemra_host_bench --benchmark_min_time=1s
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"
#include "zemraserver/platform/handle.h"
#include "zemraserver/platform/ioctl.h"

namespace {

// Builds a simulated machine with `drives` NVMe drives of 1 GiB each, finds the last drive's
// driver instance through the interface, and opens that drive's backing image for direct access. A
// failed query clears `ok`; a failed open leaves `fd` at -1.
struct Rig {
  explicit Rig(int drives) {
    hostsim::json m = hostsim::basic_machine();
    for (int i = 0; i < drives; ++i) hostsim::add_nvme_drive(m, i, 1ull << 30);
    host = std::make_unique<hostsim::ScopedHost>(m);
    (*host)->journal().keep_entries(0);  // as in a service process
    drv = zemra::open_zemra_interface();
    zemra::PciNvmeQuery q{};
    // The last drive: the one a linear search reaches last.
    std::strcpy(q.guid, ("nqn.2024-01.io.zemra:sim:nvme" + std::to_string(drives - 1)).c_str());
    // On failure `instance` keeps whatever the zero-initialised query holds, so callers must check
    // `ok` before using it.
    if (zemra::ioctl_query_pci_nvme(drv, &q) != 0) ok = false;
    instance = q.driver_instance;
    fd = ::open((host->dir() / ("disks/nvme" + std::to_string(drives - 1) + ".img")).c_str(), O_RDWR);
  }
  ~Rig() {
    if (fd >= 0) ::close(fd);
  }
  std::unique_ptr<hostsim::ScopedHost> host;
  std::shared_ptr<zemra::ZemraHandle> drv;
  uint32_t instance = 0;
  int fd = -1;
  bool ok = true;
};

// `dir` is 1 for writes and 0 for reads, as the two wrappers below pass it. The drive count comes
// from the benchmark argument.
void internal_io(benchmark::State& state, uint32_t dir) {
  Rig rig(static_cast<int>(state.range(0)));
  if (!rig.ok) {
    state.SkipWithError("no drive");
    return;
  }
  std::vector<uint8_t> buf(4096, 0x5A);
  uint64_t pos = 0;
  for (auto _ : state) {
    zemra::InternalIoRequest r{1, rig.instance, dir, 0, reinterpret_cast<uintptr_t>(buf.data()),
                               pos, buf.size()};
    // `break` rather than `return`, so the bytes processed are still reported for the iterations
    // that completed.
    if (zemra::ioctl_pci_internal_io(rig.drv, r) != 0) {
      state.SkipWithError("internal I/O failed");
      break;
    }
    // Positions cycle through the first 64 MiB in 4 KiB steps: after 16384 requests, `pos` wraps
    // back to 0.
    pos = (pos + 4096) % (64 << 20);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_InternalWrite(benchmark::State& state) { internal_io(state, 1); }
void BM_InternalRead(benchmark::State& state) { internal_io(state, 0); }

void plain_io(benchmark::State& state, bool write) {
  // One drive, so `rig.fd` is `nvme0.img`, the file the internal I/O with one drive ends in.
  Rig rig(1);
  std::vector<uint8_t> buf(4096, 0x5A);
  uint64_t pos = 0;
  for (auto _ : state) {
    ssize_t n = write ? ::pwrite(rig.fd, buf.data(), buf.size(), static_cast<off_t>(pos))
                      : ::pread(rig.fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    benchmark::DoNotOptimize(n);
    // Same cycle as `internal_io`, so both touch the same 64 MiB of the file.
    pos = (pos + 4096) % (64 << 20);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_PlainPwrite(benchmark::State& state) { plain_io(state, true); }
void BM_PlainPread(benchmark::State& state) { plain_io(state, false); }

// Reading a module's shared state that did not change.
void BM_SharedStateRead(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize((*rig.host)->state_view("driver"));
}

// The arguments are drive counts, to see whether a request to the last of 32 drives costs more
// than one to a single drive.
BENCHMARK(BM_InternalWrite)->Arg(1)->Arg(32);
BENCHMARK(BM_InternalRead)->Arg(1)->Arg(32);
BENCHMARK(BM_PlainPwrite);
BENCHMARK(BM_PlainPread);
BENCHMARK(BM_SharedStateRead)->Arg(1)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
