// Reading the LED configuration files of this machine.
#include "zemraserver/led/led_config_file.h"

#include <stdexcept>

#include "zemraserver/common/log.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/led/led_selection.h"
#include "zemraserver/led/led_yaml.h"
#include "zemraserver/platform/text.h"
#include "zemraserver/raid/names.h"

namespace zemra {

namespace {

// Upper bound on the sum of one special pattern's step durations after rounding; a sum of exactly
// 1000 ms is still accepted.
constexpr uint32_t kMaxPatternMs = 1000;

// quiet suppresses the warning only; the caller still receives the empty default.
void missing(bool quiet, const std::string& key) {
  if (!quiet) log()->warn("Missing LED config key \"{}\"", key);
}

void missing_at(bool quiet, const std::string& k1, const std::string& k2, const std::string& k3) {
  if (!quiet) log()->warn("Missing LED config key \"[{}][{}][{}]\"", k1, k2, k3);
}

}  // namespace

// An absent key yields an empty string, false, 0 or an empty list in these readers. A present
// value that yaml-cpp cannot convert throws, and parse_led_config_file turns that into -5.
std::string read_conf_str(const YAML::Node& doc, bool quiet, const std::string& key) {
  if (!doc[key].IsDefined()) {
    missing(quiet, key);
    return std::string();
  }
  return doc[key].as<std::string>();
}

bool read_conf_bool(const YAML::Node& doc, bool quiet, const std::string& key) {
  if (!doc[key].IsDefined()) {
    missing(quiet, key);
    return false;
  }
  return doc[key].as<bool>();
}

uint32_t read_conf_u32(const YAML::Node& doc, bool quiet, const std::string& key) {
  if (!doc[key].IsDefined()) {
    missing(quiet, key);
    return 0;
  }
  return doc[key].as<uint32_t>();
}

std::vector<uint64_t> read_conf_u64_list(const YAML::Node& doc, bool quiet,
                                         const std::string& key) {
  if (!doc[key].IsDefined()) {
    missing(quiet, key);
    return {};
  }
  return doc[key].as<std::vector<uint64_t>>();
}

// Only an absent leaf is answered with 0 and a warning.
uint32_t read_conf_u32_at(const YAML::Node& doc, bool quiet, const std::string& k1,
                          const std::string& k2, const std::string& k3) {
  YAML::Node leaf = doc[k1][k2][k3];  // an absent first or second key raises
  if (!leaf.IsDefined()) {
    missing_at(quiet, k1, k2, k3);
    return 0;
  }
  return leaf.as<uint32_t>();
}

std::string read_conf_str_at(const YAML::Node& doc, bool quiet, const std::string& k1,
                             const std::string& k2, const std::string& k3) {
  YAML::Node leaf = doc[k1][k2][k3];
  if (!leaf.IsDefined()) {
    missing_at(quiet, k1, k2, k3);
    return std::string();
  }
  return leaf.as<std::string>();
}

// Each entry maps a pattern name to a list of single-key maps such as {type: [state, ms]}. A
// malformed step or a running total above kMaxPatternMs discards the whole pattern, because steps
// are cleared before the break. The step is appended before validation, and the clearing removes
// it too. A non-empty result replaces any earlier entry for the same pattern.
void parse_special_pattern(zmapi::LedConfig* conf, const YAML::Node& node) {
  for (const auto& entry : node) {
    std::string name = entry.first.as<std::string>();
    auto p = parse_led_pattern(name);
    zmapi::LedPatternSteps steps;
    uint32_t index = 0, total = 0;
    for (const auto& element : entry.second) {
      auto* step = steps.add_pattern_steps();
      if (!element.IsMap() || element.size() != 1) {
        log()->warn("Unknown format of \"{}\" special pattern", name);
        steps.clear_pattern_steps();
        break;
      }
      auto kv = *element.begin();
      const YAML::Node& args = kv.second;
      if (args.size() != 2) {
        log()->warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
        steps.clear_pattern_steps();
        break;
      }
      step->set_type(static_cast<zmapi::LedType>(parse_led_type(kv.first.as<std::string>())));
      step->set_stat(static_cast<zmapi::LedState>(parse_led_state(args[0].as<std::string>())));
      // Rounding examples: 1 becomes 125, 125 stays 125, and 130 becomes 250; eight steps of 125
      // total 1000 and pass, but a ninth exceeds the limit.
      int64_t d = args[1].as<int32_t>();
      // Durations count in whole 125 ms ticks, rounded up; a negative one
      // counts as 0.
      uint32_t ms = d <= 0 ? 0u : static_cast<uint32_t>((d + 124) / 125 * 125);
      step->set_ms(ms);
      total += ms;
      if (total > kMaxPatternMs) {
        log()->warn("\"{}\" special pattern period exceed {}ms", name, kMaxPatternMs);
        steps.clear_pattern_steps();
        break;
      }
      ++index;
    }
    if (steps.pattern_steps_size() > 0) (*conf->mutable_special_pattern())[p] = steps;
  }
}

// conf is written as parsing proceeds, so a failure that returns -5 leaves the fields set before
// it in place. When two files are read into the same conf, every top-level scalar is overwritten,
// and a key absent from the second file resets that field to empty, false or 0. led_bdf entries
// are appended after the earlier file's entries.
int parse_led_config_file(zmapi::LedConfig* conf, std::string path, bool quiet) {
  using namespace zmapi;
  try {
    // The texts go into the stored configuration, which holds UTF-8 only.
    const auto utf8 = [&path](const char* key, std::string text) {
      if (is_valid_utf8(text)) return text;
      text = escape_invalid_utf8(text);
      log()->warn("{}: LED config key \"{}\" is not valid UTF-8; read as \"{}\"", path, key, text);
      return text;
    };
    YAML::Node doc = load_led_yaml(path);
    conf->set_auto_import(true);
    conf->set_vendor(utf8("vendor", read_conf_str(doc, quiet, "vendor")));
    conf->set_product(utf8("product", read_conf_str(doc, quiet, "product")));
    conf->set_enabled_cmd(utf8("enabled_cmd", read_conf_str(doc, quiet, "enabled_cmd")));
    conf->set_init_all_led(read_conf_bool(doc, quiet, "init_all_led"));
    conf->set_slot_id_offset(read_conf_u32(doc, quiet, "slot_id_offset"));
    conf->set_use_conf_addr(read_conf_bool(doc, quiet, "use_conf_addr"));
    conf->set_use_conf_pattern(read_conf_bool(doc, quiet, "use_conf_pattern"));
    for (uint64_t v : read_conf_u64_list(doc, quiet, "led_bdf")) {
      // Each value packs the domain above bit 24 and bus/device/function in the low 24 bits; for
      // example, 0x1003B10 gives domain 1 and 0x003B10.
      conf->add_led_domain(static_cast<uint32_t>(v >> 24));
      conf->add_led_bdf(static_cast<uint32_t>(v & 0xFFFFFF));
    }
    if (conf->use_conf_addr()) {
      static const std::pair<LedState, const char*> states[] = {
          {LS_OFF, "off"}, {LS_ON, "on"}, {LS_BLINK, "blink"}};
      for (const auto& [s, word] : states) {
        uint32_t& slot = (*conf->mutable_pwr_state())[s];
        slot = read_conf_u32_at(doc, quiet, "led_state", "pwr", word);
      }
      for (const auto& [s, word] : states) {
        uint32_t& slot = (*conf->mutable_attn_state())[s];
        slot = read_conf_u32_at(doc, quiet, "led_state", "attn", word);
      }
    }
    if (conf->use_conf_pattern()) {
      static const std::pair<LedPattern, const char*> patterns[] = {
          {LP_NORMAL, "normal"}, {LP_FAILURE, "failure"},   {LP_REBUILD, "rebuild"},
          {LP_LOCATE, "locate"}, {LP_HOTSPARE, "hotspare"}, {LP_MISSING, "missing"}};
      for (const auto& [p, name] : patterns) {
        std::string pwr = read_conf_str_at(doc, quiet, "led_pattern", name, "pwr");
        (*conf->mutable_pattern())[p].set_pwr(static_cast<LedState>(parse_led_state(pwr)));
        std::string attn = read_conf_str_at(doc, quiet, "led_pattern", name, "attn");
        (*conf->mutable_pattern())[p].set_attn(static_cast<LedState>(parse_led_state(attn)));
      }
    }
    if (doc["special_pattern"].IsDefined()) parse_special_pattern(conf, doc["special_pattern"]);
    // An absent key clears the field, so a later file without it removes an earlier file's value.
    if (doc["reset_pattern_before_set"].IsDefined())
      conf->set_reset_pattern_before_set(
          utf8("reset_pattern_before_set", doc["reset_pattern_before_set"].as<std::string>()));
    else
      conf->set_reset_pattern_before_set("");
  } catch (const std::exception& ex) {
    log()->error("Failed to parse {}: {}", path, ex.what());
    return -5;
  }
  return 0;
}

int ZemraLedManager::read_led_config(zmapi::LedConfig* conf) {
  std::string default_path;
  // The default file is read quietly, only when sys_vendor can be read, and its parse result is
  // ignored.
  bool have_default = find_led_config(kernel_handle, &default_path, true) == 0;
  if (have_default) {
    std::string vendor;
    if (get_sysinfo(&vendor, "sys_vendor") == 0) {
      log()->info("Read {} default LED config", vendor);
      parse_led_config_file(conf, default_path, true);
    }
  }
  std::string product_path;
  int rc = find_led_config(kernel_handle, &product_path, false);
  // The call fails only when neither file is found; a default file alone is enough and returns 0.
  if (rc != 0 && !have_default) return rc;
  if (rc == 0) {
    log()->info("Read product LED config: {}", product_path);
    rc = parse_led_config_file(conf, product_path, false);
    // A failed product parse returns before the enable command is stored, even though conf may
    // already hold values from both files.
    if (rc != 0) return rc;
  }
  // The enable command of the files may come back through a configuration
  // edit (check_config_edit).
  std::lock_guard<std::mutex> g(led_mutex);
  trusted_enabled_cmd_ = conf->enabled_cmd();
  return 0;
}

}  // namespace zemra
