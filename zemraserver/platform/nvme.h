// NVMe controllers behind Windows' standard NVMe driver: protocol-specific
// storage queries (identify, SMART log, features, deallocation), the identity
// of a controller, lookups by NQN and the NVMe inventory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "zemraserver/platform/win32.h"
#include "zemraserver/platform/pci.h"

namespace zemra {

// Query buffer layout (input and output of the protocol-specific queries).
inline constexpr uint32_t kNvmeProtocolType = 3;
inline constexpr uint32_t kNvmeDataTypeIdentify = 1;
inline constexpr uint32_t kNvmeDataTypeLogPage = 2;
inline constexpr uint32_t kNvmeDataTypeFeature = 3;
inline constexpr uint32_t kNvmeProtocolDataOffset = 40;  // from byte 8
inline constexpr size_t kNvmeQueryHeader = 48;           // data at 8 + 40
inline constexpr size_t kNvmeSetHeader = 72;             // data at 8 + 64
inline constexpr uint32_t kNvmeDescriptorSize = 48;      // version and size of an answer

inline constexpr uint8_t kNvmeFeatureVolatileWriteCache = 6;

// Capability flags of nvme_identify_by_path.
inline constexpr uint64_t kNvmeCapNsManagement = 0x1;
inline constexpr uint64_t kNvmeCapDatasetManagement = 0x2;
inline constexpr uint64_t kNvmeCapDeallocReadsZero = 0x4;
inline constexpr uint64_t kNvmeCapWriteZeroes = 0x8;
inline constexpr uint64_t kNvmeCapCompare = 0x10;
inline constexpr uint64_t kNvmeCapVolatileWriteCache = 0x20;

inline constexpr const char* kNvmeDefaultNqnPrefix = "nqn.2014.08.org.nvmexpress:";

// Optional record of zemra_os_nvme_get_info; it is only reset, and the
// marker 0xDEADBEEF says that nothing was read into it.
struct NvmeCapRecord {
  uint64_t value0 = 0;
  uint64_t value1 = 0;
  uint32_t marker = 0;
};
inline constexpr uint32_t kNvmeCapRecordNotFilled = 0xDEADBEEF;

// --- Pure helpers over Identify data (4096 bytes each) ---------------------

// SUBNQN with trailing blanks removed, or the NQN formed from vendor ids,
// serial and model when SUBNQN is empty or VER is 0.
std::string nvme_nqn_from_identify(const uint8_t* ctrl);
// Namespace size in bytes: NSZE shifted by the LBADS of the format FLBAS
// selects (0 counts as 9). -22 for an LBADS outside 9..16 or a size that
// does not fit 64 bits.
int nvme_ns_size(const uint8_t* ns, uint64_t& bytes);
uint64_t nvme_capability_flags(const uint8_t* ctrl, const uint8_t* ns);
std::string rtrim_blanks(std::string_view text);

// --- Handle-level requests ----------------------------------------------------

int nvme_identify_ctrl(win::HANDLE h, uint8_t* data);
int nvme_identify_ns(win::HANDLE h, uint32_t nsid, uint8_t* data);
int nvme_get_smart_log(win::HANDLE h, uint8_t* log);
int nvme_get_feature(win::HANDLE h, uint8_t feature, uint32_t cdw11, uint32_t& dword0);
int nvme_set_feature(win::HANDLE h, uint8_t feature, uint32_t cdw11);
int nvme_dealloc(win::HANDLE h);

// --- Path-level requests ------------------------------------------------------

int nvme_identify_by_path(const std::string& path, uint64_t& flags);
int get_smart_log_by_path(const std::string& path, uint8_t* log);
int nvme_get_write_cache_by_path(const std::string& path, bool& on);
int nvme_set_write_cache_by_path(const std::string& path, bool on);
int nvme_dealloc_by_path(const std::string& path);
int get_numa_node_by_path(const std::string& path, int& node);

// get_numa_node_by_path on a handle kept open from one call to the next. A
// device's NUMA node is fixed for as long as the device exists, so the node
// is asked once per opened handle and answered from memory after that; the
// device is opened again when no handle is held yet or the path changed.
// The owner lets the handle go when the drive leaves its device (close()),
// so a drive that was pulled and put back is asked again.
class NumaNodeQuery {
 public:
  NumaNodeQuery() = default;
  ~NumaNodeQuery();
  NumaNodeQuery(const NumaNodeQuery&) = delete;
  NumaNodeQuery& operator=(const NumaNodeQuery&) = delete;
  int get(const std::string& path, int& node);
  // Lets the held handle go (the drive left its device).
  void close();

 private:
  std::mutex mu_;
  std::string path_;
  win::HANDLE handle_ = win::INVALID_HANDLE_VALUE;
  int node_ = -1;  // the node the held handle answered
};

// --- Controllers by NQN ---------------------------------------------------------

// `own` selects the controllers bound to the service's driver instead of
// those of stornvme.
int zemra_os_nvme_list(std::set<std::string>& paths, bool own);
int zemra_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size,
                           std::string& transport, NvmeCapRecord* caps = nullptr);
// The first controller in path order whose NQN is `nqn`. The identities of
// the listed controllers are remembered: a lookup identifies only the
// controller found before, and when that one no longer answers with the NQN,
// lists the controllers and identifies those it does not know yet.
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool own);
// Forgets every remembered identity.
void forget_nvme_paths();
// Forgets the identity of the controller at this interface path (compared
// without case), or of every controller with this NQN: it came, went or
// changed driver.
void forget_nvme_path(const std::string& path_or_nqn);
int get_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool own);
int get_slot_bdf_by_nqn(const std::string& nqn, PciAddress& address, bool own);
int get_numa_node_by_nqn(const std::string& nqn, int& node);

// --- Inventory ------------------------------------------------------------------

struct NvmeNamespace {
  std::string tag = "ns";
  int nsid = 1;
  std::string disk_id;
  uint64_t size = 0;
  std::string dev_path;
};

struct NvmeController {
  std::string tag = "ctrl";
  std::string address;
  std::string transport;
  std::string dev_path;
  int numa_node = -1;
};

struct NvmeSubsys {
  std::string name;
  std::string nqn;
  std::string model;
  std::string serial;
  std::string firmware;
  std::map<int, NvmeNamespace> namespaces;
  std::map<std::string, NvmeController> controllers;

  std::string first_ctrl_address() const;
  int first_ctrl_numa_node() const;
  bool has_no_pcie_ctrl() const;
};

struct NvmeDiskRef {
  std::string nqn;
  int nsid = 1;
};

struct NvmeSubsysList {
  std::map<std::string, NvmeSubsys> subsystems;
  std::map<std::string, NvmeDiskRef> disks;
};

// Device handles that the NVMe inventory keeps open from one pass to the
// next, by path: a listing opens only the disks and controllers it has not
// opened before and asks them the same requests on the handles it holds. A
// handle is let go when its device leaves or changes: forget_nvme_path and
// forget_nvme_paths drop it (the device events call them), and each pass
// lets go of the handles of paths it no longer lists. A held handle whose
// device was pulled answers that it is not connected; the device is then
// opened anew once, so a drive pulled and put back before its event came is
// still listed. The owner (the service) outlives none of the host's devices.
class NvmeHandles {
 public:
  NvmeHandles();
  ~NvmeHandles();
  NvmeHandles(const NvmeHandles&) = delete;
  NvmeHandles& operator=(const NvmeHandles&) = delete;
  // The held handle of `path` (taken: no other pass uses it meanwhile), or a
  // new one; INVALID_HANDLE_VALUE when it cannot be opened (logged).
  // `reused`: it was held before this call.
  win::HANDLE take(const std::string& path, bool& reused);
  // Holds `h` again, known by `nqn` (empty: not identified); closes it when
  // its path was forgotten while it was taken.
  void give_back(const std::string& path, win::HANDLE h, const std::string& nqn);
  // Lets go of the handle of `path` (compared without case) or of every
  // handle that answered `nqn`; a path's handle goes with every other that
  // answered its NQN.
  void forget(const std::string& path_or_nqn);
  void forget_all();
  // Lets go of every held handle whose path is not in `paths`.
  void keep_only(const std::set<std::string>& paths);
  size_t held() const;

 private:
  struct Held {
    win::HANDLE handle;
    std::string nqn;
  };
  mutable std::mutex mu_;
  std::map<std::string, Held> held_;
  uint64_t forgets_ = 0;                      // forget calls so far
  std::map<std::string, uint64_t> taken_at_;  // path -> forgets_ when taken
};

// `held`: the handles to use and keep (nullptr: each device is opened and
// closed by the request that asks it).
int get_nvme_subsys_list(NvmeSubsysList& list, NvmeHandles* held = nullptr);

}  // namespace zemra
