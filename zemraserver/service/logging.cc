#include "zemraserver/service/logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"
#include "zemraserver/common/log_text.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/service/service_paths.h"

namespace zemra {

namespace {

struct StdoutRedirect {
  std::mutex mu;
  win::HANDLE handle = nullptr;
  bool installed = false;
};

StdoutRedirect& redirect() {
  static StdoutRedirect r;
  return r;
}

bool valid(win::HANDLE h) { return h != nullptr && h != win::INVALID_HANDLE_VALUE; }

void write_handle(win::HANDLE h, const char* data, size_t len) {
  while (len > 0) {
    win::DWORD done = 0;
    win::DWORD chunk = static_cast<win::DWORD>(len > (1u << 20) ? (1u << 20) : len);
    if (!win::WriteFile(h, data, chunk, &done, nullptr) || done == 0) return;
    data += done;
    len -= done;
  }
}

// The console sink: lines in the library's default layout, written to the
// redirected standard output. Without colour: the target is a file.
class RedirectedStdoutSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    write_stdout_log(std::string(buf.data(), buf.size()));
  }
  void flush_() override {}
};

}  // namespace

void redirect_stdout() {
  auto& r = redirect();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.installed) return;
  r.installed = true;
  const std::string path = service_stdout_log_path();
  // Logs name drives, groups and requests: not for every local user.
  restrict_to_owner_and_group(path);
  // Opened for append: other processes (a "zemra_server -v" run by the
  // client) write to the same file, and every line must land after theirs.
  r.handle = win::CreateFileA(path.c_str(), win::FILE_APPEND_DATA,
                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                              win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!valid(r.handle)) {
    // The logger does not exist yet: say it on the real standard error.
    std::fprintf(stderr, "Failed to open %s: %u\n", path.c_str(),
                 static_cast<unsigned>(win::GetLastError()));
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char line[128];
  size_t n = std::strftime(line, sizeof line, "========[%Y-%m-%d.%X]========\n", &tm);
  write_handle(r.handle, line, n);
}

void close_stdout() {
  auto& r = redirect();
  std::lock_guard<std::mutex> g(r.mu);
  if (valid(r.handle)) win::CloseHandle(r.handle);
  r.handle = nullptr;
  r.installed = false;
}

void write_stdout_log(const std::string& text) {
  auto& r = redirect();
  std::lock_guard<std::mutex> g(r.mu);
  if (!r.installed) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  if (valid(r.handle)) write_handle(r.handle, text.data(), text.size());
}

std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::string& path, size_t file_size,
                                                        size_t files) {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t& name, std::FILE*) {
    restrict_to_owner_and_group(name);
  };
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, file_size, files, false,
                                                                handlers);
}

std::shared_ptr<spdlog::logger> create_server_logger() {
  auto console = std::make_shared<RedirectedStdoutSink>();
  console->set_level(spdlog::level::info);
  std::vector<spdlog::sink_ptr> sinks{console};
  const std::string path = service_log_path();
  try {
    auto file = make_log_file_sink(path, kLogFileSize, kLogFiles);
    file->set_level(spdlog::level::debug);
    sinks.push_back(file);
  } catch (const std::exception& e) {
    // The program still runs (the client reads "-v" from it); say why the
    // log file is missing.
    std::fprintf(stderr, "Cannot open log file %s: %s\n", path.c_str(), e.what());
  }
  spdlog::set_level(spdlog::level::debug);
  spdlog::drop(kLoggerName);  // a fallback logger made before the entry ran
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<EscapingFormatter>());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  return logger;
}

void shutdown_server_logger() { spdlog::shutdown(); }

}  // namespace zemra
