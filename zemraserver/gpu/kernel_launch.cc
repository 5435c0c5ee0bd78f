/*
 * Starts and supervises the device grids for the GPU thread. run_gpu_kernels checks its
 * preconditions, copies changed queue-pair entries into the device's nvme_qps, and stamps the IPC
 * page's heartbeats and counters. It then installs a fresh device printf buffer, runs the set-up
 * kernels and launches the primary and secondary grids on two streams. It watches them until the
 * requested and running versions differ or the device reports an assertion. Every return from
 * run_gpu_kernels wakes the kicker. The printf buffer state lives in globals under g_printf_mu so
 * that get_assert_info can read new records from another thread. After an assertion the GPU thread
 * waits until release_parked_gpu_threads starts a new generation.
 */
#include "zemraserver/gpu/kernel_launch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "zemraserver/platform/gpu_libs.h"
#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/device_image.h"
#include "zemraserver/gpu/printf_decode.h"
#include "zemraserver/gpu/supervision.h"

namespace zemra {

using namespace cuda;

namespace {

// The printf buffer of the current generation (device address), the last
// position read, and whether its records have been read once.
std::mutex g_printf_mu;
uint8_t* g_printf_buf = nullptr;
uint64_t g_printf_last = 0;
bool g_printf_read = false;

// Reset at each launch and checked on each supervision timeout.
DmaErrorReporter g_dma_reporter;

// Parking after an assertion.
std::mutex g_park_mu;
std::condition_variable g_park_cv;
// Raised by release_parked_gpu_threads. A parked thread leaves once the value differs from the one
// it saw on entry, so a thread that parks later waits for the next raise.
uint64_t g_park_generation = 0;
int g_parked = 0;

void park_for_good() {
  std::unique_lock<std::mutex> l(g_park_mu);
  uint64_t gen = g_park_generation;
  ++g_parked;
  while (gen == g_park_generation) g_park_cv.wait_for(l, std::chrono::seconds(60));
  --g_parked;
}

// Resets the read state too, so the next buffer is read from its start.
void free_printf_buffer() {
  std::lock_guard<std::mutex> g(g_printf_mu);
  if (g_printf_buf) cudaFree(g_printf_buf);
  g_printf_buf = nullptr;
  g_printf_last = 0;
  g_printf_read = false;
}

}  // namespace

int primary_block_count(int sm_count) {
  // Example: 5 SMs give 2 blocks and 8 SMs give 3 (the cap). 3 SMs give 0 and 2 SMs give -1, which
  // callers must treat as no grid.
  int n = sm_count - 3;
  return n > kPrimaryBlocksMax ? kPrimaryBlocksMax : n;
}

uint32_t now_seconds32() {
  win::FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 -> 1970 in 100 ns
  // The time is in 100 ns units, so kEpochDiff + 15,000,000 gives 1 second after integer division;
  // a time before 1970 gives 0. The result is cut to 32 bits.
  uint64_t secs = t >= kEpochDiff ? (t - kEpochDiff) / 10000000ull : 0;
  return uint32_t(secs);
}

// Only the indices in `changed` are copied, each as a 128-byte entry at idx × 128 (index 2080
// lands at offset 266240). The first bad index or failed copy stops the loop, and entries already
// copied stay on the device. An empty set returns 0 after only the symbol lookup.
int update_nvme_qps(const QpIndexSet& changed) {
  void* dev = nullptr;
  if (cudaError_t e = cudaGetSymbolAddress(&dev, "nvme_qps"); e != cudaSuccess) {
    log()->error("Unable to get symbol address of nvme_qps, {}", cudaGetErrorString(e));
    return -5;
  }
  for (int idx : changed) {
    if (idx < 0 || idx >= kQpTableEntries) {
      log()->error("Invalid queue-pair index: {}", idx);
      return -22;
    }
    auto* dst = static_cast<uint8_t*>(dev) + size_t(idx) * sizeof(NVMeQueuePair);
    if (cudaMemcpy(dst, &nvme_qp_table()[idx], sizeof(NVMeQueuePair), cudaMemcpyHostToDevice) !=
        cudaSuccess) {
      log()->error("cudaMemcpy launch error");
      return -5;
    }
    // Synchronising before cudaGetLastError makes errors from the copy itself visible for this
    // entry.
    cudaDeviceSynchronize();
    if (cudaError_t e = cudaGetLastError(); e != cudaSuccess) {
      log()->error("cudaMemcpy result error {}", cudaGetErrorString(e));
      return -5;
    }
  }
  return 0;
}

// Returns 0 on success, otherwise the non-zero cudaError_t value as an int. The attributes are
// read back only for the debug log.
int set_kernel_smem_attrs(const char* kernel, int smem_bytes, const char* name) {
  if (cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
      e != cudaSuccess) {
    log()->error("Set {} shared memory carve-out preference failed", name);
    return e;
  }
  if (cudaError_t e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                           smem_bytes);
      e != cudaSuccess) {
    log()->error("Set {} shared memory size:{} failed", name, smem_bytes);
    return e;
  }
  cudaFuncAttributes attr;
  if (cudaError_t e = cudaFuncGetAttributes(&attr, kernel); e != cudaSuccess) {
    log()->error("Get {} shared memory attributes failed", name);
    return e;
  }
  log()->debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name,
               attr.preferredShmemCarveout, attr.sharedSizeBytes, attr.maxDynamicSharedSizeBytes);
  return 0;
}

// `lock` must be held on entry. It is released only while waiting on wake_gpu and while parked,
// and it is held again on return.
void run_gpu_kernels(GPUDevice& gpu, DMASpace& dma, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& wake_gpu, std::condition_variable& kick_ack,
                     const DMARegion& ipc_region, int cpu_nr, int qp_nr,
                     const QpIndexSet& changed) {
  (void)dma;  // no BAR1 pool on this platform: nothing to stamp in its counter page
  auto wake_kicker = [&] { kick_ack.notify_all(); };
  auto* ipc = static_cast<IPCPage*>(ipc_region.host_ptr());

  // 1-3. Preconditions.
  if (cpu_nr > kMaxCpuNr) {
    wake_kicker();
    log()->error("cpunr({}) > NVMeMaxDGQNR({})", cpu_nr, kMaxCpuNr);
    return;
  }
  if (update_nvme_qps(changed) != 0) {
    wake_kicker();
    log()->error("Failed to update nvme qps");
    return;
  }
  bool active = false;
  // The launch goes ahead if any of the four drive-group slots has a non-zero member count.
  for (int dg = 0; dg < kIpcDriveGroups; ++dg) active |= slot_member_nr(ipc->dg_slot[dg]) != 0;
  if (!active) {
    wake_kicker();
    log()->info("No active DGs");
    return;
  }
  // 4. Primary blocks, a signed count: with 3 SMs or fewer there is no grid.
  const int primary = primary_block_count(gpu_sm_count());
  if (primary <= 0) {
    wake_kicker();
    log()->error("Launch primary grid Error: {} SMs leave no primary block", gpu_sm_count());
    return;
  }

  // 5. Watchdog words, flags, counters.
  const uint32_t now = now_seconds32();
  for (int b = 0; b < primary; ++b) {
    // All heartbeat words get the same launch time, so the watchdog measures each warp from this
    // launch. Only the first `primary` blocks' primary words are stamped.
    for (int w = 0; w < kPrimaryWarps; ++w) ipc_store(ipc->primary_heartbeat[b * kPrimaryWarps + w], now);
    ipc_store(ipc->primary_block_flag[b], 0);
  }
  for (auto& w : ipc->secondary_heartbeat) ipc_store(w, now);
  for (auto& f : ipc->secondary_warp_flag) ipc_store(f, 0);
  ipc_store(ipc->primary_block_nr, primary);
  for (auto& c : ipc->dma_err_cnt) ipc_store(c, 0);
  g_dma_reporter.reset();
  // Orders all the page stores above before the kernel launches that read them.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  // 6. Streams.
  cudaStream_t s1 = nullptr, s2 = nullptr;
  if (cudaStreamCreate(&s1) != cudaSuccess) {
    wake_kicker();
    log()->error("Failed to create stream 1");
    return;
  }
  if (cudaStreamCreate(&s2) != cudaSuccess) {
    cudaStreamDestroy(s1);
    wake_kicker();
    log()->error("Failed to create stream 2");
    return;
  }
  // Waits for both streams before destroying them, then frees the printf buffer. Paths that fail
  // before the buffer is installed destroy the streams directly instead.
  auto teardown = [&] {
    cudaStreamSynchronize(s1);
    cudaStreamSynchronize(s2);
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    cudaDeviceSynchronize();
    free_printf_buffer();
  };

  // 7. Printf buffer.
  void* pbuf = nullptr;
  if (cudaMalloc(&pbuf, kPrintfBufferSize) != cudaSuccess) {
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    wake_kicker();
    log()->error("Failed to init cuPrintf");
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_printf_mu);
    if (g_printf_buf) cudaFree(g_printf_buf);
    g_printf_buf = static_cast<uint8_t*>(pbuf);
    // The read position starts at the buffer's base, so the first get_assert_info reads from its
    // beginning.
    g_printf_last = reinterpret_cast<uint64_t>(pbuf);
    g_printf_read = false;
  }
  cudaMemset(pbuf, 0, kPrintfBufferSize);
  uint64_t paddr = reinterpret_cast<uint64_t>(pbuf);
  uint32_t plen = uint32_t(kPrintfBufferSize);
  // The device's write pointer starts at the buffer's base, and the device is given the buffer's
  // length.
  cudaMemcpyToSymbol("globalPrintfBuffer", &paddr, 8);
  cudaMemcpyToSymbol("printfBufferPtr", &paddr, 8);
  cudaMemcpyToSymbol("printfBufferLength", &plen, 4);

  // 8. Set-up kernels.
  {
    uint64_t ipc_gpu = ipc_region.gpu;
    int32_t cpus = cpu_nr, qps = qp_nr, blocks = primary;
    void* a78[] = {&ipc_gpu, &cpus};
    // Launch errors of the set-up kernels are consumed by cudaGetLastError. That keeps a stale
    // error from being mistaken for a primary-grid launch failure by the cudaGetLastError check
    // after that launch.
    if (cudaLaunchKernel(kKernelF78, dim3(4), dim3(512), a78, 0, s1) != cudaSuccess) cudaGetLastError();
    void* a79[] = {&qps, &blocks};
    if (cudaLaunchKernel(kKernelF79, dim3(1), dim3(1), a79, 0, s1) != cudaSuccess) cudaGetLastError();
    if (cudaLaunchKernel(kKernelF80, dim3(4), dim3(512), nullptr, 0, s1) != cudaSuccess) cudaGetLastError();
    // The set-up kernels on s1 must finish before the main grids start.
    cudaStreamSynchronize(s1);
  }

  // 10. Shared memory of the main grids.
  if (int e = set_kernel_smem_attrs(kKernelPrimary, kPrimarySmem, "primary grid"); e != 0) {
    teardown();
    wake_kicker();
    log()->error("Set grid attribute Error: {}", cudaGetErrorString(cudaError_t(e)));
    return;
  }
  if (int e = set_kernel_smem_attrs(kKernelSecondary, kSecondarySmem, "secondary grid"); e != 0) {
    teardown();
    wake_kicker();
    log()->error("Set grid attribute Error: {}", cudaGetErrorString(cudaError_t(e)));
    return;
  }

  // 11, 12. The main grids.
  {
    int32_t qps = qp_nr;
    void* args[] = {&qps};
    // The primary grid has `primary` blocks of 384 threads, that is 12 warps each (kPrimaryWarps).
    // The secondary grid below has 3 blocks of 1024 threads, matching kSecondaryBlocks ×
    // kSecondaryWarps.
    cudaLaunchKernel(kKernelPrimary, dim3(unsigned(primary)), dim3(384), args, kPrimarySmem, s1);
    if (cudaError_t e = cudaGetLastError(); e != cudaSuccess) {
      teardown();
      wake_kicker();
      log()->error("Launch primary grid Error: {}", cudaGetErrorString(e));
      return;
    }
  }
  {
    int32_t cpus = cpu_nr;
    void* args[] = {&cpus};
    cudaLaunchKernel(kKernelSecondary, dim3(3), dim3(1024), args, kSecondarySmem, s2);
    if (cudaError_t e = cudaGetLastError(); e != cudaSuccess) {
      log()->error("Launch secondary grid Error: {}", cudaGetErrorString(e));
      // Stop the primary grid: the kernels run while the versions are equal.
      uint64_t v = ipc_load(ipc->requested_version) + 1;
      ipc_store(ipc->requested_version, v);
      teardown();
      // running_version is raised only after teardown has waited for the streams, so the versions
      // match again once the grid has stopped.
      ipc_store(ipc->running_version, v);
      wake_kicker();
      return;
    }
  }

  // 13. Release the kicker.
  wake_kicker();
  // The query results are ignored.
  cudaStreamQuery(s1);
  cudaStreamQuery(s2);

  // 14. Supervision.
  auto& throttle = process_thermal_throttle();
  // Each pass waits up to 500 ms on wake_gpu, which releases `lock` while waiting. Only a timeout
  // runs the watchdog, clock-throttle and DMA-error checks; a notification just re-tests the loop
  // conditions.
  while (ipc_load(ipc->requested_version) == ipc_load(ipc->running_version)) {
    if (ipc_load(ipc->diag_reported) != 0 || ipc_load(ipc->gpu_assert) != 0) break;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    if (wake_gpu.wait_until(lock, deadline) == std::cv_status::timeout) {
      check_watchdog(*ipc, now_seconds32(), primary);
      // When observe returns a limit, the GPU clock is lowered to it.
      if (auto limit = throttle.observe(gpu.get_gpu_clock())) {
        gpu.set_gpu_clock(*limit);
        log()->warn("GPU Thermal Throttled: Under clock to {} MHz", *limit);
      }
      g_dma_reporter.check(*ipc);
    }
  }

  // 15. No background operation runs any more.
  ipc_store(ipc->bg_dg_id, -1);

  // 16. After an assertion the thread parks for good, without the GPU-thread
  // mutex, so that a later kick cannot hang on it.
  if (ipc_load(ipc->diag_reported) != 0 || ipc_load(ipc->gpu_assert) != 0) {
    log()->error("GPU kernels asserted; GPU thread parked");
    lock.unlock();
    park_for_good();
    // Relocked so that teardown and the caller see `lock` held, as on entry.
    lock.lock();
  }

  // 17. Teardown.
  teardown();
}

// Reads device printf records written since the last read and logs each one. Logging happens after
// the mutex is released and the stream destroyed. Records are read only when the buffer's first
// two bytes hold kPrintfMagic.
void get_assert_info() {
  cudaStream_t stream;
  if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
    log()->error("Failed to get assert info, {}", int(e));
    return;
  }
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(g_printf_mu);
    if (!g_printf_buf) {
      log()->error("Failed to get assert info, {}", int(cudaErrorMissingConfiguration));
    } else {
      uint8_t* buf = g_printf_buf;
      const uint64_t start = reinterpret_cast<uint64_t>(buf);
      const uint64_t end = start + kPrintfBufferSize;
      uint16_t magic = 0;
      cudaMemcpyAsync(&magic, buf, 2, cudaMemcpyDeviceToHost, stream);
      cudaStreamSynchronize(stream);
      if (magic == kPrintfMagic) {
        uint64_t wptr = 0;
        cudaMemcpyFromSymbolAsync(&wptr, "printfBufferPtr", 8, 0, cudaMemcpyDeviceToHost, stream);
        cudaStreamSynchronize(stream);
        // The write position's offset, reduced modulo the buffer size, is rounded down to a record
        // boundary; the mask needs a power-of-two record size. For example, with 256-byte records
        // an offset of 0x1234 becomes 0x1200.
        uint64_t cur = start + ((wptr - start) % kPrintfBufferSize & ~uint64_t(kPrintfRecordSize - 1));
        // Reads records from `from` up to `to` (wrapping past the end when
        // `wrap`); false once a record ends the reading.
        auto read_range = [&](uint64_t from, uint64_t to, bool wrap) {
          uint64_t pos = from;
          // At most one buffer's worth of records is read, so a range that wraps all the way round
          // cannot loop forever.
          for (size_t n = 0; n < kPrintfBufferSize / kPrintfRecordSize && pos != to; ++n) {
            uint8_t rec[kPrintfRecordSize];
            if (cudaMemcpyAsync(rec, reinterpret_cast<void*>(pos), kPrintfRecordSize,
                                cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
                cudaStreamSynchronize(stream) != cudaSuccess)
              return false;
            PrintfRecord r = decode_printf_record(rec);
            // A record that is not one, or one with a corrupt argument,
            // ends the reading and gives no line.
            if (r.kind == PrintfRecordKind::kEnd || r.kind == PrintfRecordKind::kCorrupt)
              return false;
            lines.push_back(r.text);
            pos += kPrintfRecordSize;
            if (pos >= end) {
              if (!wrap) return true;
              pos = start;
            }
          }
          return true;
        };
        // Records past the write position exist only when the buffer
        // wrapped before the first read; later reads start where the last
        // one ended, so every record is logged once.
        if (!g_printf_read) read_range(cur, end, false);
        // This range wraps from the end back to the start when the write position is behind the
        // last read. When the two are equal, nothing is read.
        read_range(g_printf_last, cur, true);
        g_printf_last = cur;
        g_printf_read = true;
      }
    }
  }
  cudaStreamDestroy(stream);
  for (auto& l : lines) log()->error("{}", l);
}

// `buf` must hold 4210696 + 136314904 = 140525600 bytes, laid out as: pool-used word at 0, four
// zero bytes at 4, the command pool from 8, the job pool from 4210696. The copies are asynchronous
// and complete only at the stream synchronisation. The first failed copy skips the rest, and a
// failed synchronisation also gives -1.
int copy_diag_pools(uint8_t* buf) {
  cudaStream_t stream;
  if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
    log()->error("Failed to create diag stream, {}", int(e));
    return -1;
  }
  int rc = 0;
  std::memset(buf + 4, 0, 4);
  if (cudaError_t e = cudaMemcpyFromSymbolAsync(buf, "raid_pool_used", 4, 0, cudaMemcpyDeviceToHost, stream);
      e != cudaSuccess) {
    log()->error("Failed to copy RCMD pool used, {}", int(e));
    rc = -1;
  } else if (cudaError_t e2 = cudaMemcpyFromSymbolAsync(buf + 8, "raid_cmd_pool", 4210688, 0,
                                                        cudaMemcpyDeviceToHost, stream);
             e2 != cudaSuccess) {
    log()->error("Failed to copy RCMD pool, {}", int(e2));
    rc = -1;
  } else if (cudaError_t e3 = cudaMemcpyFromSymbolAsync(buf + 4210696, "pjob_pool", 136314904, 0,
                                                        cudaMemcpyDeviceToHost, stream);
             e3 != cudaSuccess) {
    log()->error("Failed to copy Parity Job pool, {}", int(e3));
    rc = -1;
  }
  if (cudaStreamSynchronize(stream) != cudaSuccess) rc = -1;
  cudaStreamDestroy(stream);
  return rc;
}

// Wakes every thread in park_for_good.
void release_parked_gpu_threads() {
  std::lock_guard<std::mutex> g(g_park_mu);
  ++g_park_generation;
  g_park_cv.notify_all();
}

// True while at least one thread is inside park_for_good.
bool gpu_thread_parked() {
  std::lock_guard<std::mutex> g(g_park_mu);
  return g_parked > 0;
}

}  // namespace zemra
