#include "hostsim/durability.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "hostsim/host.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// Log layout: the header (magic, the file's length at its last flush, the
// file's path), then per write its offset, the count of saved bytes and the
// bytes.
constexpr char kMagic[8] = {'Z', 'H', 'U', 'N', 'D', 'O', '1', '\0'};

// Past this many logged bytes a file's older writes count as written back,
// as a drive's or the file system's cache writes back when it fills.
constexpr uint64_t kMaxUnflushed = uint64_t{64} << 20;
// Logs a process keeps open for writing.
constexpr size_t kKeptLogs = 256;

fs::path log_dir(Host& host) { return host.dir() / "state" / "unflushed"; }

std::string key_of(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  return (ec ? file : abs).lexically_normal().string();
}

fs::path log_path(Host& host, const std::string& key) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.undo", static_cast<unsigned long long>(h));
  return log_dir(host) / name;
}

// An open log (created with its folder when missing); -1 when it cannot be
// had.
int open_log(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  return fd;
}

// An open, exclusively locked log; -1 when it cannot be had.
int open_locked(const fs::path& p) {
  int fd = open_log(p);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

uint64_t file_size(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool pread_all(int fd, void* data, size_t len, uint64_t offset) {
  char* p = static_cast<char*>(data);
  while (len) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string header(uint64_t old_size, const std::string& key) {
  std::string h(kMagic, sizeof kMagic);
  put<uint64_t>(h, old_size);
  put<uint32_t>(h, static_cast<uint32_t>(key.size()));
  h += key;
  return h;
}

std::string read_log(int fd) {
  std::string out(file_size(fd), '\0');
  if (!out.empty() && !pread_all(fd, out.data(), out.size(), 0)) out.clear();
  return out;
}

struct Undo {
  uint64_t offset;
  size_t at;  // of the saved bytes in the log
  uint64_t len;
};

struct ParsedLog {
  uint64_t old_size = 0;
  std::string key;
  size_t body = 0;  // where the records start
  std::vector<Undo> writes;
};

template <class T>
bool get(const std::string& s, size_t& at, T& v) {
  if (s.size() - at < sizeof v) return false;
  std::memcpy(&v, s.data() + at, sizeof v);
  at += sizeof v;
  return true;
}

// False for a log that is not one; a torn last record (the writer died
// while appending it, before its write reached the file) is left out.
bool parse(const std::string& s, ParsedLog& out) {
  if (s.size() < sizeof kMagic || std::memcmp(s.data(), kMagic, sizeof kMagic) != 0) return false;
  size_t at = sizeof kMagic;
  uint32_t key_len = 0;
  if (!get(s, at, out.old_size) || !get(s, at, key_len) || s.size() - at < key_len) return false;
  out.key.assign(s, at, key_len);
  at += key_len;
  out.body = at;
  while (at < s.size()) {
    Undo u{};
    if (!get(s, at, u.offset) || !get(s, at, u.len) || s.size() - at < u.len) break;
    u.at = at;
    at += u.len;
    out.writes.push_back(u);
  }
  return true;
}

void clear_log(int fd) {
  if (::ftruncate(fd, 0) != 0) {
    // A log that cannot be emptied is put back once more at the next power
    // cut: the file then loses what was flushed since, which a test shows.
  }
}

}  // namespace

// A file's log as this process keeps it open for its writes: the lock file
// descriptor stays open, the lock is taken per write (the mutex for the
// threads of this process, which share the descriptor, flock for the
// others).
struct WriteRecord::Log {
  std::mutex mu;
  std::string key;
  int fd = -1;
  ~Log() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

struct OpenLogs {
  explicit OpenLogs(Host&) {}
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<WriteRecord::Log>> by_file;
};

}  // namespace

WriteRecord::WriteRecord(Host& host, const fs::path& file, int fd, uint64_t offset, uint64_t len) {
  if (fd < 0 || len == 0) return;
  std::shared_ptr<Log> log;
  {
    auto& open = host.state<OpenLogs>();
    std::lock_guard<std::mutex> g(open.mu);
    // Files written once (reports, temporaries of other names) do not pile
    // up descriptors: past a bound the kept logs start again.
    if (open.by_file.size() >= kKeptLogs && !open.by_file.count(file.native())) open.by_file.clear();
    auto& slot = open.by_file[file.native()];
    if (!slot) {
      auto l = std::make_shared<Log>();
      l->key = key_of(file);
      l->fd = open_log(log_path(host, l->key));
      if (l->fd < 0) {
        open.by_file.erase(file.native());
        return;  // untracked; tried again at the next write
      }
      slot = std::move(l);
    }
    log = slot;
  }
  log->mu.lock();
  while (::flock(log->fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      log->mu.unlock();
      return;
    }
  }
  log_ = std::move(log);
  const int log_fd = log_->fd;
  const std::string& key = log_->key;
  const uint64_t size = file_size(fd);
  std::string rec;
  uint64_t logged = file_size(log_fd);
  if (logged > kMaxUnflushed || len > kMaxUnflushed) {
    // A cache holds only so much: what it held has reached the medium. A
    // write larger than the cache (a Write Zeroes or a deallocation of a
    // large range) goes through it to the medium as well.
    clear_log(log_fd);
    logged = 0;
    if (len > kMaxUnflushed) return;
  }
  if (logged == 0) rec = header(size, key);
  const uint64_t have = offset >= size ? 0 : std::min(len, size - offset);
  put<uint64_t>(rec, offset);
  put<uint64_t>(rec, have);
  const size_t at = rec.size();
  rec.resize(at + have);
  bool read = have == 0 || pread_all(fd, rec.data() + at, have, offset);
  if (!read && errno == EBADF) {
    // A handle opened for writing only: read the old bytes through one of
    // our own.
    int rd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    read = rd >= 0 && pread_all(rd, rec.data() + at, have, offset);
    if (rd >= 0) ::close(rd);
  }
  if (!read) {
    // Nothing to give back for a range that cannot be read.
    rec.resize(at - sizeof(uint64_t));
    put<uint64_t>(rec, 0);
  }
  (void)write_all(log_fd, rec.data(), rec.size());
}

WriteRecord::~WriteRecord() {
  if (!log_) return;
  ::flock(log_->fd, LOCK_UN);
  log_->mu.unlock();
}

void note_flushed(Host& host, const fs::path& file) {
  const fs::path p = log_path(host, key_of(file));
  std::error_code ec;
  if (!fs::exists(p, ec)) return;
  int fd = open_locked(p);
  if (fd < 0) return;
  clear_log(fd);
  ::close(fd);
}

void note_removed(Host& host, const fs::path& file) { note_flushed(host, file); }

void note_renamed(Host& host, const fs::path& from, const fs::path& to) {
  const std::string from_key = key_of(from), to_key = key_of(to);
  const fs::path fp = log_path(host, from_key), tp = log_path(host, to_key);
  if (fp == tp) return;
  std::error_code ec;
  const bool from_logged = fs::exists(fp, ec);
  if (!from_logged && !fs::exists(tp, ec)) return;
  // Two logs are locked in name order, so that two renames never wait on
  // each other.
  const bool from_first = fp < tp;
  int first = open_locked(from_first ? fp : tp);
  int second = first < 0 ? -1 : open_locked(from_first ? tp : fp);
  if (second < 0) {
    if (first >= 0) ::close(first);
    return;
  }
  const int f = from_first ? first : second, t = from_first ? second : first;
  const std::string s = read_log(f);
  ParsedLog parsed;
  clear_log(t);
  if (parse(s, parsed)) {
    std::string moved = header(parsed.old_size, to_key);
    moved.append(s, parsed.body, std::string::npos);
    (void)write_all(t, moved.data(), moved.size());
  }
  clear_log(f);
  ::close(first);
  ::close(second);
}

int drop_unflushed(Host& host) {
  int changed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir(host), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".undo") continue;
    int log = open_locked(it->path());
    if (log < 0) continue;
    const std::string s = read_log(log);
    ParsedLog parsed;
    if (!s.empty() && parse(s, parsed)) {
      int fd = ::open(parsed.key.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        for (auto u = parsed.writes.rbegin(); u != parsed.writes.rend(); ++u) {
          const char* p = s.data() + u->at;
          uint64_t done = 0;
          while (done < u->len) {
            ssize_t n = ::pwrite(fd, p + done, u->len - done, static_cast<off_t>(u->offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<uint64_t>(n);
          }
        }
        if (file_size(fd) != parsed.old_size) (void)::ftruncate(fd, static_cast<off_t>(parsed.old_size));
        ::fsync(fd);
        ::close(fd);
        ++changed;
      }
    }
    clear_log(log);
    ::close(log);
  }
  return changed;
}

}  // namespace hostsim
