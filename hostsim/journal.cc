// The journal of what the host was asked, and the appended logs of the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "hostsim/host.h"
#include "hostsim/host_files.h"

namespace hostsim {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
AppendLog::AppendLog(fs::path file, uint64_t max_bytes) : file_(std::move(file)), max_bytes_(max_bytes) {}

AppendLog::~AppendLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendLog::set_max_bytes(uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  max_bytes_ = n;
}

void AppendLog::reopen_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct stat st{};
  ino_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? st.st_ino : 0;
  since_check_ = 0;
}

void AppendLog::append(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) reopen_locked();
  // Every so often: has another process rotated the file, or is it due?
  if (since_check_ >= kCheckBytes) {
    since_check_ = 0;
    struct stat st{};
    if (::stat(file_.c_str(), &st) != 0 || st.st_ino != ino_) {
      reopen_locked();
    } else if (static_cast<uint64_t>(st.st_size) >= max_bytes_) {
      FileLock lock(fs::path(file_.string() + ".lock"));
      struct stat again{};
      // Another process may have rotated it while this one waited.
      if (::stat(file_.c_str(), &again) == 0 && again.st_ino == ino_) {
        std::error_code ec;
        fs::rename(file_, fs::path(file_.string() + ".1"), ec);
      }
      reopen_locked();
    }
  }
  if (fd_ < 0) return;
  // One write of a whole line with O_APPEND keeps lines of several processes
  // apart.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  since_check_ += line.size();
}

std::vector<json> AppendLog::read(const fs::path& file) {
  std::vector<json> out;
  for (const fs::path& p : {fs::path(file.string() + ".1"), file}) {
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      try {
        out.push_back(json::parse(line));
      } catch (const std::exception&) {
        // A torn last line of a killed process is skipped.
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
Journal::Journal(fs::path file) : log_(std::move(file), kDefaultFileBytes) {}

void Journal::keep_entries(uint64_t max_bytes) {
  std::lock_guard<std::mutex> g(mu_);
  keep_bytes_ = max_bytes;
  while (kept_bytes_ > keep_bytes_ && !entries_.empty()) {
    kept_bytes_ -= entries_.front().second;
    entries_.pop_front();
  }
}

void Journal::set_payload_limit(size_t bytes) { payload_limit_.store(bytes); }

void Journal::record(std::string_view op, json detail) {
  // An object detail becomes the entry itself: its fields are not copied
  // one by one into another object.
  json e = json::object();
  if (detail.is_object()) {
    e = std::move(detail);
  } else if (!detail.is_null()) {
    e["detail"] = std::move(detail);
  }
  std::lock_guard<std::mutex> g(mu_);
  // Set last: a detail field of the same name never hides them.
  e["seq"] = ++seq_;
  e["pid"] = static_cast<int>(::getpid());
  e["op"] = std::string(op);
  std::string line = e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  log_.append(line);
  if (keep_bytes_ == 0) return;
  entries_.emplace_back(std::move(e), line.size());
  kept_bytes_ += line.size();
  while (kept_bytes_ > keep_bytes_ && entries_.size() > 1) {
    kept_bytes_ -= entries_.front().second;
    entries_.pop_front();
  }
}

std::vector<json> Journal::entries(std::string_view op) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<json> out;
  for (const auto& e : entries_)
    if (op.empty() || e.first.value("op", std::string()) == op) out.push_back(e.first);
  return out;
}

void Journal::clear() {
  std::lock_guard<std::mutex> g(mu_);
  entries_.clear();
  kept_bytes_ = 0;
}

std::vector<json> Journal::read_file(const fs::path& file) { return AppendLog::read(file); }

std::string Journal::payload(const void* data, size_t len) const {
  return hex(data, len, payload_limit_.load());
}

}  // namespace hostsim
