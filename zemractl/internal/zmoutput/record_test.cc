/*
 * Checks that one field list gives both the JSON keys and the table columns of a Record, how
 * lists, optionals and maps become JSON, and how a Detail pads, nests and hides lines.
 */
#include "zemractl/internal/zmoutput/record.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zemractl::zmoutput {
namespace {

struct Row {
  uint32_t Id = 0;
  std::string Guid;
  int32_t Size = 0;
  bool Hot = false;
  std::vector<uint32_t> Members;
  std::vector<FailedIdStatus> Failed;
};

// Guid is a column only, Hot and the lists are JSON only, and Size has a computed cell, so each
// kind of field is covered.
const Record<Row>& RowRecord() {
  static const Record<Row> r{
      Field("Id", "pd_id", &Row::Id),
      Field("", "guid", &Row::Guid),  // a column only
      Field("Size", "size", &Row::Size, [](const Row& x) { return Cell::Text(std::to_string(x.Size) + " B"); }),
      Field("Hot", "", &Row::Hot),  // JSON only
      Field("Members", "", &Row::Members),
      Field("Failed", "", &Row::Failed),
  };
  return r;
}

// Dropping the line feeds of Dump(0) lets each expected text sit on one line.
std::string Compact(const Json& j) {
  std::string s = j.Dump(0);
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

TEST(Record, JsonKeysAndColumnsComeFromOneDescription) {
  // The Failed entry goes through the ToJson overload for FailedIdStatus, so it nests as an
  // object.
  Row a{7, "nqn.x", 1234, true, {1, 2}, {{3, 5, "gone"}}};
  EXPECT_EQ(Compact(RowRecord().ToJson(a)),
            R"({"Id": 7,"Size": 1234,"Hot": true,"Members": [1,2],"Failed": [{"Id": 3,"ErrorCode": 5,"ErrorMessage": "gone"}]})");
  // Only the three fields with headings become columns, in field order.
  Table t = RowRecord().Table({a, Row{}});
  EXPECT_EQ(t.headings, (std::vector<std::string>{"pd_id", "guid", "size"}));
  ASSERT_EQ(t.rows.size(), 2u);
  ASSERT_EQ(t.rows[0].size(), 3u);
  // A uint32_t member gives an unsigned cell holding the number, not text.
  EXPECT_EQ(t.rows[0][0].kind, Cell::Kind::kUnsigned);
  EXPECT_EQ(t.rows[0][0].u, 7u);
  EXPECT_EQ(t.rows[0][1].text, "nqn.x");
  // The computed cell is used in place of the member's number, while the JSON keeps 1234.
  EXPECT_EQ(t.rows[0][2].text, "1234 B");
}

TEST(Record, EmptyListsAreNullInsideAndAnArrayOutside) {
  // Fields built with Field write empty vectors as null.
  EXPECT_EQ(Compact(RowRecord().ToJson(Row{})),
            R"({"Id": 0,"Size": 0,"Hot": false,"Members": null,"Failed": null})");
  EXPECT_EQ(RowRecord().JsonList({}).Dump(), "[]");
}

struct Detailed {
  int32_t Id = 0;
  std::vector<uint32_t> Members;
  std::optional<std::vector<uint32_t>> Log;  // absent: could not be read
  std::optional<std::map<int, std::string>> Attrs;
  bool Running = false;
};

// A list the record always fills is [] when empty, an unset one null; an
// optional is null only when absent; numeric map keys sort as texts.
TEST(Record, ListsOptionalsAndMaps) {
  // ListField writes Members as an array even when it is empty; the optionals go through Field.
  static const Record<Detailed> r{ListField("Members", "", &Detailed::Members), Field("Log", "", &Detailed::Log),
                                  Field("Attrs", "", &Detailed::Attrs)};
  const struct {
    Detailed d;
    const char* json;
  } cases[] = {
      {Detailed{}, R"({"Members": [],"Log": null,"Attrs": null})"},
      {Detailed{0, {4}, std::vector<uint32_t>{}, std::map<int, std::string>{}},
       R"({"Members": [4],"Log": [],"Attrs": {}})"},
      {Detailed{0, {}, std::vector<uint32_t>{1, 2}, std::map<int, std::string>{{2, "b"}, {10, "a"}}},
       R"({"Members": [],"Log": [1,2],"Attrs": {"10": "a","2": "b"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(r.ToJson(c.d)), c.json);
}

TEST(Detail, LabelledLinesBlocksAndHiddenLines) {
  using D = Detailed;
  static const Detail<D> d{
      Line("ID:", &D::Id),
      Line("A label past column 20:", &D::Id),  // longer than the column: no padding
      Block<D>("Members:", [](const D& x) {
        std::string s;
        for (uint32_t m : x.Members) s += "  " + std::to_string(m) + "\n";
        return s;
      }),
      DetailLine<D>{"Task:", [](const D&) { return std::string("running"); },
                    [](const D&) { return std::string("  below\n"); }, [](const D& x) { return x.Running; }}};
  // Running stays false, so the Task line and the text below it are left out.
  D x{-7, {1, 2}};
  EXPECT_EQ(d.Text(x),
            "ID:                 -7\n"
            "A label past column 20:-7\n"
            "Members:            \n"
            "  1\n  2\n");
  x.Running = true;
  // Only the tail from the Task label is compared, since the lines before it were checked above.
  EXPECT_EQ(d.Text(x).substr(d.Text(x).find("Task:")), "Task:               running\n  below\n");
}

}  // namespace
}  // namespace zemractl::zmoutput
