/*
 * Implements `version`, which reports the client version and the service's versions. When the
 * service answers, its versions come over the API. Otherwise the installed service program is run
 * with -v, and its output becomes the server version. The result is written as JSON or as aligned
 * lines, and only the terminal lines have control sequences removed from API texts.
 */
#include "zemractl/internal/subcmd/version/version.h"

#include <fmt/printf.h>
#include <grpcpp/grpcpp.h>

#include "zemractl/internal/zmapi/call.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/sanitize.h"
#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/paths.h"
#include "zemractl/pkg/common/process.h"
#include "zemractl/pkg/common/version.h"

namespace zemractl::version {
namespace {

Error Run(cli::Command& cmd, const cli::Args&) {
  VersionResult v;
  bool from_api = false;
  v.ZemraCtlVersion = std::string(common::kProductName) + " " + common::kClientVersion;
  if (zmutils::CheckZemraServer()) {
    ::zmapi::VersionReply reply;
    // A failed API call ends the command with that error, and no versions are printed.
    if (Error e = zmapi::Call(&zmapi::Client::Version, ::zmapi::VersionRequest(), &reply)) {
      zmoutput::OutputCommandResult(cmd, e);
      return e;
    }
    v.ZemraServerVersion = reply.product_line() + " " + reply.server_version();
    // Only the API path fills the kernel driver version; the fallback path leaves it empty.
    v.ZemraKernelDriverVersion = reply.kmod_version();
    from_api = true;
  } else {
    // No answering service: ask the installed service program itself.
    common::ProcessResult r;
    Error e = common::RunProcess(common::ZemraServerBin(), {"-v"}, true, &r);
    // A failure to launch is reported as it is. A non-zero exit becomes an error made of ExitText
    // followed by the program's trimmed output.
    if (!e && r.exit_status != 0) {
      // The program's own words tell why it failed; they follow the status.
      std::string said = r.output;
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      e = Error::Plain(common::ExitText(r) + (said.empty() ? "" : ": " + said));
    }
    if (e) {
      zmoutput::OutputCommandResult(cmd, e);
      return e;
    }
    // The output is stored whole, including any trailing newline.
    v.ZemraServerVersion = r.output;
  }
  // The JSON always holds the values as received; only the terminal lines below are cleaned.
  zmoutput::OutputCommandResult(cmd, Error(), ToJson(v), [&cmd, &v, from_api] {
    if (!from_api) {
      // The installed program's own output is passed on verbatim.
      PrintVersionResult(cmd, v);
      return;
    }
    // Texts that came over the API reach the terminal without control sequences.
    VersionResult shown = v;
    shown.ZemraServerVersion = zmoutput::SanitizeTerminalText(v.ZemraServerVersion);
    shown.ZemraKernelDriverVersion = zmoutput::SanitizeTerminalText(v.ZemraKernelDriverVersion);
    PrintVersionResult(cmd, shown);
  });
  return Error();
}

}  // namespace

zmoutput::Json ToJson(const VersionResult& v) {
  zmoutput::Json j;
  j.Add("ZemraCtlVersion", v.ZemraCtlVersion);
  j.Add("ZemraServerVersion", v.ZemraServerVersion);
  j.Add("ZemraKernelDriverVersion", v.ZemraKernelDriverVersion);
  return j;
}

void PrintVersionResult(const cli::Command&, const VersionResult& v) {
  auto& out = zmoutput::Out();
  // Labels are padded to 30 columns so the values line up.
  out << fmt::sprintf("%-30s%s\n", "zemractl version:", v.ZemraCtlVersion);
  out << fmt::sprintf("%-30s%s\n", "zemra_server version:", v.ZemraServerVersion);
  out << fmt::sprintf("%-30s%s\n", "zemra kernel driver version:", v.ZemraKernelDriverVersion);
}

std::unique_ptr<cli::Command> NewVersionCmd() {
  auto c = cli::NewCommand("version", {}, "Print the client version information",
                           "Print the client version information for the current context.");
  c->run = Run;
  // Any argument is refused.
  c->max_args = 0;
  return c;
}

}  // namespace zemractl::version
