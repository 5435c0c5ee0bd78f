// The server settings object and the reader of the sectioned key=value
// settings text. Entries are stored under section + "-" + key.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace zemra {

class ZemraServerConfig {
 public:
  ZemraServerConfig() = default;
  virtual ~ZemraServerConfig() = default;

  // Reads `path` (trimmed) and parses it into `out`; the first occurrence of
  // a name wins. False when the file cannot be read (out untouched).
  bool ReadLines(const std::string& path, std::map<std::string, std::string>& out);

  // Parses a settings text into `out` (insert-if-absent).
  static void ParseLines(const std::string& text, std::map<std::string, std::string>& out);

  // True when section-key's merged value, lowered, is "true" or "1".
  bool GetBool(const std::string& section, const std::string& key);

  // The merged map (defaults with the file over them) and its mutex.
  std::mutex mutex_;
  std::map<std::string, std::string> merged_;
};

bool GetBool(ZemraServerConfig& config, const std::string& section, const std::string& key);

}  // namespace zemra
