// The configuration store: the one process-wide zmapi::ZemraConfig that holds
// everything the service must remember across restarts, loaded once from
// zemra.conf, changed in place under the service mutex and written back by
// ZemraConfig::save to the file (and, when the caller hands over its drives,
// to every eligible drive's metadata area).
//
// Every operation but load, release and unique_stamp expects the caller to
// hold the service mutex; none of them locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zemraapi.pb.h"
#include "zemraserver/raid/unique_stamp.h"

namespace zemra {

namespace ZemraConfig {

inline constexpr uint32_t kConfigVersion = 4;
inline constexpr int32_t kMaxPdId = 31;  // pd_ids run 0 .. 31

// The service's built-in build string, e.g. "1.2.5-85.gbf28c6f2.001".
std::string_view build_string();
// "Vazerazuro", the product name of the Version reply.
std::string_view product_name();
// The text every virtual drive's NQN starts with.
std::string_view vd_nqn_prefix();

// ---------------------------------------------------------------------------
// Loading.

// The process-wide configuration; the first call loads (or creates) it from
// zemra.conf. An empty handle means that no configuration could be obtained:
// the file could not be read, does not parse, or is of a newer layout; such a
// file is left as it is. Later calls hand out the same object.
std::shared_ptr<zmapi::ZemraConfig> load();
// Drops the process's handle (the server run's shutdown clean-up; tests).
// Holders of copies keep the object alive.
void release();

// Where upgrade_running_version learns whether an NVMe controller with this
// NQN exists on the system (bound to the kernel driver or to the standard
// NVMe driver). Without a finder of its own (nullptr) the system's
// controllers are listed (get_devpath_by_nqn).
using NvmeGuidFinder = std::function<bool(const std::string& guid)>;
void set_nvme_guid_finder(NvmeGuidFinder finder);

// The steps of load, for tests and tools.
bool upgrade_config(zmapi::ZemraConfig& cfg);
bool upgrade_running_version(zmapi::ZemraConfig& cfg);

// ---------------------------------------------------------------------------
// Versions.

// Packed version of `build` (major << 40 | minor << 32 | patch << 16 | build),
// or -1 when the text is no version string.
int64_t running_version(std::string_view build = build_string());
// Packs a version. A part out of range logs "BUGCHECK FAILED: zemra_version : N"
// and ends the process with status 999.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);
// "major.minor.patch-build".
std::string version_text(uint64_t packed);

// Text form of the configuration UUID: 8-4-4-4-12 lower-case hex digits, the
// bytes of uuid_low then uuid_high, each least significant first.
std::string uuid_string(const zmapi::ZemraConfig& cfg);

// ---------------------------------------------------------------------------
// Saving.

// One drive's part in a save: what decides whether it takes a copy, and how
// its metadata areas are written (the function keeps the drive alive).
struct MetadataTarget {
  int32_t pd_id = -1;
  int32_t pd_type = 0;   // PhysicalDriveType
  int32_t state = 0;     // PhysicalDriveState
  uint32_t flags = 0;    // PhysicalDriveFlag bits
  std::function<int(int area, const void* data, size_t len)> write_metadata;
  // Makes the written areas durable; none: nothing to flush.
  std::function<int()> flush;
};

// Raises config_epoch and writes zemra.conf (temporary file, flush, rename;
// owner-only, since the file holds the SED key store). SED keys of the drive
// records are never serialized. 0, -5 when the record cannot be serialized,
// or the writer's negative result (nothing else is written then).
int save(zmapi::ZemraConfig& cfg);
// The same, then one copy per eligible target (not fake, usable state, no
// PDF_NO_METADATA) in parallel, in the given order (the caller walks its drive
// map in GUID order). The copies are written also when the file could not be
// (only a record that cannot be serialized writes nothing). Result: the
// file's failure, else the last non-zero result of the drives, else 0;
// `file_result`, when given, receives the file's part alone (0 or negative).
int save(zmapi::ZemraConfig& cfg, const std::vector<MetadataTarget>& drives,
         int* file_result = nullptr);
// The task body of one drive's copy: area 0 with `header`, then area 1 with
// `config`, then the drive's flush: a copy counts only once it would
// outlive a power cut.
int write_pd_metadata(const MetadataTarget& drive, const std::string& header,
                      const std::string& config);

// ---------------------------------------------------------------------------
// Entries. Records are kept in pd_map_v3, dg_map and, per drive group,
// virtual_drives_map.

// The stored state of one drive, as the drive object holds it.
struct PdState {
  int32_t pd_id = -1;
  int32_t dg_id = -1;
  uint32_t flags = 0;
  uint64_t rebuild_pos = ~uint64_t{0};
  uint32_t timeout_ms = 0;
};

// A member of a drive group, in member order.
struct MemberDrive {
  std::string guid;
  PdState state;
  uint64_t usable_sectors = 0;  // 512-byte sectors
  bool rotational = false;
};

// The stored state of one drive group, as the drive-group object holds it.
struct DgState {
  int32_t dg_id = -1;
  int32_t rebuild_speed = 0;  // RebuildSpeed
  uint64_t sync_pos = 0;
  uint32_t flags = 0;         // DriveGroupFlag bits
  std::vector<MemberDrive> members;
};

// Adds a drive record. pd_id -1 takes the lowest free id in 0..31; uuid 0
// takes a new stamp. Answers the id used, -28 when every id is taken, -22 for
// an id outside 0..31, -17 for an id already stored (nothing changes then).
// The record's sed_key takes the drive's range-0 key (memory only).
int add_pd(zmapi::ZemraConfig& cfg, const std::string& guid, int32_t pd_type, uint32_t flags,
           int32_t pd_id, uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid);
// Copies dg_id, flags, rebuild_pos and timeout_ms into the drive's record.
// -2 when no record has that pd_id (nothing is created).
int update_pd(zmapi::ZemraConfig& cfg, const PdState& pd);
// Stores a PCI slot address (domain << 24 | bus:device.function) in the
// record's backup slot fields. -2 when no record has that pd_id.
int update_pd_slot(zmapi::ZemraConfig& cfg, int32_t pd_id, uint32_t slot_address);
void erase_pd(zmapi::ZemraConfig& cfg, int32_t pd_id);
// 0 and the GUID, or -2.
int find_pd_guid(const zmapi::ZemraConfig& cfg, int32_t pd_id, std::string& guid);

// Adds the record of a new drive group under the lowest free dg_id and
// answers a copy of it.
zmapi::DriveGroupConfig add_dg(zmapi::ZemraConfig& cfg, int32_t mode, int32_t init_type,
                               const std::vector<MemberDrive>& members);
// Brings a drive group's record (created when absent) and its members'
// records in step with the drive-group object.
void update_dg(zmapi::ZemraConfig& cfg, const DgState& dg);
void erase_dg(zmapi::ZemraConfig& cfg, int32_t dg_id);

// Adds a virtual-drive record under the lowest free vd_id of the drive group
// and answers a copy; none when the drive group has no record. `make_serial`
// gives the serial for (vd_id, block count).
using VdSerialMaker = std::function<std::string(int32_t vd_id, uint64_t block_num)>;
std::optional<zmapi::VirtualDriveConfig> add_vd(zmapi::ZemraConfig& cfg, int32_t dg_id,
                                                uint64_t block_offset, uint64_t block_num,
                                                const VdSerialMaker& make_serial);
// Stores a virtual drive's stripe-cache link (dg_id << 16 | vd_id, -1 none)
// and exported flag; the virtual drive's record is created when absent.
// -2 when the drive group has no record (nothing changes).
int update_vd(zmapi::ZemraConfig& cfg, int32_t dg_id, int32_t vd_id, int32_t cache_dg_vd_id,
              bool exported);
// Removes the record when present; an absent drive group changes nothing.
void erase_vd(zmapi::ZemraConfig& cfg, int32_t dg_id, int32_t vd_id);

// Rewrites `hotspares` from the spare registry: group id (-1 global) → GUIDs.
void set_hotspares(zmapi::ZemraConfig& cfg, const std::map<int32_t, std::set<std::string>>& spares);
void set_led_conf(zmapi::ZemraConfig& cfg, const zmapi::LedConfig& led);

// ---------------------------------------------------------------------------
// SED key store: keys by drive GUID and locking range, kept scrambled with
// the GUID. Keys never reach a log.

// 0, or -22 for an empty GUID (nothing stored).
int set_sed_key(zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range,
                const std::string& key);
// The key in the clear, or the empty text when none is stored.
std::string get_sed_key(const zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range);
bool has_sed_key(const zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range);
// Removes the range, then the GUID's entry when it holds no range any more.
void erase_sed_key(zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range);

}  // namespace ZemraConfig

}  // namespace zemra
