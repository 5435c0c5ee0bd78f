// The journal of what the host was asked.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "hostsim/host.h"
#include "hostsim/host_files.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// This process's id, asked once and again in a forked child: an entry is
// stamped without a system call.
std::atomic<int> g_pid{0};

int current_pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid) return pid;
  static const int registered =
      ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
  (void)registered;
  pid = static_cast<int>(::getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Texts that JSON writes as they are: printable ASCII but the quote and the
// backslash.
bool plain_text(std::string_view t) {
  for (unsigned char c : t)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

void write_text(std::string& out, std::string_view t) {
  if (!plain_text(t)) {
    out += json(std::string(t)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += t;
  out += '"';
}

// `v` as v.dump(-1, ' ', false, replace) writes it, byte for byte: objects in
// key order without blanks. Plain texts and integers are written here; any
// other value by the library.
void write_json(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_text(out, it.key());
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_json(out, v[i]);
      }
      out += ']';
      return;
    }
    case json::value_t::string: {
      write_text(out, v.get_ref<const std::string&>());
      return;
    }
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: {
      char buf[24];
      auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                                      : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::null: out += "null"; return;
    default: break;
  }
  out += v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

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
  e["pid"] = current_pid();
  e["op"] = std::string(op);
  std::string line;
  line.reserve(512);
  write_json(line, e);
  line += '\n';
  log_.append(line);
  if (keep_bytes_ == 0) return;
  entries_.emplace_back(std::move(e), line.size());
  kept_bytes_ += line.size();
  while (kept_bytes_ > keep_bytes_ && entries_.size() > 1) {
    kept_bytes_ -= entries_.front().second;
    entries_.pop_front();
  }
}

JournalFields& JournalFields::text(std::string_view key, const std::string& value) {
  std::string t;
  write_text(t, value);
  fields_.emplace_back(key, std::move(t));
  return *this;
}

JournalFields& JournalFields::number(std::string_view key, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  fields_.emplace_back(key, std::string(buf, r.ptr));
  return *this;
}

JournalFields& JournalFields::flag(std::string_view key, bool value) {
  fields_.emplace_back(key, value ? "true" : "false");
  return *this;
}

JournalFields& JournalFields::value(std::string_view key, const json& value) {
  std::string t;
  write_json(t, value);
  fields_.emplace_back(key, std::move(t));
  return *this;
}

void Journal::record_fields(std::string_view op, JournalFields&& fields) {
  auto& f = fields.fields_;
  std::erase_if(f, [](const auto& e) { return e.first == "seq" || e.first == "pid" || e.first == "op"; });
  // A later field of the same name replaces an earlier one, as in an object.
  std::stable_sort(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard<std::mutex> g(mu_);
  std::string op_text;
  write_text(op_text, op);
  f.emplace_back("op", std::move(op_text));  // in key order: op, pid, seq
  f.emplace_back("pid", std::to_string(current_pid()));
  f.emplace_back("seq", std::to_string(++seq_));
  std::inplace_merge(f.begin(), f.end() - 3, f.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string line;
  line.reserve(512);
  line += '{';
  for (size_t i = 0; i < f.size(); ++i) {
    if (i + 1 < f.size() && f[i].first == f[i + 1].first) continue;  // the later one stands
    if (line.size() > 1) line += ',';
    write_text(line, f[i].first);
    line += ':';
    line += f[i].second;
  }
  line += "}\n";
  log_.append(line);
  if (keep_bytes_ == 0) return;
  json e = json::parse(line, nullptr, false);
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
