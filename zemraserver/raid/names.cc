/*
 * Maps schema enumeration values to display text and back, and answers the state predicates shared
 * by drive and group code. Name functions switch on int32 values and fall to an unknown text.
 * Parsers compare exactly, in any ASCII case, or against listed spellings, and return a fallback.
 * split_string and xorshift64_xor are standalone helpers with no shared state.
 */
#include "zemraserver/raid/names.h"

#include "zemraapi.pb.h"
#include "zemraserver/common/xorshift.h"
#include "zemraserver/raid/raid_level.h"

namespace zemra {

namespace {

// ASCII only and independent of the locale; bytes outside A..Z compare as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first, so "locate " never equals "LOCATE".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::string dg_mode_name(int32_t mode) {
  // The mode text comes from the RaidLevel lookup, so a mode without a level gives "UNKNOWN".
  const RaidLevel* level = raid_level(mode);
  return level ? level->name() : "UNKNOWN";
}

std::string dg_state_name(int32_t state) {
  switch (state) {
    case zmapi::DGS_OFFLINE: return "offline";
    case zmapi::DGS_OPTIMAL: return "optimal";
    case zmapi::DGS_DEGRADED: return "degraded";
    case zmapi::DGS_PARTIALLY_DEGRADED: return "partially degraded";
    case zmapi::DGS_RECOVERY: return "recovery";
    case zmapi::DGS_FAILED: return "failed";
    case zmapi::DGS_INIT: return "init";
    case zmapi::DGS_RESYNC: return "resync";
    case zmapi::DGS_RESCUE: return "rescue";
    default: return "unknown";
  }
}

std::string pd_state_name(int32_t state) {
  switch (state) {
    case zmapi::PDS_ONLINE: return "online";
    case zmapi::PDS_HOTSPARE: return "hotspare";
    case zmapi::PDS_FAILED: return "failed";
    case zmapi::PDS_OFFLINE: return "offline";
    case zmapi::PDS_REBUILD: return "rebuild";
    case zmapi::PDS_MISSING: return "missing";
    case zmapi::PDS_UNCONFIGURED_GOOD: return "unconfigured good";
    case zmapi::PDS_UNCONFIGURED_BAD: return "unconfigured bad";
    default: return "unknown";
  }
}

std::string pd_type_name(int32_t type) {
  switch (type) {
    case zmapi::PDT_NVME_PCI: return "NVME_PCI";
    case zmapi::PDT_NVME_FABRIC: return "NVME_FABRIC";
    case zmapi::PDT_SCSI: return "SCSI";
    case zmapi::PDT_FAKE: return "FAKE";
    case zmapi::PDT_GENERIC_BLK: return "GENERIC_BLK";
    case zmapi::PDT_NVME_FABRIC_NS: return "NVME_FABRIC_NS";
    default: return "UNKNOWN";
  }
}

std::string rebuild_speed_name(int32_t speed) {
  switch (speed) {
    case zmapi::RBS_LOW: return "low";
    case zmapi::RBS_NORMAL: return "normal";
    case zmapi::RBS_HIGH: return "high";
    // An unlisted speed gives "(null)" rather than the "unknown" used by the other tables.
    default: return "(null)";
  }
}

std::string led_pattern_name(int32_t pattern) {
  switch (pattern) {
    case zmapi::LP_NORMAL: return "normal";
    case zmapi::LP_FAILURE: return "failure";
    case zmapi::LP_REBUILD: return "rebuild";
    case zmapi::LP_LOCATE: return "locate";
    case zmapi::LP_HOTSPARE: return "hotspare";
    case zmapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

std::string led_state_name(int32_t state) {
  switch (state) {
    case zmapi::LS_OFF: return "OFF";
    case zmapi::LS_ON: return "ON";
    case zmapi::LS_BLINK: return "BLINK";
    default: return "UNKNOWN";
  }
}

std::string led_type_name(int32_t type) {
  switch (type) {
    case zmapi::LT_PWR: return "PWR";
    case zmapi::LT_ATTN: return "ATTN";
    default: return "UNKNOWN";
  }
}

int32_t parse_event_severity(std::string_view text) {
  // Exact comparison: "Warning", "FATAL" or "fatal " fall back to EVS_INFO.
  if (text == "info") return zmapi::EVS_INFO;
  if (text == "warning") return zmapi::EVS_WARN;
  if (text == "error") return zmapi::EVS_ERROR;
  if (text == "critical") return zmapi::EVS_CRITICAL;
  if (text == "fatal") return zmapi::EVS_FATAL;
  return zmapi::EVS_INFO;
}

int32_t parse_led_pattern(std::string_view text) {
  if (iequals(text, "NORMAL")) return zmapi::LP_NORMAL;
  if (iequals(text, "FAILURE")) return zmapi::LP_FAILURE;
  if (iequals(text, "REBUILD")) return zmapi::LP_REBUILD;
  if (iequals(text, "LOCATE")) return zmapi::LP_LOCATE;
  if (iequals(text, "HOTSPARE")) return zmapi::LP_HOTSPARE;
  if (iequals(text, "MISSING")) return zmapi::LP_MISSING;
  // A caller cannot tell an unknown pattern from NORMAL.
  return zmapi::LP_NORMAL;
}

int32_t parse_led_state(std::string_view text) {
  // Only three spellings per state are accepted, so "oN" gives LS_OFF.
  if (text == "on" || text == "ON" || text == "On") return zmapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return zmapi::LS_BLINK;
  return zmapi::LS_OFF;
}

int32_t parse_led_type(std::string_view text) {
  if (iequals(text, "PWR")) return zmapi::LT_PWR;
  if (iequals(text, "ATTN")) return zmapi::LT_ATTN;
  // Unlike the other LED parsers, this fallback is a value of its own, LT_UNKNOWN.
  return zmapi::LT_UNKNOWN;
}

int32_t parse_pd_marker(std::string_view text) {
  if (iequals(text, "offline")) return zmapi::PDM_OFFLINE;
  if (iequals(text, "online")) return zmapi::PDM_ONLINE;
  if (iequals(text, "bad")) return zmapi::PDM_BAD;
  if (iequals(text, "good")) return zmapi::PDM_GOOD;
  return zmapi::PDM_UNKNOWN;
}

// OFFLINE, FAILED and any unlisted value are inactive.
bool dg_state_is_active(int32_t state) {
  switch (state) {
    case zmapi::DGS_OPTIMAL:
    case zmapi::DGS_DEGRADED:
    case zmapi::DGS_PARTIALLY_DEGRADED:
    case zmapi::DGS_RECOVERY:
    case zmapi::DGS_INIT:
    case zmapi::DGS_RESYNC:
    case zmapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

bool pd_state_serves_io(int32_t state) {
  // A hot spare or unconfigured good drive counts as usable but is not read or written here.
  return state == zmapi::PDS_ONLINE || state == zmapi::PDS_REBUILD;
}

bool pd_state_is_usable(int32_t state) {
  switch (state) {
    case zmapi::PDS_ONLINE:
    case zmapi::PDS_HOTSPARE:
    case zmapi::PDS_REBUILD:
    case zmapi::PDS_UNCONFIGURED_GOOD:
      return true;
    default:
      return false;
  }
}

void split_string(std::string_view text, std::string_view delims, std::vector<std::string>& out) {
  // any records whether a run was found; without one the whole text is appended, even when empty,
  // so ",,," with delimiters "," yields ",,,".
  bool any = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Skips leading delimiters, so "1, 2,,3" with ", " yields "1", "2", "3".
    size_t start = text.find_first_not_of(delims, pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(delims, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    any = true;
    pos = end;
  }
  if (!any) out.emplace_back(text);
}

void xorshift64_xor(void* buffer, size_t len, uint64_t start) {
  auto* p = static_cast<unsigned char*>(buffer);
  uint64_t x = start;
  const size_t words = len / 8;
  for (size_t i = 0; i < words; ++i) {
    // The generator advances before each use, so the first word is masked with the value after
    // start, not with start itself.
    x = xorshift64_next(x);
    unsigned char* w = p + 8 * i;
    for (int b = 0; b < 8; ++b) w[b] ^= static_cast<unsigned char>(x >> (8 * b));  // little-endian
  }
  // One more step is taken even when len is a multiple of 8; the tail loop then runs zero times.
  // For len 11, bytes 8..10 get the top three bytes of the second value, most significant first.
  x = xorshift64_next(x);
  for (size_t j = 0; j < len % 8; ++j)
    p[8 * words + j] ^= static_cast<unsigned char>(x >> (56 - 8 * j));
}

}  // namespace zemra
