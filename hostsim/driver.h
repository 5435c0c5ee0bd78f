// The simulated kernel storage driver: its main interface (device-interface
// class GUID_DEVINTERFACE_ZEMRA), the virtual NVMe adapter, and the answers to
// the driver's private control codes.
//
// The driver's state lives in the host folder (state/driver.json) so that it
// outlives the service process as a kernel driver does:
//   "instances": {"<n>": {"kind": "nvme"|"blk"|"id", "nqn"?, "controller"?,
//                         "pdo"?, "disk"?}}
//                 driver instances 0..31, handed out lowest-free; an NVMe
//                 instance is given on the first query of a controller of
//                 machine.json "nvme_controllers" that is bound to the driver,
//                 and serves internal I/O only while that binding lasts
//   "drive_groups": {"<dg_id>": {"block_num", "resets"}}
//   "virtual_drives": {"<key>": {"dg_id", "vd_id", "block_offset", "block_num",
//                                "nqn", "resumed"}}
//   "pd_dg_ids": {"<guid>": dg_id}, "forcekmem": ["<nqn>", ...],
//   "dblfw": {"<instance>": {"nrq", "dg_id"}}, "events": [{"code", "nqn"}]
//
// Modules add the codes they own with add_driver_ioctl (from their
// registration in modules.cc), and what they do after a code of another
// module with add_driver_ioctl_follower; a handler answers a Win32 error,
// fills the output and `returned`, and may put a decoded form of the payload
// in `detail` for the journal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

// Driver control codes: device type 4, function 0x900 + n, buffered, any
// access.
inline constexpr uint32_t driver_code(uint32_t n) { return 0x42400 + 4 * n; }
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

inline constexpr int kDriverInstances = 32;

// Matching device id of the virtual NVMe adapter.
inline constexpr const char* kVnvmeMatchingId = "ROOT\\ZEMRAWORX\\VIRTUAL-NVME";

// Per-host, in-process side of the driver (open backing files).
class DriverState {
 public:
  explicit DriverState(Host& host) : host_(host) {}
  ~DriverState();
  Host& host() { return host_; }

  // Persistent state (state/driver.json): the current value as shared by
  // every reader (nothing is copied), or changed under its lock.
  std::shared_ptr<const json> view() const { return host_.state_view("driver"); }
  void update(const std::function<void(json&)>& fn) { host_.update_state("driver", fn); }

  // The backing file of a disk of machine.json "disks" by id, opened once;
  // -1 when there is no such disk. `size` receives its size in bytes and
  // `file` the file's path.
  int backing_fd(const std::string& disk_id, uint64_t* size = nullptr,
                 std::filesystem::path* file = nullptr);

 private:
  struct Backing {
    int fd;
    std::filesystem::path file;
  };
  Host& host_;
  std::mutex mu_;
  std::map<std::string, Backing> fds_;
};

struct DriverRequest {
  Host& host;
  DriverState& state;
  uint32_t code;          // the request's own code (unwrapped)
  bool wrapped;           // came inside a service IRP envelope
  const void* in;         // payload (for wrapped codes: inside the envelope)
  uint32_t in_size;
  void* out;              // output (for wrapped codes: the envelope's payload)
  uint32_t out_size;
  uint32_t* returned;     // bytes of output written
  json& detail;           // decoded payload for the journal
};

using DriverIoctlHandler = std::function<uint32_t(DriverRequest& request)>;

// Adds (or replaces) the handler of one control code.
void add_driver_ioctl(uint32_t code, DriverIoctlHandler handler);
// Adds a handler that follows the handler of `code`: once that one answered
// success, the followers run in the order they were added, on the same
// request; the first that fails gives the request its answer.
void add_driver_ioctl_follower(uint32_t code, DriverIoctlHandler handler);

// Registers the driver's openers and built-in codes (called by
// register_modules).
void register_driver();

// Raises the driver's custom device event (GUID_ZEMRA_DEVICE_EVENT): code 0
// drive added, 1 removed, 2 reset, 3 error, with the controller's NQN. It is
// journalled as "DeviceEvent" and kept in the driver state's "events" list,
// from which the service's notification handler receives it.
void raise_device_event(Host& host, uint32_t code, const std::string& nqn);

}  // namespace hostsim
