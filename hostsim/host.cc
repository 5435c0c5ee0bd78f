#include "hostsim/host.h"

#include "hostsim/handles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hostsim {

namespace fs = std::filesystem;

namespace {

const char* mode_name(FaultMode m) {
  switch (m) {
    case FaultMode::kImmediate: return "immediate";
    case FaultMode::kPending: return "pending";
    case FaultMode::kPendingOk: return "pending_ok";
    case FaultMode::kPartial: return "partial";
  }
  return "immediate";
}

FaultMode mode_from(const std::string& s) {
  if (s == "pending") return FaultMode::kPending;
  if (s == "pending_ok") return FaultMode::kPendingOk;
  if (s == "partial") return FaultMode::kPartial;
  if (s == "immediate" || s.empty()) return FaultMode::kImmediate;
  throw std::runtime_error("unknown fault mode: " + s);
}

bool read_whole(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Writes a file through a temporary beside it and a rename, so that readers
// in other processes never see a half-written file.
void write_whole(const fs::path& p, const std::string& bytes) {
  fs::path tmp = p;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

// An exclusive advisory lock on a lock file, held while alive.
class FileLock {
 public:
  explicit FileLock(const fs::path& p) {
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::mutex g_current_mu;
std::shared_ptr<Host> g_current;
bool g_current_set = false;

}  // namespace

// ---------------------------------------------------------------------------
json to_json(const FaultRule& r) {
  return json{{"op", r.op},       {"target", r.target}, {"mode", mode_name(r.mode)},
              {"error", r.error}, {"count", r.count},   {"skip", r.skip}};
}

FaultRule fault_from_json(const json& j) {
  FaultRule r;
  r.op = j.value("op", std::string());
  r.target = j.value("target", std::string());
  r.mode = mode_from(j.value("mode", std::string("immediate")));
  r.error = j.value("error", 31u);
  r.count = j.value("count", 1);
  r.skip = j.value("skip", 0);
  return r;
}

Faults::Faults(fs::path file) : file_(std::move(file)) {}

void Faults::add(FaultRule rule) {
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back(std::move(rule));
}

void Faults::clear() {
  std::lock_guard<std::mutex> g(mu_);
  rules_.clear();
}

void Faults::reload_locked() {
  struct stat st{};
  if (::stat(file_.c_str(), &st) != 0) {
    if (file_seen_) file_rules_.clear();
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

static bool take(std::vector<FaultRule>& rules, std::string_view op, std::string_view target,
                 std::optional<FaultRule>& out) {
  for (auto& r : rules) {
    if (r.op != op || r.count == 0) continue;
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
  std::lock_guard<std::mutex> g(mu_);
  std::optional<FaultRule> out;
  if (take(rules_, op, target, out)) return out;
  reload_locked();
  take(file_rules_, op, target, out);
  return out;
}

// ---------------------------------------------------------------------------
Journal::Journal(fs::path file) : file_(std::move(file)) {}

void Journal::record(std::string_view op, json detail) {
  json e = json::object();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (detail.is_object()) {
      for (auto it = detail.begin(); it != detail.end(); ++it) e[it.key()] = it.value();
    } else if (!detail.is_null()) {
      e["detail"] = std::move(detail);
    }
    // Set last: a detail field of the same name never hides them.
    e["seq"] = ++seq_;
    e["pid"] = static_cast<int>(::getpid());
    e["op"] = std::string(op);
    entries_.push_back(e);
    if (entries_.size() > kMaxEntries) entries_.pop_front();
    // One write of a whole line with O_APPEND keeps lines of several
    // processes apart.
    std::string line = e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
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
    }
  }
}

std::vector<json> Journal::entries(std::string_view op) const {
  std::lock_guard<std::mutex> g(mu_);
  if (op.empty()) return std::vector<json>(entries_.begin(), entries_.end());
  std::vector<json> out;
  for (const auto& e : entries_)
    if (e.value("op", std::string()) == op) out.push_back(e);
  return out;
}

void Journal::clear() {
  std::lock_guard<std::mutex> g(mu_);
  entries_.clear();
}

std::vector<json> Journal::read_file(const fs::path& file) {
  std::vector<json> out;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    try {
      out.push_back(json::parse(line));
    } catch (const std::exception&) {
      // A torn last line of a killed process is skipped.
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
Host::Host(fs::path dir)
    : dir_(std::move(dir)), journal_(dir_ / "journal.jsonl"), faults_(dir_ / "faults.json") {
  std::string text;
  if (!read_whole(dir_ / "machine.json", text))
    throw std::runtime_error("no machine.json in host folder " + dir_.string());
  try {
    machine_ = json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot parse " + (dir_ / "machine.json").string() + ": " + e.what());
  }
  std::error_code ec;
  machine_mtime_ = fs::last_write_time(dir_ / "machine.json", ec);
  ensure_modules_registered();
}

static void create_backing_files(const fs::path& dir, const json& machine) {
  if (!machine.contains("disks")) return;
  for (const auto& d : machine["disks"]) {
    if (!d.contains("file")) continue;
    fs::path p = dir / d["file"].get<std::string>();
    fs::create_directories(p.parent_path());
    uint64_t size = d.value("size", uint64_t{0});
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) == size) continue;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create backing file " + p.string());
    int rc = ::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot size backing file " + p.string());
  }
}

std::shared_ptr<Host> Host::create(const fs::path& dir, const json& machine) {
  fs::create_directories(dir);
  fs::path abs = fs::absolute(dir);
  fs::remove_all(abs / "state");
  fs::remove(abs / "journal.jsonl");
  fs::remove(abs / "faults.json");
  fs::create_directories(abs / "state");
  fs::create_directories(abs / "disks");
  write_whole(abs / "machine.json", machine.dump(2));
  create_backing_files(abs, machine);
  return std::make_shared<Host>(abs);
}

std::shared_ptr<Host> Host::open(const fs::path& dir) {
  fs::path abs = fs::absolute(dir);
  auto h = std::make_shared<Host>(abs);
  fs::create_directories(abs / "state");
  return h;
}

std::shared_ptr<Host> Host::current() {
  std::lock_guard<std::mutex> g(g_current_mu);
  if (g_current || g_current_set) return g_current;
  const char* env = std::getenv(kHostEnv);
  if (env && *env) {
    g_current = Host::open(env);
    g_current_set = true;
  }
  return g_current;
}

void Host::set_current(std::shared_ptr<Host> host) {
  std::lock_guard<std::mutex> g(g_current_mu);
  g_current = std::move(host);
  g_current_set = g_current != nullptr;
}

json Host::machine() const {
  std::lock_guard<std::mutex> g(mu_);
  // Another process (the tool) may have changed the description.
  std::error_code ec;
  auto mtime = fs::last_write_time(dir_ / "machine.json", ec);
  if (!ec && mtime != machine_mtime_) {
    std::string text;
    if (read_whole(dir_ / "machine.json", text)) {
      try {
        machine_ = json::parse(text);
        machine_mtime_ = mtime;
      } catch (const std::exception&) {
        // Half-replaced by a foreign writer: keep the last good copy.
      }
    }
  }
  return machine_;
}

void Host::update_machine(const std::function<void(json&)>& fn, bool save) {
  (void)machine();  // pick up foreign changes first
  std::lock_guard<std::mutex> g(mu_);
  fn(machine_);
  if (save) {
    FileLock lock(dir_ / "machine.lock");
    write_whole(dir_ / "machine.json", machine_.dump(2));
    std::error_code ec;
    machine_mtime_ = fs::last_write_time(dir_ / "machine.json", ec);
  }
}

json Host::load_state(std::string_view name) const {
  fs::path p = dir_ / "state" / (std::string(name) + ".json");
  FileLock lock(dir_ / "state" / (std::string(name) + ".lock"));
  std::string text;
  if (!read_whole(p, text) || text.empty()) return json::object();
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return json::object();
  }
}

void Host::save_state(std::string_view name, const json& value) const {
  fs::create_directories(dir_ / "state");
  FileLock lock(dir_ / "state" / (std::string(name) + ".lock"));
  write_whole(dir_ / "state" / (std::string(name) + ".json"), value.dump(2));
}

void Host::update_state(std::string_view name, const std::function<void(json&)>& fn) const {
  fs::create_directories(dir_ / "state");
  fs::path p = dir_ / "state" / (std::string(name) + ".json");
  FileLock lock(dir_ / "state" / (std::string(name) + ".lock"));
  json value = json::object();
  std::string text;
  if (read_whole(p, text) && !text.empty()) {
    try {
      value = json::parse(text);
    } catch (const std::exception&) {
      value = json::object();
    }
  }
  fn(value);
  write_whole(p, value.dump(2));
}

// ---------------------------------------------------------------------------
ScopedHost::ScopedHost(const json& machine) {
  fs::path base = fs::temp_directory_path();
  std::string templ = (base / "zemra-host-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  host_ = Host::create(fs::path(buf.data()), machine);
  {
    std::lock_guard<std::mutex> g(g_current_mu);
    previous_ = g_current;
  }
  Host::set_current(host_);
}

ScopedHost::~ScopedHost() {
  Host::set_current(previous_);
  std::error_code ec;
  fs::path dir = host_->dir();
  host_.reset();
  fs::remove_all(dir, ec);
}

std::string hex(const void* data, size_t len, size_t max) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  size_t n = len < max ? len : max;
  std::string out;
  out.reserve(n * 2 + 8);
  for (size_t i = 0; i < n && p; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  if (n < len) out += "...";
  return out;
}

}  // namespace hostsim
