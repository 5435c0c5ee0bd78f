// Launch and supervision of one generation of the persistent device kernels,
// and the readers of device diagnostics after an assertion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/gpu/ipc_page.h"

namespace zemra {

inline constexpr int kMaxCpuNr = 128;  // NVMeMaxDGQNR
inline constexpr int kPrimarySmem = 37376;
inline constexpr int kSecondarySmem = 15808;
inline constexpr size_t kDiagPoolBytes = 140525600;

// Primary-grid blocks for `sm_count` SMs: SMs - 3, at most 3; zero or less
// means no primary grid is possible.
int primary_block_count(int sm_count);

// Seconds since 1970, low 32 bits, of the host's clock.
uint32_t now_seconds32();

// Runs one generation on the GPU thread, which holds `lock` (the GPU-thread
// mutex); `wake_gpu` (A) ends a supervision wait, `kick_ack` (B) is
// broadcast once the kicker may go on. Returns when the kernels have stopped
// or could not be started. After a device assertion it releases `lock` and
// parks the thread for good.
void run_gpu_kernels(GPUDevice& gpu, DMASpace& dma, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& wake_gpu, std::condition_variable& kick_ack,
                     const DMARegion& ipc, int cpu_nr, int qp_nr, const QpIndexSet& changed);

// Copies the changed queue-pair entries to the device: 0 or -5.
int update_nvme_qps(const QpIndexSet& changed);

// Carve-out and dynamic shared memory of a kernel; the CUDA error code.
int set_kernel_smem_attrs(const char* kernel, int smem_bytes, const char* name);

// Logs the device's printf records (each once) at error level.
void get_assert_info();

// Copies raid_pool_used, raid_cmd_pool and pjob_pool into `buf`
// (kDiagPoolBytes): 0 or -1.
int copy_diag_pools(uint8_t* buf);

// Tests: lets threads parked after an assertion return, and forgets the
// printf buffer of a parked generation.
void release_parked_gpu_threads();
bool gpu_thread_parked();

}  // namespace zemra
