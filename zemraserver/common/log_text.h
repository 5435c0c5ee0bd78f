// Outside text as the service writes it into its log and its replies.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>

namespace zemra {

// Control characters as escapes (\n, \r, \t, \xNN), so that no text can end
// a log line and start a forged one. Everything else, backslashes included,
// stays as it is.
inline std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", ch);
          out += hex;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out;
}

inline bool has_control_chars(std::string_view text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// The library's default line layout, with the message's control characters
// escaped: one log call is always one line.
class EscapingFormatter : public spdlog::formatter {
 public:
  EscapingFormatter() : inner_(std::make_unique<spdlog::pattern_formatter>()) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!has_control_chars(payload)) {
      inner_->format(msg, dest);
      return;
    }
    const std::string escaped = escape_control_chars(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    inner_->format(copy, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EscapingFormatter>();
  }

 private:
  std::unique_ptr<spdlog::formatter> inner_;
};

// Replies echo request text; a reply's status text travels in a header that
// the client refuses past 8 KiB. Longer texts are cut at a character
// boundary and marked.
inline constexpr size_t kMaxReplyText = 400;

inline std::string cap_reply_text(std::string text) {
  if (text.size() <= kMaxReplyText) return text;
  const size_t total = text.size();
  size_t cut = kMaxReplyText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "... (" + std::to_string(total) + " bytes)";
}

}  // namespace zemra
