// The service's log files: who may read them.
#include "zemraserver/service/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zemraserver/service/service_paths.h"

namespace zemra {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOwnerAndGroup = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_logging_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    if (const char* pf = std::getenv("ProgramFiles")) old_pf_ = pf;
    ::setenv("ProgramFiles", root_.c_str(), 1);
    fs::create_directories(fs::path(service_stdout_log_path()).parent_path());
    old_mask_ = ::umask(022);  // a common default: new files readable by everyone
  }
  void TearDown() override {
    close_stdout();
    ::umask(old_mask_);
    if (old_pf_) ::setenv("ProgramFiles", old_pf_->c_str(), 1);
    else ::unsetenv("ProgramFiles");
    fs::remove_all(root_);
  }
  fs::path root_;
  std::optional<std::string> old_pf_;
  mode_t old_mask_ = 022;
};

// An earlier version's stdout log is tightened when the service opens it.
TEST_F(LogFiles, RedirectedStdoutIsTightenedAndAppendedTo) {
  const fs::path stdout_log = service_stdout_log_path();
  std::ofstream(stdout_log) << "old line\n";
  fs::permissions(stdout_log, fs::perms::all);
  redirect_stdout();
  write_stdout_log("a line\n");
  EXPECT_EQ(mode_of(stdout_log), kOwnerAndGroup);
  std::ifstream in(stdout_log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "old line");
}

// The log file, an older one left open to everyone, and every file that a
// rotation starts: owner and group only.
TEST_F(LogFiles, RotatedLogFilesAreOwnerAndGroupOnly) {
  const fs::path log = fs::path(service_stdout_log_path()).parent_path() / "zemra_server.log";
  std::ofstream(log) << "old\n";
  fs::permissions(log, fs::perms::all);
  {
    spdlog::logger logger("rotation_test", make_log_file_sink(log.string(), 256, 3));
    EXPECT_EQ(mode_of(log), kOwnerAndGroup);
    for (int i = 0; i < 40; ++i) logger.info("line {} of the rotation test", i);
    logger.flush();
  }
  const fs::path rotated[] = {log.parent_path() / "zemra_server.1.log",
                              log.parent_path() / "zemra_server.2.log"};
  for (const fs::path& f : rotated) ASSERT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(mode_of(log), kOwnerAndGroup);
  for (const fs::path& f : rotated) EXPECT_EQ(mode_of(f), kOwnerAndGroup) << f;
}

}  // namespace
}  // namespace zemra
