/*
 * Registers the device image with the CUDA runtime and loads the host's DMA and BAR1 description
 * into its device variables. Three static Announce objects feed a single Registration; the third
 * one registers the fat binary, both kernel lists and every entry of the variable table, in table
 * order, and arranges unregistration at exit. init_gpu_resources then fills those variables by
 * name. It also keeps device copies of each node's page-address tables and of the BAR1 page table
 * in globals guarded by g_tables_mu. The accessors and free_gpu_tables read or release those
 * copies under the same mutex.
 */
#include "zemraserver/gpu/device_image.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "zemraserver/platform/gpu_libs.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/device/kernels.h"
#include "zemraserver/gpu/ipc_page.h"

extern "C" {
// Exported as an unmangled C symbol with default visibility and the value 1, so the name stays
// visible outside this binary.
__attribute__((visibility("default"))) uint32_t NvOptimusEnablementCuda = 1;
}

namespace zemra {

using namespace cuda;

namespace {

// One device variable as it is registered: its name, its size in bytes, whether it is constant,
// and an optional 32-bit initial value.
struct Var {
  const char* name;
  size_t size;
  bool constant = false;
  int32_t init = -1;  // -1: no initial value
};

// gpu_queue's variables: those the host uses, those with initial values, and
// those only the device code uses.
const std::vector<Var>& gpu_queue_vars() {
  // Built once on the first call as a function-local static. Registration walks it in this order,
  // and device_variable_size searches it linearly by name, so each name should appear once.
  static const std::vector<Var> vars = {
    {"dma_pool", 4264},
    {"addr_offs", 4096},
    {"nvme_qps", 331776},
    {"kern_paddr_tbls", 1024},
    {"gpu_paddr_tbls", 1024},
    {"bar1_paddr_base", 8},
    {"bar1_gaddr_base", 8},
    {"bar1_page_nr", 8},
    {"bar1_paddr_tbl", 8},
    {"bar1_gaddr_pdprp", 8},
    {"bar1_gaddr_pdp2p", 8},
    {"bar1_counter_pages", 24},
    {"globalPrintfBuffer", 8, true},
    {"printfBufferLength", 4, true},
    {"printfBufferPtr", 8},
    {"cc_event_nr", 4},
    {"cc_event_list", 65536},
    {"raid_pool_used", 4},
    {"raid_cmd_pool", 4210688},
    {"pjob_pool", 136314904},
    {"_CCP_NONE", 4, false, 0},
    {"_CCP_STOP_ON_ERROR", 4, false, 1},
    {"_CCP_AUTO_FIX", 4, false, 2},
    {"CCE_FOUND_INCONSISTENT", 4, false, 1},
    {"CCE_FORCE_RESYNCED", 4, false, 2},
    {"CCE_REPAIRED", 4, false, 3},
    {"ipc", 8},
    {"KHz", 8},
    {"IPC_Poll_Interval", 8},
    {"glb_gf8pow2_tbl", 2048},
    {"glb_gf8log2_tbl", 1024},
    {"bar1_gaddr_end", 8},
    {"bar1_gaddr_tbl", 32768},
    {"pd_inflight_mask", 12},
    {"rebuild_is_init", 1},
    {"rebuild_is_zero", 1},
    {"rebuild_is_cc", 1},
    {"rebuild_is_raidp", 1},
    {"rebuild_cc_type", 4},
    {"rebuild_page_prp1l", 2048},
    {"rebuild_page_prp1h", 2048},
    {"rebuild_page_prp2l", 2048},
    {"rebuild_page_prp2h", 2048},
    {"rebuild_zero_prp1l", 4},
    {"rebuild_zero_prp1h", 4},
    {"rebuild_zero_prp2l", 4},
    {"rebuild_zero_prp2h", 4},
    {"rebuild_parity_jobs", 2048},
    {"rebuild_dgid", 4},
    {"rebuild_should_stop", 4},
    {"rebuild_paused", 4},
    {"rebuild_next_reporting_sect", 8},
    {"rebuild_raid_type", 4},
    {"rebuild_backend_nr", 4},
    {"rebuild_backend_off", 4},
    {"rebuild_raid1_srcdev", 4},
    {"rebuilding_pd_nr", 4},
    {"rebuilding_pd_mask", 4},
    {"rebuilding_pd_list", 128},
    {"rebuild_depth", 4},
    {"rebuild_mask", 4},
    {"rebuild_total_sects", 8},
    {"rebuild_sect_start", 8},
    {"rebuild_sect_end", 8},
    {"rebuild_4klba_start", 8},
    {"rebuild_scmd_pending_cntr", 2048},
    {"rebuild_pd_stamp", 65536},
    {"rebuild_pd_sectnr", 65536},
    {"rebuild_rcmd_lock_state", 4096},
    {"raid6_recover_abp", 256},
    {"g_backend_off", 16},
    {"g_irq_dummy_prp1l", 4},
    {"g_irq_dummy_prp1h", 4},
    {"g_irq_inflight", 16},
    {"g_online_pd_nr", 16},
    {"g_online_pd_list", 512},
    {"g_last_online_pd", 16},
    {"g_phy_pdqmsk", 128},
    {"g_phy_pdlbasft", 128},
    {"g_phy_nsid", 128},
    {"g_active_dgq_nr", 4},
    {"g_active_irq_group_nr", 4},
    {"g_next_irq_group", 16},
    {"g_active_dg_nr", 4},
    {"g_active_dgs", 16},
    {"g_dg_cq_tail", 2048},
    {"g_saved_dg_cq_tail", 2048},
    {"rcmd_lock_state", 16777216},
    {"warp_sync_state", 96},
    {"stopped_warps", 4},
    {"failed_pd_mask", 4},
    {"online_pd_mask", 4},
    {"pd_inst_map", 32},
    {"pd_prplst_addrs", 2105344},
    {"pd_prplst_bar1_addrs", 2105344},
    {"parity_pages", 98688},
    {"rebuild_pages", 384},
    {"raid_pool_idx", 16384},
    {"raid_pool_head", 4},
    {"raid_pool_tail", 4},
    {"report_sq_head", 2048},
    {"sq_head_bitmask", 65536},
    {"rjob_pool", 196628},
    {"raid_comp_idx", 1572864},
    {"raid_comp_tail", 384},
    {"raid_comp_pending", 384},
    {"parity_lock_hash", 268435456},
    {"wdp_rcmd_idx", 1064960},
    {"wdp_rcmd_tail", 260},
    {"wdp_rcmd_pending", 260},
    {"poplock_rcmd_idx", 1064960},
    {"poplock_rcmd_tail", 260},
    {"poplock_rcmd_pending", 260},
    {"total_phyq_warps", 4},
    {"stopping_warp_nr", 4},
    {"stopped_warp_nr", 4},
  };
  return vars;
}


// What the compiler emits for relocatable device code: each module
// announces itself; the third registers the fat binary and every module's
// kernels and variables, in the order of announcement.
struct Registration {
  // Stays null until the third announcement, so device_image_registered reports false before then.
  FatBinaryHandle handle = nullptr;
  int announced = 0;

  void announce(const char* module) {
    (void)module;
    // The first two announcements only count. Exactly three Announce objects exist in this
    // translation unit, and they are constructed in declaration order, so g_flush_dma's
    // constructor does the registration.
    if (++announced < 3) return;
    handle = cudaRegisterFatBinary("zemra_server device image (sm_75)");
    for (const auto& k : device::gpu_if_kernels())
      cudaRegisterFunction(handle, k.name, k.body, k.arg_sizes);
    for (const auto& k : device::gpu_queue_kernels())
      cudaRegisterFunction(handle, k.name, k.body, k.arg_sizes);
    for (const Var& v : gpu_queue_vars()) {
      // Entries with init >= 0 pass the address of their 32-bit init field as the initial
      // contents; the others are registered without one.
      if (v.init >= 0)
        cudaRegisterVar(handle, v.name, v.size, v.constant, &v.init);
      else
        cudaRegisterVar(handle, v.name, v.size, v.constant);
    }
    cudaRegisterFatBinaryEnd(handle);
    // The captureless lambda fetches the handle at exit through registration() rather than
    // capturing this.
    std::atexit([] { cudaUnregisterFatBinary(registration().handle); });
  }

  static Registration& registration() {
    // A function-local static exists on first use, so announce works even though the Announce
    // globals are constructed during static initialization.
    static Registration r;
    return r;
  }
};

struct Announce {
  explicit Announce(const char* module) { Registration::registration().announce(module); }
};
const Announce g_gpu_if("gpu_if");
const Announce g_gpu_queue("gpu_queue");
const Announce g_flush_dma("flush_dma");

// Device copies of the page-address tables and of the BAR1 page table.
std::mutex g_tables_mu;
// Indexed by DMA node id. A null entry means the node has no table copy, and these arrays are
// copied to the device as they stand.
void* g_kern_tbls[kMaxDmaNodes] = {};
void* g_gpu_tbls[kMaxDmaNodes] = {};
void* g_bar1_tbl = nullptr;

// The caller must hold g_tables_mu. Every slot is reset to null, so calling this twice in a row is
// harmless.
void free_tables_locked() {
  for (auto& p : g_kern_tbls) {
    if (p) cudaFree(p);
    p = nullptr;
  }
  for (auto& p : g_gpu_tbls) {
    if (p) cudaFree(p);
    p = nullptr;
  }
  if (g_bar1_tbl) cudaFree(g_bar1_tbl);
  g_bar1_tbl = nullptr;
}

// Copies one page-address table (inside its pool) to new device memory.
int copy_table(int node, const char* kind, uint64_t pool_bus, uint32_t pool_pages, uint64_t tbl_bus,
               uint32_t lead_pages, int64_t host_off, void*& out) {
  // The table spans the pool's pages minus its leading ones. For example, pool_pages 10 and
  // lead_pages 2 give 8 × 4096 = 32768 bytes, while pool_len is 40960. The table may then start at
  // most 8192 bytes into the pool. When pool_pages ≤ lead_pages, nothing is copied and out is left
  // as it is.
  uint64_t len = pool_pages > lead_pages ? uint64_t(pool_pages - lead_pages) * 4096 : 0;
  if (len == 0) return 0;
  uint64_t pool_len = uint64_t(pool_pages) * 4096;
  // A host_off of -1 means the pool has no host mapping. The other tests require the table to
  // start inside the pool and to end within it, and they are written as subtractions so the checks
  // do not overflow.
  if (host_off == -1 || tbl_bus < pool_bus || tbl_bus - pool_bus > pool_len ||
      len > pool_len - (tbl_bus - pool_bus)) {
    log()->error("Page-address table of {} pool node {} lies outside the mapped pool", kind, node);
    return -22;
  }
  // The host address is the table's bus address shifted by the pool's host offset.
  const void* host = reinterpret_cast<const void*>(tbl_bus + uint64_t(host_off));
  if (cudaError_t e = cudaMalloc(&out, len); e != cudaSuccess) {
    out = nullptr;
    log()->error("Unable to allocate {} page-address table of node {}, {}", kind, node,
                 cudaGetErrorString(e));
    // The return codes are negative errno values: -22 is EINVAL, -12 ENOMEM and -5 EIO on Linux.
    return -12;
  }
  if (cudaError_t e = cudaMemcpy(out, host, len, cudaMemcpyHostToDevice); e != cudaSuccess) {
    log()->error("Unable to copy {} page-address table of node {}, {}", kind, node,
                 cudaGetErrorString(e));
    // out stays allocated here. Since it refers to a global slot, the caller's free_tables_locked
    // releases it.
    return -5;
  }
  return 0;
}

}  // namespace

bool device_image_registered() { return Registration::registration().handle != nullptr; }

size_t device_variable_count() { return gpu_queue_vars().size(); }

size_t device_variable_size(const char* name) {
  for (const Var& v : gpu_queue_vars())
    if (std::strcmp(v.name, name) == 0) return v.size;
  return 0;
}

// The mutex is held for the whole call. Step 1 failures return before any tables are touched;
// every later failure frees all table copies before returning.
int init_gpu_resources(const ZEMRA_DMA_Pool& pool, const int64_t* addr_offs, uint64_t bar1_base,
                       uint64_t bar1_gaddr, uint64_t bar1_page_nr, const uint64_t* bar1_page_paddrs,
                       uint64_t bar1_pdprp, uint64_t bar1_pdp2p, const uint64_t* bar1_counter_pages) {
  std::lock_guard<std::mutex> g(g_tables_mu);
  // 1. Descriptor, offsets, queue-pair table.
  if (cudaMemcpyToSymbol("dma_pool", &pool, sizeof pool) != cudaSuccess) {
    log()->error("Unable to copy ZEMRA_DMA_Pool to device memory");
    return -5;
  }
  if (cudaMemcpyToSymbol("addr_offs", addr_offs, kAddrOffsEntries * 8) != cudaSuccess) {
    log()->error("Unable to copy dmapool_paddr to device memory");
    return -5;
  }
  if (cudaMemcpyToSymbol("nvme_qps", nvme_qp_table(), sizeof(NVMeQueuePair) * kQpTableEntries) !=
      cudaSuccess) {
    log()->error("Unable to copy nvme_qps to device memory");
    return -5;
  }

  // 2. Page-address tables of every described node.
  free_tables_locked();
  uint32_t nodes = pool.node_nr;
  if (nodes > uint32_t(kMaxDescribedNodes)) {
    log()->error("Invalid DMA node number: {}", nodes);
    return -22;
  }
  for (uint32_t i = 0; i < nodes; ++i) {
    int n = pool.node_ids[i];
    if (n >= kMaxDmaNodes) {
      log()->error("Invalid DMA node id: {}", n);
      free_tables_locked();
      return -22;
    }
    int rc = copy_table(n, "kernel", pool.kern_pool[n], pool.kern_pages, pool.kern_paddr_tbl[n],
                        pool.kern_lead_pages, addr_offs[128 + n], g_kern_tbls[n]);
    if (rc == 0)
      rc = copy_table(n, "GPU", pool.gpu_pool[n], pool.gpu_pages, pool.gpu_paddr_tbl[n],
                      pool.gpu_lead_pages, addr_offs[384 + n], g_gpu_tbls[n]);
    if (rc != 0) {
      free_tables_locked();
      return rc;
    }
  }

  // 3, 4. Table pointers and BAR1 values.
  auto fail5 = [](const char* text) {
    log()->error("{}", text);
    free_tables_locked();
    return -5;
  };
  // The whole pointer arrays are published, including null slots for nodes without a copy.
  if (cudaMemcpyToSymbol("kern_paddr_tbls", g_kern_tbls, sizeof g_kern_tbls) != cudaSuccess)
    return fail5("Unable to copy kern_apddr_tbls to device memory");
  if (cudaMemcpyToSymbol("gpu_paddr_tbls", g_gpu_tbls, sizeof g_gpu_tbls) != cudaSuccess)
    return fail5("Unable to copy gpu_apddr_tbls to device memory");
  if (cudaMemcpyToSymbol("bar1_paddr_base", &bar1_base, 8) != cudaSuccess)
    return fail5("Unable to copy bar1_paddr to device memory");
  if (cudaMemcpyToSymbol("bar1_gaddr_base", &bar1_gaddr, 8) != cudaSuccess)
    return fail5("Unable to copy bar1_base to device memory");
  if (cudaMemcpyToSymbol("bar1_page_nr", &bar1_page_nr, 8) != cudaSuccess)
    return fail5("Unable to copy bar1_pgnr to device memory");
  // Without a page count or an address list, g_bar1_tbl stays null after the earlier free, and
  // null is what gets published to bar1_paddr_tbl.
  if (bar1_page_nr != 0 && bar1_page_paddrs) {
    if (cudaError_t e = cudaMalloc(&g_bar1_tbl, bar1_page_nr * 8); e != cudaSuccess) {
      g_bar1_tbl = nullptr;
      log()->error("Unable to allocate the BAR1 page table, {}", cudaGetErrorString(e));
      free_tables_locked();
      return -12;
    }
    if (cudaError_t e = cudaMemcpy(g_bar1_tbl, bar1_page_paddrs, bar1_page_nr * 8,
                                   cudaMemcpyHostToDevice);
        e != cudaSuccess) {
      log()->error("Unable to copy the BAR1 page table, {}", cudaGetErrorString(e));
      free_tables_locked();
      return -5;
    }
  }
  if (cudaMemcpyToSymbol("bar1_paddr_tbl", &g_bar1_tbl, 8) != cudaSuccess)
    return fail5("Unable to copy bar1_paddr_tbl to device memory");
  if (cudaMemcpyToSymbol("bar1_gaddr_pdprp", &bar1_pdprp, 8) != cudaSuccess)
    return fail5("Unable to copy bar1_pdprp to device memory");
  if (cudaMemcpyToSymbol("bar1_gaddr_pdp2p", &bar1_pdp2p, 8) != cudaSuccess)
    return fail5("Unable to copy bar1_pdp2p to device memory");
  // The only copy whose failure is merely logged; initialization still succeeds.
  if (bar1_counter_pages &&
      cudaMemcpyToSymbol("bar1_counter_pages", bar1_counter_pages, 24) != cudaSuccess)
    log()->error("Unable to copy bar1_counter_pages to device memory");

  // 5. The tables' set-up kernel.
  if (cudaLaunchKernel(kKernelF81, dim3(4), dim3(512), nullptr, 0, nullptr) != cudaSuccess)
    cudaGetLastError();
  // Waits for the set-up kernel to finish; its result is not checked, and the function returns 0
  // regardless.
  cudaDeviceSynchronize();
  return 0;
}

void free_gpu_tables() {
  std::lock_guard<std::mutex> g(g_tables_mu);
  free_tables_locked();
}

// The returned device pointer stays valid only until free_gpu_tables or a later init_gpu_resources
// releases it. Out-of-range ids yield null.
void* kern_paddr_table_copy(int node_id) {
  std::lock_guard<std::mutex> g(g_tables_mu);
  return node_id >= 0 && node_id < kMaxDmaNodes ? g_kern_tbls[node_id] : nullptr;
}

void* gpu_paddr_table_copy(int node_id) {
  std::lock_guard<std::mutex> g(g_tables_mu);
  return node_id >= 0 && node_id < kMaxDmaNodes ? g_gpu_tbls[node_id] : nullptr;
}

}  // namespace zemra
