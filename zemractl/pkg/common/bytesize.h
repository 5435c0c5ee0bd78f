// Size texts that users type ("500GB", "1.5GiB", "1,000MB", "104857600"):
// a decimal number, commas allowed and dropped, with an optional unit of
// 1000-based (k, m, g, t, p, e with or without "b") or 1024-based (ki, mi, ...
// with or without "b") bytes. The product is computed exactly in decimal and
// cut to whole bytes.
#pragma once

#include <cstdint>
#include <string>

#include "zemractl/pkg/common/error.h"

namespace zemractl::common {

// The units as the refusal of an unknown one lists them.
inline constexpr const char* kSizeUnitsText =
    "B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, PiB, EB, EiB; the B may be left out";

// Errors: "parsing \"<text>\": invalid syntax" (no number in front, or two
// points), "unhandled size name: <lowered unit> (valid units: ...)", "too
// large: <text>" (2^64 bytes or more). All are plain errors.
Error ParseByteSize(const std::string& text, uint64_t* bytes);

}  // namespace zemractl::common
