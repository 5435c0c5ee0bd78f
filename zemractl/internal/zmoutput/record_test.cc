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

std::string Compact(const Json& j) {
  std::string s = j.Dump(0);
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

TEST(Record, JsonKeysAndColumnsComeFromOneDescription) {
  Row a{7, "nqn.x", 1234, true, {1, 2}, {{3, 5, "gone"}}};
  EXPECT_EQ(Compact(RowRecord().ToJson(a)),
            R"({"Id": 7,"Size": 1234,"Hot": true,"Members": [1,2],"Failed": [{"Id": 3,"ErrorCode": 5,"ErrorMessage": "gone"}]})");
  Table t = RowRecord().Table({a, Row{}});
  EXPECT_EQ(t.headings, (std::vector<std::string>{"pd_id", "guid", "size"}));
  ASSERT_EQ(t.rows.size(), 2u);
  ASSERT_EQ(t.rows[0].size(), 3u);
  EXPECT_EQ(t.rows[0][0].kind, Cell::Kind::kUnsigned);
  EXPECT_EQ(t.rows[0][0].u, 7u);
  EXPECT_EQ(t.rows[0][1].text, "nqn.x");
  EXPECT_EQ(t.rows[0][2].text, "1234 B");
}

TEST(Record, EmptyListsAreNullInsideAndAnArrayOutside) {
  EXPECT_EQ(Compact(RowRecord().ToJson(Row{})),
            R"({"Id": 0,"Size": 0,"Hot": false,"Members": null,"Failed": null})");
  EXPECT_EQ(RowRecord().JsonList({}).Dump(), "[]");
}

}  // namespace
}  // namespace zemractl::zmoutput
