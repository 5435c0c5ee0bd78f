// What every request handler of the management service shares: the gate in
// front of data requests, the answer of a refusal, and the catch of an
// exception that leaves a handler.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include "zemraserver/common/log.h"
#include "zemraserver/common/log_text.h"

namespace zemra {

inline constexpr const char* kGateTccText =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active "
    "service.";
inline constexpr const char* kGateHagsText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";
inline constexpr const char* kGateNotReadyText = "Service not activated";
inline constexpr const char* kUnexpectedErrorText = "Unexpected error in RPC handling";

// The readiness gate: OK when the service may serve data requests, else code
// 14 with the first text that applies. Writes no log line.
inline grpc::Status readiness_gate(bool tcc_reboot_pending, bool hags_reboot_pending, bool ready) {
  if (tcc_reboot_pending) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateTccText);
  if (hags_reboot_pending) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateHagsText);
  if (!ready) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kGateNotReadyText);
  return grpc::Status::OK;
}

// A refused request: logs prefix + text at `level` (no line without a
// prefix) and answers `code` with the text alone.
inline grpc::Status refuse(grpc::StatusCode code, std::string_view prefix,
                           spdlog::level::level_enum level, const std::string& text) {
  if (!prefix.empty()) log()->log(level, "{}{}", prefix, text);
  return grpc::Status(code, text);
}

// Runs a handler body; an exception leaving it answers code 2. A refusal
// that echoes a long request text is cut to kMaxReplyText.
template <class Body>
grpc::Status guarded(std::string_view method, Body&& body) {
  try {
    grpc::Status s = body();
    if (s.error_message().size() <= kMaxReplyText) return s;
    return grpc::Status(s.error_code(), cap_reply_text(s.error_message()), s.error_details());
  } catch (const std::exception& e) {
    log()->error("{}: unexpected error: {}", method, e.what());
  } catch (...) {
    log()->error("{}: unexpected error", method);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, kUnexpectedErrorText);
}

}  // namespace zemra
