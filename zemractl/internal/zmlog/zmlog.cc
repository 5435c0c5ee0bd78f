/*
 * Writes the client log through one process-wide Logger whose mutex serialises New, Free and
 * Write. New only records the path and the name. The first kept line opens the file through
 * OpenOrRotate, which prunes old backups, creates the folder, counts the existing size and rotates
 * at once if the first line would reach the limit. Later writes track the size in memory and call
 * Rotate when a line would pass the limit: the file is renamed with a UTC time stamp, a fresh file
 * is opened and backups beyond seven are removed. Failures are reported on stderr and the line is
 * dropped.
 */
#include "zemractl/internal/zmlog/zmlog.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "zemractl/pkg/common/paths.h"

namespace fs = std::filesystem;

namespace zemractl::zmlog {
namespace {

using Clock = std::chrono::system_clock;

// size mirrors the bytes in the open file, so no stat is needed per line; tests can swap clock and
// max_bytes.
struct Logger {
  std::mutex mu;
  std::string path;
  std::string name;
  Level threshold = Level::kInfo;
  bool opened = false;
  std::ofstream file;
  uint64_t size = 0;
  uint64_t max_bytes = kMaxFileBytes;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

Logger& L() {
  static Logger l;
  return l;
}

std::string TimeText(Clock::time_point t, bool utc, const char* date_time_sep, const char* time_sep) {
  time_t secs = Clock::to_time_t(t);
  // Milliseconds are the remainder of the epoch count. A time before the epoch gives a negative
  // remainder, so -1 ms becomes 999 after the correction.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  struct tm tm {};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  // With utc, "T" and "-" the result is "2024-03-01T06-05-09.123", which has no colons and suits a
  // file name. With local time, " " and ":" it is "2024-03-01 06:05:09.123".
  return fmt::format("{:04}-{:02}-{:02}{}{:02}{}{:02}{}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, date_time_sep, tm.tm_hour, time_sep, tm.tm_min, time_sep, tm.tm_sec,
                     ms);
}

void ReportWriteError(Logger& l, const std::string& what) {
  // Reports to stderr because the log file is what failed, using the logger's clock so tests see
  // their fixed time.
  std::cerr << TimeText(l.clock(), false, " ", ":") << " write error: " << what << std::endl;
}

// Rotated files "<stem>-<time>.log" of the log folder, oldest first.
std::vector<fs::path> RotatedFiles(const fs::path& log) {
  std::vector<fs::path> out;
  std::error_code ec;
  // For logs/zemractl.log, prefix is "zemractl-" and ext is ".log".
  const std::string prefix = log.stem().string() + "-";
  const std::string ext = log.extension().string();
  // A folder that cannot be read gives an empty list rather than an error, and a bare file name
  // searches the current folder.
  for (fs::directory_iterator it(log.parent_path().empty() ? "." : log.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // The time part is fixed-width ("2024-03-01T06-05-09.123"), so name order is time order.
    if (n.size() == prefix.size() + 23 + ext.size() && n.compare(0, prefix.size(), prefix) == 0 &&
        n.compare(n.size() - ext.size(), ext.size(), ext) == 0 && n[prefix.size() + 10] == 'T') {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void PruneBackups(const fs::path& log) {
  std::vector<fs::path> files = RotatedFiles(log);
  std::error_code ec;
  // Removes all but the newest kMaxBackups; with 9 files, indexes 0 and 1 go. Writing the test as
  // i + kMaxBackups keeps the unsigned count from wrapping when there are fewer files, and removal
  // errors are ignored.
  for (size_t i = 0; i + kMaxBackups < files.size(); ++i) fs::remove(files[i], ec);
}

bool OpenFile(Logger& l, bool truncate) {
  // clear() resets fail bits left by an earlier error so the reopened stream can be written.
  l.file.close();
  l.file.clear();
  l.file.open(l.path, truncate ? std::ios::binary | std::ios::trunc
                               : std::ios::binary | std::ios::app);
  return l.file.is_open();
}

bool Rotate(Logger& l) {
  fs::path log(l.path);
  // The rotated file stays in the log's folder, named stem, dash, UTC time and extension, which is
  // the form RotatedFiles matches.
  fs::path rotated = log.parent_path() /
                     (log.stem().string() + "-" + TimeText(l.clock(), true, "T", "-") +
                      log.extension().string());
  // Closed before the rename so everything written so far is in the file being moved.
  l.file.close();
  std::error_code ec;
  fs::rename(log, rotated, ec);
  if (ec) {
    ReportWriteError(l, "can't rename log file: " + ec.message());
    return false;
  }
  // Truncating opens an empty file at the old path, so size restarts at zero.
  if (!OpenFile(l, true)) {
    ReportWriteError(l, "can't open new logfile: " + std::string(std::strerror(errno)));
    return false;
  }
  l.size = 0;
  // Pruned after the rename so the new backup counts among the seven kept.
  PruneBackups(log);
  return true;
}

bool OpenOrRotate(Logger& l, uint64_t len) {
  fs::path log(l.path);
  std::error_code ec;
  // Pruning first trims backups left by earlier runs, even when no rotation follows.
  PruneBackups(log);
  if (!log.parent_path().empty()) {
    fs::create_directories(log.parent_path(), ec);
    if (ec) {
      ReportWriteError(l, "can't make directories for new logfile: " + ec.message());
      return false;
    }
  }
  // A size that cannot be read counts as zero, so the line is appended without rotating.
  uint64_t size = fs::exists(log, ec) ? fs::file_size(log, ec) : 0;
  if (ec) size = 0;
  bool exists = fs::exists(log, ec);
  // Example: an existing 151-byte file, a 100-byte first line and a 200-byte limit give 251 >=
  // 200, so the file is opened and rotated before anything is written.
  if (exists && size + len >= l.max_bytes) {
    if (!OpenFile(l, false)) {
      ReportWriteError(l, "can't open logfile: " + std::string(std::strerror(errno)));
      return false;
    }
    // Rotate expects the file open and size set, just as after a normal open.
    l.size = size;
    return Rotate(l);
  }
  if (!OpenFile(l, false)) {
    ReportWriteError(l, "can't open logfile: " + std::string(std::strerror(errno)));
    return false;
  }
  l.size = size;
  return true;
}

}  // namespace

const char* LevelTag(Level lv) {
  switch (lv) {
    case Level::kDebug: return "[DEBUG]";
    case Level::kInfo: return "[INFO]";
    case Level::kWarn: return "[WARN]";
    case Level::kError: return "[ERROR]";
    case Level::kDPanic: return "[DPANIC]";
    case Level::kPanic: return "[PANIC]";
    case Level::kFatal: return "[FATAL]";
  }
  // Reached only for a value outside the listed enumerators.
  return "[INFO]";
}

void New(const std::string& path) {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  // An empty argument picks the install-folder default, so Write's empty-path check drops lines
  // only before the first New.
  l.path = path.empty() ? common::ClientLogPath() : path;
  l.name = "zemractl[" + std::to_string(getpid()) + "]";
  l.threshold = Level::kInfo;
  // Clearing opened makes the next Write reopen the file, so a second New can switch files.
  l.opened = false;
  l.file.close();
}

void Free() {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  // Only flushes; the stream stays open.
  if (l.file.is_open()) l.file.flush();
}

Level FileLogLvl() { return L().threshold; }
void SetFileLogLvl(Level lv) { L().threshold = lv; }

void Write(Level lv, const std::string& message) {
  Logger& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  // Lines under the threshold, and any line written before New sets a path, are dropped without
  // opening anything.
  if (lv < l.threshold || l.path.empty()) return;
  std::string line = "[" + TimeText(l.clock(), false, " ", ":") + "] " + LevelTag(lv) + " " + l.name +
                     " " + message + "\n";
  // The file opens on the first line kept rather than in New, so a run that logs nothing creates
  // no file.
  if (!l.opened) {
    if (!OpenOrRotate(l, line.size())) return;
    l.opened = true;
  } else if (l.size + line.size() > l.max_bytes) {
    if (!Rotate(l)) {
      // A failed rotation leaves the file closed; clearing opened makes the next Write try
      // OpenOrRotate again.
      l.opened = false;
      return;
    }
  }
  l.file << line;
  // Flushed per line so each line has reached the file before Write returns.
  l.file.flush();
  if (!l.file) {
    ReportWriteError(l, "write " + l.path + ": " + std::strerror(errno));
    l.file.clear();
    return;
  }
  // size grows only for lines that were written, which keeps it equal to the file's length.
  l.size += line.size();
}

// Both settings outlast New and stay until changed again, so the tests put them back in TearDown.
void SetClockForTesting(std::function<Clock::time_point()> clock) { L().clock = std::move(clock); }
void SetMaxBytesForTesting(uint64_t max_bytes) { L().max_bytes = max_bytes; }

}  // namespace zemractl::zmlog
