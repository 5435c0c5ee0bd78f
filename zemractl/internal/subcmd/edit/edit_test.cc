/*
 * Tests ReadSedKey through a fixture that writes each case's text to a file in a fresh temporary
 * directory, reads it into a SedConfig and flattens key_map into an identifier-to-key map. One
 * test checks the keys that accepted inputs yield; the other checks the exact message of each
 * refused input, and the message for a file that does not exist.
 */
#include "zemractl/internal/subcmd/edit/edit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zemractl::edit {
namespace {

class SedKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array
    // and not a string literal.
    char t[] = "/tmp/zemractl_sed_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Error Read(const std::string& content, std::map<std::string, std::string>* keys) {
    // Binary mode writes a CR LF in the content byte for byte, so the reader sees it as written.
    std::ofstream(dir_ / "k.txt", std::ios::binary) << content;
    ::zmapi::SedConfig conf;
    Error e = ReadSedKey((dir_ / "k.txt").string(), &conf);
    for (const auto& [id, k] : conf.key_map()) {
      // Every identifier must carry exactly one range key, and the map keeps the one at index 0.
      EXPECT_EQ(k.range_key_size(), 1);
      (*keys)[id] = k.range_key().at(0);
    }
    return e;
  }
  std::filesystem::path dir_;
};

TEST_F(SedKeyFile, Lines) {
  using M = std::map<std::string, std::string>;
  struct {
    const char* content;
    M keys;
  } cases[] = {
      {"nqn.a, k1\r\nt10.b,k2", M{{"nqn.a", "k1"}, {"t10.b", "k2"}}},
      {" nqn. a ,k\n", M{{"nqn.a", "k"}}},                       // blanks in the identifier go
      {"nqn.a\t,k\tz\n", M{{"nqn.a\t", "k\tz"}}},                // a tab is no blank
      {"nqn.a,\n", M{{"nqn.a", ""}}},                            // an empty key is a key
      {"naa.1,old\n\n   \nnaa.1,new\n", M{{"naa.1", "new"}}},  // the later line wins
      {"", M{}},
  };
  for (const auto& c : cases) {
    M got;
    EXPECT_TRUE(Read(c.content, &got).ok()) << c.content;
    EXPECT_EQ(got, c.keys) << c.content;
  }
}

TEST_F(SedKeyFile, Faults) {
  std::string f = (dir_ / "k.txt").string();
  struct {
    const char* content;
    std::string error;
  } cases[] = {
      {"nqn.a,k\n\n nqn.b,k,x\n", "Invalid format in file " + f + ", line 3"},
      {"nqn.a k\n", "Invalid format in file " + f + ", line 1"},
      {"nqn.a, two words\n", "Invalid key in file " + f + ", line 1: a key cannot hold blanks"},
      {"NQN.a,k\n", "Invalid GUID: NQN.a"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> got;
    Error e = Read(c.content, &got);
    EXPECT_EQ(e.message(), c.error) << c.content;
    // Format errors are plain errors with no status code.
    EXPECT_FALSE(e.has_status());
  }
  ::zmapi::SedConfig conf;
  // A missing file fails on opening, with the path and the system's reason in the message.
  EXPECT_EQ(ReadSedKey((dir_ / "none").string(), &conf).message(),
            "open " + (dir_ / "none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace zemractl::edit
