// How every command reports: a status error that carries the exit code, a
// one-line result on standard error, and either the JSON record or the
// command's own text on standard output.
#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "zemractl/internal/cli/cli.h"
#include "zemractl/internal/zmoutput/json.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::zmoutput {

inline constexpr uint32_t kCodeCancelled = 1;
inline constexpr uint32_t kCodeNoStatus = 2;
inline constexpr uint32_t kCodeInvalidArgument = 3;
inline constexpr uint32_t kCodeNotFound = 5;
inline constexpr uint32_t kCodeFailedPrecondition = 9;
inline constexpr uint32_t kCodePartial = 1001;

// Error constructors; the message is the printf-style formatted text.
template <typename... A>
Error SyntaxError(const std::string& format, const A&... args) {
  return Error::Status(kCodeInvalidArgument, fmt::sprintf(format, args...));
}
template <typename... A>
Error NonExistError(const std::string& format, const A&... args) {
  return Error::Status(kCodeNotFound, fmt::sprintf(format, args...));
}
template <typename... A>
Error GeneralError(const std::string& format, const A&... args) {
  return Error::Status(kCodeFailedPrecondition, fmt::sprintf(format, args...));
}
template <typename... A>
Error CommandPartialError(const std::string& format, const A&... args) {
  return Error::Status(kCodePartial, fmt::sprintf(format, args...));
}

// (0, "") for no error, the code and message of a status error, else (2, text).
std::pair<uint32_t, std::string> ExtractCodeMessage(const Error& err);

// The result line: "<Parent> <type>[ <name>] successfully." or
// "... failed: <message>", with a line break.
std::string ResultLine(const cli::Command& cmd, const Error& err, const std::string& name);

// Writes the result line (name part from `name`) and returns err unchanged.
Error PrintCommandResult(const cli::Command& cmd, const Error& err, const std::string& name = "");
// The same with the name part made from a printf-style format and its
// arguments ("DG%d/VD%d" with 0 and 1 gives "DG0/VD1").
template <typename A0, typename... A>
Error PrintCommandResult(const cli::Command& cmd, const Error& err, const std::string& name_format,
                         const A0& a0, const A&... args) {
  return PrintCommandResult(cmd, err, fmt::sprintf(name_format, a0, args...));
}

template <typename... A>
Error PrintSyntaxError(const cli::Command& cmd, const std::string& format, const A&... args) {
  return PrintCommandResult(cmd, SyntaxError(format, args...));
}
template <typename... A>
Error PrintOperationCanceled(const cli::Command& cmd, const std::string& format, const A&... args) {
  return PrintCommandResult(cmd, Error::Status(kCodeCancelled, fmt::sprintf(format, args...)));
}
template <typename... A>
Error PrintGeneralError(const cli::Command& cmd, const std::string& format, const A&... args) {
  return PrintCommandResult(cmd, GeneralError(format, args...));
}

// The common end of a command: the result line, then the JSON record when the
// output format is "json", else the printer (when given).
void OutputCommandResult(const cli::Command& cmd, const Error& err,
                         std::optional<Json> result = std::nullopt,
                         const std::function<void()>& printer = nullptr);

// The JSON form of a command result.
std::string CommandResultJson(uint32_t code, const std::string& message,
                              const std::optional<Json>& result);

// The standard streams the output layer writes to (tests swap them).
std::ostream& Out();
std::ostream& Err();
void SetStreams(std::ostream* out, std::ostream* err);

// The stream that prompts read answers from: standard input unless a test
// sets another. InputIsTerminal is true only for standard input on a
// terminal (prompts then draw their menus and switch echo off themselves).
std::istream& In();
void SetInput(std::istream* in);
bool InputIsTerminal();

}  // namespace zemractl::zmoutput
