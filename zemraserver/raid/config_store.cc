/*
 * Keeps the service's one configuration record. load reads the protobuf file under a process-wide
 * recursive mutex, makes a new record when the file is absent or empty, upgrades older layouts and
 * older running versions in place, and caches the shared handle in g_config until release. The
 * record-editing functions change the protobuf maps directly and never save, so a caller must call
 * save afterwards. save raises config_epoch, serializes with the drive records' SED keys taken out
 * and writes the file; the two-argument form then writes a header plus the same bytes to every
 * eligible drive in parallel. SED keys live in sed_conf, scrambled with the drive GUID.
 */
#include "zemraserver/raid/config_store.h"

#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/paths.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/platform/text.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/raid/names.h"

namespace zemra {
namespace ZemraConfig {

namespace {

// running_version parses this by default at load; its major, minor and patch must stay within
// pack_version's ranges, or the process ends at start.
constexpr const char* kBuildString = "1.2.5-85.gbf28c6f2.001";
constexpr const char* kProductName = "Vazerazuro";
constexpr const char* kVdNqnPrefix = "nqn.2020-05.io.vazerazuro:";
constexpr const char* kVdModel = "SER0001";
constexpr const char* kVdFwRev = "0.01";

// Every drive record that the layout-3 upgrade moves into pd_map_v3 gets this timeout.
constexpr uint32_t kTimeoutV3Ms = 120000;
constexpr int kErrFileNotFound = -2;  // minus ERROR_FILE_NOT_FOUND
constexpr int kErrPathNotFound = -3;  // minus ERROR_PATH_NOT_FOUND

// The process's handle, created under the process-wide singleton mutex.
std::recursive_mutex& singleton_mutex() {
  // Recursive, so a thread that already holds it can lock it again; load and release take it
  // around every use of g_config.
  static std::recursive_mutex m;
  return m;
}
// The cached record. load hands out copies of this pointer and release drops it; holders of copies
// keep the object alive.
std::shared_ptr<zmapi::ZemraConfig> g_config;

// Guards g_nvme_finder, which set_nvme_guid_finder replaces and upgrade_running_version copies.
std::mutex g_finder_mu;
NvmeGuidFinder g_nvme_finder;

// One half of a configuration UUID: uniform in [2^61, 2^62] from a freshly
// seeded 64-bit Mersenne Twister.
uint64_t random_uuid_half() {
  std::random_device rd;
  // Each call seeds its own generator. Both bounds are inclusive and the lower one is above zero,
  // so a generated half is never 0, and load's check for an all-zero UUID never matches a
  // generated one.
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(gen);
}

// Whether a controller with this NQN is bound to the kernel driver or to the
// standard NVMe driver.
bool nvme_controller_present(const std::string& guid) {
  std::string path;
  // The first lookup passes true and the second false; a 0 result from either counts as present,
  // and the found path is discarded.
  return get_devpath_by_nqn(guid, path, true) == 0 || get_devpath_by_nqn(guid, path, false) == 0;
}

// FILETIME counts 100-ns ticks since 1601. The delta is the gap to the Unix epoch in those ticks,
// so delta plus 10,000,000 ticks gives 1 second, and a clock set before 1970 gives 0.
uint64_t now_seconds() {
  win::FILETIME ft{};
  win::GetSystemTimeAsFileTime(&ft);
  const uint64_t v = uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime;
  constexpr uint64_t kEpochDelta100ns = 116444736000000000ULL;
  return v >= kEpochDelta100ns ? (v - kEpochDelta100ns) / 10'000'000 : 0;
}

// Turns a negated Win32 code from read_file into log text; an unknown code prints its number, e.g.
// -87 gives "Win32 error 87".
std::string error_text(int rc) {
  switch (-rc) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    default: return "Win32 error " + std::to_string(-rc);
  }
}

// XORs each byte with the GUID read backwards and repeating: for GUID "abc", text bytes 0, 1, 2, 3
// use 'c', 'b', 'a', 'c'. Applying it twice restores the text, so the same call stores and reads
// keys. An empty GUID would divide by zero in i % L, so every caller rejects it first.
std::string scramble(const std::string& guid, const std::string& text) {
  std::string out = text;
  const size_t L = guid.size();
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ guid[(L - 1) - (i % L)]);
  return out;
}

// Protobuf maps iterate in no set order; sorting gives upgrade_config a stable vd_id order when it
// lays out offsets.
std::vector<int32_t> sorted_keys(const google::protobuf::Map<int32_t, zmapi::VirtualDriveConfig>& m) {
  std::vector<int32_t> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The smallest non-negative id that is not yet a key, e.g. keys {0, 1, 3} give 2; no upper bound
// is applied.
template <class V>
int32_t lowest_free_id(const google::protobuf::Map<int32_t, V>& m) {
  int32_t id = 0;
  while (m.contains(id)) ++id;
  return id;
}

// Takes the SED keys out of the drive records while the record is
// serialized and puts them back afterwards, also on an exception. A key of
// an old-layout record stays only while the key store holds no key for that
// drive: it is then the one copy there is, and dropping it would lose it.
class SedKeysStripped {
 public:
  // Keys of pd_map_v3 records are always taken, since the key store holds those; old pd_map keys
  // are taken only when the store already has that drive's range-0 key.
  explicit SedKeysStripped(zmapi::ZemraConfig& cfg) {
    for (auto& [id, rec] : *cfg.mutable_pd_map_v3())
      if (!rec.sed_key().empty()) take(rec);
    for (auto& [guid, rec] : *cfg.mutable_pd_map())
      if (!rec.sed_key().empty() && has_sed_key(cfg, guid, 0)) take(rec);
  }
  // Runs on normal exit and on unwinding, putting each key back into the record it came from. The
  // pointers stay valid because save_file only reads cfg between construction and destruction.
  ~SedKeysStripped() {
    for (auto& [rec, key] : taken_) rec->set_sed_key(std::move(key));
  }
  SedKeysStripped(const SedKeysStripped&) = delete;
  SedKeysStripped& operator=(const SedKeysStripped&) = delete;

 private:
  void take(zmapi::PhysicalDriveConfig& rec) {
    // The key is moved out rather than copied, so the original bytes go back later.
    taken_.emplace_back(&rec, std::move(*rec.mutable_sed_key()));
    rec.clear_sed_key();
  }
  std::vector<std::pair<zmapi::PhysicalDriveConfig*, std::string>> taken_;
};

// Drives upgraded from layout 2 carry PDF_NO_METADATA, so they receive no copy.
bool eligible_for_copy(const MetadataTarget& t) {
  return t.pd_type != zmapi::PDT_FAKE && pd_state_is_usable(t.state) &&
         (t.flags & zmapi::PDF_NO_METADATA) == 0;
}

// The full name of the first text field of `m` (maps and nested messages
// included) that is not valid UTF-8, empty when there is none. Such a field
// serializes, but the result no longer parses.
std::string invalid_text_field(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  // ListFields reports only set fields, so unset strings are never checked. Map fields appear as
  // repeated messages of key and value, so their string keys and values are reached through the
  // message branch.
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i)
          if (!is_valid_utf8(r->GetRepeatedStringReference(m, f, i, &scratch))) return f->full_name();
      } else if (!is_valid_utf8(r->GetStringReference(m, f, &scratch))) {
        return f->full_name();
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      std::string bad;
      if (f->is_repeated()) {
        // The loop condition stops at the first bad entry, so the name returned is the first
        // invalid field in depth-first order.
        for (int i = 0; i < r->FieldSize(m, f) && bad.empty(); ++i)
          bad = invalid_text_field(r->GetRepeatedMessage(m, f, i));
      } else {
        bad = invalid_text_field(r->GetMessage(m, f));
      }
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

// S1-S3 of a save: raise the epoch, serialize without keys, write the file.
// A configuration that would not load again replaces neither the file nor
// any drive's copy.
int save_file(zmapi::ZemraConfig& cfg, std::string& bytes) {
  // Raised before serializing so the written bytes carry the new epoch; the increment stays in
  // memory even when the save fails.
  cfg.set_config_epoch(cfg.config_epoch() + 1);
  bool ok;
  std::string bad_field;
  {
    // The scope ends before ok is checked, so the keys are back in cfg whether or not
    // serialization succeeded.
    SedKeysStripped guard(cfg);
    bad_field = invalid_text_field(cfg);
    ok = bad_field.empty() && cfg.SerializeToString(&bytes);
  }
  if (!ok) {
    log()->error("Failed to serialize config");
    if (!bad_field.empty()) log()->error("Config field {} is not valid UTF-8", bad_field);
    return -5;
  }
  const std::string path = config_file_path();
  int rc = write_file(path, bytes, /*owner_only=*/true);
  if (rc < 0) {
    log()->error("Failed to write config to file {}", path);
    return rc;
  }
  return 0;
}

}  // namespace

std::string_view build_string() { return kBuildString; }
std::string_view product_name() { return kProductName; }
std::string_view vd_nqn_prefix() { return kVdNqnPrefix; }

// ---------------------------------------------------------------------------
// Versions.

uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  // Each part must fit its field: major and minor 8 bits, patch and build 16 bits. The first part
  // out of range picks the bugcheck number, 35 to 38.
  int check = 0;
  if (major >= 256) check = 35;
  else if (minor >= 256) check = 36;
  else if (patch >= 65536) check = 37;
  else if (build >= 65536) check = 38;
  if (check) {
    log()->error("BUGCHECK FAILED: {} : {}", "zemra_version", check);
    log()->flush();
    // Flushed by hand because _Exit runs no flushes of its own.
    std::fflush(nullptr);
    // No static destructors: other threads may still use what they tear down.
    std::_Exit(999);
  }
  // Example: 1.2.5 with build 85 packs to 0x102_0005_0055.
  return major << 40 | minor << 32 | patch << 16 | build;
}

// Inverse of pack_version, e.g. 0x102_0005_0055 gives "1.2.5-85". The extra text between patch and
// build is not packed, so it never reappears.
std::string version_text(uint64_t packed) {
  return std::to_string(packed >> 40) + "." + std::to_string(packed >> 32 & 0xFF) + "." +
         std::to_string(packed >> 16 & 0xFFFF) + "-" + std::to_string(packed & 0xFFFF);
}

namespace {

// The parts of a build string, as the pattern
// ^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$ takes them: group 4 is
// greedy, so the build number follows the last '-' that a digit follows; '.'
// of the pattern matches no CR or LF.
struct BuildParts {
  // Each digit run is kept as text. extra is group 4 and may be empty; the trailing group 6 is not
  // kept.
  std::string major, minor, patch, extra, build;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For "1.2.5-85.gbf28c6f2.001", major, minor and patch are 1, 2 and 5. The only '-' followed by a
// digit is the one before 85, so extra is empty, build is 85, and the rest falls to group 6.
bool match_build_string(std::string_view s, BuildParts& out) {
  size_t pos = 0;
  auto digits = [&s, &pos](std::string& to) {
    const size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    to.assign(s.substr(start, pos - start));
    return pos > start;
  };
  // Consumes one '.'; the && ++pos is true because pos is at least 1 afterwards.
  auto dot = [&s, &pos] { return pos < s.size() && s[pos] == '.' && ++pos; };
  if (!digits(out.major) || !dot() || !digits(out.minor) || !dot() || !digits(out.patch)) return false;
  // The two remaining groups both use '.', so a CR or LF anywhere after the patch digits defeats
  // the pattern.
  if (s.find_first_of("\r\n", pos) != std::string_view::npos) return false;
  // Scanning from the end makes the last qualifying '-' win, as greedy group 4 does; a '-' before
  // pos is never chosen.
  for (size_t dash = s.size(); dash > pos;) {
    --dash;
    if (s[dash] != '-' || dash + 1 >= s.size() || !is_digit(s[dash + 1])) continue;
    out.extra.assign(s.substr(pos, dash - pos));
    pos = dash + 1;
    // Never comes up empty, because the character after dash is a digit.
    digits(out.build);
    return true;
  }
  return false;
}

}  // namespace

int64_t running_version(std::string_view build_text) {
  BuildParts m;
  if (!match_build_string(build_text, m)) {
    log()->error("Faile to parse Zemra version string: {}", build_text);
    return -1;
  }
  // Digit runs too long for 64 bits count as out of range (the checks of
  // pack_version refuse them).
  auto num = [](const std::string& s) -> uint64_t {
    // Only out_of_range can arise here: match_build_string guarantees that each run starts with a
    // digit.
    try {
      return std::stoull(s);
    } catch (const std::out_of_range&) {
      return std::numeric_limits<uint64_t>::max();
    }
  };
  const uint64_t major = num(m.major), minor = num(m.minor), patch = num(m.patch);
  uint64_t build = num(m.build);
  log()->debug("Zemra running version: {}.{}.{}{}-{}", major, minor, patch, m.extra, build);
  // Only the build number is clamped; an oversized major, minor or patch reaches pack_version and
  // ends the process.
  if (build > 65535) {
    log()->warn("Local build number {} detected; Build number set to {}", build, 65535);
    build = 65535;
  }
  return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

// Each half is laid out least significant byte first, so uuid_low 0x0102030405060708 makes the
// text start "08070605-0403-0201-".
std::string uuid_string(const zmapi::ZemraConfig& cfg) {
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(cfg.uuid_low() >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(cfg.uuid_high() >> (8 * i));
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Upgrades.

bool upgrade_config(zmapi::ZemraConfig& cfg) {
  // Each step runs for every layout below its threshold, so a layout-0 record passes through all
  // four steps in order; load sets config_ver afterwards.
  const uint32_t ver = cfg.config_ver();
  auto& dgs = *cfg.mutable_dg_map();

  if (ver == 0) {
    // Virtual drives lie back to back in vd_id order.
    for (auto& [dg_id, dg] : dgs) {
      auto& vds = *dg.mutable_virtual_drives_map();
      uint64_t offset = 0;
      // Example: vd 0 with 100 blocks and vd 2 with 50 blocks get offsets 0 and 100.
      for (int32_t vd_id : sorted_keys(vds)) {
        auto& vd = vds[vd_id];
        vd.set_block_offset(offset);
        offset += vd.block_num();
      }
    }
  }

  // Layout 1 and older gain an empty cache link (-1) and a new configuration UUID.
  if (ver < 2) {
    for (auto& [dg_id, dg] : dgs)
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
    cfg.set_uuid_low(random_uuid_half());
    cfg.set_uuid_high(random_uuid_half());
  }

  if (ver < 3) {
    auto& v3 = *cfg.mutable_pd_map_v3();
    // Joins pd_id_map (id to GUID) with pd_map (GUID to record) into pd_map_v3, which is keyed by
    // id.
    for (const auto& [pd_id, guid] : cfg.pd_id_map()) {
      auto it = cfg.pd_map().find(guid);
      if (it == cfg.pd_map().end()) {
        // The old maps stay in the file, so nothing is lost by leaving it out.
        log()->warn("PD{}: no record for {} in the old drive map; not upgraded", pd_id, guid);
        continue;
      }
      zmapi::PhysicalDriveConfig rec = it->second;
      rec.set_pd_id(pd_id);
      rec.set_flags(rec.flags() | zmapi::PDF_NO_METADATA);
      rec.set_timeout_ms(kTimeoutV3Ms);
      rec.set_pd_type(zmapi::PDT_NVME_PCI);
      rec.set_guid(guid);
      // A key kept in the old record moves to the key store, which is the
      // only place keys are saved. One the key store cannot hold stays in
      // the old record (saves keep it there while the key store has none).
      if (!rec.sed_key().empty() && !has_sed_key(cfg, guid, 0) &&
          (guid.empty() || set_sed_key(cfg, guid, 0, rec.sed_key()) != 0))
        log()->warn("PD{}: the SED key of {} cannot be moved to the key store; "
                    "it stays in the old drive record",
                    pd_id, guid);
      v3[pd_id] = std::move(rec);
    }
    for (auto& [dg_id, dg] : dgs) {
      // An initializing group whose sync position had moved past 0 goes on in the background; all
      // others take the default.
      const bool background = (dg.flags() & zmapi::DGF_INIT) && dg.sync_pos() != 0;
      dg.set_init_type(background ? zmapi::DGIT_BACKGROUND : zmapi::DGIT_DEFAULT);
    }
  }

  if (ver < 4) {
    // Every drive, group and virtual-drive record gets a fresh stamp, even one that already had a
    // uuid.
    for (auto& [pd_id, rec] : *cfg.mutable_pd_map_v3()) rec.set_uuid(unique_stamp(kStampTagPd));
    for (auto& [dg_id, dg] : dgs) {
      dg.set_uuid(unique_stamp(kStampTagDg));
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_uuid(unique_stamp(kStampTagVd));
    }
  }
  return true;
}

void set_nvme_guid_finder(NvmeGuidFinder finder) {
  std::lock_guard<std::mutex> g(g_finder_mu);
  g_nvme_finder = std::move(finder);
}

bool upgrade_running_version(zmapi::ZemraConfig& cfg) {
  // Only records last run by 1.2.2 (any build) or older are processed; a stored 1.2.3-0 returns at
  // once.
  if (cfg.zemra_ver() > pack_version(1, 2, 2, 65535)) return true;
  NvmeGuidFinder finder;
  {
    std::lock_guard<std::mutex> g(g_finder_mu);
    // Copied under the lock, so the finder runs without holding g_finder_mu.
    finder = g_nvme_finder;
  }
  if (!finder) finder = nvme_controller_present;
  // Looks in the old GUID-keyed map first, then scans pd_map_v3 for the GUID; nullopt when neither
  // holds the drive.
  auto member_flags = [&cfg](const std::string& guid) -> std::optional<uint32_t> {
    auto it = cfg.pd_map().find(guid);
    if (it != cfg.pd_map().end()) return it->second.flags();
    // Records of layout 3 and later live in pd_map_v3 only.
    for (const auto& [id, rec] : cfg.pd_map_v3())
      if (rec.guid() == guid) return rec.flags();
    return std::nullopt;
  };
  constexpr uint32_t kSkipDg = zmapi::DGF_INCONSISTENT | zmapi::DGF_RESCUE | zmapi::DGF_ZERO_INIT;
  constexpr uint32_t kBadPd = zmapi::PDF_ERROR | zmapi::PDF_DISABLED | zmapi::PDF_DEGRADED;
  for (auto& [dg_id, dg] : *cfg.mutable_dg_map()) {
    // RAID0 groups and groups flagged inconsistent, rescue or zero-init are left as they are.
    if (dg.mode() == zmapi::DGM_RAID0 || (dg.flags() & kSkipDg)) continue;
    // A group that is still initializing or resyncing restarts from sync position 0 and is not
    // marked dirty.
    if (dg.flags() & (zmapi::DGF_INIT | zmapi::DGF_RESYNC)) {
      dg.set_sync_pos(0);
      continue;
    }
    // Sorted so members are checked, and a missing GUID is reported, in slot order.
    std::vector<int32_t> slots;
    for (const auto& [slot, guid] : dg.physical_drives_map()) slots.push_back(slot);
    std::sort(slots.begin(), slots.end());
    bool all_pass = true;
    for (int32_t slot : slots) {
      const std::string& guid = dg.physical_drives_map().at(slot);
      auto flags = member_flags(guid);
      // A known drive with an error, disabled or degraded flag stops the check without a log line.
      // Because of the short circuit below, the finder is asked only about drives that have a
      // record.
      if (flags && (*flags & kBadPd)) {
        all_pass = false;
        break;
      }
      if (!flags || !finder(guid)) {
        log()->warn("Not found guid: {}", guid);
        all_pass = false;
        break;
      }
    }
    // Set only when every member has a record, carries no bad flag and has a present controller; a
    // group with no members also passes.
    if (all_pass) dg.set_flags(dg.flags() | zmapi::DGF_DIRTY);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Load.

std::shared_ptr<zmapi::ZemraConfig> load() {
  // Held for the whole load, so concurrent first callers build one object; later calls return the
  // cached handle without reading the file.
  std::lock_guard<std::recursive_mutex> g(singleton_mutex());
  if (g_config) return g_config;

  const int64_t running = running_version();
  if (running < 0) return {};

  const std::string path = config_file_path();
  std::string text;
  // A missing file or directory means a first start: the text stays empty and a new record is made
  // below. Any other read error returns an empty handle.
  int rc = read_file(path, text, false);
  if (rc == kErrFileNotFound || rc == kErrPathNotFound) {
    text.clear();
  } else if (rc < 0) {
    log()->error("Failed to open config file {}: {}", path, error_text(rc));
    return {};
  }

  auto cfg = std::make_shared<zmapi::ZemraConfig>();
  // Published before parsing and upgrading; each failure path below resets it, so a later call
  // tries the file again.
  g_config = cfg;

  // Reached both when no file exists and when the file is empty. The new record gets the current
  // layout and version, epoch 0 and a fresh UUID, and is saved at once, which raises the epoch to
  // 1.
  if (text.empty()) {
    cfg->set_config_ver(kConfigVersion);
    cfg->set_zemra_ver(static_cast<uint64_t>(running));
    cfg->set_config_epoch(0);
    cfg->set_uuid_low(random_uuid_half());
    cfg->set_uuid_high(random_uuid_half());
    save(*cfg);
  } else {
    if (!cfg->ParseFromString(text)) {
      // Never replaced: the file may still be repaired or restored.
      log()->error("Invalid Zemra config file: {}", path);
      g_config.reset();
      return {};
    }
    if (cfg->config_ver() < kConfigVersion) {
      log()->info("Detected config of previous version; upgrade config...");
      // upgrade_config always returns true, so its result is not checked.
      upgrade_config(*cfg);
      cfg->set_config_ver(kConfigVersion);
      save(*cfg);
      log()->info("ZEMRA config upgrade done");
    } else if (cfg->config_ver() > kConfigVersion) {
      log()->error("Detected config of newer version; abort...");
      g_config.reset();
      return {};
    }
    // Runs after any layout upgrade. The UUID is set only in memory here and reaches the file with
    // the next save.
    if (cfg->uuid_low() == 0 && cfg->uuid_high() == 0) {
      cfg->set_uuid_low(random_uuid_half());
      cfg->set_uuid_high(random_uuid_half());
    }
    // Only an older stored version triggers the drive-group pass and a save; a newer stored
    // version is kept as it is.
    if (cfg->zemra_ver() < static_cast<uint64_t>(running)) {
      log()->info("Detected old Zemra version {}; upgrade Zemra version to v{}...",
                  version_text(cfg->zemra_ver()), version_text(static_cast<uint64_t>(running)));
      upgrade_running_version(*cfg);
      cfg->set_zemra_ver(static_cast<uint64_t>(running));
      save(*cfg);
      log()->info("ZEMRA running version upgrade done");
    }
  }
  log()->info("Config UUID: {}", uuid_string(*cfg));
  return g_config;
}

void release() {
  std::lock_guard<std::recursive_mutex> g(singleton_mutex());
  g_config.reset();
}

// ---------------------------------------------------------------------------
// Save.

int save(zmapi::ZemraConfig& cfg) {
  // The serialized bytes are discarded; only the two-argument save needs them for drive copies.
  std::string bytes;
  return save_file(cfg, bytes);
}

int write_pd_metadata(const MetadataTarget& drive, const std::string& header,
                      const std::string& config) {
  // A target without a writer is refused before anything is written.
  if (!drive.write_metadata) return -22;
  // Header area first; a failed header write leaves the config area untouched.
  int rc = drive.write_metadata(kMetaAreaHeader, header.data(), header.size());
  if (rc != 0) {
    log()->error("Failed to write meta header to PD{} ", drive.pd_id);
    return rc;
  }
  rc = drive.write_metadata(kMetaAreaConfig, config.data(), config.size());
  if (rc == 0)
    log()->debug("PD{}: metadata updated successfully", drive.pd_id);
  else
    log()->error("Failed to write config to PD{} ", drive.pd_id);
  return rc;
}

int save(zmapi::ZemraConfig& cfg, const std::vector<MetadataTarget>& drives) {
  std::string bytes;
  int rc = save_file(cfg, bytes);
  if (rc != 0) return rc;
  // The header is built from the same bytes that went to the file, with the current time and the
  // configuration UUID.
  const std::string header = build_meta_header(now_seconds(), cfg.uuid_low(), cfg.uuid_high(), bytes);
  // The tasks capture d, header and bytes by reference, so wait_all must run before those go out
  // of scope; every path after the file write reaches it.
  TaskGroup tasks;
  int inline_rc = 0;
  for (const auto& d : drives) {
    if (!eligible_for_copy(d)) continue;
    try {
      tasks.add([&d, &header, &bytes] { return write_pd_metadata(d, header, bytes); });
    } catch (const std::system_error& e) {
      // No thread for this copy: write it here rather than skip the drive.
      log()->warn("PD{}: no thread for the metadata write ({}), writing it in line", d.pd_id, e.what());
      const int r = write_pd_metadata(d, header, bytes);
      if (r != 0) inline_rc = r;
    }
  }
  // A non-zero result from the threads takes precedence over one from an in-line write.
  rc = tasks.wait_all();
  if (rc == 0) rc = inline_rc;
  if (rc < 0) log()->error("Failed to write config to metadata");
  return rc;
}

// ---------------------------------------------------------------------------
// Drive records.

int add_pd(zmapi::ZemraConfig& cfg, const std::string& guid, int32_t pd_type, uint32_t flags,
           int32_t pd_id, uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid) {
  auto& v3 = *cfg.mutable_pd_map_v3();
  if (pd_id == -1) {
    // The pd_id < 0 test ends the scan at the first free id, e.g. with ids 0 and 1 taken it picks
    // 2.
    for (int32_t id = 0; id <= kMaxPdId && pd_id < 0; ++id)
      if (!v3.contains(id)) pd_id = id;
    if (pd_id < 0) return -28;
  } else if (pd_id < 0 || pd_id > kMaxPdId) {
    return -22;
  } else if (v3.contains(pd_id)) {
    return -17;
  }
  // operator[] creates the record fresh, so fields not set below keep their defaults.
  zmapi::PhysicalDriveConfig& rec = v3[pd_id];
  rec.set_uuid(uuid != 0 ? uuid : unique_stamp(kStampTagPd));
  rec.set_pd_id(pd_id);
  rec.set_dg_id(-1);
  rec.set_guid(guid);
  rec.set_flags(flags);
  // The same all-ones value that PdState uses as its default.
  rec.set_rebuild_pos(~uint64_t{0});
  rec.set_pd_type(static_cast<zmapi::PhysicalDriveType>(pd_type));
  rec.set_timeout_ms(timeout_ms);
  rec.set_restricted_nr_sects(restricted_nr_sects);
  // Copied in the clear, in memory only; SedKeysStripped removes it at each save.
  if (has_sed_key(cfg, guid, 0)) rec.set_sed_key(get_sed_key(cfg, guid, 0));
  return pd_id;
}

int update_pd(zmapi::ZemraConfig& cfg, const PdState& pd) {
  auto& v3 = *cfg.mutable_pd_map_v3();
  auto it = v3.find(pd.pd_id);
  // Never creates a record. add_dg and update_dg ignore this result, so a member without a record
  // is skipped silently.
  if (it == v3.end()) return -2;
  it->second.set_dg_id(pd.dg_id);
  it->second.set_flags(pd.flags);
  it->second.set_rebuild_pos(pd.rebuild_pos);
  it->second.set_timeout_ms(pd.timeout_ms);
  return 0;
}

int update_pd_slot(zmapi::ZemraConfig& cfg, int32_t pd_id, uint32_t slot_address) {
  auto& v3 = *cfg.mutable_pd_map_v3();
  auto it = v3.find(pd_id);
  if (it == v3.end()) return -2;
  // Example: 0x01031A00 stores domain 1 and bus:device.function 0x031A00.
  it->second.set_backup_slot_domain(slot_address >> 24);
  it->second.set_backup_slot_bdf(slot_address & 0xFFFFFF);
  return 0;
}

void erase_pd(zmapi::ZemraConfig& cfg, int32_t pd_id) { cfg.mutable_pd_map_v3()->erase(pd_id); }

int find_pd_guid(const zmapi::ZemraConfig& cfg, int32_t pd_id, std::string& guid) {
  auto it = cfg.pd_map_v3().find(pd_id);
  if (it == cfg.pd_map_v3().end()) return -2;
  guid = it->second.guid();
  return 0;
}

// ---------------------------------------------------------------------------
// Drive-group records.

zmapi::DriveGroupConfig add_dg(zmapi::ZemraConfig& cfg, int32_t mode, int32_t init_type,
                               const std::vector<MemberDrive>& members) {
  auto& dgs = *cfg.mutable_dg_map();
  const int32_t dg_id = lowest_free_id(dgs);

  // With 4 members whose smallest holds 8000 sectors, b is 1000 blocks: RAID0 4000, RAID1 1000,
  // RAID10 4 × 500 = 2000, RAID5 3000, RAID6 2000.
  uint64_t smallest = 0;
  bool rotational = false;
  for (size_t i = 0; i < members.size(); ++i) {
    smallest = i == 0 ? members[i].usable_sectors : std::min(smallest, members[i].usable_sectors);
    rotational = rotational || members[i].rotational;
  }
  const uint64_t n = members.size();
  const uint64_t b = smallest / 8;
  uint64_t blocks = 0;
  switch (mode) {
    case zmapi::DGM_RAID0: blocks = n * b; break;
    case zmapi::DGM_RAID1: blocks = b; break;
    case zmapi::DGM_RAID10: blocks = n * (smallest / 16); break;
    // The n guards keep the unsigned subtraction from wrapping when there are too few members.
    case zmapi::DGM_RAID5: blocks = n >= 1 ? (n - 1) * b : 0; break;
    case zmapi::DGM_RAID6: blocks = n >= 2 ? (n - 2) * b : 0; break;
    default: blocks = 0; break;
  }

  zmapi::DriveGroupConfig& dg = dgs[dg_id];
  dg.set_dg_id(dg_id);
  dg.set_uuid(unique_stamp(kStampTagDg));
  dg.set_mode(static_cast<zmapi::DriveGroupMode>(mode));
  dg.set_block_num(blocks);
  // A single rotational member makes the whole group rebuild at low speed.
  dg.set_rebuild_speed(rotational ? zmapi::RBS_LOW : zmapi::RBS_HIGH);
  dg.set_init_type(static_cast<zmapi::DriveGroupInitType>(init_type));
  // RAID0 and force-clean groups get no DGF_INIT and a sync position of all ones. All others start
  // with DGF_INIT at position 0, which upgrade_running_version also tests.
  if (mode == zmapi::DGM_RAID0 || init_type == zmapi::DGIT_FORCE_CLEAN) {
    dg.set_flags(zmapi::DGF_SKIP_HEAD_STRIPE);
    dg.set_sync_pos(~uint64_t{0});
  } else {
    dg.set_flags(zmapi::DGF_SKIP_HEAD_STRIPE | zmapi::DGF_INIT);
    dg.set_sync_pos(0);
  }
  auto& slots = *dg.mutable_physical_drives_map();
  // Members fill slots 0 to n-1 in the given order.
  for (size_t i = 0; i < members.size(); ++i) {
    slots[static_cast<int32_t>(i)] = members[i].guid;
    update_pd(cfg, members[i].state);
  }
  return dg;
}

void update_dg(zmapi::ZemraConfig& cfg, const DgState& state) {
  // operator[] creates an absent group record, which then gets only speed, sync position, flags
  // and member slots.
  zmapi::DriveGroupConfig& dg = (*cfg.mutable_dg_map())[state.dg_id];
  dg.set_rebuild_speed(static_cast<zmapi::RebuildSpeed>(state.rebuild_speed));
  dg.set_sync_pos(state.sync_pos);
  dg.set_flags(state.flags);
  auto& slots = *dg.mutable_physical_drives_map();
  // Slots 0 to n-1 are overwritten; a slot numbered n or higher that was stored before stays in
  // the map.
  for (size_t i = 0; i < state.members.size(); ++i) {
    slots[static_cast<int32_t>(i)] = state.members[i].guid;
    update_pd(cfg, state.members[i].state);
  }
}

void erase_dg(zmapi::ZemraConfig& cfg, int32_t dg_id) { cfg.mutable_dg_map()->erase(dg_id); }

// ---------------------------------------------------------------------------
// Virtual-drive records.

std::optional<zmapi::VirtualDriveConfig> add_vd(zmapi::ZemraConfig& cfg, int32_t dg_id,
                                                uint64_t block_offset, uint64_t block_num,
                                                const VdSerialMaker& make_serial) {
  auto dg_it = cfg.mutable_dg_map()->find(dg_id);
  if (dg_it == cfg.mutable_dg_map()->end()) return std::nullopt;
  auto& vds = *dg_it->second.mutable_virtual_drives_map();
  const int32_t vd_id = lowest_free_id(vds);
  zmapi::VirtualDriveConfig& vd = vds[vd_id];
  vd.set_uuid(unique_stamp(kStampTagVd));
  vd.set_dg_id(dg_id);
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  // Without a serial maker the serial is empty and the NQN ends with the model.
  const std::string serial = make_serial ? make_serial(vd_id, block_num) : std::string();
  vd.set_serial(serial);
  vd.set_model(kVdModel);
  vd.set_nqn(std::string(kVdNqnPrefix) + kVdModel + serial);
  vd.set_fw_rev(kVdFwRev);
  vd.set_cache_dg_vd_id(-1);
  return vd;
}

int update_vd(zmapi::ZemraConfig& cfg, int32_t dg_id, int32_t vd_id, int32_t cache_dg_vd_id,
              bool exported) {
  auto dg_it = cfg.mutable_dg_map()->find(dg_id);
  if (dg_it == cfg.mutable_dg_map()->end()) return -2;
  auto& vds = *dg_it->second.mutable_virtual_drives_map();
  // A record created here gets only its ids; uuid, serial, sizes and NQN stay empty.
  const bool created = !vds.contains(vd_id);
  zmapi::VirtualDriveConfig& vd = vds[vd_id];
  if (created) {
    vd.set_dg_id(dg_id);
    vd.set_vd_id(vd_id);
  }
  vd.set_cache_dg_vd_id(cache_dg_vd_id);
  vd.set_exported(exported);
  return 0;
}

void erase_vd(zmapi::ZemraConfig& cfg, int32_t dg_id, int32_t vd_id) {
  auto dg_it = cfg.mutable_dg_map()->find(dg_id);
  if (dg_it == cfg.mutable_dg_map()->end()) return;
  dg_it->second.mutable_virtual_drives_map()->erase(vd_id);
}

// ---------------------------------------------------------------------------
// Other settings.

void set_hotspares(zmapi::ZemraConfig& cfg, const std::map<int32_t, std::set<std::string>>& spares) {
  auto& hs = *cfg.mutable_hotspares();
  // Cleared first, so groups absent from spares lose their entry; each std::set gives its group's
  // GUIDs sorted and without duplicates.
  hs.clear();
  for (const auto& [dg_id, guids] : spares) {
    auto& entry = hs[dg_id];
    for (const auto& guid : guids) entry.add_pd_guids(guid);
  }
}

void set_led_conf(zmapi::ZemraConfig& cfg, const zmapi::LedConfig& led) {
  cfg.mutable_led_conf()->CopyFrom(led);
}

// ---------------------------------------------------------------------------
// SED key store.

int set_sed_key(zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range,
                const std::string& key) {
  if (guid.empty()) {
    log()->error("Refused to store an SED key of range {} without a drive GUID", range);
    return -22;
  }
  // The stored form lives in a proto3 string: a scrambled key that is not
  // valid UTF-8 would make the whole stored configuration unreadable.
  std::string stored = scramble(guid, key);
  if (!google::protobuf::internal::IsStructurallyValidUTF8(stored.data(),
                                                           static_cast<int>(stored.size()))) {
    log()->error("Refused to store the SED key of {} range {}: it cannot be stored safely",
                 guid, range);
    return -22;
  }
  // Creates the GUID entry when needed; a second key for the same range replaces the first.
  auto& keys = *(*cfg.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key();
  keys[range] = std::move(stored);
  return 0;
}

bool has_sed_key(const zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range) {
  auto it = cfg.sed_conf().key_map().find(guid);
  return it != cfg.sed_conf().key_map().end() && it->second.range_key().contains(range);
}

std::string get_sed_key(const zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range) {
  if (guid.empty() || !has_sed_key(cfg, guid, range)) return {};
  // Scrambling the stored form again with the same GUID gives the key in the clear.
  return scramble(guid, cfg.sed_conf().key_map().at(guid).range_key().at(range));
}

void erase_sed_key(zmapi::ZemraConfig& cfg, const std::string& guid, uint32_t range) {
  auto& map = *cfg.mutable_sed_conf()->mutable_key_map();
  auto it = map.find(guid);
  if (it == map.end()) return;
  it->second.mutable_range_key()->erase(range);
  if (it->second.range_key().empty()) map.erase(it);
}

}  // namespace ZemraConfig
}  // namespace zemra
