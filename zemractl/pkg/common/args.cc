/*
 * Parses and checks command-line arguments. This covers decimal integers whose range errors are
 * told apart from syntax errors, and ID lists such as "1,3-5" expanded to numbers. Prefixed
 * arguments are expanded into one word per ID, and attribute/value pairs are checked against a
 * table of allowed values. All number parsing goes through ParseDecimal. Each ID range must be
 * ascending and hold at most kMaxRangeIds IDs. The argument-level expanders also drop repeated
 * IDs, keeping the order of first occurrence. Completion helpers filter candidate words by prefix.
 */
#include "zemractl/pkg/common/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_set>

namespace zemractl::common {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text does not count as all digits, so "" and a bare sign fail with the syntax error.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// The number parser's own error text: it quotes the input.
Error NumSyntaxError(std::string_view text) {
  return GeneralError(fmt::format("parsing \"{}\": invalid syntax", text));
}
Error NumRangeError(std::string_view text) {
  return GeneralError(fmt::format("parsing \"{}\": value out of range", text));
}

// Decimal integer of type T with an optional sign ('+' or '-' only where the
// type allows it). Answers an error in the number parser's words.
template <typename T>
Error ParseDecimal(std::string_view text, bool allow_sign, T* out) {
  std::string_view digits = text;
  bool negative = false;
  // At most one leading sign is stripped. A sign where none is allowed, or a second sign, fails
  // the digit check: "+5" for uint64 is invalid syntax.
  if (allow_sign && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return NumSyntaxError(text);
  // Parse the magnitude in 128 bits so "value out of range" is told apart
  // from bad syntax for any length of input.
  unsigned __int128 mag = 0;
  // The limit is 2^64. Stopping as soon as the magnitude passes it keeps the 128-bit value from
  // overflowing for input of any length. "99999999999999999999" fails here as out of range, not as
  // bad syntax.
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()) + 1;
  for (char c : digits) {
    mag = mag * 10 + static_cast<unsigned>(c - '0');
    if (mag > limit) return NumRangeError(text);
  }
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      // A negative value may be one larger in magnitude than the maximum: for int32, "-2147483648"
      // is accepted while "2147483648" is out of range. The negation is done in 128 bits so that
      // this magnitude does not overflow.
      const unsigned __int128 lim = static_cast<unsigned __int128>(std::numeric_limits<T>::max()) + 1;
      if (mag > lim) return NumRangeError(text);
      *out = static_cast<T>(-static_cast<__int128>(mag));
      return Error();
    } else {
      if (mag != 0) return NumRangeError(text);
      *out = 0;
      return Error();
    }
  }
  // A positive value must fit within the type's maximum, e.g. 4294967296 for uint32 fails here.
  if (mag > static_cast<unsigned __int128>(std::numeric_limits<T>::max())) return NumRangeError(text);
  *out = static_cast<T>(mag);
  return Error();
}

// Empty pieces are kept: "1,,2" gives "1", "", "2", and "" gives one empty piece, which the
// callers then reject.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// "a-b" with both sides runs of digits.
bool SplitRange(std::string_view s, std::string_view* a, std::string_view* b) {
  // Splits at the first dash only, so "1-2-3" leaves "2-3" on the right and is not a range; "-5"
  // has an empty left side and is not a range either.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  *a = s.substr(0, dash);
  *b = s.substr(dash + 1);
  return AllDigits(*a) && AllDigits(*b);
}

// Runs of decimal digits in s, in order.
std::vector<std::string_view> DigitRuns(std::string_view s) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsDigit(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    runs.push_back(s.substr(i, j - i));
    i = j;
  }
  return runs;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <typename T>
void AppendUnique(std::vector<T>* out, std::unordered_set<T>* seen, T v) {
  // The first occurrence is kept, and later copies are skipped.
  if (seen->insert(v).second) out->push_back(v);
}

}  // namespace

std::string ListText(const std::vector<std::string>& items) {
  // For example, {"a","b"} gives "[a b]".
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

Error ParseInt32(std::string_view text, int32_t* out) {
  return ParseDecimal<int32_t>(text, true, out);
}

Error ParseIntBits(std::string_view text, int bits, int64_t* out) {
  int64_t v = 0;
  if (Error e = ParseDecimal<int64_t>(text, true, &v)) return e;
  if (bits < 64) {
    // For bits 8 the bounds are 127 and -128. At 64 bits ParseDecimal has already enforced the
    // bounds.
    const int64_t max = (int64_t{1} << (bits - 1)) - 1;
    if (v > max || v < -max - 1) return NumRangeError(text);
  }
  *out = v;
  return Error();
}

Error ParseUint64(std::string_view text, uint64_t* out) {
  return ParseDecimal<uint64_t>(text, false, out);
}

Error RangedAtoi(std::string_view text, uint32_t min, uint32_t max, uint32_t* out) {
  int64_t v = 0;
  // Parsing as int64 lets negative or too-large inputs reach the range message with their value:
  // "-1" with min 0 gives "Input=-1". Inputs beyond int64 get the parser's own range error
  // instead.
  if (Error e = ParseDecimal<int64_t>(text, true, &v)) return e;
  if (v < static_cast<int64_t>(min) || v > static_cast<int64_t>(max)) {
    return GeneralError(fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, v));
  }
  *out = static_cast<uint32_t>(v);
  return Error();
}

Error ExpandRangeId(std::string_view text, uint32_t min, uint32_t max, std::vector<uint32_t>* out) {
  std::string_view as, bs;
  // Every failure of an "a-b" piece gives one "Invalid ID range" message quoting the piece: a bad
  // side, a reversed range, a range outside min..max, or too many IDs. With min 0 and max 7, "2-4"
  // appends 2, 3 and 4, while "4-2" fails. Text such as "-3" is not a range and goes to
  // RangedAtoi.
  if (SplitRange(text, &as, &bs)) {
    uint64_t a = 0, b = 0;
    bool ok = ParseDecimal<uint64_t>(as, false, &a).ok() && ParseDecimal<uint64_t>(bs, false, &b).ok();
    if (ok && a <= b && a >= min && b <= max && b - a < kMaxRangeIds) {
      for (uint64_t i = a; i <= b; ++i) out->push_back(static_cast<uint32_t>(i));
      return Error();
    }
    return GeneralError(fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text));
  }
  uint32_t v = 0;
  if (Error e = RangedAtoi(text, min, max, &v)) return e;
  out->push_back(v);
  return Error();
}

Error ExpandRangeIdList(std::string_view text, uint32_t min, uint32_t max,
                        std::vector<uint32_t>* out) {
  // IDs are collected locally, so out is left unchanged when any piece fails.
  std::vector<uint32_t> ids;
  for (std::string_view piece : Split(text, ',')) {
    if (Error e = ExpandRangeId(piece, min, max, &ids)) return e;
  }
  out->insert(out->end(), ids.begin(), ids.end());
  return Error();
}

Error ExpandRangeIdListArgs(const std::vector<std::string>& texts, uint32_t min, uint32_t max,
                            std::vector<uint32_t>* out) {
  // Every text is expanded before any ID is written. seen starts empty, so IDs already in out are
  // not treated as repeats.
  std::vector<uint32_t> all;
  for (const auto& t : texts) {
    if (Error e = ExpandRangeIdList(t, min, max, &all)) return e;
  }
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : all) AppendUnique(out, &seen, id);
  return Error();
}

Error ParseRangedStr2Int32(const std::vector<std::string>& texts, std::vector<int32_t>* out) {
  std::vector<int32_t> list;
  std::unordered_set<int32_t> seen;
  for (const auto& t : texts) {
    std::string_view as, bs;
    if (SplitRange(t, &as, &bs)) {
      int32_t a = 0, b = 0;
      // A true Error means failure. Both range sides take no sign, and no min or max is checked
      // here.
      if (ParseDecimal<int32_t>(as, false, &a) || ParseDecimal<int32_t>(bs, false, &b)) {
        return GeneralError(t);
      }
      if (a > b) return GeneralError(t);  // a reversed range names nothing
      if (static_cast<int64_t>(b) - a >= static_cast<int64_t>(kMaxRangeIds)) return GeneralError(t);
      // The counter is int64, so a range ending at INT32_MAX ends without overflow.
      for (int64_t i = a; i <= b; ++i) AppendUnique(&list, &seen, static_cast<int32_t>(i));
      continue;
    }
    int32_t v = 0;
    bool has_digit = std::any_of(t.begin(), t.end(), IsDigit);
    // A single value may carry a sign, e.g. "-4".
    if (!has_digit || ParseDecimal<int32_t>(t, true, &v)) return GeneralError(t);
    AppendUnique(&list, &seen, v);
  }
  *out = std::move(list);
  return Error();
}

Error ParseRangedStr2Uint32(const std::vector<std::string>& texts, std::vector<uint32_t>* out) {
  std::vector<uint32_t> list;
  std::unordered_set<uint32_t> seen;
  for (const auto& t : texts) {
    // Ranges are found from runs of digits, so text around them is ignored: "x3-5" is the range 3
    // to 5. "1-2-3" has a joined pair but three runs and fails, while "3--5" has no joined pair
    // and fails as a single value.
    std::vector<std::string_view> runs = DigitRuns(t);
    bool has_range = false;
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
      // Two runs joined by exactly one '-'.
      const char* end_a = runs[i].data() + runs[i].size();
      if (end_a + 1 == runs[i + 1].data() && *end_a == '-') has_range = true;
    }
    if (has_range) {
      if (runs.size() != 2) return GeneralError(t);
      uint32_t a = 0, b = 0;
      if (ParseDecimal<uint32_t>(runs[0], false, &a) || ParseDecimal<uint32_t>(runs[1], false, &b)) {
        return GeneralError(t);
      }
      if (a > b) return GeneralError(t);  // a reversed range names nothing
      if (static_cast<uint64_t>(b) - a >= kMaxRangeIds) return GeneralError(t);
      // The counter is uint64, so a range ending at UINT32_MAX does not wrap.
      for (uint64_t i = a; i <= b; ++i) AppendUnique(&list, &seen, static_cast<uint32_t>(i));
      continue;
    }
    uint32_t v = 0;
    // A value with no range is parsed whole, so any non-digit in it, as in "x3", makes it fail.
    if (runs.empty() || ParseDecimal<uint32_t>(t, false, &v)) return GeneralError(t);
    AppendUnique(&list, &seen, v);
  }
  *out = std::move(list);
  return Error();
}

bool IsIdListText(std::string_view text) {
  // Every comma piece must be all digits or "a-b": "1,3-5" passes, while "1,,2" and "" fail on an
  // empty piece.
  for (std::string_view piece : Split(text, ',')) {
    std::string_view a, b;
    if (!AllDigits(piece) && !SplitRange(piece, &a, &b)) return false;
  }
  return true;
}

Error ExpandRangeArg(const std::vector<std::string>& ranged_prefixes, const std::string& text,
                     uint32_t min, uint32_t max, std::vector<std::string>* out) {
  for (const auto& p : ranged_prefixes) {
    // The first prefix whose remainder is an ID list wins. With prefixes {"PD"}, "PD1,3-4" becomes
    // "PD1", "PD3" and "PD4".
    if (!StartsWith(text, p) || !IsIdListText(std::string_view(text).substr(p.size()))) continue;
    size_t first_digit = 0;
    while (first_digit < text.size() && !IsDigit(text[first_digit])) ++first_digit;
    std::string lead = text.substr(0, first_digit);
    std::vector<uint32_t> ids;
    // On failure out is left unchanged, because the IDs are gathered into ids first.
    if (Error e = ExpandRangeIdList(std::string_view(text).substr(first_digit), min, max, &ids)) {
      return e;
    }
    for (uint32_t id : ids) out->push_back(lead + std::to_string(id));
    return Error();
  }
  // Text that matches no prefix is passed on unchanged.
  out->push_back(text);
  return Error();
}

bool IsValidVal(const std::string& value, const std::string& allowed) {
  size_t dots = allowed.find("...");
  // An allowed value "N...M", with digits on both sides, accepts an ID list within N..M: "0...7"
  // accepts "1,3-5" but rejects "8". Any other allowed value must match exactly.
  if (dots != std::string::npos && AllDigits(std::string_view(allowed).substr(0, dots)) &&
      AllDigits(std::string_view(allowed).substr(dots + 3))) {
    uint32_t n = 0, m = 0;
    if (ParseDecimal<uint32_t>(std::string_view(allowed).substr(0, dots), false, &n) ||
        ParseDecimal<uint32_t>(std::string_view(allowed).substr(dots + 3), false, &m)) {
      return false;
    }
    if (!IsIdListText(value)) return false;
    std::vector<uint32_t> ids;
    return ExpandRangeIdList(value, n, m, &ids).ok();
  }
  return value == allowed;
}

std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args) {
  // Missing arguments become empty text, so with no arguments the attribute is "" and is looked up
  // like any other name.
  const std::string attr = args.empty() ? "" : args[0];
  const std::string value = args.size() > 1 ? args[1] : "";
  auto it = table.find(attr);
  if (it != table.end()) {
    for (const auto& allowed : it->second) {
      // The empty string means the pair is valid; any other result is the message to show.
      if (IsValidVal(value, allowed)) return "";
    }
    return fmt::format("Invalid {} value: {} (Expects: {})", attr, value, ListText(it->second));
  }
  std::vector<std::string> names;
  for (const auto& [name, values] : table) names.push_back(name);
  // The names appear in the table's iteration order.
  return fmt::format("Unknown attribute: {} (Expects: {})", attr, ListText(names));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string s = "\n<Attribute> <Value>:";
  for (const auto& [name, values] : table) {
    s += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        s += "  " + name + ": " + values[i] + "\n";
      } else {
        // The later values line up under the first: for name "rate", "  rate: " is 8 characters,
        // and so is name.size() + 4.
        s += std::string(name.size() + 4, ' ') + values[i] + "\n";
      }
    }
  }
  return s;
}

void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
  for (auto& [name, values] : table) {
    // Example: {"<DG_ID>","a","b"} with group IDs {"0","1"} becomes {"b","a","0","1"}. The size is
    // read again on each pass, so the appended IDs are visited as well.
    for (size_t i = 0; i < values.size(); ++i) {
      const std::vector<std::string>* ids = nullptr;
      if (values[i] == "<DG_ID>") ids = &dg_ids;
      if (values[i] == "<PD_ID>") ids = &pd_ids;
      if (!ids) continue;
      // The placeholder's slot takes the last value, and the ids go at the end.
      values[i] = values.back();
      values.pop_back();
      values.insert(values.end(), ids->begin(), ids->end());
    }
  }
}

std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args) {
  for (const auto& a : args) {
    bool ok = std::any_of(prefixes.begin(), prefixes.end(),
                          [&](const std::string& p) { return StartsWith(a, p); });
    // Reports the first argument that starts with none of the prefixes; an empty prefix list
    // rejects any argument.
    if (!ok) return fmt::format("Invalid prefix: {} (Expects: {})", a, ListText(prefixes));
  }
  return "";
}

std::string MinArgs(const std::vector<std::string>& args, int n) {
  // The size is compared as a signed value, so a negative n always passes.
  if (static_cast<int64_t>(args.size()) >= n) return "";
  return fmt::format("Requires at least {} argument(s)", n);
}

std::string ExactArgs(const std::vector<std::string>& args, int n) {
  if (static_cast<int64_t>(args.size()) == n) return "";
  return fmt::format("Requires exactly {} argument(s)", n);
}

bool IsValidGUID(std::string_view text) {
  // Only the prefix is checked, so "nqn." alone is accepted.
  return StartsWith(text, "nqn.") || StartsWith(text, "t10.") || StartsWith(text, "naa.");
}

Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                             const std::string& to_complete) {
  Completion c;
  c.directive = kCompNoFileComp;
  // With no arguments, attribute names are offered; with one, that attribute's values; with more,
  // nothing. An unknown attribute offers nothing.
  if (args.empty()) {
    for (const auto& [name, values] : table) {
      if (StartsWith(name, to_complete)) c.candidates.push_back(name);
    }
    return c;
  }
  if (args.size() == 1) {
    auto it = table.find(args[0]);
    if (it == table.end()) return c;
    if (to_complete.empty()) {
      c.candidates = it->second;
      return c;
    }
    // Typed text narrows the values to those starting with it, and the directive becomes
    // kCompNoSpace.
    c.candidates = GetAllMatchedPrefix(it->second, to_complete);
    c.directive = kCompNoSpace;
    return c;
  }
  return c;
}

std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& args) {
  // Each argument removes at most one matching copy by moving the last candidate into its slot, so
  // the order changes: {"a","b","c"} minus {"a"} gives {"c","b"}.
  for (const auto& a : args) {
    auto it = std::find(candidates.begin(), candidates.end(), a);
    if (it == candidates.end()) continue;
    *it = candidates.back();
    candidates.pop_back();
  }
  return candidates;
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& to_complete) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (StartsWith(c, to_complete)) out.push_back(c);
  }
  return out;
}

}  // namespace zemractl::common
