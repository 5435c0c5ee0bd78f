/*
 * Implements the pre-check run by the service-backed commands and the client's text helpers. The
 * service is pinged over gRPC with a random seed and counts as running only if it sends back the
 * expected answer; after that, the output format setting is checked. The event localisation JSON
 * is read into a map keyed by event code. "${name}" placeholders in templates are filled either
 * from a map or through a lookup function; ParseAndReplace wraps ParseAndReplaceWith.
 */
#include "zemractl/internal/zmutils/zmutils.h"

#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/pkg/common/paths.h"
#include "zemractl/pkg/common/settings.h"
#include "zemraserver/common/ping.h"

namespace zemractl::zmutils {

bool CheckZemraServer() {
  zmapi::Client* client = zmapi::GetAPIClient();
  // Without a client no call is made, and the service counts as not running.
  if (!client) return false;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The seed comes from a clock-seeded generator, so each ping asks a different question.
  std::mt19937 rng(static_cast<std::mt19937::result_type>(ns));
  uint32_t seed = static_cast<uint32_t>(rng());
  ::zmapi::PingRequest req;
  req.set_seed(seed);
  ::zmapi::PingReply reply;
  auto ctx = zmapi::NewContext(zmapi::kPingTimeout);
  grpc::Status s = client->Ping(ctx.get(), req, &reply);
  // Both must hold: the call succeeds, and the reply equals ping_answer of the seed that was sent.
  // Any other responder on the port fails.
  return s.ok() && reply.seed() == zemra::ping_answer(seed);
}

// The checks run in a fixed order: the root hook, then the service, then the format. A service or
// format failure is printed through OutputCommandResult before it is returned. So with a bad
// format and no service, only the service error appears. A hook error is returned unprinted.
Error CommonCheck(cli::Command& cmd, const cli::Args& args) {
  cli::Command* root = cmd.Root();
  if (root->persistent_pre_run) {
    if (Error e = root->persistent_pre_run(cmd, args)) return e;
  }
  if (!CheckZemraServer()) {
    Error e = zmoutput::GeneralError("%s", zmapi::NotRunningText());
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  }
  std::string format = common::GetSetting(common::kFormatKey);
  if (format != "json" && format != "default") {
    Error e = zmoutput::GeneralError("output format '%s' not supported", format);
    zmoutput::OutputCommandResult(cmd, e);
    return e;
  }
  return Error();
}

std::string NumaNodeStr(int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

Error GetEventL10nMap(std::map<std::string, ZemraEvent>* out, const std::string& path) {
  const std::string p = path.empty() ? common::EventL10nPath() : path;
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error::Plain("open " + p + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  // Parses with exceptions off, so bad JSON yields a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded()) return Error::Plain("invalid localisation file " + p);
  // A null document or entry decodes to nothing or to an empty entry.
  if (!doc.is_object() && !doc.is_null()) {
    return Error::Plain("localisation file " + p + " is not a JSON object");
  }
  std::map<std::string, ZemraEvent> result;
  for (const auto& [name, entry] : doc.items()) {
    ZemraEvent ev;
    if (entry.is_null()) {
      // A null entry keeps every default, so it is stored under code "0".
      result[std::to_string(ev.Code)] = std::move(ev);
      continue;
    }
    if (!entry.is_object()) return Error::Plain("event " + name + ": entry is not an object");
    if (auto it = entry.find("code"); it != entry.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Error::Plain("event " + name + ": code is not an integer");
      ev.Code = it->get<int64_t>();
    }
    if (auto it = entry.find("severity"); it != entry.end() && !it->is_null()) {
      if (!it->is_string()) return Error::Plain("event " + name + ": severity is not a string");
      ev.Severity = it->get<std::string>();
    }
    if (auto it = entry.find("messages"); it != entry.end() && !it->is_null()) {
      if (!it->is_object()) return Error::Plain("event " + name + ": messages is not an object");
      for (const auto& [ver, text] : it->items()) {
        if (text.is_null()) {
          ev.Messages[ver] = "";
          continue;
        }
        if (!text.is_string()) return Error::Plain("event " + name + ": message is not a string");
        ev.Messages[ver] = text.get<std::string>();
      }
    }
    // Entries are keyed by the code's decimal text, not by the event name. An entry with a code
    // already seen replaces the earlier one.
    result[std::to_string(ev.Code)] = std::move(ev);
  }
  *out = std::move(result);
  return Error();
}

std::string ParseAndReplace(const std::string& tmpl, const std::map<std::string, std::string>& values) {
  return ParseAndReplaceWith(tmpl, [&values](std::string_view name) -> std::optional<std::string_view> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

// Copies the text between placeholders and appends each found value as it is, without rescanning
// it. Example: "${a}${b} ${a" with a="${b}" and b="x" gives "${b}x ${a". The last "${" has no
// closing brace, so the final append copies the tail unchanged.
std::string ParseAndReplaceWith(std::string_view tmpl, const ValueLookup& find) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t start = tmpl.find("${", i);
    if (start == std::string_view::npos) break;
    // The name ends at the first '}', so "${a${b}" names "a${b".
    size_t end = tmpl.find('}', start + 2);
    if (end == std::string_view::npos) break;
    const std::string_view name = tmpl.substr(start + 2, end - start - 2);
    if (name.find('\n') != std::string_view::npos) {
      // A name never spans lines: this "${" opens no placeholder.
      out.append(tmpl, i, start + 1 - i);
      // Copying only through the '$' and resuming at '{' lets a later "${" still open a
      // placeholder: "${\n${b}" gives "${\nx".
      i = start + 1;
      continue;
    }
    out.append(tmpl, i, start - i);
    if (std::optional<std::string_view> value = find(name)) {
      out += *value;
    } else {
      // An unknown name keeps its whole placeholder, braces included.
      out.append(tmpl, start, end - start + 1);
    }
    i = end + 1;
  }
  out.append(tmpl, i, std::string_view::npos);
  return out;
}

}  // namespace zemractl::zmutils
