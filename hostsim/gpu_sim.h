// The simulated GPU: devices of the host description, device memory, host
// registrations, streams, and the CPU stand-in of the service's device
// kernels.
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
//   "bg_rate" sectors per second that background operations advance
//   (default 1<<22; set_bg_rate() changes it while the host runs),
//   "cc_findings" [{"dg","at","pos","kind"}]: inconsistencies a
//   consistency check of drive group "dg" finds when its sweep passes
//   sector "at" (see add_cc_finding()).
//
// The device kernels do not move data. They do what the host expects of
// them: the set-up kernels run and return; the two main grids run until the
// IPC page's requested and running versions differ, keep every warp's
// heartbeat word cleared, run the background operation of the first drive
// group that needs one (rebuild, initialisation, resync, consistency check)
// at "bg_rate", and apply the reports posted with post_report().
#pragma once

#include <cstdint>
#include <vector>

#include "hostsim/host.h"

namespace hostsim::gpu {

// Queues a report that the running device kernels make next (in order).
// Kinds:
//   {"kind":"pd_state","instance":i,"state":3|6}   drive failed / missing
//   {"kind":"dma_errors","instance":i,"count":n}   dma_err_cnt[i] := n
//   {"kind":"stall","kernel":1|2,"block":b,"warp":w}    warp stops clearing
//   {"kind":"unstall","kernel":1|2,"block":b,"warp":w}
//   {"kind":"cc_events","events":[u64,...]}         pending consistency-check
//                                                   events
//   {"kind":"bg","dg":d,"done":x,"total":y}         background progress as given
//     (optional "rebuild_inst":[i,...]); it then stays as given for the
//     rest of the generation
//   {"kind":"assert","printf":[record,...]}        printf records, then
//                                                   gpu_assert := 1 and trap
//     record: {"format":"text","args":[arg,...]} with arg {"u":n} (4-byte),
//     {"u64":n}, {"f":x} (4-byte float), {"d":x} (double), {"s":"text"}
//     (at most 8 bytes), {"size":n,"raw":u64} (any slot size);
//     or {"hex":"512 hex digits"} for a raw 256-byte record.
// Reports are kept in the host's state ("gpu_reports"), so control commands
// of other processes can post them too.
void post_report(Host& host, const json& report);

// The rate, in sectors per second, at which the device kernels advance
// background operations from now on (every process of the host sees it).
void set_bg_rate(Host& host, double sectors_per_second);
// An inconsistency the device finds: when a consistency check of drive group
// `dg` sweeps past sector `at` (the unit of bg_done), the device adds the
// entry kind << 56 | pos to its event list and raises cc_event_pending.
// `kind` 0 takes the check's policy: 3 (repaired) under auto-fix, else 1
// (found). Each finding is reported once per sweep that passes it.
void add_cc_finding(Host& host, int dg, uint64_t at, uint64_t pos, unsigned kind = 0);
void clear_cc_findings(Host& host);

// What a test can look at.
struct Inspect {
  int primary_ctx_refs = 0;      // of ordinal 0
  size_t device_allocations = 0;  // cudaMalloc/cuMemAlloc blocks alive
  size_t host_registrations = 0;
  size_t live_streams = 0;
  int running_grids = 0;          // main-grid kernels running now
  unsigned locked_clock = 0;      // 0: not locked
  int pending_driver_model = -1;  // -1: none requested
  int compute_mode = 0;
};
Inspect inspect(Host& host);

// Clock readings the management library answers next (one per read), before
// it falls back to the configured clock (capped by a locked clock).
void script_clocks(Host& host, const std::vector<unsigned>& mhz);

// Blocks until every running main grid has returned (at most `ms`); true
// when none runs.
bool wait_grids_idle(Host& host, int ms);

}  // namespace hostsim::gpu

// ---------------------------------------------------------------------------
// Internals shared by cuda.cc, nvml.cc and gpu_sim.cc.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "hostsim/cuda.h"

namespace hostsim::gpu::detail {

using cuda::cudaError_t;

// Device addresses: cudaMalloc blocks and device variables at kDevTag + n;
// registered host memory at kMapTag + its host address. Neither is a valid
// host address.
inline constexpr uint64_t kDevTag = 0xD000000000000000ull;
inline constexpr uint64_t kMapTag = 0xB000000000000000ull;
inline bool is_device_address(uint64_t a) {
  return (a & 0xF000000000000000ull) == kDevTag || (a & 0xF000000000000000ull) == kMapTag;
}

struct GpuDesc {
  std::string name;
  int major = 7, minor = 5, sm_count = 40;
  size_t smem = 49152, smem_optin = 65536;
  int driver_model = 1;  // NVML_DRIVER_WDM (TCC)
  int driver_version = 12020;
  int pci_domain = 0, pci_bus = 1, pci_device = 0;
  uint8_t uuid[16] = {};
  std::string uuid_text;
  size_t stack_size = 1024;
  unsigned sm_clock = 1800;
  bool p2p_tokens = true;
  size_t memory = size_t{8} << 30;
  double bg_rate = double(1 << 22);
  json cc_findings = json::array();
  // Runtime state.
  int ctx_refs = 0;
  unsigned flags = 0;
  int pending_model = -1;
  int compute_mode = 0;
  unsigned locked_clock = 0;
  std::deque<unsigned> clock_script;
};

struct Alloc {
  uint64_t base = 0;
  size_t size = 0;
  uint8_t* data = nullptr;  // allocated on first access, zero-filled
  std::string symbol;       // device variable name, empty for cudaMalloc
  bool driver_api = false;  // cuMemAlloc
  std::vector<uint8_t> init;
};

struct Reg {
  uintptr_t host = 0;
  size_t size = 0;
  unsigned flags = 0;
};

struct Stream {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<cudaError_t()>> q;
  bool busy = false;
  bool stop = false;
  cudaError_t error = cuda::cudaSuccess;
  std::thread th;
};

struct FuncAttr {
  int max_dynamic = 49152;
  int carveout = -1;
};

struct KernelCall {
  std::string name;
  cuda::dim3 grid, block;
  std::vector<uint64_t> args;  // each argument's value widened to 64 bits
  size_t shared_mem = 0;
};

// The device-side state of the service's kernels.
struct DeviceState {
  uint8_t* ipc = nullptr;  // host view of the IPC page handed to f78
  uint64_t ipc_dev = 0;
  int cpu_nr = 0, qp_nr = 0, primary_blocks = 0;
  bool trapped = false;
  std::set<std::tuple<int, int, int>> stalled;  // kernel, block, warp
  // Background operation of this generation.
  uint64_t generation_seen = ~0ull;
  bool bg_manual = false;
  int bg_dg = -1;
  double bg_done = 0;
  uint64_t bg_total = 0;
  // A consistency check: its policy and the sweep position up to which its
  // findings have been reported.
  bool bg_cc = false;
  uint8_t cc_policy = 0;
  uint64_t cc_reported_to = 0;
  std::chrono::steady_clock::time_point bg_last{};
  std::chrono::steady_clock::time_point reports_last{};
};

class Sim {
 public:
  explicit Sim(Host& host);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  Host& host;
  std::mutex mu;
  std::condition_variable cv;  // grids idle / shutdown
  std::vector<GpuDesc> gpus;
  std::map<uint64_t, Alloc> allocs;  // by base
  uint64_t next_dev = kDevTag + 0x10000;
  std::map<uintptr_t, Reg> regs;  // by host address
  std::map<std::string, uint64_t> symbols;
  std::map<std::string, FuncAttr> func_attrs;
  std::map<cuda::CUstream_st*, std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<Stream>> retired;
  uintptr_t next_stream = 0x1000;
  DeviceState dev;
  int running_grids = 0;
  std::atomic<bool> shutdown{false};

  // Callers hold `mu` for the *_locked calls.
  // Host view of [addr, addr+len) of device memory; null with `err` set when
  // the range is not device memory (a host pointer, an unknown or freed
  // block, a range past its end).
  uint8_t* resolve_locked(uint64_t addr, size_t len, cudaError_t& err);
  uint8_t* resolve(uint64_t addr, size_t len, cudaError_t& err) {
    std::lock_guard<std::mutex> g(mu);
    return resolve_locked(addr, len, err);
  }
  uint64_t alloc_locked(size_t size, bool driver_api);
  cudaError_t free_locked(uint64_t addr, bool driver_api);
  // Device address of a registered variable (created on first use).
  cudaError_t symbol_locked(const std::string& name, uint64_t& addr, size_t& size);

  cudaError_t enqueue(cuda::cudaStream_t s, std::function<cudaError_t()> op);
  std::shared_ptr<Stream> find_stream_locked(cuda::cudaStream_t s);
  cudaError_t launch(const KernelCall& call, cuda::cudaStream_t s);
  void synchronize_all();

  // Device-side helpers used by the kernels.
  bool read_symbol(const std::string& name, void* out, size_t len, size_t offset = 0);
  bool write_symbol(const std::string& name, const void* in, size_t len, size_t offset = 0);
};

// The simulator of the current host with the host kept alive, or null.
struct Current {
  std::shared_ptr<Host> host;
  Sim* sim = nullptr;
  explicit operator bool() const { return sim != nullptr; }
};
Current current();

// Body of a stream's thread: runs the queued operations in order.
void stream_worker(Stream* st);

// Process-wide registry of the device image.
struct ImageVar {
  std::string name;
  size_t size = 0;
  bool constant = false;
  std::vector<uint8_t> init;
};
bool image_has_function(const std::string& name);
const ImageVar* image_find_var(const std::string& name);

// The CPU stand-in of a kernel: argument sizes and body. The body runs on the
// stream's thread and answers the launch's completion status.
struct StandIn {
  std::vector<size_t> arg_sizes;
  std::function<cudaError_t(Sim&, const KernelCall&)> body;
};
const StandIn* find_stand_in(const std::string& name);

}  // namespace hostsim::gpu::detail

namespace hostsim {
// Adds the kernel driver's DMA requests (driver_dma.cc); called by
// register_modules().
void register_driver_dma();
}  // namespace hostsim
