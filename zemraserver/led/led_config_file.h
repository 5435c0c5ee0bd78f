// LED configuration files: one YAML map per file, read into a
// zmapi::LedConfig on top of what it holds (the vendor default file first,
// then the product file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "zemraapi.pb.h"

namespace zemra {

// Parses one file into `conf`; 0, or -5 when it cannot be loaded or parsed
// (fields set before the failure keep their values). `quiet` leaves out the
// missing-key warnings.
int parse_led_config_file(zmapi::LedConfig* conf, std::string path, bool quiet);
// Reads the "special_pattern" map into `conf`; YAML errors reach the caller.
void parse_special_pattern(zmapi::LedConfig* conf, const YAML::Node& node);

// Typed readers of the document's keys; YAML errors reach the caller.
std::string read_conf_str(const YAML::Node& doc, bool quiet, const std::string& key);
bool read_conf_bool(const YAML::Node& doc, bool quiet, const std::string& key);
uint32_t read_conf_u32(const YAML::Node& doc, bool quiet, const std::string& key);
std::vector<uint64_t> read_conf_u64_list(const YAML::Node& doc, bool quiet, const std::string& key);
uint32_t read_conf_u32_at(const YAML::Node& doc, bool quiet, const std::string& k1,
                          const std::string& k2, const std::string& k3);
std::string read_conf_str_at(const YAML::Node& doc, bool quiet, const std::string& k1,
                             const std::string& k2, const std::string& k3);

}  // namespace zemra
