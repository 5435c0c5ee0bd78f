/*
 * Turns one 256-byte device printf record into a host text line without ever passing device text
 * to printf as a format. decode_printf_record checks the magic and the text offset, then walks the
 * format text. Literal runs go through append, which caps the line at kPrintfMaxLine. Each
 * directive is split into flags, width, precision, length and conversion. A directive that finds
 * an argument slot is formatted again by append_formatted from a format built here, with its value
 * read by load from the slot's 8 value bytes. Anything unknown, or anything without a slot, is
 * copied out as text.
 */
#include "zemraserver/gpu/printf_decode.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace zemra {

namespace {

// '%' is in this list so that "%%" passes the conversion check; it then prints one '%' and uses no
// slot.
constexpr std::string_view kConversions = "%cdiouxXeEfgGaAnps";
constexpr std::string_view kFlags = "-+ #0";
// Length letters only choose how integers are narrowed; none of them are copied into the built
// format.
constexpr std::string_view kLengths = "hlLqjzt";

// memcpy reads a value at any alignment inside the record bytes.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void append(std::string& out, std::string_view s) {
  // Once the line holds kPrintfMaxLine characters, every further piece is dropped. Otherwise s is
  // cut to the room left: 1000 characters plus a 50-character piece keeps 24 of the piece.
  if (out.size() >= kPrintfMaxLine) return;
  out.append(s.substr(0, kPrintfMaxLine - out.size()));
}

// snprintf with a fmt_text that this file built (never device text).
template <class V>
void append_formatted(std::string& out, const std::string& fmt_text, V value) {
  char buf[256];
  // snprintf returns the length it wanted, not the length that fit. A longer result is cut to the
  // 255 characters buf holds, and a zero or negative result appends nothing.
  int n = std::snprintf(buf, sizeof buf, fmt_text.c_str(), value);
  if (n > 0) append(out, std::string_view(buf, std::min<size_t>(size_t(n), sizeof buf - 1)));
}

}  // namespace

PrintfRecord decode_printf_record(const uint8_t* rec) {
  PrintfRecord r;
  // A wrong magic leaves the default kind kEnd, which ends reading.
  if (load<uint16_t>(rec) != kPrintfMagic) return r;
  uint16_t off = load<uint16_t>(rec + 2);
  // Offset zero marks a record lost to overflow, not a text at byte 8.
  if (off == 0) {
    r.kind = PrintfRecordKind::kOverflow;
    r.text = "Printf buffer overflow";
    return r;
  }
  // The text must start inside the record. Offset 248 would put it at byte 256, so 248 and
  // anything larger answer kEnd.
  if (off >= kPrintfRecordSize || 8 + size_t(off) >= kPrintfRecordSize) return r;

  // The format text, ending at its zero byte or at the end of the record.
  const char* text = reinterpret_cast<const char*>(rec + 8 + off);
  // room runs to the record's end, so a text without a zero byte stops there; offset 16 gives 256
  // - 24 = 232 bytes.
  size_t room = kPrintfRecordSize - 8 - off;
  std::string_view fmt(text, strnlen(text, room));

  std::string out;
  size_t slot = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      append(out, fmt.substr(i));
      break;
    }
    append(out, fmt.substr(i, pct - i));
    size_t j = pct + 1;
    std::string flags;
    // A repeated flag is kept once, so "%--5d" builds "%-5". A leading '0' is taken here as a
    // flag, never as part of the width.
    while (j < fmt.size() && kFlags.find(fmt[j]) != std::string_view::npos) {
      if (flags.find(fmt[j]) == std::string::npos) flags += fmt[j];
      ++j;
    }
    int width = -1, precision = -1;
    if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      width = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        // Capping at each digit keeps the sum from overflowing: "%999999d" goes 9, then 64 on
        // every later digit.
        width = std::min(kPrintfMaxWidth, width * 10 + (fmt[j] - '0'));
        ++j;
      }
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A '.' with no digits after it means precision 0.
      precision = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        precision = std::min(kPrintfMaxWidth, precision * 10 + (fmt[j] - '0'));
        ++j;
      }
    }
    std::string length;
    while (j < fmt.size() && kLengths.find(fmt[j]) != std::string_view::npos) {
      // Only the first two letters are kept, so "lll" is read as "ll".
      if (length.size() < 2) length += fmt[j];
      ++j;
    }
    if (j >= fmt.size() || kConversions.find(fmt[j]) == std::string_view::npos) {
      // Not a conversion this decoder knows ('*' widths included): as text.
      size_t end = j < fmt.size() ? j + 1 : j;
      append(out, fmt.substr(pct, end - pct));
      i = end;
      continue;
    }
    char conv = fmt[j];
    // The directive's own text, kept so it can be printed verbatim when it gets no value.
    std::string_view directive = fmt.substr(pct, j + 1 - pct);
    i = j + 1;
    // "%%" prints one '%' whatever flags or width stand between the two signs.
    if (conv == '%') {
      append(out, "%");
      continue;
    }
    // The next argument slot, which must lie inside the argument area
    // (bytes 8 to 8 + offset), so inside the record.
    size_t pos = 8 + 16 * slot;
    // With offset 200 the argument area ends at byte 208. Slot 11 at 184 still fits (200 <= 208),
    // but slot 12 at 200 does not. Because slot stays unchanged, every later directive also prints
    // as text.
    if (pos + 16 > 8 + size_t(off)) {
      append(out, directive);
      continue;
    }
    ++slot;
    uint32_t size = load<uint32_t>(rec + pos);
    // A size above 256 ends the line: the corruption message follows whatever was decoded so far.
    if (size > 256) {
      append(out, "Corrupt printf buffer data - aborting");
      r.kind = PrintfRecordKind::kCorrupt;
      r.text = std::move(out);
      return r;
    }
    const uint8_t* value = rec + pos + 8;
    // '%n' still uses up its slot, so later directives stay paired with their own slots.
    if (conv == 'n') {
      append(out, directive);  // never a write
      continue;
    }
    // The rebuilt format holds only the parsed flags and the capped width and precision. Each case
    // below adds its own length and conversion.
    std::string fmt_text = "%" + flags;
    if (width >= 0) fmt_text += std::to_string(width);
    if (precision >= 0) fmt_text += "." + std::to_string(precision);
    switch (conv) {
      case 'a': case 'A': case 'e': case 'E': case 'f': case 'g': case 'G': {
        double d;
        // A 4-byte slot holds a float, which is widened to double. Any other size is read as 8
        // bytes of double.
        if (size == 4)
          d = double(load<float>(value));
        else
          d = load<double>(value);
        append_formatted(out, fmt_text + conv, d);
        break;
      }
      case 'd': case 'i': {
        // The low 32 bits widened to 64 bits, read as the directive's
        // length says: a long conversion sees the widened (non-negative)
        // value, an int one its low 32 bits, h and hh fewer.
        const uint32_t low = load<uint32_t>(value);
        long long v;
        if (length.find_first_of("lLqjzt") != std::string::npos)
          v = static_cast<long long>(uint64_t(low));
        else if (length == "hh")
          v = static_cast<signed char>(low);
        else if (length == "h")
          v = static_cast<int16_t>(low);
        else
          v = static_cast<int32_t>(low);
        // "ll" matches the long long that every branch above produces.
        append_formatted(out, fmt_text + "ll" + conv, v);
        break;
      }
      case 'o': case 'u': case 'x': case 'X': {
        // Unsigned conversions also see only the low 32 bits, so "%llu" of 0x100000005 prints 5.
        // Only h and hh narrow the value further.
        const uint32_t low = load<uint32_t>(value);
        unsigned long long v = low;
        if (length == "hh")
          v = uint8_t(low);
        else if (length == "h")
          v = uint16_t(low);
        append_formatted(out, fmt_text + "ll" + conv, v);
        break;
      }
      case 'c': {
        // Only the low byte of the slot is printed as the character.
        int v = int(uint8_t(load<uint32_t>(value)));
        append_formatted(out, fmt_text + 'c', v);
        break;
      }
      case 'p': {
        unsigned long long v = load<uint32_t>(value);
        // substr(1) drops the built '%' so that '#' can be put first, forcing the "0x" prefix:
        // 0x1234 prints "0x1234".
        append_formatted(out, "%#" + fmt_text.substr(1) + "llx", v);
        break;
      }
      case 's': {
        // The slot holds at most 8 bytes of the string, read up to its first zero byte. A longer
        // string prints cut to 8 characters before any precision applies.
        size_t n = std::min<size_t>(size, 8);
        std::string s(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), n));
        append_formatted(out, fmt_text + 's', s.c_str());
        break;
      }
    }
  }
  // Reaching the end of the text answers kLine, even when the line cap dropped part of the output.
  r.kind = PrintfRecordKind::kLine;
  r.text = std::move(out);
  return r;
}

}  // namespace zemra
