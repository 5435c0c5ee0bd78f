/*
 * Tests the linuxdev look-ups against a temporary tree that SetUp builds and TearDown removes.
 * devices/nvme3n1 is a folder, and dev_block/259:3 is a link to it that stands in for the
 * major:minor folder. Links made by each test then exercise resolving, missing paths and dangling
 * links.
 */
#include "zemractl/pkg/common/linuxdev.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace zemractl::common {
namespace {

class LinuxDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zemractl_dev_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    fs::create_directories(dir_ / "devices" / "nvme3n1");
    fs::create_directories(dir_ / "dev_block");
    fs::create_directory_symlink(dir_ / "devices" / "nvme3n1", dir_ / "dev_block" / "259:3");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LinuxDevTest, StripecacheBackend) {
  const std::string sys = (dir_ / "dev_block").string();
  // The fifth field "259:3" names the link, and its target's last element is the answer.
  EXPECT_EQ(StripecacheBackendFromTable("dm-0", "0 1024 stripecache 8 259:3 x\n", sys), "nvme3n1");
  // Malformed or unrelated tables leave the name unchanged.
  for (std::string table : std::vector<std::string>{"", "0 1024 linear 259:3 0\n", "stripecache", "0 1 stripecache 8\n",
                            "0 1 stripecache 8 ../../etc\n", "0 1 stripecache 8 259:9\n",
                            std::string("0 1 stripecache 8 \0\xff", 21)}) {
    EXPECT_EQ(StripecacheBackendFromTable("dm-0", table, sys), "dm-0") << table;
  }
}

TEST_F(LinuxDevTest, FstabDevName) {
  std::string name;
  fs::create_symlink(dir_ / "devices" / "nvme3n1", dir_ / "link");
  EXPECT_TRUE(GetFSTABDevName((dir_ / "link").string(), &name).ok());
  EXPECT_EQ(name, "nvme3n1");
  EXPECT_TRUE(GetFSTABDevName((dir_ / "devices" / "nvme3n1").string(), &name).ok());
  EXPECT_EQ(name, "nvme3n1");
  EXPECT_FALSE(GetFSTABDevName((dir_ / "missing").string(), &name).ok());
  // No such by-uuid entry exists, so the look-up fails.
  EXPECT_FALSE(GetFSTABDevName("UUID=no-such-uuid-zemractl-test", &name).ok());
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // The link exists but cannot be resolved, so this counts as an error.
  EXPECT_FALSE(GetFSTABDevName((dir_ / "dangling").string(), &name).ok());
}

}  // namespace
}  // namespace zemractl::common
