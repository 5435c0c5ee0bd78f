// Result records described once: each field names its JSON key and, when the
// table shows it, its column heading and cell, so the JSON and table forms of
// a record cannot drift apart.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zemractl/internal/zmoutput/json.h"
#include "zemractl/internal/zmoutput/table.h"

namespace zemractl::zmoutput {

template <typename R>
struct Field {
  std::string key;                      // JSON key
  std::function<Json(const R&)> json;   // JSON value
  std::string heading;                  // table heading; "" = JSON only
  std::function<Cell(const R&)> cell;   // table cell (with a heading)
};

template <typename R>
using Fields = std::vector<Field<R>>;

template <typename R>
Json RecordJson(const Fields<R>& fields, const R& r) {
  Json j = Json::EmptyObject();
  for (const auto& f : fields) j.Add(f.key, f.json(r));
  return j;
}

// A list of records; an empty list is [].
template <typename R>
Json RecordListJson(const Fields<R>& fields, const std::vector<R>& rows) {
  Json::Array a;
  for (const auto& r : rows) a.push_back(RecordJson(fields, r));
  return Json(std::move(a));
}

// The table of the fields that have a heading, in the order of `columns`
// (JSON keys), or in field order when `columns` is empty.
template <typename R>
Table RecordTable(const Fields<R>& fields, const std::vector<R>& rows,
                  const std::vector<std::string>& columns = {}) {
  std::vector<const Field<R>*> shown;
  if (columns.empty()) {
    for (const auto& f : fields) {
      if (!f.heading.empty()) shown.push_back(&f);
    }
  } else {
    for (const auto& key : columns) {
      for (const auto& f : fields) {
        if (f.key == key && !f.heading.empty()) shown.push_back(&f);
      }
    }
  }
  Table t;
  for (const auto* f : shown) t.headings.push_back(f->heading);
  for (const auto& r : rows) {
    std::vector<Cell> row;
    for (const auto* f : shown) row.push_back(f->cell(r));
    t.rows.push_back(std::move(row));
  }
  return t;
}

}  // namespace zemractl::zmoutput
