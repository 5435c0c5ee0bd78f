/*
 * Fills the base class's merged map with the fixed global defaults, each stored under "global-" +
 * key, and then merges the settings file over them. Reads go through lookups that take the same
 * mutex.
 */
#include "zemraserver/platform/server_settings.h"

#include "zemraserver/common/log.h"
#include "zemraserver/platform/paths.h"

namespace zemra {

const std::vector<std::pair<std::string, std::string>>& ServerSettings::global_defaults() {
  static const std::vector<std::pair<std::string, std::string>> d = {
      {"enable_ssl", "false"},
      {"root_ca", "/etc/zemra/ssl/ca.crt"},
      {"server_crt", "/etc/zemra/ssl/server.crt"},
      {"server_key", "/etc/zemra/ssl/server.key"},
      {"enable_ctlr_breaker", "false"},
      {"target_ctlr_id", "0"},
      {"intel_auto_dblfwd", "false"},
      {"all_auto_dblfwd", "false"},
      {"tcc", "true"},
      {"hags", "true"},
      {"hold_pd_handle", "true"},
  };
  return d;
}

ServerSettings::ServerSettings() { load(server_conf_file_path()); }

ServerSettings::ServerSettings(const std::string& path) { load(path); }

void ServerSettings::load(const std::string& path) {
  {
    // The lock is scoped to this block because LoadFile takes the same non-recursive mutex, and
    // holding it across that call would deadlock.
    std::lock_guard<std::mutex> g(mutex_);
    // This is an assignment, so "enable_ssl" becomes "global-enable_ssl" = "false" whatever the
    // map held.
    for (const auto& [key, value] : global_defaults()) merged_["global-" + key] = value;
  }
  if (!LoadFile(path)) log()->debug("[ZemraServerConfig] fail to load config");
}

bool ServerSettings::LoadFile(const std::string& path) {
  std::lock_guard<std::mutex> g(mutex_);
  std::map<std::string, std::string> file;
  // A failed read returns before merged_ is touched, so the earlier values stay, whether they are
  // defaults or a previous file's.
  if (!ReadLines(path, file)) return false;
  // File values overwrite defaults here; duplicate names within the file were already settled by
  // ParseLines, which keeps the first.
  for (auto& [name, value] : file) merged_[name] = value;
  return true;
}

bool ServerSettings::GetGlobalBool(const std::string& key) { return GetBool("global", key); }

std::string ServerSettings::Get(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = merged_.find(section + "-" + key);
  return it == merged_.end() ? std::string() : it->second;
}

}  // namespace zemra
