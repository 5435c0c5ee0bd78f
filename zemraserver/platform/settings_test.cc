#include "zemraserver/platform/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hostsim/host.h"

namespace zemra {
namespace {

using Map = std::map<std::string, std::string>;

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
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map got;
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
  EXPECT_FALSE(cfg.ReadLines(p + ".missing", m));
  EXPECT_EQ(m, untouched);
  Map fresh;
  EXPECT_TRUE(cfg.ReadLines(p, fresh));
  EXPECT_EQ(fresh, (Map{{"global-hags", "1"}}));
}

TEST(Settings, GetBool) {
  ZemraServerConfig cfg;
  cfg.merged_ = {{"global-a", "TRUE"}, {"global-b", "1"}, {"global-c", "yes"},
                 {"global-d", "0"},    {"global-e", ""},  {"global-f", "True "}};
  EXPECT_TRUE(GetBool(cfg, "global", "a"));
  EXPECT_TRUE(cfg.GetBool("global", "b"));
  EXPECT_FALSE(cfg.GetBool("global", "c"));
  EXPECT_FALSE(cfg.GetBool("global", "d"));
  EXPECT_FALSE(cfg.GetBool("global", "e"));
  EXPECT_FALSE(cfg.GetBool("global", "f"));
  EXPECT_FALSE(cfg.GetBool("global", "missing"));
  EXPECT_FALSE(cfg.GetBool("other", "a"));
}

}  // namespace
}  // namespace zemra
