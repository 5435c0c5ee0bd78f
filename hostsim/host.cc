/*
 * Binds a Host to a folder that holds machine.json, the journal, the faults file and a shared
 * state directory, and keeps one process-wide current host. create() wipes the folder's run files,
 * writes the description and sizes the disks' backing files before constructing; open() attaches
 * to an existing folder; current() falls back to the folder named by kHostEnv. The running machine
 * is the description plus a JSON patch kept in the shared state "machine": update_machine()
 * rewrites that patch, and view() applies it and caches the result per state generation. Module
 * states are torn down in reverse creation order, and named logs are appended as JSON lines under
 * state/.
 */
#include "hostsim/host.h"

#include "hostsim/handles.h"
#include "hostsim/host_files.h"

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

std::mutex g_current_mu;
std::shared_ptr<Host> g_current;
bool g_current_set = false;

}  // namespace

// ---------------------------------------------------------------------------
Host::Host(fs::path dir)
    : dir_(std::move(dir)), journal_(dir_ / "journal.jsonl"), faults_(dir_ / "faults.json") {
  // Construction throws runtime_error when machine.json is missing or not valid JSON, so no Host
  // exists without a description.
  std::string text;
  if (!read_whole(dir_ / "machine.json", text))
    throw std::runtime_error("no machine.json in host folder " + dir_.string());
  try {
    description_ = json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot parse " + (dir_ / "machine.json").string() + ": " + e.what());
  }
  shared_ = std::make_unique<SharedState>(dir_ / "state");
  ensure_modules_registered();
}

Host::~Host() {
  // Module states may still reach the host while they go. They go in the
  // reverse order of their creation: a state that uses another (a device
  // thread using the DMA memory) is made after it and stops first.
  std::lock_guard<std::mutex> g(state_mu_);
  for (auto it = state_order_.rbegin(); it != state_order_.rend(); ++it) states_.erase(*it);
  // Any state not named in state_order_ is dropped last.
  states_.clear();
}

static void create_backing_files(const fs::path& dir, const json& machine) {
  if (!machine.contains("disks")) return;
  for (const auto& d : machine["disks"]) {
    if (!d.contains("file")) continue;
    fs::path p = dir / d["file"].get<std::string>();
    fs::create_directories(p.parent_path());
    uint64_t size = d.value("size", uint64_t{0});
    std::error_code ec;
    // An existing file of the described size is kept with its contents; otherwise it is created
    // and truncated or extended to size, so a disk without "size" gets an empty file.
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
  // State, the journal, its rotated .1 copy and the faults file are removed, so each create starts
  // a fresh run.
  fs::remove_all(abs / "state");
  fs::remove(abs / "journal.jsonl");
  fs::remove(abs / "journal.jsonl.1");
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
  // Once a host was set or opened from the environment it is returned without reading kHostEnv
  // again; otherwise each call reads the variable anew, and an unset or empty one yields null.
  if (g_current || g_current_set) return g_current;
  const char* env = std::getenv(kHostEnv);
  if (env && *env) {
    g_current = Host::open(env);
    g_current_set = true;
  }
  return g_current;
}

std::shared_ptr<Host> Host::set_current(std::shared_ptr<Host> host) {
  std::lock_guard<std::mutex> g(g_current_mu);
  std::shared_ptr<Host> previous = std::move(g_current);
  g_current = std::move(host);
  // Setting null clears the flag, so the next current() looks at the environment again.
  g_current_set = g_current != nullptr;
  return previous;
}

// The changes of the running machine are kept as a JSON patch against the
// description, in the shared state "machine".
static constexpr const char* kMachineState = "machine";

std::shared_ptr<const json> Host::view() const {
  // The generation is read before taking mu_; the cached view is reused only while the machine
  // state's generation is unchanged.
  uint64_t gen = shared_->generation(kMachineState);
  std::lock_guard<std::mutex> g(mu_);
  if (view_ && view_gen_ == gen) return view_;
  auto st = shared_->get(kMachineState);
  std::shared_ptr<const json> v;
  if (st->contains("patch") && !(*st)["patch"].empty()) {
    try {
      v = std::make_shared<const json>(description_.patch((*st)["patch"]));
    } catch (const std::exception&) {
      v.reset();  // a patch that does not apply: the description as written
    }
  }
  // With no patch, an empty one, or one that failed to apply, the view is the description itself.
  if (!v) v = std::make_shared<const json>(description_);
  view_ = v;
  view_gen_ = gen;
  return v;
}

void Host::update_machine(const std::function<void(json&)>& fn) {
  shared_->update(kMachineState, [&](json& st) {
    // The running machine is rebuilt from the description plus the stored patch (a failing patch
    // is dropped), edited by fn, and stored as a diff against the description, so the patch never
    // stacks on itself.
    json now = description_;
    if (st.contains("patch")) {
      try {
        now = description_.patch(st["patch"]);
      } catch (const std::exception&) {
      }
    }
    fn(now);
    st["patch"] = json::diff(description_, now);
  });
}

void Host::append_log(std::string_view name, const json& record) {
  AppendLog* log;
  {
    std::lock_guard<std::mutex> g(logs_mu_);
    // One log per name, created on first use as state/<name>.jsonl; the append runs outside
    // logs_mu_ so a slow write does not hold the map.
    auto& slot = logs_[std::string(name)];
    if (!slot)
      slot = std::make_unique<AppendLog>(dir_ / "state" / (std::string(name) + ".jsonl"),
                                         Journal::kDefaultFileBytes);
    log = slot.get();
  }
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
  log->append(record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

const json& section(const json& object, std::string_view key) {
  static const json empty = json::array();
  // A non-object or a missing key gives a shared empty array that callers can iterate.
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

std::string hex(const void* data, size_t len, size_t max) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  // At most `max` bytes are written and "..." marks the rest; e.g. bytes AB 01 FF with max 2 give
  // "ab01...". A null pointer writes no digits.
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
