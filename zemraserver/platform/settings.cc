/*
 * Parses sectioned key=value text into a map keyed by section + "-" + key and reads such text from
 * a file. It also answers boolean lookups on the mutex-guarded merged map.
 */
#include "zemraserver/platform/settings.h"

#include "zemraserver/platform/files.h"

namespace zemra {

void ZemraServerConfig::ParseLines(const std::string& text,
                                   std::map<std::string, std::string>& out) {
  std::string section;
  size_t start = 0;
  // The `<=` visits a final empty piece after a trailing newline; for empty text the loop runs
  // once with an empty line.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    for (size_t i = start; i < end; ++i) {
      char c = text[i];
      // Every blank is dropped anywhere in the line, not only at its ends, so " the key = a value
      // " becomes "thekey=avalue".
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
      line.push_back(c);
    }
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    // A line with no '=' or an empty name, such as "=x", is dropped. "k=a=b" splits at the first
    // '=' into k and "a=b".
    if (eq == std::string::npos || eq == 0) continue;
    // emplace keeps the first occurrence of a name and ignores later ones.
    out.emplace(section + "-" + line.substr(0, eq), line.substr(eq + 1));
  }
}

bool ZemraServerConfig::ReadLines(const std::string& path,
                                  std::map<std::string, std::string>& out) {
  std::string text;
  // A nonzero result returns before parsing, so out is left untouched.
  if (read_file(path, text, true) != 0) return false;
  ParseLines(text, out);
  return true;
}

bool ZemraServerConfig::GetBool(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = merged_.find(section + "-" + key);
  if (it == merged_.end()) return false;
  // Only ASCII letters are lowered and nothing is trimmed, so "True " with a trailing blank reads
  // false.
  std::string v = it->second;
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "true" || v == "1";
}

bool GetBool(ZemraServerConfig& config, const std::string& section, const std::string& key) {
  return config.GetBool(section, key);
}

}  // namespace zemra
