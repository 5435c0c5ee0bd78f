// The event catalogue: event types with their severity and message templates.
#pragma once

#include <string_view>

namespace zemra {

// The built-in catalogue as JSON text (the layout of the localisation file
// en-us.json): event key -> {"code", "severity", "messages": {version: template}}.
std::string_view builtin_event_catalogue();

// Number of event types the built-in catalogue holds.
inline constexpr int kBuiltinEventTypes = 74;

}  // namespace zemra
