/*
 * Process-wide hooks that the drive code calls in place of the real environment: a SMART log
 * reader, a state-change event recorder, a clock, and the consistency-check hooks. Each hook is a
 * function-local static guarded by one shared mutex. A setter replaces its hook under the lock. A
 * caller copies the hook under the lock and calls it only after releasing the lock, so a hook that
 * blocks, or that calls a setter, does not hold the mutex. An empty hook falls back to the
 * platform SMART read, a real sleep or the steady clock; an empty recorder makes record_raid_event
 * return -19.
 */
#include "zemraserver/raid/drive_env.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "zemraserver/platform/nvme.h"

namespace zemra {

namespace {

// This one mutex guards every hook in the file, including cc_hooks further down.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

RaidEventRecorder& recorder() {
  static RaidEventRecorder r;
  return r;
}

DriveClock& clock() {
  static DriveClock c;
  return c;
}

SmartLogReader& smart_reader() {
  static SmartLogReader r;
  return r;
}

}  // namespace

void set_smart_log_reader(SmartLogReader r) {
  std::lock_guard<std::mutex> g(env_mutex());
  smart_reader() = std::move(r);
}

int read_smart_log(const std::string& path, uint8_t* log) {
  SmartLogReader r;
  {
    std::lock_guard<std::mutex> g(env_mutex());
    r = smart_reader();
  }
  if (r) return r(path, log);
  return get_smart_log_by_path(path, log);
}

void set_raid_event_recorder(RaidEventRecorder r) {
  std::lock_guard<std::mutex> g(env_mutex());
  recorder() = std::move(r);
}

int record_raid_event(int64_t type, const RaidEventKeys& keys) {
  RaidEventRecorder r;
  {
    std::lock_guard<std::mutex> g(env_mutex());
    r = recorder();
  }
  // With no recorder installed, the event's type and keys are dropped and the caller sees -19.
  if (!r) return -19;
  return r(type, keys);
}

void set_drive_clock(DriveClock c) {
  std::lock_guard<std::mutex> g(env_mutex());
  clock() = std::move(c);
}

void drive_sleep(uint32_t seconds) {
  std::function<void(uint32_t)> s;
  {
    std::lock_guard<std::mutex> g(env_mutex());
    s = clock().sleep;
  }
  if (s) return s(seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

uint32_t drive_monotonic_seconds() {
  std::function<uint32_t()> m;
  {
    std::lock_guard<std::mutex> g(env_mutex());
    m = clock().monotonic_seconds;
  }
  if (m) return m();
  // The steady clock's epoch is unspecified and the count is cut to 32 bits, so only differences
  // between two readings mean anything.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace zemra

namespace zemra {

std::chrono::milliseconds drive_worker_pass() {
  std::lock_guard<std::mutex> g(env_mutex());
  auto p = clock().worker_pass;
  // Zero or a negative length means one second. A default DriveClock gives 1000 ms; a test that
  // sets 10 ms gets 10 ms passes.
  return p.count() > 0 ? p : std::chrono::milliseconds(1000);
}

}  // namespace zemra

namespace zemra {

namespace {

DgCcHooks& cc_hooks() {
  static DgCcHooks h;
  return h;
}

}  // namespace

void set_dg_cc_hooks(DgCcHooks hooks) {
  std::lock_guard<std::mutex> g(env_mutex());
  cc_hooks() = std::move(hooks);
}

bool dg_cc_current_task(int32_t dg_id, uint8_t& policy, uint64_t& pos) {
  std::function<bool(int32_t, uint8_t&, uint64_t&)> f;
  {
    std::lock_guard<std::mutex> g(env_mutex());
    f = cc_hooks().current_task;
  }
  // An empty current_task answers false and leaves policy and pos as the caller set them.
  return f && f(dg_id, policy, pos);
}

void dg_cc_clear_error(int32_t dg_id) {
  std::function<void(int32_t)> f;
  {
    std::lock_guard<std::mutex> g(env_mutex());
    f = cc_hooks().clear_dg_cc_error;
  }
  if (f) f(dg_id);
}

}  // namespace zemra
