/*
 * Tests ParseLines on a table of texts and ReadLines on a missing and a present file. It also
 * reads a CRLF file end to end into GetBool and checks the values GetBool accepts.
 */
#include "zemraserver/platform/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hostsim/host.h"
#include "hostsim/testing.h"

namespace zemra {
namespace {

using Map = std::map<std::string, std::string>;

// Trace of "seven lines" once blanks are removed: "[global]" sets the section and "hags=TRUE"
// gives global-hags. The comment, "=x" and "noequals" are dropped. "[ ]" becomes "[]", the empty
// section, so "a=b" gives "-a".
TEST(Settings, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    Map want;
  } cases[] = {
      {"seven lines",
       "[global]\r\nhags = TRUE\r\n#comment=1\r\n=x\r\nnoequals\r\n[ ]\r\na=b\r\n",
       {{"global-hags", "TRUE"}, {"-a", "b"}}},
      {"blank line", " \t \nk=v", {{"-k", "v"}}},
      {"two equals", "k=a=b\nj=", {{"-k", "a=b"}, {"-j", ""}}},
      {"first wins", "[s]\nk=1\nk=2\n", {{"s-k", "1"}}},
      {"blanks inside", "[ my sec ]\n  the key = a value \n", {{"mysec-thekey", "avalue"}}},
      {"cr only", "[x]\ry=1\r", {{"x-y", "1"}}},
      {"case kept", "[G]\nKey=Val", {{"G-Key", "Val"}}},
      {"empty section", "[]\nk=v", {{"-k", "v"}}},
      {"empty text", "", {}},
      {"every white space", "[a\vb]\n\fk\t=\vv w\f\n", {{"ab-k", "vw"}}},
      {"open bracket is an entry", "[abc=1\n", {{"-[abc", "1"}}},
      {"bracket line with equals is a section", "[k=v]\nx=1", {{"k=v-x", "1"}}},
      {"value keeps hash", "k=v#x\n#c=d", {{"-k", "v#x"}}},
      {"lone bracket ignored", "[\n]\nk=v", {{"-k", "v"}}},
      {"section applies until the next", "a=1\n[s]\nb=2\n[t]\nc=3\n[]\nd=4",
       {{"-a", "1"}, {"s-b", "2"}, {"t-c", "3"}, {"-d", "4"}}},
      {"same key in two sections", "[s]\nk=1\n[t]\nk=2", {{"s-k", "1"}, {"t-k", "2"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map got;
    // ParseLines is static, so no object is needed.
    ZemraServerConfig::ParseLines(c.text, got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Settings, ReadLinesKeepsExistingAndFailsOnMissingFile) {
  hostsim::ScopedHost host;
  std::string p = (host.dir() / "zemraserver.conf").string();
  std::ofstream(p) << "[global]\nhags=1\n";
  ZemraServerConfig cfg;
  Map m{{"global-hags", "0"}, {"global-other", "x"}};
  Map untouched = m;
  // The read fails before parsing, so m keeps both entries unchanged.
  EXPECT_FALSE(cfg.ReadLines(p + ".missing", m));
  EXPECT_EQ(m, untouched);
  Map fresh;
  // A fresh map gets only the file's entry, because ReadLines adds no defaults.
  EXPECT_TRUE(cfg.ReadLines(p, fresh));
  EXPECT_EQ(fresh, (Map{{"global-hags", "1"}}));
}

// The seven-line file: two entries, and the flag reads as set.
TEST(Settings, SevenLineFileGivesTwoEntriesAndTheFlag) {
  hostsim::ScopedHost host;
  std::string p = (host.dir() / "zemraserver.conf").string();
  std::ofstream(p, std::ios::binary)
      << "[global]\r\nhags = TRUE\r\n# a comment = 1\r\n=value\r\nnoequals\r\n[ ]\r\nk=v\r\n";
  ZemraServerConfig cfg;
  Map m;
  ASSERT_TRUE(cfg.ReadLines(p, m));
  EXPECT_EQ(m, (Map{{"global-hags", "TRUE"}, {"-k", "v"}}));
  // merged_ is set directly with no defaults, so GetBool sees only the file's two entries.
  cfg.merged_ = m;
  EXPECT_TRUE(GetBool(cfg, "global", "hags"));
  // Section "" looks up "-hags", which is absent.
  EXPECT_FALSE(GetBool(cfg, "", "hags"));
  std::ofstream(p) << "";
  Map empty;
  EXPECT_TRUE(cfg.ReadLines(p, empty));  // an empty file reads
  EXPECT_TRUE(empty.empty());
}

TEST(Settings, GetBool) {
  ZemraServerConfig cfg;
  // Only "true" in any case and "1" read true. "yes", "0", the empty string and "True " with its
  // trailing blank do not, since GetBool does not trim.
  cfg.merged_ = {{"global-a", "TRUE"}, {"global-b", "1"}, {"global-c", "yes"},
                 {"global-d", "0"},    {"global-e", ""},  {"global-f", "True "}};
  EXPECT_TRUE(GetBool(cfg, "global", "a"));
  EXPECT_TRUE(cfg.GetBool("global", "b"));
  EXPECT_FALSE(cfg.GetBool("global", "c"));
  EXPECT_FALSE(cfg.GetBool("global", "d"));
  EXPECT_FALSE(cfg.GetBool("global", "e"));
  EXPECT_FALSE(cfg.GetBool("global", "f"));
  EXPECT_FALSE(cfg.GetBool("global", "missing"));
  // A key is found only under its own section.
  EXPECT_FALSE(cfg.GetBool("other", "a"));
}

}  // namespace
}  // namespace zemra
