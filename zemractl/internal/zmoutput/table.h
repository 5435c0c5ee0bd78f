// The table printer of the listing commands and of the tables inside detail
// texts (the exported targets of a virtual drive).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zemractl::zmoutput {

struct Cell {
  enum class Kind { kText, kBool, kSigned, kUnsigned };
  Kind kind = Kind::kText;
  std::string text;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;

  static Cell Text(std::string t) { Cell c; c.text = std::move(t); return c; }
  static Cell Bool(bool v) { Cell c; c.kind = Kind::kBool; c.b = v; return c; }
  static Cell Signed(int64_t v) { Cell c; c.kind = Kind::kSigned; c.i = v; return c; }
  static Cell Unsigned(uint64_t v) { Cell c; c.kind = Kind::kUnsigned; c.u = v; return c; }
};

struct Table {
  std::vector<std::string> headings;  // one per column, as the record names them
  std::vector<std::vector<Cell>> rows;
};

// A signed number for a table: 1000 and more shortened to thousands,
// millions, billions or trillions with one (truncated) decimal.
std::string ShortNumber(int64_t v);
// Splits a cell into printed lines of at most `limit` bytes where words allow.
std::string ReflowCell(const std::string& cell, int limit);

std::string RenderTable(const Table& table, int row_char_limit, bool row_lines);
void PrintTable(const Table& table, int row_char_limit, bool row_lines);

}  // namespace zemractl::zmoutput
