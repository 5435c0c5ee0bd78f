/*
 * Checks the built-in event catalogue, a JSON object keyed by event name, against several
 * independent expectations. Each test parses builtin_event_catalogue() itself, so the tests do not
 * depend on one another. One test holds the shipped l10n/en-us.json to the same bytes. Another
 * checks the shape and code ranges of every entry. The kTypes table fixes each type's code, key
 * and severity, and the last two tests check message texts and the full set of placeholder names.
 */
#include "zemraserver/service/event_catalogue.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zemra {
namespace {

// ZEMRA_SOURCE_DIR is a compile-time macro, so the path points into the source tree rather than
// the build directory, and regenerating rewrites the checked-in file.
std::string shipped_path() {
  return std::string(ZEMRA_SOURCE_DIR) + "/l10n/en-us.json";
}

// l10n/en-us.json ships the built-in catalogue, so that the client prints the
// same texts the service logs. Run with ZEMRA_UPDATE_L10N=1 to regenerate it.
TEST(EventCatalogue, ShippedLocalisationFileIsTheBuiltInText) {
  // Only the exact value "1" regenerates. The temporary stream is flushed and closed at the end of
  // the statement, before the file is read back, so a regenerating run passes. Binary mode leaves
  // line endings untranslated, which the byte-for-byte comparison needs.
  if (const char* u = std::getenv("ZEMRA_UPDATE_L10N"); u && std::string(u) == "1") {
    std::ofstream(shipped_path(), std::ios::binary | std::ios::trunc) << builtin_event_catalogue();
  }
  std::ifstream f(shipped_path(), std::ios::binary);
  // A missing file stops the test here and reports its path, before any comparison.
  ASSERT_TRUE(f) << shipped_path();
  std::stringstream ss;
  ss << f.rdbuf();
  // Comparing with == inside EXPECT_TRUE reports only the regeneration hint on a mismatch, not
  // both full texts.
  EXPECT_TRUE(ss.str() == builtin_event_catalogue())
      << "l10n/en-us.json differs from the built-in catalogue; regenerate it with "
         "ZEMRA_UPDATE_L10N=1 zemra_service_tests --gtest_filter='EventCatalogue.*'";
}

TEST(EventCatalogue, BuiltInTypes) {
  auto doc = nlohmann::json::parse(builtin_event_catalogue());
  // The parsed object holds each name once, so this counts distinct event names against
  // kBuiltinEventTypes.
  ASSERT_EQ(doc.size(), static_cast<size_t>(kBuiltinEventTypes));
  std::set<uint64_t> codes;
  const std::set<std::string> severities = {"info", "warning", "error", "critical", "fatal"};
  const std::set<std::string> families = {"legacy", "pd", "dg", "vd", "ctlr"};
  for (auto& [key, e] : doc.items()) {
    ASSERT_EQ(key.rfind("ov.raid.", 0), 0u) << key;
    // The family is the text between the 8-character "ov.raid." prefix and the next dot, so
    // "ov.raid.pd.created" gives "pd". For "ov.raid.legacy", find returns npos, the length wraps
    // to a huge value and substr stops at the end of the string, giving "legacy".
    std::string family = key.substr(8, key.find('.', 8) - 8);
    EXPECT_TRUE(families.count(family)) << key;
    // set::insert returns false for a code already seen, so two keys that share a code fail here.
    EXPECT_TRUE(codes.insert(e.at("code").get<uint64_t>()).second) << key;
    EXPECT_TRUE(severities.count(e.at("severity").get<std::string>())) << key;
    // Every built-in entry has exactly one message version, and that version is "0".
    ASSERT_EQ(e.at("messages").size(), 1u) << key;
    EXPECT_TRUE(e.at("messages").contains("0")) << key;
  }
  // Code ranges of the families.
  for (uint64_t c : codes)
    EXPECT_TRUE(c == 0 || (c >= 10000 && c <= 10019) || (c >= 20000 && c <= 20030) || c == 20035 ||
                c == 20036 || (c >= 30000 && c <= 30007) || (c >= 40001 && c <= 40013))
        << c;
  EXPECT_EQ(doc.at("ov.raid.pd.state_unconfigured_bad").at("messages").at("0"),
            "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad.");
  EXPECT_EQ(doc.at("ov.raid.vd.1_2_x_inconsist_found").at("messages").at("0"),
            "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}");
  // The legacy type's template is empty, so rendering it gives an empty text whatever keys come
  // with it.
  EXPECT_EQ(doc.at("ov.raid.legacy").at("messages").at("0"), "");
  EXPECT_EQ(doc.at("ov.raid.dg.state_failed").at("severity"), "fatal");
  // value() returns the default false when once_event is absent, so this requires the key to be
  // present and true.
  EXPECT_TRUE(doc.at("ov.raid.pd.smart_wearout_critical").value("once_event", false));
}

// Every event type as the service documents it: code, key, severity.
struct TypeRow {
  uint64_t code;
  const char* key;
  const char* severity;
};
// There are 75 rows: code 0, 10000–10019, 20000–20030, 20035–20036, 30000–30007 and 40001–40013.
// These are the same ranges BuiltInTypes accepts.
constexpr TypeRow kTypes[] = {
    {0, "ov.raid.legacy", "info"},
    {10000, "ov.raid.pd.state_unconfigured_bad", "warning"},
    {10001, "ov.raid.pd.state_failed", "critical"},
    {10002, "ov.raid.pd.state_offline", "warning"},
    {10003, "ov.raid.pd.state_missing", "critical"},
    {10004, "ov.raid.pd.state_online", "info"},
    {10005, "ov.raid.pd.state_rebuild", "info"},
    {10006, "ov.raid.pd.state_unconfigured_good", "info"},
    {10007, "ov.raid.pd.created", "info"},
    {10008, "ov.raid.pd.deleted", "info"},
    {10009, "ov.raid.pd.hot_plugged", "info"},
    {10010, "ov.raid.pd.hot_removed", "warning"},
    {10011, "ov.raid.pd.smart_temperature_warning", "warning"},
    {10012, "ov.raid.pd.smart_temperature_critical", "critical"},
    {10013, "ov.raid.pd.smart_falls_below_spare_threshold", "critical"},
    {10014, "ov.raid.pd.smart_degraded", "critical"},
    {10015, "ov.raid.pd.smart_read_only", "critical"},
    {10016, "ov.raid.pd.smart_backup_device_failed", "critical"},
    {10017, "ov.raid.pd.smart_persistent_memory_region_read_only", "critical"},
    {10018, "ov.raid.pd.smart_wearout_warning", "warning"},
    {10019, "ov.raid.pd.smart_wearout_critical", "critical"},
    {20000, "ov.raid.dg.state_failed", "fatal"},
    {20001, "ov.raid.dg.state_offline", "critical"},
    {20002, "ov.raid.dg.state_degraded", "critical"},
    {20003, "ov.raid.dg.state_rescue", "warning"},
    {20004, "ov.raid.dg.state_partially_degraded", "warning"},
    {20005, "ov.raid.dg.state_optimal", "info"},
    {20006, "ov.raid.dg.state_recovery", "info"},
    {20007, "ov.raid.dg.state_init", "info"},
    {20008, "ov.raid.dg.state_resync", "info"},
    {20009, "ov.raid.dg.created", "info"},
    {20010, "ov.raid.dg.deleted", "info"},
    {20011, "ov.raid.dg.cc_aborted_manually", "info"},
    {20012, "ov.raid.dg.cc_aborted_dg_deletion", "info"},
    {20013, "ov.raid.dg.cc_aborted_cx_migration", "info"},
    {20014, "ov.raid.dg.cc_aborted_dg_inactive", "info"},
    {20015, "ov.raid.dg.cc_completed_manual", "info"},
    {20016, "ov.raid.dg.cc_completed_scheduled", "info"},
    {20017, "ov.raid.dg.cc_started_manual", "info"},
    {20018, "ov.raid.dg.cc_started_scheduled", "info"},
    {20019, "ov.raid.dg.cc_inconsist_fixed", "info"},
    {20020, "ov.raid.dg.cc_inconsist_found", "critical"},
    {20021, "ov.raid.dg.cc_aborted_stop_on_error", "critical"},
    {20022, "ov.raid.dg.cc_aborted_inconsist", "critical"},
    {20023, "ov.raid.dg.jr_started", "info"},
    {20024, "ov.raid.dg.jr_done", "info"},
    {20025, "ov.raid.dg.jr_waited", "critical"},
    {20026, "ov.raid.dg.jr_corrupted", "critical"},
    {20027, "ov.raid.dg.1_2_x_cc_start", "info"},
    {20028, "ov.raid.dg.1_2_x_inconsist_fixed", "info"},
    {20029, "ov.raid.dg.1_2_x_inconsist_found", "critical"},
    {20030, "ov.raid.dg.1_2_x_cc_completed", "info"},
    {20035, "ov.raid.dg.set_readonly", "info"},
    {20036, "ov.raid.dg.unset_readonly", "info"},
    {30000, "ov.raid.vd.inconsist_fixed", "info"},
    {30001, "ov.raid.vd.inconsist_found", "critical"},
    {30002, "ov.raid.vd.created", "info"},
    {30003, "ov.raid.vd.deleted", "info"},
    {30004, "ov.raid.vd.stripe_cache_deleted", "info"},
    {30005, "ov.raid.vd.stripe_cache_created", "info"},
    {30006, "ov.raid.vd.1_2_x_inconsist_fixed", "info"},
    {30007, "ov.raid.vd.1_2_x_inconsist_found", "critical"},
    {40001, "ov.raid.ctlr.temperature_over_gpu_max", "warning"},
    {40002, "ov.raid.ctlr.temperature_over_mem_max", "warning"},
    {40003, "ov.raid.ctlr.temperature_over_slowdown", "warning"},
    {40004, "ov.raid.ctlr.temperature_over_shutdown", "critical"},
    {40005, "ov.raid.ctlr.throttle_application_clock_setting", "warning"},
    {40006, "ov.raid.ctlr.throttle_display_clock_setting", "warning"},
    {40007, "ov.raid.ctlr.throttle_hw_power_brake_slowdown", "warning"},
    {40008, "ov.raid.ctlr.throttle_hw_slowdown", "warning"},
    {40009, "ov.raid.ctlr.throttle_hw_thermal_slowdown", "warning"},
    {40010, "ov.raid.ctlr.throttle_sw_power_brake_slowdown", "warning"},
    {40011, "ov.raid.ctlr.throttle_sw_thermal_slowdown", "warning"},
    {40012, "ov.raid.ctlr.throttle_sync_boost", "warning"},
    {40013, "ov.raid.ctlr.config_save_failed", "error"},
};

TEST(EventCatalogue, EveryTypeWithItsCodeKeyAndSeverity) {
  auto doc = nlohmann::json::parse(builtin_event_catalogue());
  // The table's length is tied to kBuiltinEventTypes and to the document's size. Finding each of
  // the table's distinct keys then means the catalogue has exactly these keys and no others.
  ASSERT_EQ(std::size(kTypes), static_cast<size_t>(kBuiltinEventTypes));
  ASSERT_EQ(doc.size(), std::size(kTypes));
  for (const auto& t : kTypes) {
    // SCOPED_TRACE attaches the current key to every failure in this iteration. That includes the
    // ASSERT below, which ends the test when a key is missing.
    SCOPED_TRACE(t.key);
    ASSERT_TRUE(doc.contains(t.key));
    const auto& e = doc.at(t.key);
    EXPECT_EQ(e.at("code").get<uint64_t>(), t.code);
    EXPECT_EQ(e.at("severity").get<std::string>(), t.severity);
    // Only 10013..10019 are once-only events; only the two read-only
    // events carry a description.
    EXPECT_EQ(e.contains("once_event"), t.code >= 10013 && t.code <= 10019);
    if (e.contains("once_event")) {
      // The flag must be literally true; a present false still fails.
      EXPECT_EQ(e.at("once_event"), true);
    }
    EXPECT_EQ(e.contains("description"), t.code == 20035 || t.code == 20036);
    if (e.contains("description")) {
      // Only the description's type is checked, not its wording.
      EXPECT_TRUE(e.at("description").is_string());
    }
  }
}

TEST(EventCatalogue, QuotedTemplates) {
  auto doc = nlohmann::json::parse(builtin_event_catalogue());
  // Maps each code to its version "0" template. BuiltInTypes checks that codes are distinct, so no
  // entry overwrites another here.
  std::map<uint64_t, std::string> by_code;
  for (auto& [key, e] : doc.items())
    by_code[e.at("code").get<uint64_t>()] = e.at("messages").at("0").get<std::string>();
  const std::pair<uint64_t, const char*> quoted[] = {
      {0, ""},
      {10000, "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
      {20011, "Consistency Check for Drive Group ${dg_id} has been manually aborted."},
      {20012, "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."},
      {20014, "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."},
      {20021, "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."},
      {20022, "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."},
      {20027, "DG${dg_id} CC has started."},
      {20030, "DG${dg_id} CC has completed."},
      {20028, "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
      {20029, "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
      {30006, "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {30007, "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {10013, "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
  };
  // by_code.at throws std::out_of_range for a code the catalogue lacks, and gtest reports that as
  // a failure of this test.
  for (auto& [code, text] : quoted) EXPECT_EQ(by_code.at(code), text) << code;

  // The state-change types differ from 10000 only in the object and the
  // state word.
  for (uint64_t c = 10000; c <= 10006; ++c)
    EXPECT_EQ(by_code.at(c).rfind("Physical Drive ${pd_id} state has transitioned from ${st_old} to ", 0), 0u) << c;
  // rfind(prefix, 0) returns 0 only when the text starts with the prefix. These nine codes run
  // from state_failed to state_resync, and the state word after "to " is left free.
  for (uint64_t c = 20000; c <= 20008; ++c)
    EXPECT_EQ(by_code.at(c).rfind("Drive Group ${dg_id} state has transitioned from ${st_old} to ", 0), 0u) << c;

  // The controller temperature types name their thresholds.
  EXPECT_NE(by_code.at(40001).find("GPU threshold"), std::string::npos);
  // These are substring checks only; the rest of each temperature template is not pinned.
  EXPECT_NE(by_code.at(40002).find("GPU memory threshold"), std::string::npos);
  EXPECT_NE(by_code.at(40003).find("will cause controller slowdown"), std::string::npos);
  EXPECT_NE(by_code.at(40004).find("will cause controller shutdown"), std::string::npos);
}

TEST(EventCatalogue, PlaceholderNames) {
  auto doc = nlohmann::json::parse(builtin_event_catalogue());
  std::set<std::string> names;
  for (auto& [key, e] : doc.items()) {
    const std::string t = e.at("messages").at("0").get<std::string>();
    // Each search starts one character past the previous "${", and a name runs to the first '}'
    // after it. A "${}" would add an empty name and break the equality with want below.
    for (size_t open = t.find("${"); open != std::string::npos; open = t.find("${", open + 1)) {
      const size_t close = t.find('}', open);
      // An unclosed "${" stops the test and reports the event's key.
      ASSERT_NE(close, std::string::npos) << key;
      names.insert(t.substr(open + 2, close - open - 2));
    }
    // Every template names its object.
    if (key.rfind("ov.raid.pd.", 0) == 0) {
      // The search includes the closing brace, so a template that mentions only ${pd_ids} does not
      // pass for ${pd_id}.
      EXPECT_NE(t.find("${pd_id}"), std::string::npos) << key;
    }
    if (key.rfind("ov.raid.dg.", 0) == 0) {
      EXPECT_NE(t.find("${dg_id}"), std::string::npos) << key;
    }
    if (key.rfind("ov.raid.vd.", 0) == 0) {
      EXPECT_NE(t.find("${vd_id}"), std::string::npos) << key;
    }
    if (key.rfind("ov.raid.ctlr.", 0) == 0) {
      EXPECT_NE(t.find("${ctlr_id}"), std::string::npos) << key;
    }
  }
  // The union of names over all templates must equal these 21 exactly. A new placeholder, a
  // misspelt one, or one that no template uses any more all fail.
  const std::set<std::string> want = {
      "avail_spare", "ctlr_id",    "curr_temp",   "cx_new",         "cx_old",            "dg_id",
      "dg_inters",   "dg_offset",  "dg_st",       "error_code",     "pd_id",             "pd_ids",
      "replaynr",    "spare_thresh", "st_old",    "threshold_temp", "threshold_wearout", "vd_id",
      "vd_offset",   "vd_offsets", "wearout"};
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace zemra
