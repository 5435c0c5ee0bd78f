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

// Errors: the number reader's text ("parsing \"1.2.3\": invalid syntax"),
// "unhandled size name: <lowered unit>", "too large: <text>" (2^64 bytes or
// more). All are plain errors.
Error ParseByteSize(const std::string& text, uint64_t* bytes);

}  // namespace zemractl::common
