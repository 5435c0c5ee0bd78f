#include "zemractl/pkg/common/bytesize.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace zemractl::common {
namespace {

uint64_t Power(uint64_t base, int n) {
  uint64_t v = 1;
  for (int i = 0; i < n; ++i) v *= base;
  return v;
}

const std::map<std::string, uint64_t>& Units() {
  static const std::map<std::string, uint64_t> units = [] {
    std::map<std::string, uint64_t> m = {{"", 1}, {"b", 1}};
    const char letters[] = "kmgtpe";
    for (int i = 0; i < 6; ++i) {
      std::string l(1, letters[i]);
      m[l] = m[l + "b"] = Power(1000, i + 1);
      m[l + "i"] = m[l + "ib"] = Power(1024, i + 1);
    }
    return m;
  }();
  return units;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

Error ParseByteSize(const std::string& text, uint64_t* bytes) {
  size_t run = 0;
  while (run < text.size() && (std::isdigit(static_cast<unsigned char>(text[run])) || text[run] == '.' ||
                               text[run] == ',')) {
    ++run;
  }
  std::string number;
  for (size_t i = 0; i < run; ++i) {
    if (text[i] != ',') number += text[i];
  }
  // A decimal number: digits with at most one point and at least one digit.
  size_t point = number.find('.');
  std::string whole = number.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  // The errors name the whole argument: the number part alone can be empty.
  if ((whole.empty() && fraction.empty()) || fraction.find('.') != std::string::npos) {
    return Error::Plain(fmt::format("parsing \"{}\": invalid syntax", text));
  }

  std::string unit = Trim(text.substr(run));
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = Units().find(unit);
  if (it == Units().end()) {
    return Error::Plain(fmt::format("unhandled size name: {} (valid units: {})", unit, kSizeUnitsText));
  }

  // (whole and fraction digits as one integer) x unit, then the fraction's
  // digits dropped again: exact, with no rounding of a binary fraction.
  std::vector<uint32_t> digits;  // little-endian decimal digits
  std::string all = whole + fraction;
  for (auto c = all.rbegin(); c != all.rend(); ++c) digits.push_back(static_cast<uint32_t>(*c - '0'));
  unsigned __int128 carry = 0;
  for (auto& d : digits) {
    unsigned __int128 v = static_cast<unsigned __int128>(d) * it->second + carry;
    d = static_cast<uint32_t>(v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    digits.push_back(static_cast<uint32_t>(carry % 10));
    carry /= 10;
  }
  uint64_t result = 0;
  for (size_t i = digits.size(); i > fraction.size(); --i) {
    uint32_t d = digits[i - 1];
    if (result > (UINT64_MAX - d) / 10) return Error::Plain(fmt::format("too large: {}", text));
    result = result * 10 + d;
  }
  *bytes = result;
  return Error();
}

}  // namespace zemractl::common
