/*
 * Reads a LED YAML file whole through the platform file reader and parses the text with yaml-cpp.
 */
#include "zemraserver/led/led_yaml.h"

#include "zemraserver/platform/files.h"

namespace zemra {

YAML::Node load_led_yaml(const std::string& path) {
  std::string text;
  if (read_file(path, text, false) != 0) throw YAML::BadFile(path);
  return YAML::Load(text);
}

}  // namespace zemra
