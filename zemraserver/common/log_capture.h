// Test helper: records every line the "zemra_server" logger emits while alive.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "zemraserver/common/log.h"

namespace zemra::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The one sink every capture of the process shares. The logger's list of
// sinks is not safe to change while other threads log through it (a change
// can move or free the entry a logging thread is calling), so the list
// changes once per logger, when the hub is attached; captures come and go
// under the hub's own lock.
class CaptureHub : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<CaptureHub> attach(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex m;
    static std::weak_ptr<spdlog::logger> attached;
    static const auto hub = std::make_shared<CaptureHub>();
    std::lock_guard<std::mutex> g(m);
    if (attached.lock() != logger) {
      logger->sinks().push_back(hub);
      attached = logger;
    }
    return hub;
  }
  void add(const std::shared_ptr<CaptureSink>& c) {
    std::lock_guard<std::mutex> g(mutex_);
    captures_.push_back(c);
  }
  void remove(const std::shared_ptr<CaptureSink>& c) {
    std::lock_guard<std::mutex> g(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), c), captures_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (auto& c : captures_) c->log(msg);
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<CaptureSink>> captures_;
};

// The hub goes onto the service's logger when the test program starts, before
// any thread logs; a logger made later gets it with its first capture, which
// must then come before other threads log through that logger.
inline const bool kCaptureHubAttached = (CaptureHub::attach(zemra::log()), true);

class LogCapture {
 public:
  LogCapture()
      : logger_(zemra::log()), hub_(CaptureHub::attach(logger_)), sink_(std::make_shared<CaptureSink>()) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    hub_->add(sink_);
  }
  ~LogCapture() {
    hub_->remove(sink_);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

  // Lines whose text contains `needle`, optionally only at `level`.
  std::vector<LogLine> find(const std::string& needle) const {
    std::vector<LogLine> out;
    for (auto& l : sink_->lines())
      if (l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(const std::string& needle) const { return !find(needle).empty(); }
  bool has(spdlog::level::level_enum level, const std::string& needle) const {
    for (auto& l : find(needle))
      if (l.level == level) return true;
    return false;
  }
  size_t count_at_least(spdlog::level::level_enum level) const {
    size_t n = 0;
    for (auto& l : sink_->lines())
      if (l.level >= level) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CaptureHub> hub_;
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace zemra::testing
