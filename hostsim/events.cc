/*
 * Implements the event channel: post_event numbers each event under a lock file shared by the
 * host's processes, appends it as one JSON line, then publishes the number in the shared counter
 * and wakes sleepers. An EventReader reads lines past its last number, reopens the file when
 * rotation changes its inode, and otherwise sleeps on the counter.
 */
#include "hostsim/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "hostsim/host_files.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxEventBytes = 4ull << 20;

fs::path events_file(Host& host) { return host.dir() / "state" / "events.jsonl"; }

}  // namespace

uint64_t post_event(Host& host, json event) {
  fs::path file = events_file(host);
  std::atomic<uint64_t>* counter = host.shared().counter("events");
  uint64_t seq;
  {
    // Numbering, rotation and the append all happen under this lock, so lines in the file follow
    // sequence order even across processes.
    FileLock lock(host.dir() / "state" / "events.lock");
    seq = counter->load() + 1;
    event["seq"] = seq;
    event["pid"] = static_cast<int>(::getpid());
    struct stat st{};
    // The rename replaces any earlier events.jsonl.1 and its failure is ignored; the append below
    // then starts a fresh file.
    if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMaxEventBytes) {
      std::error_code ec;
      fs::rename(file, fs::path(file.string() + ".1"), ec);
    }
    // Invalid UTF-8 in the event is replaced rather than making dump throw.
    std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot append to " + file.string());
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
    // Published only once the line is in the file; the release store pairs with the acquire load
    // in next().
    counter->store(seq, std::memory_order_release);
  }
  wake_counter(counter);
  host.journal().record("HostEvent", event);
  return seq;
}

void post_interface_events(Host& host, const json& device, bool arrival) {
  for (const auto& i : section(device, "interfaces")) {
    if (!i.value("active", true)) continue;
    post_event(host, {{"kind", "interface"},
                      {"event", arrival ? 0x8000 : 0x8004},
                      {"class", i.value("class", std::string())},
                      {"path", i.value("path", std::string())}});
  }
}

EventReader::EventReader(Host& host) : host_(host) {
  // Under the channel's lock: no event falls between the count and the end
  // of the file.
  FileLock lock(host.dir() / "state" / "events.lock");
  // The count and the seek to the end are taken under the lock together, so only later events are
  // returned; with no file yet fd_ stays -1 until next() finds one.
  last_ = host_.shared().counter("events")->load();
  open_current();
  if (fd_ >= 0) ::lseek(fd_, 0, SEEK_END);
}

EventReader::~EventReader() {
  if (fd_ >= 0) ::close(fd_);
}

// On failure the old descriptor is kept; on success the inode marks which file is open and any
// partial line of the old one is dropped.
bool EventReader::open_current() {
  int fd = ::open(events_file(host_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  ::fstat(fd, &st);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  ino_ = st.st_ino;
  buf_.clear();
  return true;
}

bool EventReader::read_line(json& out) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      try {
        out = json::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      if (out.value("seq", uint64_t{0}) <= last_) continue;  // seen before a reopen
      return true;
    }
    if (fd_ < 0) return false;
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<json> EventReader::next(int timeout_ms) {
  std::atomic<uint64_t>* counter = host_.shared().counter("events");
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    uint64_t posted = counter->load(std::memory_order_acquire);
    if (posted > last_) {
      json e;
      if (read_line(e)) {
        last_ = e.value("seq", last_);
        return e;
      }
      // At the end of this file with more posted: it was rotated (or not yet
      // created when this reader began).
      struct stat st{};
      // Reopens only when a file exists and either none is open or its inode differs.
      if (::stat(events_file(host_).c_str(), &st) == 0 && (fd_ < 0 || st.st_ino != ino_)) {
        open_current();
        continue;
      }
    }
    // Consumes the wake request, so one wake() ends one next().
    if (woken_.exchange(false)) return std::nullopt;
    int wait = 100;
    if (timeout_ms >= 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Elapsed milliseconds: timeout 250 with 180 spent leaves a wait of 70; the wait never
      // exceeds 100 ms.
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= timeout_ms) return std::nullopt;
      wait = std::min<long>(wait, timeout_ms - spent);
    }
    if (posted > last_) {
      // Posted but not yet readable (the writer is between its count and
      // this reader's read): look again shortly.
      timespec ts{0, 1000000};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    // Sleeps while the counter still equals posted, for at most wait ms, so the timeout and wake()
    // are checked again.
    wait_counter(counter, posted, wait);
  }
}

void EventReader::wake() {
  woken_ = true;
  wake_counter(host_.shared().counter("events"));
}

}  // namespace hostsim
