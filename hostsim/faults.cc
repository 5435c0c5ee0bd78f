// Failure injection: in-process rules and the host folder's faults.json.
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hostsim/host.h"
#include "hostsim/host_files.h"

namespace hostsim {

namespace fs = std::filesystem;

const char* to_string(FaultMode m) {
  switch (m) {
    case FaultMode::kImmediate: return "immediate";
    case FaultMode::kPending: return "pending";
    case FaultMode::kPendingOk: return "pending_ok";
    case FaultMode::kPartial: return "partial";
    case FaultMode::kDelay: return "delay";
  }
  return "immediate";
}

static FaultMode mode_from(const std::string& s) {
  if (s == "pending") return FaultMode::kPending;
  if (s == "pending_ok") return FaultMode::kPendingOk;
  if (s == "partial") return FaultMode::kPartial;
  if (s == "delay") return FaultMode::kDelay;
  if (s == "immediate" || s.empty()) return FaultMode::kImmediate;
  throw std::runtime_error("unknown fault mode: " + s);
}

json to_json(const FaultRule& r) {
  json j{{"op", r.op},       {"target", r.target}, {"mode", to_string(r.mode)},
         {"error", r.error}, {"count", r.count},   {"skip", r.skip}};
  if (r.mode == FaultMode::kDelay) j["delay_ms"] = r.delay_ms;
  if (r.block >= 0) j["block"] = r.block;
  return j;
}

FaultRule fault_from_json(const json& j) {
  FaultRule r;
  r.op = j.value("op", std::string());
  r.target = j.value("target", std::string());
  r.mode = mode_from(j.value("mode", std::string("immediate")));
  r.error = j.value("error", 31u);
  r.count = j.value("count", 1);
  r.skip = j.value("skip", 0);
  r.delay_ms = j.value("delay_ms", -1);
  r.block = j.value("block", int64_t{-1});
  return r;
}

// Every way the rules file can be replaced, rewritten, touched or removed
// by a process of the host, except plain writes: the journal beside it is
// appended on every request, and a rewrite in place ends with a close.
constexpr uint32_t kWatchedChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Forks of this process so far, as its children count them.
static std::atomic<uint64_t> g_forks{0};

Faults::Faults(fs::path file) : file_(std::move(file)) {
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });
  (void)registered;
  watch_locked();
}

void Faults::watch_locked() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
  watch_forks_ = g_forks.load();
  file_dirty_ = true;
  // Without notices (none left for this user, a folder that is not there
  // yet) the file is looked at on every request, as before.
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd_ >= 0 && ::inotify_add_watch(watch_fd_, file_.parent_path().c_str(), kWatchedChanges) < 0) {
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
}

Faults::~Faults() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

// The kernel queues a notice when the change is made, so a change that
// another process finished before this request began is always seen here.
bool Faults::file_may_have_changed_locked() {
  if (watch_forks_ != g_forks.load()) watch_locked();
  if (watch_fd_ < 0) return true;
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  const std::string name = file_.filename().string();
  bool lost = false;
  while (true) {
    const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lost = n == 0 || errno != EAGAIN;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        file_dirty_ = true;
        // Notices were dropped, or the folder itself went away.
        if (!(ev->mask & IN_Q_OVERFLOW)) lost = true;
      } else if (ev->len > 0 && name == ev->name) {
        file_dirty_ = true;
      }
    }
  }
  if (lost) {
    // No more notices come for this folder: back to looking every time.
    ::close(watch_fd_);
    watch_fd_ = -1;
    return true;
  }
  const bool dirty = file_dirty_;
  file_dirty_ = false;
  return dirty;
}

void Faults::reload_locked() {
  if (!file_may_have_changed_locked()) return;
  struct stat st{};
  if (::stat(file_.c_str(), &st) != 0) {
    if (file_seen_) {
      file_rules_.clear();
      ++file_epoch_;
    }
    file_seen_ = false;
    return;
  }
  // The tool replaces the file by a rename, and two rewrites can fall within
  // one tick of the file system's clock: the file's identity and size tell
  // them apart where the time alone does not.
  FileStamp stamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  if (file_seen_ && stamp == file_stamp_) return;
  file_seen_ = true;
  file_stamp_ = stamp;
  ++file_epoch_;
  file_rules_.clear();
  std::string text;
  if (!read_whole(file_, text)) return;
  try {
    json j = json::parse(text);
    const json& list = j.is_object() ? j.value("rules", json::array()) : j;
    for (const auto& r : list) file_rules_.push_back(fault_from_json(r));
  } catch (const std::exception&) {
    // An unreadable rules file injects nothing.
    file_rules_.clear();
  }
}

// Blocks a request covers; none for requests that name no blocks.
struct BlockRange {
  bool any = false;
  uint64_t first = 0, count = 0;
  bool holds(int64_t block) const {
    if (block < 0) return true;
    return any && uint64_t(block) >= first && uint64_t(block) - first < count;
  }
};

static bool take(std::vector<FaultRule>& rules, std::string_view op, std::string_view target,
                 const BlockRange& range, std::optional<FaultRule>& out) {
  for (auto& r : rules) {
    if (r.op != op || r.count == 0 || !range.holds(r.block)) continue;
    if (!r.target.empty() && target.find(r.target) == std::string_view::npos) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.count > 0) --r.count;
    out = r;
    return true;
  }
  return false;
}

std::optional<FaultRule> Faults::check(std::string_view op, std::string_view target) {
  return check(op, target, false, 0, 0);
}

std::optional<FaultRule> Faults::check(std::string_view op, std::string_view target, uint64_t first,
                                       uint64_t count) {
  return check(op, target, true, first, count);
}

std::optional<FaultRule> Faults::check(std::string_view op, std::string_view target, bool ranged,
                                       uint64_t first, uint64_t count) {
  const BlockRange range{ranged, first, count};
  std::unique_lock<std::mutex> g(mu_);
  std::optional<FaultRule> out;
  bool from_file = false;
  if (!take(rules_, op, target, range, out)) {
    reload_locked();
    from_file = take(file_rules_, op, target, range, out);
  }
  if (!out || out->mode != FaultMode::kDelay) return out;
  // A delayed request is answered as usual once its time is up; one delayed
  // without end waits until its rules are cleared (faults-clear, or the
  // rules file replaced or removed).
  const uint64_t cleared = cleared_, epoch = file_epoch_;
  auto gone = [&] {
    if (from_file) {
      reload_locked();
      return file_epoch_ != epoch;
    }
    return cleared_ != cleared;
  };
  if (out->delay_ms >= 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(out->delay_ms);
    cv_.wait_until(g, until, [&] { return cleared_ != cleared; });
  } else {
    while (!gone()) cv_.wait_for(g, std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace hostsim
