/*
 * Turns a Json value into text. QuoteJson writes a string literal, and DumpTo walks the variant
 * recursively, indenting nested arrays and objects by the given width per level. QuoteJson keeps
 * valid UTF-8 as it is but escapes quotes, backslashes, control bytes, <, >, & and U+2028/U+2029.
 * It checks multi-byte sequences with Utf8SeqLen and replaces each invalid byte with U+FFFD. Add
 * turns a null into an object before appending a member.
 */
#include "zemractl/internal/zmoutput/json.h"

#include <charconv>
#include <cmath>

namespace zemractl::zmoutput {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SeqLen(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  // ASCII takes one byte; a byte that matches no lead pattern, such as a lone continuation byte,
  // gives 0.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, a two-byte sequence.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string QuoteJson(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {  // invalid byte: the replacement character
      out += "\\ufffd";
      // Only one byte is skipped, so each bad byte gets its own replacement and the next byte may
      // start a valid sequence.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers; write them escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The third byte tells the two apart, A8 for U+2028 and A9 for U+2029; the 0xFE mask above
      // matched both.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += "\"";
  return out;
}

Json& Json::Add(std::string key, Json value) {
  // A null becomes an empty object; any other non-object value makes std::get throw
  // std::bad_variant_access.
  if (is_null()) v_ = Object{};
  // Members are appended, so the output keeps insertion order and a repeated key appears twice.
  std::get<Object>(v_).emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string Json::Dump(int indent_width) const {
  std::string out;
  DumpTo(&out, indent_width, 0);
  return out;
}

void Json::DumpTo(std::string* out, int w, int depth) const {
  auto newline = [&](int d) {
    *out += '\n';
    // Indentation is w spaces per level; with w = 2, {"a":1} dumps as "{\n  \"a\": 1\n}".
    out->append(static_cast<size_t>(w * d), ' ');
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          *out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          *out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          *out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) {
            *out += "null";  // JSON has no infinities or NaN
          } else {
            char buf[64];
            // to_chars with no format gives the shortest text that reads back as the same double,
            // so 0.5 becomes "0.5"; 64 bytes fit any double.
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out->append(buf, r.ptr);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          *out += QuoteJson(v);
        } else if constexpr (std::is_same_v<T, Array>) {
          // Empty containers stay on one line with no newline inside.
          if (v.empty()) {
            *out += "[]";
            return;
          }
          *out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            // Each comma goes before an element after the first, so none trails the last element.
            if (i) *out += ',';
            newline(depth + 1);
            v[i].DumpTo(out, w, depth + 1);
          }
          // The closing bracket goes back to the parent's depth.
          newline(depth);
          *out += ']';
        } else {
          if (v.empty()) {
            *out += "{}";
            return;
          }
          *out += '{';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) *out += ',';
            newline(depth + 1);
            *out += QuoteJson(v[i].first);
            *out += ": ";
            v[i].second.DumpTo(out, w, depth + 1);
          }
          newline(depth);
          *out += '}';
        }
      },
      v_);
}

}  // namespace zemractl::zmoutput
