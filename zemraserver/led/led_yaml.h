// Loading of the LED YAML files through the platform's file reader.
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

namespace zemra {

// The file's first document. A file that cannot be read raises the YAML
// library's bad-file error, a syntax error its parser error.
YAML::Node load_led_yaml(const std::string& path);

}  // namespace zemra
