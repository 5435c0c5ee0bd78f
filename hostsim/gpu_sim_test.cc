// The simulated GPU: device and host addresses kept apart, kernels run one
// thread per warp, the faults it injects (and nothing else: background work
// is the device code's), and the management library's clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "hostsim/cuda.h"
#include "hostsim/gpu_internal.h"
#include "hostsim/gpu_sim.h"
#include "hostsim/host.h"
#include "hostsim/nvml.h"
#include "hostsim/testing.h"

namespace hostsim {
namespace {

using namespace hostsim::cuda;
using namespace std::chrono_literals;

// Small kernels of the test's own: f78 keeps the IPC page, the main grids
// clear their heartbeat words until the versions differ.
void t_f78(const uint64_t* a) {
  // Only block 0's warp 0 stores the page address, so the 4 x 16 warps of the launch write the ipc
  // variable once.
  if (gpu::warp::block() || gpu::warp::index()) return;
  // A page the device cannot reach leaves ipc untouched; KernelGivenAHostPointerFaults passes a
  // host address here and expects the stream to report cudaErrorIllegalAddress.
  if (!gpu::warp::at(a[0], 4096)) return;
  // The variable is shared by every kernel of the image; atomic_ref because the grids read it from
  // their own threads.
  auto* v = static_cast<uint64_t*>(gpu::warp::variable("ipc", nullptr));
  std::atomic_ref<uint64_t>(*v).store(a[0]);
}
// The other set-up kernels the image registers do nothing.
void t_none(const uint64_t*) {}
// `warps` is the warps per block of the grid's launch, so each warp owns one uint32 word at hb + 4
// * (block * warps + index); e.g. the primary grid's block 2, warp 11 uses word 2*12+11 = 35.
void t_grid(size_t hb, unsigned warps) {
  auto* v = static_cast<uint64_t*>(gpu::warp::variable("ipc", nullptr));
  // An ipc still 0 (f78 not run or refused) resolves to null and the warp returns at once.
  auto* ipc = static_cast<uint8_t*>(gpu::warp::at(std::atomic_ref<uint64_t>(*v).load(), 4096));
  if (!ipc) return;
  auto* word = reinterpret_cast<uint32_t*>(ipc + hb) + gpu::warp::block() * warps + gpu::warp::index();
  auto ld64 = [&](size_t off) { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ipc + off)).load(); };
  // Runs while the requested version (kReqVer) equals the running version (kRunVer): start() makes
  // them equal and stop() bumps the request, so each warp leaves within about one 5 ms sleep. A
  // trap also ends the loop.
  while (!gpu::warp::trapped() && ld64(2304) == ld64(2312)) {
    // heartbeat clears the word unless this warp is stalled, and is where the simulator applies
    // posted reports.
    if (gpu::warp::index() < warps) gpu::warp::heartbeat(word);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
// 384 threads per block give 12 warps, matching the launch in start(); the secondary's 1024
// threads give 32.
void t_primary(const uint64_t*) { t_grid(2760, 12); }
void t_secondary(const uint64_t*) { t_grid(2904, 32); }

// A device image with the test's kernels and the variables the simulator
// uses.
struct TestImage {
  // Runs at static initialisation through g_image, so every test finds the kernels and variables
  // by name. The brace lists are argument sizes matching what start() passes, e.g. f78 takes a
  // uint64 page address and an int32.
  TestImage() {
    FatBinaryHandle h = cudaRegisterFatBinary("gpu_sim_test image");
    cudaRegisterFunction(h, "f78", t_f78, {8, 4});
    for (const char* k : {"f79", "f80", "f81"}) cudaRegisterFunction(h, k, t_none, {4, 4});
    cudaRegisterFunction(h, "gpu_nvme_main", t_primary, {4});
    cudaRegisterFunction(h, "gpu_k2", t_secondary, {4});
    // The printf variables are what an assertion report writes to; cc_event_nr and cc_event_list
    // are read back to confirm no findings were added.
    cudaRegisterVar(h, "ipc", 8, false);
    cudaRegisterVar(h, "globalPrintfBuffer", 8, true);
    cudaRegisterVar(h, "printfBufferLength", 4, true);
    cudaRegisterVar(h, "printfBufferPtr", 8, false);
    cudaRegisterVar(h, "cc_event_nr", 4, false);
    cudaRegisterVar(h, "cc_event_list", 65536, false);
    const int32_t three = 3;
    // Registered with an initial value, which DeviceAndHostAddressesNeverMix reads back as 3.
    cudaRegisterVar(h, "three", 4, false, &three);
    cudaRegisterFatBinaryEnd(h);
  }
};
const TestImage g_image;

// IPC page offsets the host and the device agree on.
constexpr size_t kReqVer = 2304, kRunVer = 2312, kPdState = 2320, kBgDone = 2736,
                 kBgTotal = 2744, kBgDgId = 2752, kCcPending = 2754, kRebuildInstNr = 2756, kPrimaryHb = 2760, kSecondaryHb = 2904,
                 kDmaErr = 3392, kGpuAssert = 3520;

// One GPU at ordinal 0 with only the given keys; the rest take the defaults listed in gpu_sim.h.
json machine(const json& gpu = json::object()) {
  json m = json::object();
  m["gpus"] = json::array({gpu});
  return m;
}

class SimGpu : public ::testing::Test {
 protected:
  // Each test calls open() itself, since the GPU keys differ per test.
  void open(const json& gpu = json::object()) {
    host = std::make_unique<ScopedHost>(machine(gpu));
    // Mapped host memory is enabled before the registration below asks for a device address.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    // One page-aligned 4096-byte IPC page, zeroed so every version, heartbeat and counter starts
    // at 0.
    page = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096));
    std::memset(page, 0, 4096);
    // kBgDgId starts at -1; BackgroundWorkIsLeftToTheDeviceCode checks that it stays so.
    st<int16_t>(kBgDgId, -1);
    ASSERT_EQ(cudaHostRegister(page, 4096, cudaHostRegisterPortable | cudaHostRegisterMapped),
              cudaSuccess);
    void* d = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&d, page, 0), cudaSuccess);
    // The device-side address of the page, distinct from `page`; kernels are only ever given this
    // one.
    page_dev = reinterpret_cast<uint64_t>(d);
  }
  // The grids are stopped while the registration still exists, the registration is dropped before
  // the host goes, and the memory is freed last.
  void TearDown() override {
    if (s1) stop();
    if (page) cudaHostUnregister(page);
    host.reset();
    std::free(page);
  }
  template <class T>
  T ld(size_t off) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(page + off)).load();
  }
  template <class T>
  void st(size_t off, T v) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(page + off)).store(v);
  }
  // Drive group `dg`'s slot: mode, state, members, blocks, sync position.
  void slot(int dg, uint16_t mode, uint16_t state, uint8_t members, uint64_t blocks,
            uint64_t pos = ~0ull) {
    // Slots lie 288 bytes apart from the page start; mode at +0, state at +2, member count at +4,
    // blocks at +16 and sync position at +24 (all ones by default).
    uint8_t* s = page + 288 * dg;
    std::memcpy(s, &mode, 2);
    std::memcpy(s + 2, &state, 2);
    s[4] = members;
    std::memcpy(s + 16, &blocks, 8);
    std::memcpy(s + 24, &pos, 8);
  }
  void member(int dg, int m, uint8_t instance, uint8_t pd_state) {
    // Member m's entry is 8 bytes at +32 + 8*m in the slot: instance, then drive state.
    page[288 * dg + 32 + 8 * m] = instance;
    page[288 * dg + 32 + 8 * m + 1] = pd_state;
  }
  // One generation as the host starts it: f78 with the page, the two grids.
  void start(unsigned primary_blocks = 3) {
    // Bumping the request and copying it into the running version makes the two equal, which is
    // what keeps the grids' loops going.
    st<uint64_t>(kReqVer, ld<uint64_t>(kReqVer) + 1);
    st<uint64_t>(kRunVer, ld<uint64_t>(kReqVer));
    ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    uint64_t ipc = page_dev;
    // cpus goes to f78 and the secondary grid, qps to the primary, matching their registered
    // sizes; the test kernels ignore them.
    int32_t cpus = 8, qps = 65;
    void* a78[] = {&ipc, &cpus};
    ASSERT_EQ(cudaLaunchKernel("f78", dim3(4), dim3(512), a78, 0, s1), cudaSuccess);
    // The set-up kernel has run before the grids start, as the host ensures.
    ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
    void* a1[] = {&qps};
    ASSERT_EQ(cudaLaunchKernel("gpu_nvme_main", dim3(primary_blocks), dim3(384), a1, 0, s1),
              cudaSuccess);
    void* a2[] = {&cpus};
    ASSERT_EQ(cudaLaunchKernel("gpu_k2", dim3(3), dim3(1024), a2, 0, s2), cudaSuccess);
    // Both grids must be running before the test posts reports or reads heartbeat words.
    ASSERT_TRUE(eventually([&] { return gpu::inspect(**host).running_grids == 2; }));
  }
  // Ends the generation; the primary grid's completion status.
  cudaError_t stop() {
    // Once the versions differ, every warp's loop in t_grid ends, so both syncs return; only s1's
    // status is returned and s2's is discarded.
    st<uint64_t>(kReqVer, ld<uint64_t>(kReqVer) + 1);
    cudaError_t e1 = cudaStreamSynchronize(s1);
    cudaStreamSynchronize(s2);
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    // Null streams tell TearDown there is nothing left to stop.
    s1 = s2 = nullptr;
    return e1;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    // Polls every 5 ms; the final check after the deadline still counts a condition that turned
    // true during the last sleep.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  std::unique_ptr<ScopedHost> host;
  uint8_t* page = nullptr;
  uint64_t page_dev = 0;
  cudaStream_t s1 = nullptr, s2 = nullptr;
};

TEST_F(SimGpu, DeviceAndHostAddressesNeverMix) {
  open();
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  std::vector<uint8_t> h(64, 0x5A), back(64, 0);
  EXPECT_TRUE(gpu::detail::is_device_address(reinterpret_cast<uint64_t>(d)));
  EXPECT_FALSE(gpu::detail::is_device_address(reinterpret_cast<uint64_t>(h.data())));
  ASSERT_EQ(cudaMemcpy(d, h.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, h);
  auto* dp = static_cast<uint8_t*>(d);
  struct Case {
    const char* what;
    cudaError_t got;
  };
  // Each call runs as the array is built, in order, and none may succeed; e.g. the write at dp +
  // 60 of 8 bytes reaches byte 68 of a 64-byte allocation.
  const Case cases[] = {
      {"host pointer as the destination", cudaMemcpy(back.data(), h.data(), 4, cudaMemcpyHostToDevice)},
      {"host pointer as the source", cudaMemcpy(back.data(), h.data(), 4, cudaMemcpyDeviceToHost)},
      {"device pointer in a host copy", cudaMemcpy(back.data(), d, 4, cudaMemcpyHostToHost)},
      {"device pointer as a host source", cudaMemcpy(d, d, 4, cudaMemcpyHostToDevice)},
      {"past the allocation's end", cudaMemcpy(dp + 60, h.data(), 8, cudaMemcpyHostToDevice)},
      {"memset of host memory", cudaMemset(h.data(), 0, 4)},
      {"device pointer as a symbol source", cudaMemcpyToSymbol("three", d, 4)},
      {"device pointer registered as host memory", cudaHostRegister(d, 64, cudaHostRegisterMapped)},
  };
  for (const auto& c : cases) EXPECT_NE(c.got, cudaSuccess) << c.what;
  // Freeing a host pointer is refused with this specific error, not just any failure.
  EXPECT_EQ(cudaFree(h.data()), cudaErrorInvalidDevicePointer);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
  // After cudaFree the same address no longer resolves.
  EXPECT_NE(cudaMemcpy(back.data(), d, 4, cudaMemcpyDeviceToHost), cudaSuccess);  // freed

  // Registered host memory: a device address of its own, valid only inside
  // the registration and only while registered.
  EXPECT_NE(page_dev, reinterpret_cast<uint64_t>(page));
  uint32_t v = 0xFEEDBEEF;
  ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(page_dev + 100), &v, 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  EXPECT_EQ(ld<uint32_t>(100), v);
  // Offset 4094 plus 4 bytes reaches 4098, two past the 4096-byte registration, so the copy is
  // refused although it starts inside it.
  EXPECT_NE(cudaMemcpy(reinterpret_cast<void*>(page_dev + 4094), &v, 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  int32_t three = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&three, "three", 4), cudaSuccess);
  EXPECT_EQ(three, 3);
}

TEST_F(SimGpu, KernelGivenAHostPointerFaults) {
  open();
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  uint64_t ipc = reinterpret_cast<uint64_t>(page);  // the mix-up
  int32_t cpus = 8;
  void* a78[] = {&ipc, &cpus};
  ASSERT_EQ(cudaLaunchKernel("f78", dim3(4), dim3(512), a78, 0, s1), cudaSuccess);
  // The launch itself is accepted; the fault shows only when the stream is synchronised.
  EXPECT_EQ(cudaStreamSynchronize(s1), cudaErrorIllegalAddress);
  // Without the page the main grid cannot run either.
  int32_t qps = 65;
  void* a1[] = {&qps};
  // ipc was never set, so t_grid's warp::at gets 0 and the stream again reports
  // cudaErrorIllegalAddress.
  ASSERT_EQ(cudaLaunchKernel("gpu_nvme_main", dim3(3), dim3(384), a1, 0, s1), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s1), cudaErrorIllegalAddress);
  cudaStreamDestroy(s1);
  s1 = nullptr;
}

TEST_F(SimGpu, LaunchesTheDeviceRefuses) {
  open({{"shared_mem_per_block_optin", 65536}});
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  int32_t qps = 65;
  void* a1[] = {&qps};
  // A grid of zero blocks.
  EXPECT_EQ(cudaLaunchKernel("gpu_nvme_main", dim3(0), dim3(384), a1, 0, s1), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reading it clears it
  // 1025 threads is one past the per-block limit.
  EXPECT_EQ(cudaLaunchKernel("gpu_nvme_main", dim3(1), dim3(1025), a1, 0, s1), cudaErrorInvalidConfiguration);
  // 49153 bytes of dynamic shared memory is one past the default shared_mem_per_block of 49152;
  // the test expects refusal although the opt-in limit is 65536.
  EXPECT_EQ(cudaLaunchKernel("gpu_nvme_main", dim3(1), dim3(384), a1, 49153, s1), cudaErrorInvalidValue);
  // An unknown name is refused at launch with cudaErrorInvalidDeviceFunction.
  EXPECT_EQ(cudaLaunchKernel("no_such_kernel", dim3(1), dim3(1), nullptr, 0, s1), cudaErrorInvalidDeviceFunction);
  cudaStreamDestroy(s1);
  s1 = nullptr;
}

// Background work moves real bytes: its progress and its findings are the
// device code's to report, never made up here, whatever the slots ask for
// and whatever an older description still says.
TEST_F(SimGpu, BackgroundWorkIsLeftToTheDeviceCode) {
  struct Case {
    const char* name;
    uint16_t state;
    uint8_t cc_policy;
  } cases[] = {
      {"initialisation", /*INIT*/ 7, 0},
      {"resynchronisation", /*RESYNC*/ 8, 0},
      {"rebuild", /*RECOVERY*/ 5, 0},
      {"check", /*OPTIMAL*/ 2, /*auto fix*/ 2},
  };
  // Each case opens a fresh host with its own page, so nothing carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // bg_rate and cc_findings are not among the keys gpu_sim.h lists; the case shows they change
    // nothing.
    open({{"bg_rate", 1e9}, {"cc_findings", {{{"dg", 2}, {"at", 8}, {"pos", 7}}}}});
    // Drive group 2 as a two-member RAID1 of 1000 blocks at sync position 0, in the state under
    // test.
    slot(2, /*RAID1*/ 2, c.state, 2, 1000, 0);
    // Byte 5 of the slot holds the consistency-check policy, non-zero only for the check case.
    page[288 * 2 + 5] = c.cc_policy;
    member(2, 0, 3, /*ONLINE*/ 1);
    // The second member is marked rebuilding only in the rebuild case.
    member(2, 1, 7, c.state == 5 ? /*REBUILD*/ 5 : 1);
    start();
    // Heartbeats go on (the faults' hook runs), the bg_* and cc_* fields
    // stay as the host left them.
    for (size_t i = 0; i < 96; ++i) st<uint32_t>(kSecondaryHb + 4 * i, 12345);
    // All 96 secondary words (3 blocks x 32 warps) are set non-zero first; seeing word 0 cleared
    // proves the warps and their heartbeat hook are running.
    ASSERT_TRUE(eventually([&] { return ld<uint32_t>(kSecondaryHb) == 0; }));
    // Leaves time for progress or findings to show if anything wrote them.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ld<int16_t>(kBgDgId), -1);
    EXPECT_EQ(ld<int32_t>(kRebuildInstNr), 0);
    EXPECT_EQ(ld<uint64_t>(kBgDone), 0u);
    EXPECT_EQ(ld<uint64_t>(kBgTotal), 0u);
    EXPECT_EQ(ld<uint16_t>(kCcPending), 0u);
    uint32_t n = 1;
    // n starts at 1 so a read that wrote nothing would not pass as zero.
    ASSERT_EQ(cudaMemcpyFromSymbol(&n, "cc_event_nr", 4), cudaSuccess);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stop(), cudaSuccess);
    // TearDown runs here and page is nulled, so the next case can call open() and the fixture's
    // own TearDown afterwards frees nothing twice.
    TearDown();
    page = nullptr;
  }
}

TEST_F(SimGpu, ScriptedReports) {
  open();
  slot(0, 2, 2, 2, 1000);
  start();
  struct Case {
    json report;
    std::function<bool()> seen;
  };
  // The pd_state and dma_errors fields are uint32 arrays indexed by instance: instance 9 lands at
  // kPdState + 36, instance 10 at +40, DMA instance 31 at kDmaErr + 124.
  const std::vector<Case> cases = {
      {{{"kind", "pd_state"}, {"instance", 9}, {"state", 3}}, [&] { return ld<uint32_t>(kPdState + 36) == 3; }},
      {{{"kind", "pd_state"}, {"instance", 10}, {"state", 6}}, [&] { return ld<uint32_t>(kPdState + 40) == 6; }},
      {{{"kind", "dma_errors"}, {"instance", 31}, {"count", 7}}, [&] { return ld<uint32_t>(kDmaErr + 124) == 7; }},
  };
  for (const auto& c : cases) {
    // Reports take effect as warps call heartbeat, so each effect is awaited rather than read at
    // once.
    gpu::post_report(**host, c.report);
    EXPECT_TRUE(eventually(c.seen)) << c.report.dump();
  }
  // Warps keep their words cleared; a stalled one stops until unstalled.
  gpu::post_report(**host, {{"kind", "stall"}, {"kernel", 2}, {"block", 1}, {"warp", 3}});
  gpu::post_report(**host, {{"kind", "stall"}, {"kernel", 1}, {"block", 2}, {"warp", 11}});
  // Reports apply in order: once the marker after them shows, the stalls hold.
  gpu::post_report(**host, {{"kind", "pd_state"}, {"instance", 1}, {"state", 6}});
  // Instance 1 appears at kPdState + 4.
  ASSERT_TRUE(eventually([&] { return ld<uint32_t>(kPdState + 4) == 6; }));
  // All 96 secondary and 36 primary words are set so that a cleared word shows a live warp.
  for (size_t i = 0; i < 96; ++i) st<uint32_t>(kSecondaryHb + 4 * i, 12345);
  for (size_t i = 0; i < 36; ++i) st<uint32_t>(kPrimaryHb + 4 * i, 12345);
  // A neighbour of each stalled warp (secondary block 1 warp 4, primary block 2 warp 10) still
  // clears its word.
  EXPECT_TRUE(eventually([&] { return ld<uint32_t>(kSecondaryHb + 4 * (32 + 4)) == 0; }));
  EXPECT_TRUE(eventually([&] { return ld<uint32_t>(kPrimaryHb + 4 * (24 + 10)) == 0; }));
  // After 100 ms the stalled warps' words still hold 12345.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ld<uint32_t>(kSecondaryHb + 4 * (32 + 3)), 12345u);
  EXPECT_EQ(ld<uint32_t>(kPrimaryHb + 4 * (24 + 11)), 12345u);
  // Only the secondary warp is unstalled, so only its word 35 is expected to clear again.
  gpu::post_report(**host, {{"kind", "unstall"}, {"kernel", 2}, {"block", 1}, {"warp", 3}});
  EXPECT_TRUE(eventually([&] { return ld<uint32_t>(kSecondaryHb + 4 * (32 + 3)) == 0; }));
  // Neither stall nor state reports set the assertion flag.
  EXPECT_EQ(ld<uint32_t>(kGpuAssert), 0u);
  EXPECT_EQ(stop(), cudaSuccess);
}

TEST_F(SimGpu, AssertionWritesPrintfRecordsAndTraps) {
  open();
  slot(0, 2, 2, 2, 1000);
  void* buf = nullptr;
  // A zeroed 64 KiB device buffer serves as the printf buffer; its base and the write pointer both
  // start at its address.
  ASSERT_EQ(cudaMalloc(&buf, 65536), cudaSuccess);
  ASSERT_EQ(cudaMemset(buf, 0, 65536), cudaSuccess);
  uint64_t addr = reinterpret_cast<uint64_t>(buf);
  uint32_t len = 65536;
  ASSERT_EQ(cudaMemcpyToSymbol("globalPrintfBuffer", &addr, 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("printfBufferPtr", &addr, 8), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToSymbol("printfBufferLength", &len, 4), cudaSuccess);
  start();
  json records = json::array({{{"format", "assert %u"}, {"args", {{{"u", 7}}}}},
                              {{"format", "f=%f s=%s"}, {"args", {{{"d", 1.5}}, {{"s", "abc"}}}}}});
  // Two printf records: one unsigned argument, then a double and a string.
  gpu::post_report(**host, {{"kind", "assert"}, {"printf", records}});
  // kGpuAssert turns 1 once the report is applied.
  ASSERT_TRUE(eventually([&] { return ld<uint32_t>(kGpuAssert) == 1; }));
  // Both grids end with the device's assertion.
  ASSERT_TRUE(eventually([&] { return gpu::inspect(**host).running_grids == 0; }));
  // The primary grid's completion status carries the assertion.
  EXPECT_EQ(stop(), cudaErrorAssert);
  uint64_t wptr = 0;
  ASSERT_EQ(cudaMemcpyFromSymbol(&wptr, "printfBufferPtr", 8), cudaSuccess);
  // Each record takes 256 bytes, so two records move the write pointer by 512.
  EXPECT_EQ(wptr, addr + 512);
  std::vector<uint8_t> rec(512);
  ASSERT_EQ(cudaMemcpy(rec.data(), buf, rec.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  uint16_t magic, off;
  uint32_t size;
  uint64_t value;
  // Record layout as read here: a 16-bit magic at +0, a 16-bit offset at +2, the argument size at
  // +8, the first argument's value at +16, and the format text at +8 plus the offset.
  std::memcpy(&magic, rec.data(), 2);
  std::memcpy(&off, rec.data() + 2, 2);
  std::memcpy(&size, rec.data() + 8, 4);
  std::memcpy(&value, rec.data() + 16, 8);
  EXPECT_EQ(magic, 0xC811);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 8 + off), "assert %u");
  // The second record starts at byte 256.
  std::memcpy(&off, rec.data() + 256 + 2, 2);
  EXPECT_EQ(off, 32);  // two argument slots
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 256 + 8 + off), "f=%f s=%s");
  cudaFree(buf);
}

TEST_F(SimGpu, ManagementLibraryClocksAndDriverModel) {
  open({{"sm_clock_mhz", 1700}, {"driver_model", "WDDM"}});
  ASSERT_EQ(nvml::nvmlInit(), nvml::NVML_SUCCESS);
  nvml::nvmlDevice_t dev = nullptr;
  EXPECT_EQ(nvml::nvmlDeviceGetHandleByUUID("GPU-00000000-0000-0000-0000-000000000000", &dev),
            nvml::NVML_ERROR_NOT_FOUND);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  char uuid[64];
  const uint8_t* u = prop.uuid;
  // The device's 16 UUID bytes in the GPU-8-4-4-4-12 hex-digit form that nvmlDeviceGetHandleByUUID
  // resolves.
  std::snprintf(uuid, sizeof uuid,
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  ASSERT_EQ(nvml::nvmlDeviceGetHandleByUUID(uuid, &dev), nvml::NVML_SUCCESS);
  // Scripted readings are returned one per query in order; after them the reading falls back to
  // sm_clock_mhz, 1700 here.
  gpu::script_clocks(**host, {1500, 1400});
  unsigned mhz = 0;
  for (unsigned want : {1500u, 1400u, 1700u}) {
    ASSERT_EQ(nvml::nvmlDeviceGetClockInfo(dev, nvml::NVML_CLOCK_SM, &mhz), nvml::NVML_SUCCESS);
    EXPECT_EQ(mhz, want);
  }
  ASSERT_EQ(nvml::nvmlDeviceSetGpuLockedClocks(dev, 1600, 1600), nvml::NVML_SUCCESS);
  ASSERT_EQ(nvml::nvmlDeviceGetClockInfo(dev, nvml::NVML_CLOCK_SM, &mhz), nvml::NVML_SUCCESS);
  // The configured 1700 MHz is capped to the locked 1600.
  EXPECT_EQ(mhz, 1600u);  // a locked clock caps the reading
  nvml::nvmlDriverModel_t cur, pending;
  ASSERT_EQ(nvml::nvmlDeviceSetDriverModel(dev, nvml::NVML_DRIVER_WDM, nvml::NVML_FLAG_FORCE),
            nvml::NVML_SUCCESS);
  ASSERT_EQ(nvml::nvmlDeviceGetDriverModel(dev, &cur, &pending), nvml::NVML_SUCCESS);
  // A forced driver-model change stays pending: current remains WDDM from the description, pending
  // shows WDM.
  EXPECT_EQ(cur, nvml::NVML_DRIVER_WDDM);  // until a reboot
  EXPECT_EQ(pending, nvml::NVML_DRIVER_WDM);
}

}  // namespace
}  // namespace hostsim
