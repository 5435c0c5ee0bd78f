// Text conversion between a narrow code page (callers pass CP_UTF8) and
// UTF-16. Each result ends at the source's first NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zemra {

// Length of the well-formed UTF-8 sequence that starts at `s[i]` (no
// overlong forms, surrogates or code points above U+10FFFF), 0 when none does.
size_t utf8_sequence_length(std::string_view s, size_t i);
bool is_valid_utf8(std::string_view s);
// Text from a device or a file made fit for a message's text field: every
// byte outside a well-formed sequence becomes "\xHH" (upper-case hex), so
// that two names that differ only in such bytes stay apart.
std::string escape_invalid_utf8(std::string_view s);

std::u16string mb_to_wide(const char* text, unsigned code_page);
std::string wide_to_mb(const char16_t* text, unsigned code_page);

}  // namespace zemra
