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
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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
Json FieldJson(const T& v) {
  if constexpr (IsVector<T>::value) {
    // A list that nothing was added to is null, like an unset list.
    return v.empty() ? Json() : Json::List(&v);
  } else if constexpr (std::is_constructible_v<Json, T>) {
    return Json(v);
  } else {
    return ToJson(v);  // the member's own record, found by argument-dependent lookup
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

// The per-object failure record of multi-object commands.
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
const Record<FailedIdStatus>& FailedIdStatusRecord();
Json ToJson(const FailedIdStatus& f);

}  // namespace zemractl::zmoutput
