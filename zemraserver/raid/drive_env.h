// What the drive objects need of the process around them and that the
// service (or a test) supplies: the recorder of state-change events, the
// clock behind their one-second retries and the SMART worker's timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zemra {

using RaidEventKeys = std::map<std::string, std::string>;
// Records one event; answers 0 or a negative error (an unknown type, -1
// included, is refused by the recorder).
using RaidEventRecorder = std::function<int(int64_t type, const RaidEventKeys& keys)>;

// Installs the recorder (the service hands over its event database); an
// empty one drops events. Set once before drives are created.
void set_raid_event_recorder(RaidEventRecorder recorder);
// -19 when no recorder is installed.
int record_raid_event(int64_t type, const RaidEventKeys& keys);

// The clock of the drive objects: a sleep of whole seconds between retries
// and whole seconds of a monotonic clock. Tests install a fake one.
struct DriveClock {
  std::function<void(uint32_t seconds)> sleep;
  std::function<uint32_t()> monotonic_seconds;
  // Length of the SMART worker's one-second pass (0: one second).
  std::chrono::milliseconds worker_pass{0};
};
// Restores the real clock when `clock` has empty members.
void set_drive_clock(DriveClock clock);
void drive_sleep(uint32_t seconds);
uint32_t drive_monotonic_seconds();
std::chrono::milliseconds drive_worker_pass();

// What drive groups need of the consistency-check manager, which the service
// installs: the running check's sub-task at its current index (true, with
// its policy and position, when it belongs to `dg_id`) and the forgetting of
// a group's error mark. Empty members: no check runs, nothing to forget.
struct DgCcHooks {
  std::function<bool(int32_t dg_id, uint8_t& policy, uint64_t& pos)> current_task;
  std::function<void(int32_t dg_id)> clear_dg_cc_error;
};
void set_dg_cc_hooks(DgCcHooks hooks);
bool dg_cc_current_task(int32_t dg_id, uint8_t& policy, uint64_t& pos);
void dg_cc_clear_error(int32_t dg_id);

// The SMART worker's log read; empty restores get_smart_log_by_path. Tests
// install one that blocks to model a controller that stops answering.
using SmartLogReader = std::function<int(const std::string& path, uint8_t* log)>;
void set_smart_log_reader(SmartLogReader reader);
int read_smart_log(const std::string& path, uint8_t* log);

}  // namespace zemra
