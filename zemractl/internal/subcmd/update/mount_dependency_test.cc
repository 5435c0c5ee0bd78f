/*
 * Tests unit-name escaping in both directions, and compares EscapePath with the systemd-escape
 * program when that program is installed. Also tests ParseFstab on a table with comments, octal
 * escapes and short lines, and on three malformed inputs with their exact messages.
 */
#include "zemractl/internal/subcmd/update/mount_dependency.h"

#include <gtest/gtest.h>

#include "zemractl/pkg/common/process.h"

namespace zemractl::update {
namespace {

// Each case escapes the path to the stem and reads the stem back. back differs from path only
// where simplification drops empty and "." elements.
TEST(UnitName, EscapeAndBack) {
  struct {
    const char* path;
    const char* stem;
    const char* back;  // the path the stem reads back as
  } cases[] = {
      {"/mnt/data", "mnt-data", "/mnt/data"},
      {"/mnt/my-data", "mnt-my\\x2ddata", "/mnt/my-data"},
      {"/mnt/my data", "mnt-my\\x20data", "/mnt/my data"},
      {"/", "-", "/"},
      {"/mnt//x/", "mnt-x", "/mnt/x"},
      {"/./mnt/./x", "mnt-x", "/mnt/x"},
      {"/.hidden/a.b", "\\x2ehidden-a.b", "/.hidden/a.b"},
      {"/mnt/\xc3\xbc:_x", "mnt-\\xc3\\xbc:_x", "/mnt/\xc3\xbc:_x"},
      {"/srv/back\\slash", "srv-back\\x5cslash", "/srv/back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.path), c.stem) << c.path;
    EXPECT_EQ(UnescapePath(c.stem), c.back) << c.stem;
  }
  // An old-style stem reads back with "/" for every "-".
  EXPECT_EQ(UnescapePath("mnt-my-data"), "/mnt/my/data");
}

// Skipped rather than failed when systemd-escape cannot run; "/" is used as the probe.
TEST(UnitName, SameAsSystemdEscapeWhereInstalled) {
  common::ProcessResult probe;
  if (!common::RunProcess("systemd-escape", {"--path", "/"}, false, &probe).ok() || probe.exit_status != 0) {
    GTEST_SKIP() << "systemd-escape is not installed";
  }
  for (const char* p : {"/mnt/data", "/mnt/my-data", "/mnt/my data", "/", "/.hidden/a.b", "/mnt/\xc3\xbc:_x",
                        "/a~b/c+d/e@f", "/x/./y//z/"}) {
    common::ProcessResult r;
    ASSERT_TRUE(common::RunProcess("systemd-escape", {"--path", p}, false, &r).ok());
    // The program ends its output with newlines that EscapePath does not produce, so they are
    // trimmed before comparing.
    std::string want = r.output;
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(EscapePath(p), want) << p;
  }
}

TEST(Fstab, Table) {
  std::vector<FstabEntry> e;
  ASSERT_TRUE(ParseFstab("# comment\n\n   \t\n"
                         "UUID=1234-abcd /mnt/data ext4 defaults 0 2\n"
                         "  /dev/zvd0n1\t/mnt/my\\040data  xfs rw\n"
                         "proc /proc proc defaults 0\n",
                         &e)
                  .ok());
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].device, "UUID=1234-abcd");
  EXPECT_EQ(e[0].mount_point, "/mnt/data");
  EXPECT_EQ(e[0].pass, 2);
  // "\040" in the second entry decodes to a space.
  EXPECT_EQ(e[1].mount_point, "/mnt/my data");
  EXPECT_EQ(e[1].options, "rw");
  // A fifth field alone sets dump, and pass stays 0.
  EXPECT_EQ(e[2].dump, 0);

  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"/dev/a /a ext4\n", "fstab: line 1: expected at least 4 fields, got 3"},
      {"# x\n/dev/a /a ext4 defaults x 1\n", "fstab: line 2: invalid dump field \"x\""},
      {"/dev/a /a ext4 defaults 0 -1\n", "fstab: line 1: invalid pass field \"-1\""},
  };
  for (const auto& b : bad) {
    Error err = ParseFstab(b.text, &e);
    EXPECT_FALSE(err.has_status()) << b.text;  // no status code: exit code 2
    EXPECT_EQ(err.message(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace zemractl::update
