// Text conversion between a narrow code page (callers pass CP_UTF8) and
// UTF-16. Each result ends at the source's first NUL.
#pragma once

#include <string>

namespace zemra {

std::u16string mb_to_wide(const char* text, unsigned code_page);
std::string wide_to_mb(const char16_t* text, unsigned code_page);

}  // namespace zemra
