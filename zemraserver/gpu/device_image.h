// The service's GPU device image: its registration with the CUDA runtime at
// process start, its kernels and device variables, and the device tables the
// kernels need before their first launch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemraserver/gpu/gpu_types.h"

extern "C" {
// Read by the GPU driver: run this process's GPU work on the discrete GPU.
extern uint32_t NvOptimusEnablementCuda;
}

namespace zemra {

// Kernels of the image.
inline constexpr const char* kKernelF78 = "f78";
inline constexpr const char* kKernelF79 = "f79";
inline constexpr const char* kKernelF80 = "f80";
inline constexpr const char* kKernelF81 = "f81";
inline constexpr const char* kKernelPrimary = "gpu_nvme_main";
inline constexpr const char* kKernelSecondary = "gpu_k2";

// Whether the image was registered (it is, before main runs).
bool device_image_registered();
// Number of device variables the image registers (116) and the size of one
// by name (0 when there is no such variable).
size_t device_variable_count();
size_t device_variable_size(const char* name);

inline constexpr size_t kAddrOffsEntries = 512;

// Loads the device tables; 0, -5 (a copy failed), -12 (an allocation failed)
// or -22 (a page-address table that does not lie inside its mapped pool).
int init_gpu_resources(const ZEMRA_DMA_Pool& pool, const int64_t* addr_offs, uint64_t bar1_base,
                       uint64_t bar1_gaddr, uint64_t bar1_page_nr, const uint64_t* bar1_page_paddrs,
                       uint64_t bar1_pdprp, uint64_t bar1_pdp2p, const uint64_t* bar1_counter_pages);

// Frees the device copies made by init_gpu_resources.
void free_gpu_tables();

// Tests: device pointers of the page-address table copies (128 + 128).
void* kern_paddr_table_copy(int node_id);
void* gpu_paddr_table_copy(int node_id);

}  // namespace zemra
