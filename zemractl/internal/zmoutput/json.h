// A small JSON value with ordered object keys, written the way the client's
// JSON records are: four-space indentation, "<", ">" and "&" as \u escapes,
// absent lists as null and empty ones as [].
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zemractl::zmoutput {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;  // field order kept

  Json() = default;  // null
  Json(std::nullptr_t) {}  // NOLINT
  Json(bool b) : v_(b) {}  // NOLINT
  Json(int v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Json(long v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Json(long long v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Json(unsigned v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Json(unsigned long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Json(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Json(double v) : v_(v) {}  // NOLINT
  Json(const char* s) : v_(std::string(s)) {}  // NOLINT
  Json(std::string s) : v_(std::move(s)) {}  // NOLINT
  Json(Array a) : v_(std::move(a)) {}  // NOLINT
  Json(Object o) : v_(std::move(o)) {}  // NOLINT

  static Json EmptyObject() { return Json(Object{}); }

  // A list of values; an absent list (nullptr) is null.
  template <typename T>
  static Json List(const std::vector<T>* items) {
    if (items == nullptr) return Json();
    Array a;
    for (const auto& i : *items) a.emplace_back(ToJsonValue(i));
    return Json(std::move(a));
  }
  // A map, written as an object with its keys in sorted order. Keys are
  // texts in JSON, so numeric keys sort as their decimal texts ("10" < "2").
  template <typename K, typename V>
  static Json Map(const std::map<K, V>& m) {
    Object o;
    for (const auto& [k, v] : m) o.emplace_back(KeyText(k), ToJsonValue(v));
    std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Json(std::move(o));
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  // Appends a field to an object (a null value becomes an object first).
  Json& Add(std::string key, Json value);

  std::string Dump(int indent_width = 4) const;

 private:
  template <typename T>
  static Json ToJsonValue(const T& v) {
    if constexpr (std::is_constructible_v<Json, T>) {
      return Json(v);
    } else {
      return ToJson(v);  // found by argument-dependent lookup
    }
  }
  static std::string KeyText(const std::string& k) { return k; }
  template <typename K>
  static std::string KeyText(const K& k) { return std::to_string(k); }

  void DumpTo(std::string* out, int indent_width, int depth) const;

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// A JSON string literal with the client's escapes.
std::string QuoteJson(const std::string& s);

}  // namespace zemractl::zmoutput
