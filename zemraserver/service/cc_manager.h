// The consistency-check manager: decides when checks of the redundant drive
// groups run and in what order, follows the GPU's progress, turns the GPU's
// inconsistency report into events and keeps the settings and the current
// task in the stored configuration (ZemraConfig.cc_conf).
//
// Every operation except instance() expects the caller to hold the service
// mutex; the manager has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zemraapi.pb.h"

namespace zemra {

class ZemraEventDB;
class ResourceUpdateNotifier;
struct IPCPage;

// What the manager needs of the drive groups, so that it does not depend on
// the drive-group objects themselves. The service adapts its drive-group map.
struct CCGroupInfo {
  int32_t mode = 0;                 // DriveGroupMode
  int32_t state = 0;                // DriveGroupState
  uint32_t data_drives = 1;         // number of data drives (RAID5/6 stripe width)
  uint64_t sync_end_pos = 0;        // where a check of the group ends
};

class CCDriveGroups {
 public:
  // Ids of the groups in ascending order.
  virtual std::vector<int32_t> ids() const = 0;
  // False when the group is not in the map.
  virtual bool find(int32_t dg_id, CCGroupInfo& out) const = 0;
  // True when a virtual drive of the group holds `block`; its id and block
  // offset are then returned.
  virtual bool find_vd_by_block(int32_t dg_id, uint64_t block, int32_t& vd_id,
                                uint64_t& vd_block_offset) const = 0;

 protected:
  ~CCDriveGroups() = default;
};

// The device's inconsistency report (the GPU device's event list).
class CCEventReport {
 public:
  // 0 with `count` entries at `events`; non-zero when nothing could be read.
  virtual int fetch(uint32_t& count, const uint64_t*& events) = 0;
  virtual int clear(uint32_t count) = 0;

 protected:
  ~CCEventReport() = default;
};

class GPUDevice;

// The report of a GPU device.
class GpuDeviceCCReport final : public CCEventReport {
 public:
  explicit GpuDeviceCCReport(GPUDevice& gpu) : gpu_(gpu) {}
  int fetch(uint32_t& count, const uint64_t*& events) override;
  int clear(uint32_t count) override;

 private:
  GPUDevice& gpu_;
};

// Entries the device hands over in one fetch, at most.
inline constexpr uint32_t kCCReportMaxEntries = 8192;
// A sub-task that has seen more reported entries than this is aborted.
inline constexpr uint32_t kCCMaxErrors = 64;

class CCManager {
 public:
  using Clock = std::function<int64_t()>;

  // The process singleton, over the configuration store's cc_conf record
  // (created empty when absent); empty when there is no configuration.
  static std::shared_ptr<CCManager> instance();

  // A manager over `config` (which the caller keeps alive). `events` and
  // `notifier` may be empty: events and notices are then dropped. `clock`
  // gives the current epoch (the system clock when empty).
  CCManager(zmapi::CCConfig* config, std::shared_ptr<ZemraEventDB> events,
            std::shared_ptr<ResourceUpdateNotifier> notifier, Clock clock = {});
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // The once-a-second step of the worker; true when the task changed in a
  // way the caller must persist.
  bool tick(const CCDriveGroups& groups, IPCPage& ipc, CCEventReport& report);

  // 0 started; -16 a task is running; -2 no drive group qualifies. An empty
  // `dg_ids` means every group that is not excluded; CCP_NONE means the
  // manager's policy.
  int start_task(const std::set<uint32_t>& dg_ids, zmapi::CCPolicy policy,
                 const CCDriveGroups& groups);
  // 0 stopped; -2 no task is running.
  int stop_task();

  void set_excluded_dgs(const std::set<uint32_t>& ids);
  void set_policy(zmapi::CCPolicy policy);
  void set_schedule(zmapi::CCScheduleMode mode, uint64_t base_epoch);

  // The epoch of the next scheduled start (on the hour): 0 for CCS_OFF and
  // CCS_CONTINUOUSLY, -1 for an unknown mode.
  int64_t next_schedule_epoch() const;

  bool get_dg_cc_error(uint32_t dg_id) const;
  void set_dg_cc_error(uint32_t dg_id);
  void clear_dg_cc_error(uint32_t dg_id);

  // Copies the working task into the record.
  void persist_task();
  // The working task taken from the record again (a change of the task that
  // the configuration file did not take is undone so).
  void reload_task() { task_ = config_->cur_task(); }

  const zmapi::CCTask& task() const { return task_; }
  zmapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  zmapi::CCPolicy policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_; }

  // For the drive-group slot writer: true while a task runs and its current
  // sub-task is for `dg_id`; the task's policy and the sub-task's position.
  bool current_for(int32_t dg_id, zmapi::CCPolicy& policy, uint64_t& pos) const;

 private:
  enum class FetchResult { kNotEnded, kEnded };

  int64_t now() const;
  bool schedule_due(int64_t now) const;
  void build_sub_tasks(const std::set<uint32_t>* manual, const CCDriveGroups& groups);
  void begin_task(zmapi::CCPolicy policy);
  FetchResult fetch_report(const CCDriveGroups& groups, IPCPage& ipc, CCEventReport& report);
  void end_sub_task(bool aborted, zmapi::CCSubTask& sub, uint64_t type,
                    const std::map<std::string, std::string>* keys = nullptr);
  void advance_task(const CCDriveGroups& groups);
  void record(uint64_t type, const std::map<std::string, std::string>& keys);
  static bool group_checkable(int32_t state);

  zmapi::CCConfig* config_;
  std::shared_ptr<ZemraEventDB> events_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  Clock clock_;
  zmapi::CCScheduleMode schedule_mode_ = zmapi::CCS_OFF;
  int64_t base_epoch_ = 0;
  zmapi::CCPolicy policy_ = zmapi::CCP_STOP_ON_ERROR;
  std::set<uint32_t> excluded_dgs_;
  zmapi::CCTask task_;
};

}  // namespace zemra
