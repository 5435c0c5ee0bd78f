// The client's settings store, read by key. A key is bound to a source (the
// root binds "format" to the --format flag); an unbound key reads empty.
#pragma once

#include <functional>
#include <string>

namespace zemractl::common {

void BindSetting(const std::string& key, std::function<std::string()> source);
std::string GetSetting(const std::string& key);

inline constexpr const char* kFormatKey = "format";

}  // namespace zemractl::common
