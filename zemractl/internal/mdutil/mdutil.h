// Linux md drive groups: the client's md configuration file and its lock,
// the state of md arrays from mdadm and the kernel's md status files, the
// NVMe block device of a drive, and the drive and drive-group states.
//
// Every system path ("/etc/zemra/zemra_md.conf", "/sys/...", "/dev/disk/...",
// "/var/lock/...") is read below the system root, which is empty in
// production; tests point it at a fixture tree.
#pragma once

#include <cstdint>
#include <map>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::mdutil {

inline constexpr const char* kMDConfigPath = "/etc/zemra/zemra_md.conf";
inline constexpr const char* kMDConfigDir = "/etc/zemra";
inline constexpr const char* kMDLockPath = "/var/lock/zemra_md.lock";
inline constexpr const char* kSysBlockVirtual = "/sys/devices/virtual/block/";
inline constexpr const char* kMDUUIDLinkPrefix = "/dev/disk/by-id/md-uuid-";
// The NQN of an md virtual drive is this prefix and the array's UUID.
inline constexpr const char* kMDNQNPrefix = "nqn.2023-05.com.vazerazuro:";

// The folder every system path is read below ("" in production).
void SetSystemRoot(const std::string& root);
const std::string& SystemRoot();
// `path` (absolute) below the system root.
std::string HostPath(const std::string& path);

struct MD {
  std::string Name, Metadata, UUID, Level, State;
  int64_t NrDevices = 0;
  std::map<uint32_t, std::string> Devices;
  std::map<std::string, std::string> DeviceState;
  uint64_t Capacity = 0;
  double SyncStatus = 0;
  uint64_t SyncPos = 0;
};

// The exclusive advisory lock on the md lock file, held while the object
// lives; the constructor waits while another process holds it.
class MDLock {
 public:
  MDLock();
  ~MDLock();
  MDLock(const MDLock&) = delete;
  MDLock& operator=(const MDLock&) = delete;
  // The lock could not be taken (the lock file cannot be created or locked).
  const Error& error() const { return error_; }

 private:
  int fd_ = -1;
  Error error_;
};

Error LoadMDConfig(::zmapi::MDConfig* out);
Error SaveMDConfig(const ::zmapi::MDConfig& config);
// Removes the drive group and its drives from the md configuration, under
// the lock: status 9 "Failed to load MD config", 5 "DG%d not found", or the
// plain write error.
Error DeleteDG(uint32_t dg_id);

Error GetMDInfo(const std::string& md_dev_path, MD* out);
Error GetMDInfoByUUID(const std::string& uuid, MD* out);
Error GetNvmeDevicePath(const std::string& nqn, std::string* out);
// "/dev/" + the last element of the md-uuid link's target; "" when unreadable.
std::string MDDevPathByUUID(const std::string& uuid);

std::string GetPDState(const ::zmapi::MDDriveGroup* dg, const std::string& nqn);
std::string GetDGState(const ::zmapi::MDDriveGroup& dg);

// A UUID as mdadm writes it: hexadecimal digits and ":" only.
bool IsValidMDUUID(const std::string& uuid);

// The entries of a configuration map in ascending key order, so listings
// and states do not depend on the map's internal order.
template <typename M>
std::vector<std::pair<typename M::key_type, const typename M::mapped_type*>> Sorted(const M& m) {
  std::vector<std::pair<typename M::key_type, const typename M::mapped_type*>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Helpers, public for their tests.
Error ReadFile(const std::string& path, std::string* out);  // trimmed content
std::map<std::string, std::string> ParseKeyValuePair(const std::string& text);
std::string TrimPartitionSuffix(const std::string& dev);
std::string TrimSpace(const std::string& s);
std::string TrimRightBlanks(const std::string& s);

}  // namespace zemractl::mdutil
