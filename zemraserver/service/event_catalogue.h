// The event catalogue: event types with their severity and message templates.
#pragma once

#include <cstdint>
#include <string_view>

namespace zemra {

// The built-in catalogue as JSON text (the layout of the localisation file
// en-us.json): event key -> {"code", "severity", "messages": {version: template}}.
std::string_view builtin_event_catalogue();

// Number of event types the built-in catalogue holds.
inline constexpr int kBuiltinEventTypes = 75;

// A save that zemra.conf did not take (keys ctlr_id, error_code).
inline constexpr int64_t kEventConfigSaveFailed = 40013;  // ov.raid.ctlr.config_save_failed

}  // namespace zemra
