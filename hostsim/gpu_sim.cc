/*
 * Runs a host's simulated GPUs. A Sim built from the machine's "gpus" list owns device memory
 * blocks, host registrations, named device variables and streams, all guarded by its `mu`. A
 * launch is checked, journaled and queued on a stream whose worker thread calls run_grid, which
 * starts one thread per warp to run the registered kernel body. Warps reach device memory through
 * warp::at and warp::variable, and their heartbeats call tick, which moves injected-fault reports
 * from host state into the device code's IPC page. The cudaRegister* entry points fill a
 * process-wide image registry, and an image becomes visible only once it is marked complete.
 */
#include "hostsim/gpu_sim.h"

#include "hostsim/gpu_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostsim::gpu {
namespace detail {

using namespace hostsim::cuda;

namespace {

// Formats the 16 bytes as hex groups of 4-2-2-2-6 bytes after a "GPU-" prefix, which is 40
// characters and fits the buffer.
std::string uuid_text_of(const uint8_t u[16]) {
  char buf[64];
  std::snprintf(buf, sizeof buf,
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  return buf;
}

// An entry that is not an object is read as an empty object, so every field takes its default.
// pci_bus defaults to 1 + ordinal, which gives each GPU its own bus. Any driver_model other than
// "WDDM" becomes 1.
GpuDesc parse_gpu(const json& given, int ordinal) {
  const json j = given.is_object() ? given : json::object();
  GpuDesc d;
  d.name = j.value("name", std::string("Simulated GPU"));
  d.major = j.value("major", 7);
  d.minor = j.value("minor", 5);
  d.sm_count = j.value("sm_count", 40);
  d.smem = j.value("shared_mem_per_block", size_t{49152});
  d.smem_optin = j.value("shared_mem_per_block_optin", size_t{65536});
  d.driver_model = j.value("driver_model", std::string("TCC")) == "WDDM" ? 0 : 1;
  d.driver_version = j.value("driver_version", 12020);
  d.pci_domain = j.value("pci_domain", 0);
  d.pci_bus = j.value("pci_bus", 1 + ordinal);
  d.pci_device = j.value("pci_device", 0);
  d.stack_size = j.value("stack_size", size_t{1024});
  d.sm_clock = j.value("sm_clock_mhz", 1800u);
  d.p2p_tokens = j.value("p2p_tokens", true);
  d.memory = j.value("memory", size_t{8} << 30);
  std::string hex = j.value("uuid", std::string());
  // The default uuid bytes depend on the ordinal, so two GPUs without a "uuid" still differ. Only
  // a string of exactly 32 hex digits replaces them.
  for (int i = 0; i < 16; ++i) d.uuid[i] = uint8_t(0x5A + i * 7 + ordinal);
  if (hex.size() == 32) {
    for (int i = 0; i < 16; ++i) d.uuid[i] = uint8_t(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  d.uuid_text = uuid_text_of(d.uuid);
  return d;
}

// ---- Image registry (process-wide) ---------------------------------------
struct Image {
  std::string name;
  std::vector<ImageFunc> funcs;
  std::vector<ImageVar> vars;
  // Lookups skip an image until cudaRegisterFatBinaryEnd sets this, so a half-registered image is
  // never used.
  bool complete = false;
};
std::mutex& image_mu() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<Image>>& images() {
  static std::vector<std::unique_ptr<Image>> v;
  return v;
}

}  // namespace

// The operation runs with the stream's lock released, so enqueue can add work meanwhile. `busy`
// covers the time while an operation runs, which lets a waiter tell that the queue emptying is not
// the same as the work being finished. Only the first failing operation's error is kept. The loop
// exits only when stop is set and the queue is empty, so queued work always runs before the thread
// ends.
void stream_worker(Stream* st) {
  std::unique_lock<std::mutex> l(st->m);
  for (;;) {
    st->cv.wait(l, [&] { return !st->q.empty() || st->stop; });
    if (st->q.empty()) return;  // stopped and drained
    auto op = std::move(st->q.front());
    st->q.pop_front();
    st->busy = true;
    l.unlock();
    cudaError_t e = op();
    l.lock();
    st->busy = false;
    if (e != cudaSuccess && st->error == cudaSuccess) st->error = e;
    st->cv.notify_all();
  }
}

const ImageFunc* image_find_function(const std::string& name) {
  std::lock_guard<std::mutex> g(image_mu());
  for (auto& im : images())
    if (im->complete)
      for (auto& f : im->funcs)
        if (f.name == name) return &f;
  return nullptr;
}

bool image_has_function(const std::string& name) { return image_find_function(name) != nullptr; }

const ImageVar* image_find_var(const std::string& name) {
  std::lock_guard<std::mutex> g(image_mu());
  for (auto& im : images())
    if (im->complete)
      for (auto& v : im->vars)
        if (v.name == name) return &v;
  return nullptr;
}

// ---- Sim -------------------------------------------------------------------
Sim::Sim(Host& h) : host(h) {
  // GPUs get their ordinals from their position in the "gpus" array.
  auto m_view = host.view();
  const json& m = *m_view;
  if (m.contains("gpus") && m["gpus"].is_array()) {
    int i = 0;
    for (auto& g : m["gpus"]) gpus.push_back(parse_gpu(g, i++));
  }
}

// Streams are gathered under `mu` but stopped and joined outside it, so their last operations can
// still take `mu`. Bumping g_unmapped before the blocks are freed makes every warp drop the ranges
// it cached.
Sim::~Sim() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [k, s] : streams) all.push_back(s);
    for (auto& s : retired) all.push_back(s);
    streams.clear();
    retired.clear();
  }
  for (auto& s : all) {
    {
      std::lock_guard<std::mutex> g(s->m);
      s->stop = true;
    }
    s->cv.notify_all();
    if (s->th.joinable()) s->th.join();
  }
  g_unmapped.fetch_add(1, std::memory_order_acq_rel);
  for (auto& [b, a] : allocs) std::free(a.data);
}

std::atomic<uint64_t> g_unmapped{0};

uint8_t* Sim::resolve_locked(uint64_t addr, size_t len, cudaError_t& err, uint64_t* range) {
  err = cudaErrorInvalidValue;
  uint64_t tag = addr & 0xF000000000000000ull;
  // A mapped address is kMapTag plus the host address, so the host pointer is just the difference.
  // The address must fall inside a registration made with cudaHostRegisterMapped.
  if (tag == kMapTag) {
    uintptr_t h = uintptr_t(addr - kMapTag);
    // upper_bound and a step back find the block or registration with the greatest base not above
    // the address. The checks that follow allow a zero-length access at the very end.
    auto it = regs.upper_bound(h);
    if (it == regs.begin()) return nullptr;
    --it;
    const Reg& r = it->second;
    if (!(r.flags & cudaHostRegisterMapped)) return nullptr;
    if (h < r.host || h - r.host > r.size || len > r.size - (h - r.host)) return nullptr;
    err = cudaSuccess;
    if (range) {
      range[0] = kMapTag + r.host;
      range[1] = r.size;
      range[2] = r.host;
    }
    return reinterpret_cast<uint8_t*>(h);
  }
  if (tag != kDevTag) return nullptr;
  auto it = allocs.upper_bound(addr);
  if (it == allocs.begin()) return nullptr;
  --it;
  Alloc& a = it->second;
  if (addr - a.base > a.size || len > a.size - (addr - a.base)) return nullptr;
  // Block memory is allocated lazily and zero-filled, with at least 1 byte, so that even a
  // zero-size block resolves. A device variable's initial bytes are copied in on first access.
  if (!a.data) {
    a.data = static_cast<uint8_t*>(std::calloc(1, std::max<size_t>(a.size, 1)));
    if (!a.data) {
      err = cudaErrorMemoryAllocation;
      return nullptr;
    }
    if (!a.init.empty()) std::memcpy(a.data, a.init.data(), std::min(a.init.size(), a.size));
  }
  err = cudaSuccess;
  if (range) {
    range[0] = a.base;
    range[1] = a.size;
    range[2] = reinterpret_cast<uintptr_t>(a.data);
  }
  return a.data + (addr - a.base);
}

uint64_t Sim::alloc_locked(size_t size, bool driver_api) {
  Alloc a;
  a.base = next_dev;
  a.size = size;
  a.driver_api = driver_api;
  // The size is rounded up to 64 KiB and then a 64 KiB gap is added. A 100-byte block moves
  // next_dev by 0x20000, and a 0x10001-byte block by 0x30000. Because next_dev only grows, the new
  // block has the highest base, which is what rbegin returns.
  next_dev += (std::max<size_t>(size, 1) + 0xFFFF) & ~uint64_t{0xFFFF};
  next_dev += 0x10000;  // a gap, so that an overrun is not the next block
  allocs[a.base] = std::move(a);
  return allocs.rbegin()->first;
}

cudaError_t Sim::free_locked(uint64_t addr, bool driver_api) {
  auto it = allocs.find(addr);
  // Device variables cannot be freed, and a block must be freed through the same API that
  // allocated it (cudaMalloc or cuMemAlloc).
  if (it == allocs.end() || !it->second.symbol.empty() || it->second.driver_api != driver_api)
    return cudaErrorInvalidDevicePointer;
  // Warps compare this counter against the ranges they cached, so freed memory is never reached
  // through a cache.
  g_unmapped.fetch_add(1, std::memory_order_acq_rel);
  std::free(it->second.data);
  allocs.erase(it);
  return cudaSuccess;
}

cudaError_t Sim::symbol_locked(const std::string& name, uint64_t& addr, size_t& size) {
  auto it = symbols.find(name);
  if (it != symbols.end()) {
    addr = it->second;
    size = allocs[addr].size;
    return cudaSuccess;
  }
  // On first use a variable gets its own block, seeded later from the image's initial bytes, and
  // every later call returns that same address.
  const ImageVar* v = image_find_var(name);
  if (!v) return cudaErrorInvalidSymbol;
  addr = alloc_locked(v->size, false);
  allocs[addr].symbol = name;
  allocs[addr].init = v->init;
  symbols[name] = addr;
  size = v->size;
  return cudaSuccess;
}

std::shared_ptr<Stream> Sim::find_stream_locked(cudaStream_t s) {
  auto it = streams.find(s);
  return it == streams.end() ? nullptr : it->second;
}

cudaError_t Sim::enqueue(cudaStream_t s, std::function<cudaError_t()> op) {
  // The null stream runs the operation right away on the caller's thread and returns its error.
  if (!s) return op();
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> g(mu);
    st = find_stream_locked(s);
  }
  if (!st) return cudaErrorInvalidResourceHandle;
  {
    std::lock_guard<std::mutex> g(st->m);
    st->q.push_back(std::move(op));
  }
  st->cv.notify_all();
  return cudaSuccess;
}

cudaError_t Sim::launch(const KernelCall& call, cudaStream_t s) {
  const ImageFunc* k = image_find_function(call.name);
  if (!k || !k->body) return cudaErrorInvalidDeviceFunction;
  // The product is taken in 64 bits so large dimensions cannot wrap. For example, grid 4x2x1 with
  // block 256x1x1 gives 8 blocks of 256 threads.
  uint64_t blocks = uint64_t(call.grid.x) * call.grid.y * call.grid.z;
  uint64_t threads = uint64_t(call.block.x) * call.block.y * call.block.z;
  if (blocks == 0 || threads == 0 || threads > 1024) return cudaErrorInvalidConfiguration;
  {
    std::lock_guard<std::mutex> g(mu);
    // operator[] adds default attributes for a kernel never configured, so its dynamic shared
    // memory limit is 49152 bytes.
    FuncAttr fa = func_attrs[call.name];
    if (call.shared_mem > size_t(fa.max_dynamic)) return cudaErrorInvalidValue;
    if (s && !find_stream_locked(s)) return cudaErrorInvalidResourceHandle;
  }
  host.journal().record("cudaLaunchKernel",
                        {{"kernel", call.name}, {"grid", blocks}, {"block", threads},
                         {"shared_mem", call.shared_mem}, {"args", call.args}});
  const ImageFunc* fn = k;
  // The call is copied into the queued operation because the caller's KernelCall may be gone by
  // the time the stream runs it.
  KernelCall c = call;
  return enqueue(s, [this, fn, c]() { return run_grid(*fn, c); });
}

void Sim::synchronize_all() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto& [k, s] : streams) all.push_back(s);
    for (auto& s : retired) all.push_back(s);
  }
  for (auto& s : all) {
    std::unique_lock<std::mutex> l(s->m);
    // Waits until each stream's queue is empty and its worker is not inside an operation.
    s->cv.wait(l, [&] { return s->q.empty() && !s->busy; });
  }
  // Retired streams whose work is done can go.
  std::vector<std::shared_ptr<Stream>> done;
  {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = retired.begin(); it != retired.end();) {
      std::lock_guard<std::mutex> sg((*it)->m);
      if ((*it)->q.empty() && !(*it)->busy) {
        done.push_back(*it);
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Retired threads are joined only after `mu` is released.
  for (auto& s : done)
    if (s->th.joinable()) s->th.join();
}

bool Sim::read_symbol(const std::string& name, void* out, size_t len, size_t offset) {
  std::lock_guard<std::mutex> g(mu);
  uint64_t a;
  size_t sz;
  // The check is written as len > sz - offset so it cannot overflow. With sz 8, offset 4 and len 8
  // the call fails, and with len 4 it reads bytes 4 to 7.
  if (symbol_locked(name, a, sz) != cudaSuccess || offset > sz || len > sz - offset) return false;
  cudaError_t e;
  uint8_t* p = resolve_locked(a + offset, len, e);
  if (!p) return false;
  std::memcpy(out, p, len);
  return true;
}

bool Sim::write_symbol(const std::string& name, const void* in, size_t len, size_t offset) {
  std::lock_guard<std::mutex> g(mu);
  uint64_t a;
  size_t sz;
  if (symbol_locked(name, a, sz) != cudaSuccess || offset > sz || len > sz - offset) return false;
  cudaError_t e;
  uint8_t* p = resolve_locked(a + offset, len, e);
  if (!p) return false;
  std::memcpy(p, in, len);
  return true;
}

Current current() {
  Current c;
  c.host = Host::current();
  if (c.host) c.sim = &c.host->state<Sim>();
  return c;
}

// ---- Faults of a misbehaving device ---------------------------------------------
namespace {

// IPC page offsets the injected faults write.
constexpr size_t kPdState = 2320, kDmaErr = 3392, kGpuAssert = 3520;

template <class T>
void st(uint8_t* ipc, size_t off, T v) {
  // An atomic store, so device code polling this word never sees a partly written value.
  std::atomic_ref<T>(*reinterpret_cast<T*>(ipc + off)).store(v);
}

// A "hex" field fills the 256-byte record directly. Otherwise the record holds a 2-byte marker,
// then at byte 2 the offset of the format text past byte 8, which is 16 per argument. At byte 8 +
// 16i sits each argument's 4-byte size with its 8-byte value 8 bytes further on. With 3 arguments,
// the format starts at byte 56 and gets 199 bytes. The zeroed final byte keeps it terminated.
void build_printf_record(const json& r, uint8_t rec[256]) {
  std::memset(rec, 0, 256);
  if (r.contains("hex")) {
    std::string hex = r["hex"].get<std::string>();
    for (size_t i = 0; i < 256 && 2 * i + 1 < hex.size(); ++i)
      rec[i] = uint8_t(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    return;
  }
  uint16_t magic = 0xC811;
  std::memcpy(rec, &magic, 2);
  json args = r.value("args", json::array());
  size_t nargs = std::min<size_t>(args.size(), 14);
  uint16_t off = uint16_t(16 * std::max<size_t>(nargs, 1));
  std::memcpy(rec + 2, &off, 2);
  for (size_t i = 0; i < nargs; ++i) {
    const json& a = args[i];
    uint8_t* slot = rec + 8 + 16 * i;
    uint32_t size = 8;
    uint64_t val = 0;
    if (a.contains("u")) {
      size = 4;
      uint32_t v = uint32_t(a["u"].get<int64_t>());
      val = v;
    } else if (a.contains("u64")) {
      val = a["u64"].get<uint64_t>();
    } else if (a.contains("f")) {
      size = 4;
      float f = a["f"].get<float>();
      std::memcpy(&val, &f, 4);
    } else if (a.contains("d")) {
      double dv = a["d"].get<double>();
      std::memcpy(&val, &dv, 8);
    } else if (a.contains("s")) {
      std::string t = a["s"].get<std::string>();
      size = uint32_t(std::min<size_t>(t.size(), 8));
      std::memcpy(&val, t.data(), size);
    } else if (a.contains("size")) {
      size = a["size"].get<uint32_t>();
      val = a.value("raw", uint64_t{0});
    }
    std::memcpy(slot, &size, 4);
    std::memcpy(slot + 8, &val, 8);
  }
  std::string fmt = r.value("format", std::string());
  size_t room = 256 - 8 - off - 1;
  std::memcpy(rec + 8 + off, fmt.data(), std::min(fmt.size(), room));
}

void write_printf(Sim& s, const json& records) {
  uint64_t buf = 0, wptr = 0;
  uint32_t len = 0;
  if (!s.read_symbol("globalPrintfBuffer", &buf, 8) || !s.read_symbol("printfBufferLength", &len, 4) ||
      !s.read_symbol("printfBufferPtr", &wptr, 8) || buf == 0 || len < 256)
    return;
  cudaError_t e;
  uint8_t* base = s.resolve(buf, len, e);
  if (!base) return;
  // The write position is taken modulo the buffer and rounded down to a 256-byte record. With len
  // 1024 and wptr 900 past buf, records go at 768 and then, wrapping, at 0, and the pointer is
  // left at buf + 256.
  uint64_t off = (wptr >= buf ? (wptr - buf) % len : 0) & ~uint64_t{255};
  for (auto& r : records) {
    if (off + 256 > len) off = 0;
    build_printf_record(r, base + off);
    off += 256;
  }
  uint64_t np = buf + off % len;
  s.write_symbol("printfBufferPtr", &np, 8);
}

// Applies one report; true when the device asserted.
bool apply_report(Sim& s, uint8_t* ipc, const json& r) {
  std::string kind = r.value("kind", std::string());
  if (kind == "pd_state") {
    unsigned i = r.value("instance", 0u);
    if (i < 32) st<uint32_t>(ipc, kPdState + 4 * i, r.value("state", 3u));
  } else if (kind == "dma_errors") {
    unsigned i = r.value("instance", 0u);
    if (i < 32) st<uint32_t>(ipc, kDmaErr + 4 * i, r.value("count", 0u));
  } else if (kind == "stall" || kind == "unstall") {
    // Stall keys default to kernel 1, block 0 and warp 0. stalled_count lets heartbeats skip the
    // lock while no warp is stalled.
    auto key = std::make_tuple(r.value("kernel", 1), r.value("block", 0), r.value("warp", 0));
    std::lock_guard<std::mutex> g(s.mu);
    if (kind == "stall")
      s.dev.stalled.insert(key);
    else
      s.dev.stalled.erase(key);
    s.dev.stalled_count.store(s.dev.stalled.size(), std::memory_order_release);
  } else if (kind == "assert") {
    write_printf(s, r.value("printf", json::array()));
    st<uint32_t>(ipc, kGpuAssert, 1);
    return true;
  }
  return false;
}

std::vector<json> take_reports(Host& host) {
  std::vector<json> out;
  // The reports are copied out and the list cleared in one update of host state, so each report is
  // taken only once.
  host.update_state("gpu_reports", [&](json& j) {
    if (!j.is_object() || !j.contains("reports")) return;
    for (auto& r : j["reports"]) out.push_back(r);
    j["reports"] = json::array();
  });
  return out;
}

thread_local const WarpContext* t_warp = nullptr;

// These numbers are the WarpContext::kernel values that stall reports name; every other kernel is
// 0.
int kernel_number(const std::string& name) {
  if (name == "gpu_nvme_main") return 1;
  if (name == "gpu_k2") return 2;
  return 0;
}

// The device code's IPC page: the pointer its set-up kernel keeps in the
// device variable "ipc".
uint8_t* device_ipc_page(Sim& s) {
  uint64_t p = 0;
  if (!s.read_symbol("ipc", &p, 8) || p == 0) return nullptr;
  cudaError_t e;
  return s.resolve(p, 4096, e);
}

}  // namespace

const WarpContext* this_warp() { return t_warp; }

// There is one thread per warp, with warps rounded up to 32 threads: a 100-thread block has 4
// warps, so 8 such blocks run 32 threads.
cudaError_t Sim::run_grid(const ImageFunc& fn, const KernelCall& c) {
  const int kernel = kernel_number(c.name);
  unsigned blocks = c.grid.x * c.grid.y * c.grid.z;
  unsigned warps = (c.block.x * c.block.y * c.block.z + 31) / 32;
  {
    std::lock_guard<std::mutex> g(mu);
    // trapped is reset only when no other grid is running, so a trap raised in a concurrent grid
    // still reaches that grid's result.
    if (running_grids == 0) dev.trapped = false;
    ++running_grids;
  }
  if (kernel == 1) {
    // A new generation: its IPC page takes the reports from now on.
    std::lock_guard<std::mutex> t(dev.tick_mu);
    dev.ipc = device_ipc_page(*this);
  }
  std::atomic<bool> faulted{false};
  // ctx is sized before any thread starts, so the references the threads keep stay valid until
  // they are joined.
  std::vector<WarpContext> ctx(size_t(blocks) * warps);
  std::vector<std::thread> threads;
  threads.reserve(ctx.size());
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned w = 0; w < warps; ++w) {
      WarpContext& x = ctx[size_t(b) * warps + w];
      x = {this, kernel, b, blocks, w, warps, &faulted};
      threads.emplace_back([&x, &fn, &c] {
        t_warp = &x;
        fn.body(c.args.data());
        t_warp = nullptr;
      });
    }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> g(mu);
  --running_grids;
  // A trap takes precedence over an illegal address.
  if (dev.trapped) return cudaErrorAssert;
  return faulted ? cudaErrorIllegalAddress : cudaSuccess;
}

void Sim::tick() {
  // Reports are rare: without a new one a heartbeat costs a read of the
  // module's counter in shared memory. The counter is read before the
  // reports, so one posted in between is seen at the next heartbeat.
  const uint64_t gen = host.shared().generation("gpu_reports");
  if (gen == dev.reports_seen.load(std::memory_order_acquire)) return;
  // Only one warp applies reports; the others skip the step instead of waiting. Nothing is applied
  // until a primary grid has found an IPC page.
  std::unique_lock<std::mutex> t(dev.tick_mu, std::try_to_lock);
  if (!t.owns_lock() || !dev.ipc) return;
  dev.reports_seen.store(gen, std::memory_order_release);
  auto view = host.state_view("gpu_reports");
  // Checking the read-only view first avoids writing host state when there is nothing to take.
  if (!view->is_object() || !view->contains("reports") || (*view)["reports"].empty()) return;
  uint8_t* ipc = dev.ipc;
  for (auto& r : take_reports(host))
    if (!dev.trapped && apply_report(*this, ipc, r)) dev.trapped = true;
}

}  // namespace detail

namespace warp {

using detail::this_warp;

unsigned block() { return this_warp() ? this_warp()->block : 0; }
unsigned blocks() { return this_warp() ? this_warp()->blocks : 1; }
unsigned index() { return this_warp() ? this_warp()->warp : 0; }
unsigned count() { return this_warp() ? this_warp()->warps : 1; }

// The ranges a warp resolved last: a warp looks up the same few blocks and
// registrations (its queues, the IPC page, the DMA pools) all the time, and
// the simulator's lock is then not taken for each look.
struct AtRange {
  const detail::Sim* sim = nullptr;
  uint64_t unmapped = 0;
  uint64_t first = 0, size = 0, host = 0;
};
// Four entries reused in turn. An entry counts only for the same Sim and only while g_unmapped is
// unchanged since it was cached.
thread_local AtRange t_ranges[4];
thread_local unsigned t_next_range = 0;

void* at(uint64_t gpu_pointer, size_t len) {
  const auto* w = this_warp();
  if (!w) return nullptr;
  const uint64_t unmapped = detail::g_unmapped.load(std::memory_order_acquire);
  for (const AtRange& r : t_ranges)
    if (r.sim == w->sim && r.unmapped == unmapped && gpu_pointer >= r.first &&
        gpu_pointer - r.first <= r.size && len <= r.size - (gpu_pointer - r.first))
      return reinterpret_cast<uint8_t*>(r.host) + (gpu_pointer - r.first);
  cuda::cudaError_t e;
  uint64_t range[3];
  void* p;
  {
    std::lock_guard<std::mutex> g(w->sim->mu);
    p = w->sim->resolve_locked(gpu_pointer, len, e, range);
  }
  // A failed lookup marks the warp's grid as faulted, so the grid ends with
  // cudaErrorIllegalAddress.
  if (!p) {
    if (w->faulted) *w->faulted = true;
    return p;
  }
  // The whole block or registration is cached, so later accesses anywhere inside it skip `mu`.
  t_ranges[t_next_range++ % 4] = {w->sim, unmapped, range[0], range[1], range[2]};
  return p;
}

void* variable(const char* name, size_t* size) {
  const auto* w = this_warp();
  if (!w) return nullptr;
  uint64_t addr;
  size_t sz;
  std::lock_guard<std::mutex> g(w->sim->mu);
  if (w->sim->symbol_locked(name, addr, sz) != cuda::cudaSuccess) return nullptr;
  cuda::cudaError_t e;
  // The whole variable is resolved, which also allocates and seeds it on first access; `size` is
  // written only on success.
  void* p = w->sim->resolve_locked(addr, sz, e);
  if (p && size) *size = sz;
  return p;
}

void heartbeat(uint32_t* word) {
  const auto* w = this_warp();
  if (!w) return;
  w->sim->tick();
  bool stalled = false;
  if (w->sim->dev.stalled_count.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> g(w->sim->mu);
    stalled = w->sim->dev.stalled.count({w->kernel, int(w->block), int(w->warp)}) != 0;
  }
  // An unstalled warp clears the word; a stalled warp leaves it untouched.
  if (!stalled) std::atomic_ref<uint32_t>(*word).store(0);
}

bool trapped() {
  const auto* w = this_warp();
  return w && w->sim->dev.trapped;
}

void trap() {
  if (const auto* w = this_warp()) w->sim->dev.trapped = true;
}

}  // namespace warp

}  // namespace hostsim::gpu

// ---- Registration entry points -------------------------------------------------
namespace hostsim::cuda {

using hostsim::gpu::detail::ImageVar;

FatBinaryHandle cudaRegisterFatBinary(const char* image) {
  using namespace hostsim::gpu::detail;
  std::lock_guard<std::mutex> g(image_mu());
  auto im = std::make_unique<Image>();
  im->name = image ? image : "";
  auto* raw = im.get();
  images().push_back(std::move(im));
  // The handle is the Image itself; the registry owns it until cudaUnregisterFatBinary.
  return reinterpret_cast<FatBinaryHandle>(raw);
}

void cudaRegisterFunction(FatBinaryHandle h, const char* device_name, DeviceEntry body,
                          std::vector<size_t> arg_sizes) {
  using namespace hostsim::gpu::detail;
  std::lock_guard<std::mutex> g(image_mu());
  reinterpret_cast<Image*>(h)->funcs.push_back({device_name, body, std::move(arg_sizes)});
}

void cudaRegisterVar(FatBinaryHandle h, const char* name, size_t size, bool constant,
                     const void* init) {
  using namespace hostsim::gpu::detail;
  std::lock_guard<std::mutex> g(image_mu());
  ImageVar v;
  v.name = name;
  v.size = size;
  v.constant = constant;
  if (init) v.init.assign(static_cast<const uint8_t*>(init), static_cast<const uint8_t*>(init) + size);
  reinterpret_cast<Image*>(h)->vars.push_back(std::move(v));
}

void cudaRegisterFatBinaryEnd(FatBinaryHandle h) {
  using namespace hostsim::gpu::detail;
  std::lock_guard<std::mutex> g(image_mu());
  reinterpret_cast<Image*>(h)->complete = true;
}

void cudaUnregisterFatBinary(FatBinaryHandle h) {
  using namespace hostsim::gpu::detail;
  std::lock_guard<std::mutex> g(image_mu());
  auto& v = images();
  // Destroys the image, together with the functions and variables registered under it.
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::unique_ptr<Image>& p) {
                           return p.get() == reinterpret_cast<Image*>(h);
                         }),
          v.end());
}

}  // namespace hostsim::cuda
