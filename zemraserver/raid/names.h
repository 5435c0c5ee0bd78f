// Texts of the schema's states, modes, types, LED values and rebuild speeds,
// the parsers that read such texts back, the state predicates shared by the
// drive, drive-group and service code, and small helpers (text splitting,
// the xorshift64 mask).
//
// Every function is pure; any thread may call them. Enumeration values are
// passed as int32 so that values outside an enumeration are handled too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zemra {

// Names. Values a table does not list give its "unknown" text.
std::string dg_mode_name(int32_t mode);             // DriveGroupMode
std::string dg_state_name(int32_t state);           // DriveGroupState
std::string pd_state_name(int32_t state);           // PhysicalDriveState
std::string pd_type_name(int32_t type);             // PhysicalDriveType
std::string rebuild_speed_name(int32_t speed);      // RebuildSpeed
std::string led_pattern_name(int32_t pattern);      // LedPattern
std::string led_state_name(int32_t state);          // LedState
std::string led_type_name(int32_t type);            // LedType

// Parsers. Each answers its fallback value for a text it does not know.
int32_t parse_event_severity(std::string_view text);  // exact; else EVS_INFO
int32_t parse_led_pattern(std::string_view text);     // any case; else LP_NORMAL
int32_t parse_led_state(std::string_view text);       // listed spellings; else LS_OFF
int32_t parse_led_type(std::string_view text);        // any case; else LT_UNKNOWN
int32_t parse_pd_marker(std::string_view text);       // any case; else PDM_UNKNOWN

// A drive group in one of these states is served by the GPU and may expose
// virtual drives.
bool dg_state_is_active(int32_t state);
// A drive in one of these states is read and written by the GPU.
bool pd_state_serves_io(int32_t state);
// A drive in one of these states carries the on-drive configuration copy.
bool pd_state_is_usable(int32_t state);

// Appends to `out` the maximal runs of `text` that hold none of `delims`.
// A text without any such run (empty, or delimiters only) is appended whole.
void split_string(std::string_view text, std::string_view delims, std::vector<std::string>& out);

// One step of Marsaglia's xorshift64 generator (shifts 13, 7, 17).
uint64_t xorshift64_step(uint64_t x);
// Masks `len` bytes in place with an xorshift64 sequence started at `start`:
// each whole little-endian 64-bit word with the next value, the remaining
// bytes with one further value, most significant byte first. Applying it
// twice with the same start value restores the buffer.
void xorshift64_xor(void* buffer, size_t len, uint64_t start);

}  // namespace zemra
