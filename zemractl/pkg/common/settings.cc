/*
 * Keeps a process-wide map from key to source function: BindSetting replaces any earlier source
 * for that key, and GetSetting calls the bound source again on every read.
 */
#include "zemractl/pkg/common/settings.h"

#include <map>

namespace zemractl::common {
namespace {
std::map<std::string, std::function<std::string()>>& Sources() {
  static std::map<std::string, std::function<std::string()>> m;
  return m;
}
}  // namespace

void BindSetting(const std::string& key, std::function<std::string()> source) {
  Sources()[key] = std::move(source);
}

std::string GetSetting(const std::string& key) {
  auto it = Sources().find(key);
  // A bound but empty std::function also reads as an empty string, so no bad_function_call is
  // thrown.
  return it == Sources().end() || !it->second ? "" : it->second();
}

}  // namespace zemractl::common
