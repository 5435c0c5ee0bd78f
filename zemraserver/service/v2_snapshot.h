// Builders of the v2 managed-resources snapshot. The management service
// gathers plain views of its drives, drive groups, virtual drives and
// consistency-check state under its mutex; these functions turn them into
// the records of zmapiv2.ManagedResourcesInfo and change nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemraapiv2.pb.h"

namespace zemra {

struct IPCPage;
class ZemraPhysicalDrive;

inline constexpr uint64_t kNoRebuildEnd = UINT64_MAX;

struct V2DriveView {
  uint64_t uuid = 0;
  int32_t pd_id = 0;
  int32_t dg_id = -1;  // as the drive holds it; -1 in no group
  std::string guid;
  int32_t slot_id = -1;
  zmapi::PhysicalDriveState state = zmapi::PhysicalDriveState(0);
  zmapi::PhysicalDriveType type = zmapi::PhysicalDriveType(0);
  std::string model;
  std::string serial;
  uint64_t sectors = 0;  // usable 512-byte sectors
  int32_t numa_node = -1;
  uint64_t rebuild_pos = 0;
  std::string dev_path;
  uint32_t flags = 0;
  uint8_t smart_critical_warning = 0;  // byte 0 of the last SMART log
  uint8_t smart_percentage_used = 0;   // byte 5 of the last SMART log
  // The groups the drive is a spare for (-1: a global spare); empty for a
  // drive that is no spare.
  std::set<int> spare_of;
};

struct V2VirtualDriveView {
  uint64_t uuid = 0;
  int32_t vd_id = 0;
  uint64_t block_num = 0;
  std::string dev_path;  // the display path, without a look-up
  zmapi::DriveGroupState state = zmapi::DriveGroupState(0);
};

struct V2GroupView {
  uint64_t uuid = 0;
  int32_t dg_id = 0;
  zmapi::DriveGroupMode mode = zmapi::DriveGroupMode(0);
  zmapi::DriveGroupState state = zmapi::DriveGroupState(0);
  uint64_t block_num = 0;
  uint64_t free_block_num = 0;
  uint64_t used_block_num = 0;
  std::vector<uint64_t> member_uuids;  // in member order
  int rebuild_speed = 0;               // RebuildSpeed value
  uint64_t sync_pos = 0;
  uint64_t sync_end_pos = 0;
  bool cc_running = false;
  bool cc_error = false;
  std::vector<V2VirtualDriveView> vds;  // ascending virtual-drive id
};

// Group id -> view, ascending.
using V2Groups = std::map<int, V2GroupView>;

struct V2CCView {
  zmapi::CCScheduleMode schedule_mode = zmapi::CCS_OFF;
  int64_t base_epoch = 0;
  zmapi::CCPolicy policy = zmapi::CCP_NONE;
  int64_t next_schedule_epoch = 0;
  std::set<uint32_t> excluded;  // ascending
  zmapi::CCTask cur_task;
};


// The view of one physical drive (its spare groups left to the caller, who
// asks the hot-spare manager). Non-const: the NUMA node is looked up.
V2DriveView v2_drive_view(ZemraPhysicalDrive& drive);

// What the IPC page tells the snapshot; a missing page (before the service
// has set up the GPU memory) gives -1 and false.
int16_t ipc_background_dg(const IPCPage* page);
bool ipc_cc_running(const IPCPage* page, int dg_id);

// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string valid_utf8(const std::string& text);

void append_v2_physical_drives(const std::vector<V2DriveView>& drives, const V2Groups& groups,
                               int16_t background_dg, zmapiv2::ManagedResourcesInfo* reply);
void append_v2_drive_groups(const V2Groups& groups, zmapiv2::ManagedResourcesInfo* reply);
void append_v2_virtual_drives(const V2Groups& groups, zmapiv2::ManagedResourcesInfo* reply);
// Always creates cc_info with its setting and the single cur_tasks entry 0.
void append_v2_cc_info(const V2CCView& cc, const V2Groups& groups,
                       zmapiv2::ManagedResourcesInfo* reply);

}  // namespace zemra
