/*
 * Tests the file helpers in a simulated host directory, where calls are journaled and can be made
 * to fail by operation and path. The tests check byte-exact round trips, trimming, the order of
 * the save steps, and that every failed save leaves the old file and no temporary. They also check
 * the permission bits of saved files, the notices printed to standard output when a file cannot be
 * created, and how zero_file_range splits and bounds its writes.
 */
#include "zemraserver/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "hostsim/host.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

using hostsim::FaultMode;

class FilesTest : public ::testing::Test {
 protected:
  std::string path(const char* name) { return (host_.dir() / name).string(); }
  // Reads the file back in binary mode without using the helpers under test, so NUL and CR bytes
  // are compared exactly as stored.
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  hostsim::ScopedHost host_;
};

TEST_F(FilesTest, WriteThenReadBack) {
  // Nine bytes with a NUL inside and a trailing CRLF. The untrimmed read must return all of them,
  // and trimming removes only the CRLF.
  std::string bytes("bin\0ary\r\n", 9);
  ASSERT_EQ(write_file(path("a.conf"), bytes), 0);
  // Starting with "old" shows that read_file replaces the string's content and does not append to
  // it.
  std::string out = "old";
  EXPECT_EQ(read_file(path("a.conf"), out, false), 0);
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(std::filesystem::exists(path("a.conf.tmp")));
  EXPECT_EQ(read_file(path("a.conf"), out, true), 0);
  EXPECT_EQ(out, std::string("bin\0ary", 7));
}

TEST_F(FilesTest, TrimAndMissingFile) {
  std::ofstream(path("t")) << "value \r\n";
  std::string out;
  EXPECT_EQ(read_file(path("t"), out, true), 0);
  EXPECT_EQ(out, "value");
  std::ofstream(path("blank")) << " \t\r\n";
  EXPECT_EQ(read_file(path("blank"), out, true), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(path("missing"), out, false), -2);
}

TEST_F(FilesTest, ReadLargerThanOnePiece) {
  std::string big(10000, 'z');
  // 10000 bytes is more than two 4096-byte buffers, so the read loop must append across several
  // iterations.
  ASSERT_EQ(write_file(path("big"), big), 0);
  std::string out;
  EXPECT_EQ(read_file(path("big"), out, false), 0);
  EXPECT_EQ(out, big);
}

// Every way the save can fail leaves the previous file whole.
TEST_F(FilesTest, FailedWriteLeavesPreviousFile) {
  struct Case {
    const char* op;
    FaultMode mode;
    uint32_t error;
    int result;
  } cases[] = {
      {"WriteFile", FaultMode::kPartial, 112, -112},
      {"WriteFile", FaultMode::kPartial, 0, -29},  // short count reported as success
      {"WriteFile", FaultMode::kImmediate, 5, -5},
      {"CreateFile", FaultMode::kImmediate, 5, -5},
      {"FlushFileBuffers", FaultMode::kImmediate, 29, -29},
      {"MoveFileEx", FaultMode::kImmediate, 5, -5},
  };
  // The old file is written once. Each case then injects one fault, and the plain write at the end
  // shows that no fault is still pending.
  ASSERT_EQ(write_file(path("zemra.conf"), "old contents"), 0);
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.error));
    // The target names zemra.conf, which is part of the temporary's path, so the faults also reach
    // the calls made on zemra.conf.tmp.
    host_->faults().add({c.op, "zemra.conf", c.mode, c.error, 1, 0});
    testing::LogCapture log;
    EXPECT_EQ(write_file(path("zemra.conf"), "new contents that are longer"), c.result);
    EXPECT_EQ(slurp(path("zemra.conf")), "old contents");
    EXPECT_FALSE(std::filesystem::exists(path("zemra.conf.tmp")));
  }
  EXPECT_EQ(write_file(path("zemra.conf"), "new"), 0);
  EXPECT_EQ(slurp(path("zemra.conf")), "new");
}

TEST_F(FilesTest, OwnerOnlyFilesAreMode0600) {
  ASSERT_EQ(write_file(path("key.conf"), "secret", true), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path("key.conf").c_str(), &st), 0);
  // Owner-only files are readable and writable by the owner alone; a plain file keeps some group
  // or other read bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(write_file(path("plain"), "x"), 0);
  ASSERT_EQ(::stat(path("plain").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u);
}

// The save is ordered: temporary file (removed, then created), its bytes,
// flush, then the rename.
// A temporary left behind by an earlier run never lends its access rights to
// the file written through it.
TEST_F(FilesTest, StaleTemporaryIsReplacedNotReused) {
  ASSERT_EQ(write_file(path("fresh.conf"), "x"), 0);
  struct stat fresh{};
  ASSERT_EQ(::stat(path("fresh.conf").c_str(), &fresh), 0);
  {
    std::ofstream(path("a.conf.tmp")) << "stale contents that are longer";
  }
  // The stale temporary gets a mode that differs from what a fresh save produces, so reusing it
  // would show in the final mode.
  const mode_t odd = (fresh.st_mode & 0777) == 0600 ? 0640 : 0600;
  ASSERT_EQ(::chmod(path("a.conf.tmp").c_str(), odd), 0);
  ASSERT_EQ(write_file(path("a.conf"), "new"), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path("a.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, fresh.st_mode & 0777);
  EXPECT_EQ(slurp(path("a.conf")), "new");
  EXPECT_FALSE(std::filesystem::exists(path("a.conf.tmp")));
}

TEST_F(FilesTest, WriteFlushesTheTemporaryBeforeTheRename) {
  ASSERT_EQ(write_file(path("zemra.conf"), "abc"), 0);
  std::vector<std::string> ops;
  // Each journal entry becomes "op path", or "op from to" for the rename, so the comparison checks
  // both the order of the calls and the files they touch.
  for (auto& e : host_->journal().entries()) {
    std::string op = e["op"];
    std::string target = op == "MoveFileEx" ? e["from"].get<std::string>() + " " + e["to"].get<std::string>()
                                            : e["path"].get<std::string>();
    ops.push_back(op + " " + target);
  }
  std::string tmp = path("zemra.conf.tmp");
  // A leftover temporary is removed first, so the file is created anew.
  EXPECT_EQ(ops, (std::vector<std::string>{"DeleteFile " + tmp, "CreateFile " + tmp, "WriteFile " + tmp,
                                           "FlushFileBuffers " + tmp,
                                           "MoveFileEx " + tmp + " " + path("zemra.conf")}));
}

TEST_F(FilesTest, CreateFailuresArePrintedToStandardOutput) {
  std::string missing_dir = path("no/such/dir/file");
  ::testing::internal::CaptureStdout();
  testing::LogCapture log;
  // -3 is the path-not-found error for the missing directory, for both the save and the zeroing.
  EXPECT_EQ(write_file(missing_dir, "x"), -3);
  EXPECT_EQ(zero_file_range(missing_dir, 0, 1), -3);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Failed to CreateFile\n"), std::string::npos);
  EXPECT_NE(printed.find("Failed to CreateFile\n", printed.find("Failed to CreateFile\n") + 1),
            std::string::npos);  // once for each
  EXPECT_FALSE(log.has("Failed to CreateFile"));  // not in the log
  // The log names the file that could not be opened.
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to create file " + missing_dir + ".tmp: 3"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to open file " + missing_dir + ": 3"));
}

TEST_F(FilesTest, FailedReadIsReported) {
  std::ofstream(path("r")) << "data";
  // One read failure with error 23; the next read below succeeds.
  host_->faults().add({"ReadFile", "/r", FaultMode::kImmediate, 23, 1, 0});
  testing::LogCapture log;
  std::string out = "old";
  EXPECT_EQ(read_file(path("r"), out, false), -23);
  EXPECT_TRUE(log.has(spdlog::level::debug, path("r")));
  EXPECT_EQ(read_file(path("r"), out, false), 0);
  EXPECT_EQ(out, "data");
  EXPECT_EQ(read_file(path("none"), out, false), -2);
  EXPECT_TRUE(log.has(spdlog::level::debug, "Failed to open file " + path("none") + ": 2"));
}

TEST_F(FilesTest, ZeroRangePieces) {
  struct Case {
    uint64_t offset, length;
    std::vector<int> pieces;
  } cases[] = {
      {0, 4096, {4096}},
      {0, 5000, {4096, 904}},
      {4096, 8192, {4096, 4096}},
      {10, 1, {1}},
      {0, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    // Each case starts from 16384 'a' bytes and a cleared journal, so only the writes of that case
    // are counted.
    ASSERT_EQ(write_file(path("dev"), std::string(16384, 'a')), 0);
    host_->journal().clear();
    EXPECT_EQ(zero_file_range(path("dev"), c.offset, c.length), 0);
    std::vector<int> got;
    for (auto& w : host_->journal().entries("WriteFile")) got.push_back(w["size"]);
    EXPECT_EQ(got, c.pieces);
    std::string after = slurp(path("dev"));
    EXPECT_EQ(after.size(), 16384u);
    EXPECT_EQ(after.substr(c.offset, c.length), std::string(c.length, '\0'));
    // The first and last NUL mark the zeroed span exactly; with zero length the file contains no
    // NUL at all.
    EXPECT_EQ(after.find('\0'), c.length ? c.offset : std::string::npos);
    EXPECT_EQ(after.find_last_of('\0'), c.length ? c.offset + c.length - 1 : std::string::npos);
  }
}

TEST_F(FilesTest, ZeroRangeFailures) {
  ASSERT_EQ(write_file(path("dev"), std::string(8192, 'a')), 0);
  struct Case {
    const char* op;
    int skip;
    uint32_t error;
    int result;
    const char* text;
  } cases[] = {
      {"WriteFile", 1, 112, -112, "Failed to write file "},  // the second piece fails
      {"FlushFileBuffers", 0, 29, -29, "Failed to write file "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.op);
    // With skip 1 the write fault hits the second 4096-byte piece, as the case comment says. The
    // flush fault hits after both pieces are written.
    host_->faults().add({c.op, "dev", FaultMode::kImmediate, c.error, 1, c.skip});
    testing::LogCapture log;
    EXPECT_EQ(zero_file_range(path("dev"), 0, 8192), c.result);
    EXPECT_TRUE(log.has(spdlog::level::err, c.text + path("dev") + ": " + std::to_string(c.error)));
  }
  testing::LogCapture log;
  // 1<<63 is one past INT64_MAX, so it is refused with -87 before any seek.
  EXPECT_EQ(zero_file_range(path("dev"), uint64_t{1} << 63, 1), -87);
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to seek file to 9223372036854775808"));
}

TEST_F(FilesTest, ZeroRangeWritesPiecesWithoutTruncating) {
  std::string before(12000, 'a');
  ASSERT_EQ(write_file(path("dev"), before), 0);
  host_->journal().clear();
  // Starting 100 bytes in and 5000 bytes long gives one 4096-byte piece and one 904-byte piece,
  // and the 6900 bytes from 5100 on stay unchanged.
  EXPECT_EQ(zero_file_range(path("dev"), 100, 5000), 0);
  std::string after = slurp(path("dev"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 100), std::string(100, 'a'));
  EXPECT_EQ(after.substr(100, 5000), std::string(5000, '\0'));
  EXPECT_EQ(after.substr(5100), std::string(6900, 'a'));
  auto writes = host_->journal().entries("WriteFile");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["size"], 4096);
  EXPECT_EQ(writes[1]["size"], 904);
  // Because the file is opened only if it exists, a missing file is neither created nor zeroed:
  // the call answers -2 and the file stays absent.
  EXPECT_EQ(zero_file_range(path("nofile"), 0, 4096), -2);
  EXPECT_FALSE(std::filesystem::exists(path("nofile")));
}

}  // namespace
}  // namespace zemra
