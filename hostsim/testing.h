// Controls of the simulated host that only tests and the host tool use:
// a host of their own, the clock, a drive's power, and what the simulated
// GPU shows. They live in zemra_hostsim_testing, which the programs do not
// link; the machine builders (machine.h, storage.h, enclosure.h), the
// operations (operations.h) and the data faults (data_faults.h) that tests
// and the tool call come with the same library.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/host.h"

namespace hostsim {

// Test helper: a host in a fresh temporary folder, current while alive.
class ScopedHost {
 public:
  explicit ScopedHost(const json& machine = json::object());
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;
  Host& operator*() const { return *host_; }
  Host* operator->() const { return host_.get(); }
  const std::shared_ptr<Host>& get() const { return host_; }
  const std::filesystem::path& dir() const { return host_->dir(); }

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<Host> previous_;
};

// Test control: moves the system time of `host` by `delta` (negative: back).
void step_system_clock(Host& host, std::chrono::milliseconds delta);

// The drive loses power: its session closes and its range returns to the
// power-on state.
void opal_power_cycle(Host& host, const std::string& controller_id);

}  // namespace hostsim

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

}  // namespace hostsim::gpu
