#include "hostsim/durability.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "hostsim/host.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// Log layout: the header (magic, a stamp new with every header, the file's
// length at its last flush, the file's path), then per saved range its
// offset, its length and its old bytes. A range that was a hole of the file
// (never written, reads as zeros) has the hole bit in its length and no
// bytes. Saved ranges never overlap: each holds the range's bytes as they
// were at the last flush.
constexpr char kMagic[8] = {'Z', 'H', 'U', 'N', 'D', 'O', '2', '\0'};
constexpr uint64_t kHole = uint64_t{1} << 63;
constexpr size_t kStampAt = sizeof kMagic;
constexpr size_t kRecordHead = 2 * sizeof(uint64_t);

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
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

uint64_t new_stamp() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
  std::lock_guard<std::mutex> g(mu);
  uint64_t v = 0;
  while (v == 0) v = gen();
  return v;
}

std::string header(uint64_t old_size, const std::string& key, uint64_t stamp = new_stamp()) {
  std::string h(kMagic, sizeof kMagic);
  put<uint64_t>(h, stamp);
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
  bool hole;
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
  uint64_t stamp = 0;
  if (!get(s, at, stamp) || !get(s, at, out.old_size) || !get(s, at, key_len) ||
      s.size() - at < key_len)
    return false;
  out.key.assign(s, at, key_len);
  at += key_len;
  out.body = at;
  while (at < s.size()) {
    Undo u{};
    if (!get(s, at, u.offset) || !get(s, at, u.len)) break;
    u.hole = (u.len & kHole) != 0;
    u.len &= ~kHole;
    const uint64_t stored = u.hole ? 0 : u.len;
    if (s.size() - at < stored) break;
    u.at = at;
    at += stored;
    out.writes.push_back(u);
  }
  return true;
}

// A range that was a hole becomes one again; where the file system cannot
// punch holes, it reads back as zeros all the same.
void put_back_hole(int fd, uint64_t offset, uint64_t len) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(len)) == 0)
    return;
  static const std::vector<char> zeros(1 << 20, '\0');
  while (len) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, zeros.size()));
    ssize_t w = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    offset += static_cast<uint64_t>(w);
    len -= static_cast<uint64_t>(w);
  }
}

void clear_log(int fd) {
  if (::ftruncate(fd, 0) != 0) {
    // A log that cannot be emptied is put back once more at the next power
    // cut: the file then loses what was flushed since, which a test shows.
  }
}

}  // namespace

// A file's log as this process keeps it open for its writes: the log's
// descriptor stays open, the lock is taken per write (the mutex for the
// threads of this process, which share the descriptor, flock for the
// others). What the log holds is remembered between writes, so that a range
// saved since the last flush is not read and saved again: the log needs
// only a range's oldest bytes. That memory holds while the log carries the
// stamp of the header this process knew and has the length it left it
// with; otherwise the records it does not know are read again (another
// process wrote to the file, or flushed it).
struct WriteRecord::Log {
  std::mutex mu;
  std::string key;
  int fd = -1;
  uint64_t stamp = 0;  // 0: nothing known
  uint64_t end = 0;
  uint64_t old_size = 0;
  uint64_t saved_bytes = 0;            // old bytes held in the log
  std::map<uint64_t, uint64_t> saved;  // start -> end of the saved ranges
  // The file opened for reading: holes are found and old bytes read through
  // it, whatever the writer's handle allows.
  int probe = -1;
  dev_t probe_dev = 0;
  ino_t probe_ino = 0;
  std::vector<char> buf;
  ~Log() {
    if (fd >= 0) ::close(fd);
    if (probe >= 0) ::close(probe);
  }
  void forget() {
    stamp = end = old_size = saved_bytes = 0;
    saved.clear();
  }
};

namespace {

struct OpenLogs {
  explicit OpenLogs(Host&) {}
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<WriteRecord::Log>> by_file;
};

}  // namespace

namespace {

// Finds what the log holds past what this process knows of it, or all of
// it when the log is not the one it knew; a torn last record (its writer
// died while appending it, before its write reached the file) is cut off,
// so that records appended after it stay readable. False for a log that is
// not one.
bool refresh(WriteRecord::Log& log, uint64_t end) {
  char head[sizeof kMagic + 2 * sizeof(uint64_t)];
  if (!pread_all(log.fd, head, sizeof head, 0) || std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return false;
  uint64_t stamp = 0, old_size = 0;
  std::memcpy(&stamp, head + kStampAt, sizeof stamp);
  std::memcpy(&old_size, head + kStampAt + sizeof stamp, sizeof old_size);
  if (stamp == log.stamp && end == log.end) return true;
  uint64_t at = log.end;
  if (stamp != log.stamp || end < log.end) {
    log.forget();
    uint32_t key_len = 0;
    if (!pread_all(log.fd, &key_len, sizeof key_len, sizeof head)) return false;
    at = sizeof head + sizeof key_len + key_len;
    if (at > end) return false;
    log.stamp = stamp;
    log.old_size = old_size;
  }
  while (at < end) {
    uint64_t rec[2];
    if (end - at < kRecordHead || !pread_all(log.fd, rec, sizeof rec, at)) break;
    const bool hole = (rec[1] & kHole) != 0;
    const uint64_t len = rec[1] & ~kHole, stored = hole ? 0 : len;
    if (end - at - kRecordHead < stored) break;
    if (len) log.saved[rec[0]] = rec[0] + len;
    log.saved_bytes += stored;
    at += kRecordHead + stored;
  }
  if (at < end && ::ftruncate(log.fd, static_cast<off_t>(at)) != 0) return false;
  log.end = at;
  return true;
}

// The parts of [from, to) that no saved range covers.
std::vector<std::pair<uint64_t, uint64_t>> unsaved(const WriteRecord::Log& log, uint64_t from,
                                                   uint64_t to) {
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  auto it = log.saved.upper_bound(from);
  if (it != log.saved.begin()) {
    auto prev = std::prev(it);
    if (prev->second > from) from = std::min(prev->second, to);
  }
  for (; from < to && it != log.saved.end() && it->first < to; ++it) {
    if (it->first > from) gaps.emplace_back(from, it->first);
    from = std::max(from, std::min(it->second, to));
  }
  if (from < to) gaps.emplace_back(from, to);
  return gaps;
}

void note_saved(WriteRecord::Log& log, uint64_t from, uint64_t to) {
  // Joined with a range that ends where this one starts, so that a file
  // written in order keeps one entry.
  auto it = log.saved.lower_bound(from);
  if (it != log.saved.begin()) {
    auto prev = std::prev(it);
    if (prev->second == from) {
      prev->second = to;
      if (it != log.saved.end() && it->first == to) {
        prev->second = it->second;
        log.saved.erase(it);
      }
      return;
    }
  }
  if (it != log.saved.end() && it->first == to) {
    const uint64_t e = it->second;
    log.saved.erase(it);
    log.saved[from] = e;
    return;
  }
  log.saved[from] = to;
}

// The file open for reading, for finding holes and reading old bytes; -1
// when it cannot be opened (the caller's handle is used then).
int probe_for(WriteRecord::Log& log, const fs::path& file, const struct stat& st) {
  if (log.probe >= 0 && log.probe_dev == st.st_dev && log.probe_ino == st.st_ino) return log.probe;
  if (log.probe >= 0) ::close(log.probe);
  log.probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat ps{};
  if (log.probe >= 0 && (::fstat(log.probe, &ps) != 0 || ps.st_dev != st.st_dev || ps.st_ino != st.st_ino)) {
    ::close(log.probe);
    log.probe = -1;
  }
  log.probe_dev = st.st_dev;
  log.probe_ino = st.st_ino;
  return log.probe;
}

// Appends a record of [from, to): a hole without bytes, data with the
// file's bytes, copied inside the kernel where it can. False when the log
// could not take it whole (the log is then as it was).
bool append(WriteRecord::Log& log, int src, uint64_t from, uint64_t to, bool hole) {
  const uint64_t len = to - from;
  uint64_t head[2] = {from, hole ? (len | kHole) : len};
  const uint64_t at = log.end;
  bool ok = false;
  if (hole) {
    ok = ::pwrite(log.fd, head, sizeof head, static_cast<off_t>(at)) == ssize_t(sizeof head);
  } else {
    if (::pwrite(log.fd, head, sizeof head, static_cast<off_t>(at)) == ssize_t(sizeof head)) {
      loff_t in = static_cast<loff_t>(from), out = static_cast<loff_t>(at + kRecordHead);
      uint64_t left = len;
      while (left) {
        ssize_t n = ::copy_file_range(src, &in, log.fd, &out, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<uint64_t>(n);
      }
      ok = left == 0;
      if (!ok && left == len) {
        // No copy between these files: through memory.
        log.buf.resize(len);
        ok = pread_all(src, log.buf.data(), len, from) &&
             ::pwrite(log.fd, log.buf.data(), len, static_cast<off_t>(at + kRecordHead)) == ssize_t(len);
      }
    }
  }
  if (!ok) {
    (void)::ftruncate(log.fd, static_cast<off_t>(at));
    return false;
  }
  log.end = at + kRecordHead + (hole ? 0 : len);
  if (!hole) log.saved_bytes += len;
  note_saved(log, from, to);
  return true;
}

// Saves the parts of [from, to) that are not saved yet: a hole where one
// starts with a hole, the rest with its bytes. Only the start of the data is
// looked for: where data ends can be far past the range, and some file
// systems find it page by page.
void save(WriteRecord::Log& log, int src, bool find_holes, uint64_t from, uint64_t to) {
  for (auto [s, e] : unsaved(log, from, to)) {
    uint64_t data = s;
    if (find_holes) {
      off_t d = ::lseek(src, static_cast<off_t>(s), SEEK_DATA);
      if (d < 0 && errno == ENXIO) d = static_cast<off_t>(e);
      if (d >= 0) data = std::min<uint64_t>(static_cast<uint64_t>(d), e);
    }
    if (data > s && !append(log, src, s, data, true)) return;
    if (data < e && !append(log, src, data, e, false)) return;
  }
}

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
  Log& l = *log_;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t end = file_size(l.fd);
  if (end == 0 || !refresh(l, end)) l.forget();
  if (l.stamp != 0 && (l.saved_bytes > kMaxUnflushed || len > kMaxUnflushed)) {
    // A cache holds only so much: what it held has reached the medium. A
    // write larger than the cache (a Write Zeroes or a deallocation of a
    // large range) goes through it to the medium as well.
    clear_log(l.fd);
    l.forget();
  }
  if (len > kMaxUnflushed) return;
  if (l.stamp == 0) {
    clear_log(l.fd);
    const uint64_t stamp = new_stamp();
    const std::string h = header(size, l.key, stamp);
    if (::pwrite(l.fd, h.data(), h.size(), 0) != ssize_t(h.size())) {
      clear_log(l.fd);
      return;
    }
    l.stamp = stamp;
    l.end = h.size();
    l.old_size = size;
  }
  // Bytes past the length at the last flush need no saving: the file gets
  // that length back. Nor do bytes past its end now, which it does not have.
  const uint64_t limit = std::min(size, l.old_size);
  if (offset >= limit) return;
  int src = probe_for(l, file, st);
  const bool own = src >= 0;
  if (!own) src = fd;
  save(l, src, own, offset, std::min(offset + std::min(len, limit - offset), limit));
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
          if (u->hole) {
            put_back_hole(fd, u->offset, u->len);
            continue;
          }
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
