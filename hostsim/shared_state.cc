#include "hostsim/shared_state.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <stdexcept>

#include "hostsim/host_files.h"

namespace hostsim {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t kWords = 512;  // 4 KiB of counters
constexpr size_t kFirstModuleWord = 8;  // words before it are named counters

std::atomic_ref<uint64_t> word(uint64_t* words, size_t i) { return std::atomic_ref<uint64_t>(words[i]); }

}  // namespace

SharedState::SharedState(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  fs::path p = dir_ / "generations";
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + p.string());
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  // Growing a file that another process already sized changes nothing.
  if (static_cast<size_t>(st.st_size) < kWords * 8 && ::ftruncate(fd_, kWords * 8) != 0)
    throw std::runtime_error("cannot size " + p.string());
  void* m = ::mmap(nullptr, kWords * 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) throw std::runtime_error("cannot map " + p.string());
  words_ = static_cast<uint64_t*>(m);
}

SharedState::~SharedState() {
  if (words_) ::munmap(words_, kWords * 8);
  if (fd_ >= 0) ::close(fd_);
}

size_t SharedState::slot(std::string_view name) const {
  // Named counters of the host itself.
  if (name == "host") return 0;
  if (name == "events") return 1;
  if (name == "service_controls") return 2;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return kFirstModuleWord + h % (kWords - kFirstModuleWord);
}

std::atomic<uint64_t>* SharedState::counter(std::string_view name) const {
  static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);
  return reinterpret_cast<std::atomic<uint64_t>*>(&words_[slot(name)]);
}

uint64_t SharedState::generation() const { return word(words_, 0).load(std::memory_order_acquire); }

uint64_t SharedState::generation(std::string_view name) const {
  return word(words_, slot(name)).load(std::memory_order_acquire);
}

std::shared_ptr<const json> SharedState::read_file(const std::string& name) {
  ++reads_;
  std::string text;
  json value = json::object();
  if (read_whole(dir_ / (name + ".json"), text) && !text.empty()) {
    try {
      value = json::parse(text);
    } catch (const std::exception&) {
      value = json::object();
    }
  }
  return std::make_shared<const json>(std::move(value));
}

std::shared_ptr<const json> SharedState::get(std::string_view name) {
  // The counter is read before the file: a change that lands in between is
  // read now and read again at the next call, never missed.
  uint64_t gen = generation(name);
  std::lock_guard<std::mutex> g(mu_);
  auto it = cache_.find(name);
  if (it != cache_.end() && it->second.gen == gen) return it->second.value;
  auto value = read_file(std::string(name));
  cache_[std::string(name)] = Cached{gen, value};
  return value;
}

std::shared_ptr<const json> SharedState::update(std::string_view name,
                                                const std::function<void(json&)>& fn) {
  std::string n(name);
  FileLock lock(dir_ / (n + ".lock"));
  // Under the lock no other process changes this module, so a copy cached at
  // the current generation is the file's content.
  std::shared_ptr<const json> old;
  {
    uint64_t gen = generation(name);
    std::lock_guard<std::mutex> g(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.gen == gen) old = it->second.value;
  }
  if (!old) {
    uint64_t gen = generation(name);
    old = read_file(n);
    std::lock_guard<std::mutex> g(mu_);
    cache_[n] = Cached{gen, old};
  }
  json value = *old;
  fn(value);
  if (value == *old) return old;
  write_whole(dir_ / (n + ".json"), value.dump());
  ++writes_;
  // Renamed first, counted second: whoever sees the new count reads the new
  // file.
  uint64_t gen = word(words_, slot(name)).fetch_add(1, std::memory_order_acq_rel) + 1;
  word(words_, 0).fetch_add(1, std::memory_order_acq_rel);
  auto now = std::make_shared<const json>(std::move(value));
  std::lock_guard<std::mutex> g(mu_);
  cache_[n] = Cached{gen, now};
  return now;
}

void SharedState::put(std::string_view name, const json& value) {
  update(name, [&](json& v) { v = value; });
}

// The futex word is the low half of the counter (little endian).
void wait_counter(std::atomic<uint64_t>* counter, uint64_t seen, int timeout_ms) {
  timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(counter), FUTEX_WAIT, static_cast<uint32_t>(seen),
            timeout_ms < 0 ? nullptr : &ts, nullptr, 0);
}

void wake_counter(std::atomic<uint64_t>* counter) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(counter), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace hostsim
