/*
 * Tests the process-wide logger in a fresh temporary folder per case; the log lies in a logs
 * subfolder that only the logger creates. Because the Logger outlives each case, TearDown restores
 * the real clock and the default size limit before removing the folder. One case checks the line
 * format and the threshold, the other checks rotation naming, backup pruning and rotation during
 * later writes.
 */
#include "zemractl/internal/zmlog/zmlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace zemractl::zmlog {
namespace {

class ZmlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zemractl_log_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so t holds the created folder's name afterwards.
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    log_ = dir_ / "logs" / "zemractl.log";
  }
  void TearDown() override {
    SetMaxBytesForTesting(kMaxFileBytes);
    SetClockForTesting([] { return std::chrono::system_clock::now(); });
    fs::remove_all(dir_);
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Rotated() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(log_.parent_path())) {
      // Every file other than the live log is a rotated one here; sorting the names puts the
      // oldest first.
      if (e.path() != log_) v.push_back(e.path().filename().string());
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path dir_, log_;
};

TEST_F(ZmlogTest, LineFormatAndThreshold) {
  New(log_.string());
  // Debug is below the default info threshold, so this line must not appear; the full regex match
  // proves it is absent.
  FileDebugf("hidden %d", 1);
  FileInfof("%s", "zemractl list pd");
  SetFileLogLvl(Level::kDebug);
  FileDebugf("shown %d", 2);
  std::string text = Read(log_);
  std::regex re(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] zemractl\[\d+\] zemractl list pd
\[[^\]]+\] \[DEBUG\] zemractl\[\d+\] shown 2
)");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(ZmlogTest, RotatesAndKeepsSevenNewest) {
  int64_t ms = 1709273109123;  // 2024-03-01T06:05:09.123Z
  SetClockForTesting([&] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); });
  SetMaxBytesForTesting(200);
  fs::create_directories(log_.parent_path());
  for (int i = 0; i < 9; ++i) {
    // Old rotated files from earlier runs, oldest first by name.
    std::ofstream(log_.parent_path() / ("zemractl-2023-01-0" + std::to_string(i + 1) + "T00-00-00.000.log"))
        << "old";
  }
  // 150 x's and a newline make a 151-byte live file, as if left by an earlier run.
  std::ofstream(log_) << std::string(150, 'x') << "\n";
  New(log_.string());
  FileInfof("%s", std::string(60, 'a'));  // 151 + line > 200: rotate first
  // OpenOrRotate pruned the nine old files to seven, then the rotation added one and pruned again,
  // leaving 04 to 09 plus the new file.
  std::vector<std::string> files = Rotated();
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files.back(), "zemractl-2024-03-01T06-05-09.123.log");
  EXPECT_EQ(files.front(), "zemractl-2023-01-04T00-00-00.000.log");
  // The rotated file holds the earlier content unchanged.
  EXPECT_EQ(Read(log_.parent_path() / files.back()), std::string(150, 'x') + "\n");
  EXPECT_NE(Read(log_).find(std::string(60, 'a')), std::string::npos);
  // The clock moves on one second so the second rotated file gets a name of its own.
  ms += 1000;
  FileInfof("%s", std::string(60, 'b'));  // second line would pass 200 bytes
  EXPECT_EQ(Rotated().back(), "zemractl-2024-03-01T06-05-10.123.log");
  // After the second rotation the a-line has moved out of the live file.
  EXPECT_EQ(Read(log_).find(std::string(60, 'a')), std::string::npos);
}

}  // namespace
}  // namespace zemractl::zmlog
