// The client's own log: one line per executed command line, in a
// size-rotating file under the install folder ("logs/zemractl.log").
//
// Line: "[2024-03-01 14:05:09.123] [INFO] zemractl[4242] message". A file
// that would grow past kMaxFileBytes is moved to
// "zemractl-<UTC time>.log" first; the 7 newest rotated files are kept.
#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zemractl::zmlog {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

inline constexpr uint64_t kMaxFileBytes = 104857600;
inline constexpr int kMaxBackups = 7;

const char* LevelTag(Level l);

// Sets up the writer for `path` (ClientLogPath() when empty), the threshold
// (info) and the logger's name "zemractl[<pid>]".
void New(const std::string& path = "");
void Free();

Level FileLogLvl();
void SetFileLogLvl(Level l);

void Write(Level l, const std::string& message);

template <typename... A>
void FileInfof(const std::string& format, const A&... args) {
  Write(Level::kInfo, fmt::sprintf(format, args...));
}
template <typename... A>
void FileDebugf(const std::string& format, const A&... args) {
  Write(Level::kDebug, fmt::sprintf(format, args...));
}

// For tests: the clock, and the size limit of one file.
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);
void SetMaxBytesForTesting(uint64_t max_bytes);

}  // namespace zemractl::zmlog
