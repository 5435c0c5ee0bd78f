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

class LogCapture {
 public:
  LogCapture() : logger_(zemra::log()), sink_(std::make_shared<CaptureSink>()) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& s = logger_->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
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
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace zemra::testing
