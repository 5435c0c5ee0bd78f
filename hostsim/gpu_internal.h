// Internals of the simulated GPU shared by cuda.cc, nvml.cc and gpu_sim.cc:
// device memory, host registrations, streams, the device image and the warps
// that run its kernels. Tests may look inside; the service's
// code never includes it (gpu_sim.h is the public header).
#pragma once

#include <atomic>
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
#include "hostsim/gpu_sim.h"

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
  // Runtime state.
  int ctx_refs = 0;
  unsigned flags = 0;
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

// What the simulated GPU keeps of the running device code: the injected
// faults (see gpu_sim.h).
struct DeviceState {
  uint8_t* ipc = nullptr;  // host view of the device code's IPC page
  std::atomic<bool> trapped{false};
  std::set<std::tuple<int, int, int>> stalled;  // kernel, block, warp
  std::atomic<size_t> stalled_count{0};         // stalled.size(), read without `mu`
  std::atomic<uint64_t> reports_seen{~0ull};    // "gpu_reports" counter last looked at
  std::mutex tick_mu;  // one warp at a time applies reports
};

// A registered kernel.
struct ImageFunc {
  std::string name;
  cuda::DeviceEntry body = nullptr;
  std::vector<size_t> arg_sizes;
};

// The warp a thread of a running kernel is.
struct WarpContext {
  class Sim* sim = nullptr;
  int kernel = 0;  // 1 primary grid, 2 secondary grid, 0 any other
  unsigned block = 0, blocks = 1, warp = 0, warps = 1;
  std::atomic<bool>* faulted = nullptr;  // an access outside device memory
};
const WarpContext* this_warp();

class Sim {
 public:
  explicit Sim(Host& host);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  Host& host;
  std::mutex mu;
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

  // Callers hold `mu` for the *_locked calls.
  // Host view of [addr, addr+len) of device memory; null with `err` set when
  // the range is not device memory (a host pointer, an unknown or freed
  // block, a range past its end).
  // With `range`, also the whole block or registration that holds it: device
  // addresses [range[0], range[0] + range[1]) at host address range[2].
  uint8_t* resolve_locked(uint64_t addr, size_t len, cudaError_t& err, uint64_t* range = nullptr);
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
  // Runs every warp of a launch and waits for all of them.
  cudaError_t run_grid(const ImageFunc& fn, const KernelCall& call);
  // Applies the injected faults posted since the last look; called from the
  // warps' heartbeats.
  void tick();
  void synchronize_all();

  // Device-side helpers used by the kernels.
  bool read_symbol(const std::string& name, void* out, size_t len, size_t offset = 0);
  bool write_symbol(const std::string& name, const void* in, size_t len, size_t offset = 0);
};

// Counts what this process unmapped (device memory freed, host memory
// unregistered, a simulator ended), so that a warp may keep the ranges it
// resolved while the count stays.
extern std::atomic<uint64_t> g_unmapped;

// The simulator of the current host with the host kept alive, or null.
struct Current {
  std::shared_ptr<Host> host;
  Sim* sim = nullptr;
  explicit operator bool() const { return sim != nullptr; }
};
Current current();

// The driver model a GPU has (`given`, of machine.json, until a reboot
// applied a change) and the one a change asked for (-1: none). Both are
// host state, so every process sees the same answer.
int driver_model(Host& host, int ordinal, int given);
int pending_driver_model(Host& host, int ordinal);
void set_pending_driver_model(Host& host, int ordinal, int model);
// A reboot: every pending model becomes the GPU's model.
void apply_pending_driver_models(Host& host);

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

// The registered kernel of that name, or null.
const ImageFunc* image_find_function(const std::string& name);

}  // namespace hostsim::gpu::detail
