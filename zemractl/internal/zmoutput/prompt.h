// Questions to the administrator: a select, a multi-select, a text input, a
// yes/no confirmation and a secret line.
//
// On a terminal the selects draw a menu (arrow keys or j/k move, space checks
// an option of a multi-select, Enter answers) and the secret is read with
// echo off; the terminal's settings are restored on every way out, Ctrl-C
// included. When standard input is not a terminal (scripts, tests: see
// SetInput) the same questions read plain lines: a select takes the number
// shown before an option, a multi-select the numbers of the checked options
// separated by blanks or commas (an empty line checks none), a confirmation
// y, yes, n or no (an empty line takes the default); an answer that does not
// fit is asked again.
#pragma once

#include <string>
#include <vector>

#include "zemractl/pkg/common/error.h"

namespace zemractl::zmoutput {

struct ChosenOption {
  std::string text;
  int index = 0;
};

inline constexpr const char kNoOptions[] = "please provide options to select from";
inline constexpr const char kInterrupt[] = "interrupt";

// Errors are plain errors: kNoOptions for a select without options,
// kInterrupt for Ctrl-C, "EOF" when the input ends before an answer.
Error Select(const std::string& message, const std::vector<std::string>& options, int page_size,
             ChosenOption* chosen);
Error MultiSelect(const std::string& message, const std::vector<std::string>& options, int page_size,
                  std::vector<ChosenOption>* chosen);
Error Input(const std::string& message, std::string* answer);
Error Confirm(const std::string& message, bool default_yes, bool* answer);

// Writes the prompt (no line end) and reads one line, as typed, line end
// removed. On a terminal echo is off before the prompt shows.
Error ReadSecretLine(const std::string& prompt, std::string* line);

}  // namespace zemractl::zmoutput
