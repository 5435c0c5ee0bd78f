/*
 * Renders a Table as a boxed text grid. RenderTable turns each cell into text through CellText
 * (sanitized text, Yes/No, shortened signed numbers, full unsigned ones). It reflows text cells,
 * splits them into lines and sizes each column to its widest heading or line before drawing the
 * rules, the heading and the rows. PrintTable writes the result to Out().
 */
#include "zemractl/internal/zmoutput/table.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/internal/zmoutput/sanitize.h"

namespace zemractl::zmoutput {
namespace {

// Display width: UTF-8 code points.
size_t Width(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte, so "é" in two bytes counts as one
  // column.
  size_t w = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++w;
  }
  return w;
}

std::vector<std::string> Lines(const std::string& s) {
  // Splits at every line feed: an empty text gives one empty line, and a trailing line feed gives
  // an empty last line.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find('\n', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string CellText(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kText: {
      // Cell text comes from the service: no terminal control sequences.
      std::string t = SanitizeTerminalText(c.text);
      // Carriage returns kept by the sanitizer and tabs would upset the column widths, so CR is
      // dropped and each tab becomes one blank.
      t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
      std::replace(t.begin(), t.end(), '\t', ' ');
      return t;
    }
    case Cell::Kind::kBool: return c.b ? "Yes" : "No";
    case Cell::Kind::kSigned: return ShortNumber(c.i);
    case Cell::Kind::kUnsigned: return std::to_string(c.u);
  }
  return "";
}

}  // namespace

std::string ShortNumber(int64_t v) {
  // Only values of 1000 and more are shortened; negative ones stay whole.
  if (v < 1000) return std::to_string(v);
  const uint64_t mag = static_cast<uint64_t>(v);
  static const struct {
    uint64_t unit;
    char letter;
  } kUnits[] = {{1000000000000ULL, 'T'}, {1000000000ULL, 'B'}, {1000000ULL, 'M'}, {1000ULL, 'K'}};
  // The largest unit not above the value is chosen and the tenth is cut, not rounded: 1999 gives
  // "1.9K", 1234567 gives "1.2M".
  for (const auto& u : kUnits) {
    if (mag >= u.unit) {
      uint64_t whole = mag / u.unit;
      uint64_t tenth = (mag % u.unit) / (u.unit / 10);
      return std::to_string(whole) + "." + std::to_string(tenth) + u.letter;
    }
  }
  return std::to_string(v);
}

std::string ReflowCell(const std::string& cell, int limit) {
  // A limit of 0 or less, a cell within the limit or one already holding line feeds is returned as
  // it is.
  if (limit <= 0 || cell.size() <= static_cast<size_t>(limit) ||
      cell.find('\n') != std::string::npos) {
    return cell;
  }
  // Splitting on whitespace collapses runs of blanks, and words are never broken: "aaa bbb ccc"
  // with limit 8 gives "aaa bbb\nccc".
  std::istringstream in(cell);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return cell;
  std::string out = words[0];
  int64_t room = limit - static_cast<int64_t>(words[0].size());
  for (size_t i = 1; i < words.size(); ++i) {
    int64_t len = static_cast<int64_t>(words[i].size());
    if (room >= len + 1) {
      out += " " + words[i];
      room -= len + 2;
    } else {
      out += "\n" + words[i];
      room = limit - len;
    }
  }
  return out;
}

std::string RenderTable(const Table& table, int limit, bool row_lines) {
  const size_t ncol = table.headings.size();
  std::vector<std::string> heads;
  for (size_t c = 0; c < ncol; ++c) {
    std::string h = table.headings[c];
    // Headings show upper-cased with underscores as blanks; with more than three rows the first
    // heading also shows the row count, as in "PD ID (4)".
    for (char& ch : h) ch = ch == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c == 0 && table.rows.size() > 3) h += " (" + std::to_string(table.rows.size()) + ")";
    heads.push_back(h);
  }
  struct PrintedCell {
    std::vector<std::string> lines;
    bool right = false;
  };
  std::vector<std::vector<PrintedCell>> rows;
  std::vector<size_t> width(ncol, 0);
  for (size_t c = 0; c < ncol; ++c) width[c] = Width(heads[c]);
  for (const auto& row : table.rows) {
    std::vector<PrintedCell> pr(ncol);
    // Cells past the headings are ignored and missing ones stay blank; each width grows to the
    // widest line of its column.
    for (size_t c = 0; c < ncol && c < row.size(); ++c) {
      std::string text = CellText(row[c]);
      // Only text cells are reflowed, and only signed numbers are right-aligned.
      if (row[c].kind == Cell::Kind::kText) text = ReflowCell(text, limit);
      pr[c].lines = Lines(text);
      pr[c].right = row[c].kind == Cell::Kind::kSigned;
      for (const auto& l : pr[c].lines) width[c] = std::max(width[c], Width(l));
    }
    rows.push_back(std::move(pr));
  }

  std::string rule = "│";
  for (size_t c = 0; c < ncol; ++c) rule += Repeat("─", width[c] + 2) + "│";
  rule += "\n";
  auto pad = [&](const std::string& s, size_t w, bool right) {
    std::string fill(w - std::min(w, Width(s)), ' ');
    return right ? fill + s : s + fill;
  };

  std::string out = rule + "│";
  for (size_t c = 0; c < ncol; ++c) out += " " + pad(heads[c], width[c], false) + " │";
  out += "\n" + rule;
  for (const auto& pr : rows) {
    size_t nlines = 1;
    for (const auto& cell : pr) nlines = std::max(nlines, cell.lines.size());
    for (size_t l = 0; l < nlines; ++l) {
      out += "│";
      for (size_t c = 0; c < ncol; ++c) {
        std::string s = l < pr[c].lines.size() ? pr[c].lines[l] : "";
        out += " " + pad(s, width[c], pr[c].right) + " │";
      }
      out += "\n";
    }
    if (row_lines) out += rule;
  }
  // Without row lines one closing rule ends the table; with row lines each row has closed itself,
  // and an empty table still gets a second rule under the heading.
  if (!row_lines || rows.empty()) out += rule;
  return out;
}

void PrintTable(const Table& table, int row_char_limit, bool row_lines) {
  // The rendered text goes to Out() and is flushed right away.
  Out() << RenderTable(table, row_char_limit, row_lines) << std::flush;
}

}  // namespace zemractl::zmoutput
