// The error value every client step ends with. A status error carries a
// numeric code (the process exit code) and a message, exactly like a failed
// RPC; a plain error carries only a text and counts as code 2.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zemractl {

class Error {
 public:
  Error() = default;  // no error

  static Error Status(uint32_t code, std::string message) {
    Error e;
    e.kind_ = Kind::kStatus;
    e.code_ = code;
    e.message_ = std::move(message);
    return e;
  }
  static Error Plain(std::string message) {
    Error e;
    e.kind_ = Kind::kPlain;
    e.message_ = std::move(message);
    return e;
  }

  bool ok() const { return kind_ == Kind::kNone; }
  explicit operator bool() const { return !ok(); }  // true when there is an error
  bool has_status() const { return kind_ == Kind::kStatus; }
  uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  enum class Kind { kNone, kStatus, kPlain };
  Kind kind_ = Kind::kNone;
  uint32_t code_ = 0;
  std::string message_;
};

}  // namespace zemractl
