// The server settings file zemraserver.conf: a fixed table of defaults for
// the section "global", with the file merged over them. A fresh object is
// built wherever a setting is needed, so a changed file takes effect at the
// next use.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zemraserver/platform/settings.h"

namespace zemra {

class ServerSettings : public ZemraServerConfig {
 public:
  // Section "global", in order: key and default value.
  static const std::vector<std::pair<std::string, std::string>>& global_defaults();

  // The defaults merged with the install folder's conf/zemraserver.conf.
  ServerSettings();
  // The defaults merged with `path` (tests).
  explicit ServerSettings(const std::string& path);

  // Merges the file over the current values: every name the file gives takes
  // the file's value (its first occurrence). False when the file cannot be
  // read; the values are then unchanged.
  bool LoadFile(const std::string& path);

  // GetBool on section "global".
  bool GetGlobalBool(const std::string& key);

  // The merged value of section-key, empty when absent.
  std::string Get(const std::string& section, const std::string& key);

 private:
  void load(const std::string& path);
};

}  // namespace zemra
