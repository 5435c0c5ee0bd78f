// The service's one logger. The program entry creates "zemra_server" with its
// console and rotating file sinks; anything that logs before that (tests, tools)
// gets a plain stderr logger under the same name.
#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace zemra {

inline constexpr const char* kLoggerName = "zemra_server";

inline std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get(kLoggerName);
  if (l) return l;
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  l = spdlog::get(kLoggerName);
  if (l) return l;
  l = std::make_shared<spdlog::logger>(kLoggerName,
                                       std::make_shared<spdlog::sinks::stderr_sink_mt>());
  l->set_level(spdlog::level::debug);
  spdlog::register_logger(l);
  return l;
}

}  // namespace zemra
