// Text that reaches the terminal from outside (service messages, another
// program's output) is shown without terminal control sequences: escape
// sequences and control characters are dropped; tabs, line feeds and the
// carriage return of a CR LF pair are kept.
#pragma once

#include <string>

namespace zemractl::zmoutput {

std::string SanitizeTerminalText(const std::string& s);

}  // namespace zemractl::zmoutput
