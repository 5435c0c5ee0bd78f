// Result records described once: for every field its JSON key, its column
// heading and how it shows in a table cell, so that the JSON form and the
// table form of a record cannot drift apart.
//
//   const zmoutput::Record<PdRow>& PdRecord() {
//     static const zmoutput::Record<PdRow> r{
//         zmoutput::Field("PdId", "pd_id", &PdRow::PdId),
//         zmoutput::Field("Guid", "", &PdRow::Guid),      // JSON only
//         zmoutput::Field("", "state", &PdRow::State)};   // table only
//     return r;
//   }
//   zmoutput::OutputCommandResult(cmd, err, PdRecord().JsonList(rows),
//                                 [&] { PrintTable(PdRecord().Table(rows), 0, false); });
//
// The detail form of one record (the describe commands) is a `Detail`: one
// labelled line per field, in the order the printer shows them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zemractl/internal/zmoutput/json.h"
#include "zemractl/internal/zmoutput/table.h"

namespace zemractl::zmoutput {

template <typename R>
struct RecordField {
  std::string key;      // JSON key; empty: the field is not written to JSON
  std::string heading;  // column heading; empty: the field is no table column
  std::function<Json(const R&)> json;
  std::function<Cell(const R&)> cell;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// A value that is there: lists are arrays ([] when empty), maps objects with
// their keys in sorted order, an absent optional null.
template <typename T>
Json ValueJson(const T& v) {
  if constexpr (IsVector<T>::value) {
    Json::Array a;
    for (const auto& e : v) a.push_back(ValueJson(e));
    return Json(std::move(a));
  } else if constexpr (IsMap<T>::value) {
    // Keys are texts in JSON: numeric keys sort as their decimal texts.
    Json::Object o;
    for (const auto& [k, e] : v) {
      if constexpr (std::is_convertible_v<decltype(k), std::string>) {
        o.emplace_back(k, ValueJson(e));
      } else {
        o.emplace_back(std::to_string(k), ValueJson(e));
      }
    }
    std::stable_sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Json(std::move(o));
  } else if constexpr (IsOptional<T>::value) {
    return v ? ValueJson(*v) : Json();
  } else if constexpr (std::is_constructible_v<Json, T>) {
    return Json(v);
  } else {
    return ToJson(v);  // the member's own record, found by argument-dependent lookup
  }
}

template <typename T>
Json FieldJson(const T& v) {
  if constexpr (IsVector<T>::value) {
    // A list that nothing was added to is null, like an unset list.
    return v.empty() ? Json() : ValueJson(v);
  } else {
    return ValueJson(v);
  }
}

template <typename T>
Cell FieldCell(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Cell::Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Cell::Signed(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Cell::Unsigned(v);
  } else if constexpr (std::is_enum_v<T>) {
    return Cell::Signed(static_cast<int64_t>(v));
  } else if constexpr (std::is_convertible_v<T, std::string>) {
    return Cell::Text(v);
  } else {
    return Cell::Text(FieldJson(v).Dump(0));
  }
}

}  // namespace detail

// A field read from a data member: JSON value and cell follow the member's
// type (texts, booleans, signed and unsigned integers; lists are JSON arrays,
// null when empty).
template <typename R, typename T>
RecordField<R> Field(std::string key, std::string heading, T R::*member) {
  return RecordField<R>{std::move(key), std::move(heading),
                        [member](const R& r) { return detail::FieldJson(r.*member); },
                        [member](const R& r) { return detail::FieldCell(r.*member); }};
}

// A field whose cell is computed (a state text, a size text) while the JSON
// value is the member itself.
template <typename R, typename T, typename CellFn>
RecordField<R> Field(std::string key, std::string heading, T R::*member, CellFn cell) {
  return RecordField<R>{std::move(key), std::move(heading),
                        [member](const R& r) { return detail::FieldJson(r.*member); },
                        std::function<Cell(const R&)>(std::move(cell))};
}

// A field whose list is always written as an array, [] when empty: a list
// the record always fills, never an unset one.
template <typename R, typename T>
RecordField<R> ListField(std::string key, std::string heading, std::vector<T> R::*member) {
  return RecordField<R>{std::move(key), std::move(heading),
                        [member](const R& r) { return detail::ValueJson(r.*member); },
                        [member](const R& r) { return Cell::Text(detail::ValueJson(r.*member).Dump(0)); }};
}

template <typename R>
class Record {
 public:
  Record(std::initializer_list<RecordField<R>> fields) : fields_(fields) {}

  // The JSON object: one key per field that has one, in field order.
  Json ToJson(const R& r) const {
    Json j = Json::EmptyObject();
    for (const auto& f : fields_) {
      if (!f.key.empty()) j.Add(f.key, f.json(r));
    }
    return j;
  }
  // A list of records: an array, [] when empty.
  Json JsonList(const std::vector<R>& rows) const {
    Json::Array a;
    for (const auto& r : rows) a.push_back(ToJson(r));
    return Json(std::move(a));
  }
  std::vector<std::string> Headings() const {
    std::vector<std::string> h;
    for (const auto& f : fields_) {
      if (!f.heading.empty()) h.push_back(f.heading);
    }
    return h;
  }
  // One row per record, one column per field that has a heading.
  zmoutput::Table Table(const std::vector<R>& rows) const {
    zmoutput::Table t;
    t.headings = Headings();
    for (const auto& r : rows) {
      std::vector<Cell> cells;
      for (const auto& f : fields_) {
        if (!f.heading.empty()) cells.push_back(f.cell(r));
      }
      t.rows.push_back(std::move(cells));
    }
    return t;
  }
  const std::vector<RecordField<R>>& fields() const { return fields_; }

 private:
  std::vector<RecordField<R>> fields_;
};

// One line of a detail form: the label left-justified in 20 columns, the
// value ("%-20s%s\n"), then whatever lines belong below it (attributes, a
// log). A line with a `shown` test is left out, with what is below it, when
// the test fails.
template <typename R>
struct DetailLine {
  std::string label;
  std::function<std::string(const R&)> value;
  std::function<std::string(const R&)> below;  // null: nothing below
  std::function<bool(const R&)> shown;         // null: always shown
};

namespace detail {

template <typename T>
std::string DetailText(const T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::to_string(v);
  } else {
    return std::string(v);
  }
}

}  // namespace detail

// A line showing a member: numbers in decimal, texts as they are.
template <typename R, typename T>
DetailLine<R> Line(std::string label, T R::*member) {
  return DetailLine<R>{std::move(label), [member](const R& r) { return detail::DetailText(r.*member); }, nullptr,
                       nullptr};
}
// A line whose value is computed (a size text, a state cell).
template <typename R, typename ValueFn>
DetailLine<R> Line(std::string label, ValueFn value) {
  return DetailLine<R>{std::move(label), std::function<std::string(const R&)>(std::move(value)), nullptr, nullptr};
}
// A heading line with nothing after its label and the lines below it.
template <typename R, typename BelowFn>
DetailLine<R> Block(std::string label, BelowFn below) {
  return DetailLine<R>{std::move(label), [](const R&) { return std::string(); },
                       std::function<std::string(const R&)>(std::move(below)), nullptr};
}

template <typename R>
class Detail {
 public:
  Detail(std::initializer_list<DetailLine<R>> lines) : lines_(lines) {}

  std::string Text(const R& r) const {
    std::string s;
    for (const auto& l : lines_) {
      if (l.shown && !l.shown(r)) continue;
      s += PaddedLabel(l.label) + l.value(r) + "\n";
      if (l.below) s += l.below(r);
    }
    return s;
  }

 private:
  static std::string PaddedLabel(const std::string& label) {
    return label.size() >= 20 ? label : label + std::string(20 - label.size(), ' ');
  }
  std::vector<DetailLine<R>> lines_;
};

// The per-object failure record of multi-object commands.
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
const Record<FailedIdStatus>& FailedIdStatusRecord();
Json ToJson(const FailedIdStatus& f);

}  // namespace zemractl::zmoutput
