/*
 * Sends each command's report through swappable streams: Out, Err and In fall back to the
 * process's standard streams while no test stream is set. ExtractCodeMessage turns an Error into a
 * code and a message. ResultLine builds the one-line summary from the parent command's name and
 * the command's own name, and both PrintCommandResult and OutputCommandResult write that line to
 * Err. OutputCommandResult then reads the format setting and writes either the record built by
 * CommandResultJson or the printer's text to Out.
 */
#include "zemractl/internal/zmoutput/output.h"

#include <unistd.h>

#include <cctype>
#include <iostream>

#include "zemractl/internal/zmoutput/sanitize.h"
#include "zemractl/pkg/common/settings.h"

namespace zemractl::zmoutput {
namespace {
// Null means the process's standard stream; SetStreams and SetInput replace these, and passing
// nullptr goes back to the default.
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;
std::istream* g_in = nullptr;
}  // namespace

std::ostream& Out() { return g_out ? *g_out : std::cout; }
std::ostream& Err() { return g_err ? *g_err : std::cerr; }
void SetStreams(std::ostream* out, std::ostream* err) {
  g_out = out;
  g_err = err;
}

std::istream& In() { return g_in ? *g_in : std::cin; }
void SetInput(std::istream* in) { g_in = in; }
// Any stream set by SetInput counts as no terminal, so tests always get the line-based prompts.
bool InputIsTerminal() { return g_in == nullptr && isatty(STDIN_FILENO) == 1; }

std::pair<uint32_t, std::string> ExtractCodeMessage(const Error& err) {
  if (err.ok()) return {0, ""};
  if (err.has_status()) return {err.code(), err.message()};
  // An error without a status reports code 2: Error::Plain("open x") gives (2, "open x").
  return {kCodeNoStatus, err.message()};
}

std::string ResultLine(const cli::Command& cmd, const Error& err, const std::string& name) {
  std::string command;
  if (const cli::Command* p = cmd.parent()) {
    // The parent's name with its first letter upper-cased, so "list" gives "List". The root has no
    // parent, so command stays empty and the line starts with a space.
    command = p->Name();
    if (!command.empty()) command[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(command[0])));
  }
  std::string type = cmd.Name();
  // Only the first three underscores become spaces: "a_b_c_d_e" gives "a b c d_e".
  int replaced = 0;
  for (char& c : type) {
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  }
  std::string line = command + " " + type;
  if (!name.empty()) line += " " + name;
  if (err.ok()) {
    line += " successfully.";
  } else {
    line += " failed: " + ExtractCodeMessage(err).second;
  }
  // The message part comes from the service: no terminal control sequences.
  return SanitizeTerminalText(line) + "\n";
}

Error PrintCommandResult(const cli::Command& cmd, const Error& err, const std::string& name) {
  Err() << ResultLine(cmd, err, name) << std::flush;
  return err;
}

std::string CommandResultJson(uint32_t code, const std::string& message,
                              const std::optional<Json>& result) {
  Json j;
  j.Add("ErrorCode", code);
  j.Add("ErrorMessage", message);
  // A missing result is written as null, so the record always has its three fields in this order.
  j.Add("Result", result ? *result : Json());
  return j.Dump();
}

void OutputCommandResult(const cli::Command& cmd, const Error& err, std::optional<Json> result,
                         const std::function<void()>& printer) {
  auto [code, message] = ExtractCodeMessage(err);
  // Success is decided by the code: a status error of code 0 is no failure.
  Err() << ResultLine(cmd, code == 0 ? Error() : err, "") << std::flush;
  // Only the exact text "json" selects the record; any other value falls through to the printer.
  if (common::GetSetting(common::kFormatKey) == "json") {
    Out() << CommandResultJson(code, message, result) << "\n" << std::flush;
    return;
  }
  // With no result or no printer nothing goes to Out, and the result line on Err is the whole
  // report.
  if (result && printer) {
    printer();
    Out() << std::flush;
  }
}

}  // namespace zemractl::zmoutput
