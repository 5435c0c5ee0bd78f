// Checks shared by the service-backed commands, and the client's reading of
// the event localisation file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zemractl/internal/cli/cli.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::zmutils {

// The service answers Ping (1 s deadline) with the expected number.
bool CheckZemraServer();

// The pre-check of the service-backed command words: the root's pre-run hook,
// the service check (code 9 "ZEMRA service is not running") and the output
// format check (code 9 "output format '%s' not supported").
Error CommonCheck(cli::Command& cmd, const cli::Args& args);

std::string NumaNodeStr(int32_t node);

struct ZemraEvent {
  int64_t Code = 0;
  std::string Severity;
  std::map<std::string, std::string> Messages;  // message version -> template
};

// Event code (decimal text) -> entry, from the localisation file.
Error GetEventL10nMap(std::map<std::string, ZemraEvent>* out,
                      const std::string& path = "");

// Replaces every "${name}" by the map's value for name; unknown names stay.
std::string ParseAndReplace(const std::string& tmpl, const std::map<std::string, std::string>& values);
// The same with each value looked up through `find` (none: the name stays).
using ValueLookup = std::function<std::optional<std::string_view>(std::string_view)>;
std::string ParseAndReplaceWith(std::string_view tmpl, const ValueLookup& find);

}  // namespace zemractl::zmutils
