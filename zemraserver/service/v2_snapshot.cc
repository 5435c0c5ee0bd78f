/*
 * Turns the plain views the service gathers into the records of a ManagedResourcesInfo reply, and
 * reads the two IPC-page values the snapshot needs. Each appender resolves group ids through
 * find_group against one V2Groups map. A drive, sub-task or exclusion that names an absent group
 * therefore gets uuid 0 or is dropped; it does not fail. Drive texts pass through valid_utf8
 * before they are set, so the reply survives serialisation. The appenders only add to the one
 * reply the caller passes through them all.
 */
#include "zemraserver/service/v2_snapshot.h"

#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/platform/text.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

namespace {

// Byte 5 of a drive-group slot: the consistency-check speed while a check
// runs on the group, 0 otherwise.
constexpr size_t kSlotCcSpeedOffset = 5;

// The range check comes before the cast so that an out-of-range id cannot wrap onto a real key.
// For example, 4294967296 would become 0 and find group 0. Negative ids such as -1 pass the check
// and find nothing unless the map holds that key.
const V2GroupView* find_group(const V2Groups& groups, int64_t id) {
  if (id < INT32_MIN || id > INT32_MAX) return nullptr;
  auto it = groups.find(static_cast<int>(id));
  return it == groups.end() ? nullptr : &it->second;
}

}  // namespace

// Copies the drive into a view that outlives the lock on the drive; spare_of is left empty. State
// and type are cast numerically to the zmapi enums, with no mapping table.
V2DriveView v2_drive_view(ZemraPhysicalDrive& d) {
  V2DriveView v;
  v.uuid = d.uuid;
  v.pd_id = static_cast<int32_t>(d.pd_id);
  v.dg_id = d.dg_id;
  v.guid = d.guid;
  v.slot_id = d.led_slot_id;
  v.state = static_cast<zmapi::PhysicalDriveState>(d.state);
  v.type = static_cast<zmapi::PhysicalDriveType>(d.pd_type);
  v.model = d.model;
  v.serial = d.serial;
  v.sectors = d.nr_sects;
  v.numa_node = d.get_numa_node();
  v.rebuild_pos = d.rebuild_pos;
  v.dev_path = d.dev_path;
  v.flags = d.flags;
  // All zero until a log is read.
  v.smart_critical_warning = d.smart_log[0];
  v.smart_percentage_used = d.smart_log[5];
  return v;
}

// Gives -1 with no page, which append_v2_physical_drives then resolves to no group.
int16_t ipc_background_dg(const IPCPage* page) {
  if (!page) return -1;
  return ipc_load(page->bg_dg_id);
}

bool ipc_cc_running(const IPCPage* page, int dg_id) {
  // Ids outside 0 .. kIpcDriveGroups-1, -1 included, return false before any indexing, so dg_slot
  // is never read out of range.
  if (!page || dg_id < 0 || dg_id >= kIpcDriveGroups) return false;
  const uint8_t& speed = page->dg_slot[dg_id][kSlotCcSpeedOffset];
  // atomic_ref needs a non-const reference, hence the const_cast; only a load is done.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(speed)).load() != 0;
}

// A length of 0 from utf8_sequence_length replaces only the first byte with U+FFFD and resumes at
// the next byte. So a bad two-byte run gives two replacements. Other bytes, NUL included, are
// copied unchanged.
std::string valid_utf8(const std::string& text) {
  std::string out;
  // Only a hint: each bad byte grows to three, so a 2-byte bad input gives 6 bytes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void append_v2_physical_drives(const std::vector<V2DriveView>& drives, const V2Groups& groups,
                               int16_t background_dg, zmapiv2::ManagedResourcesInfo* reply) {
  // Looked up once: every drive gets the same rebuilding group id and its uuid. The uuid is 0 when
  // the id is -1 or names no group.
  const V2GroupView* running = find_group(groups, background_dg);
  const uint64_t running_uuid = running ? running->uuid : 0;
  for (const V2DriveView& d : drives) {
    const V2GroupView* g = find_group(groups, d.dg_id);
    zmapiv2::PhysicalDrive* pd = reply->add_pds();
    pd->set_uuid(d.uuid);
    pd->set_pd_id(d.pd_id);
    // A drive whose group is absent keeps its dg_id but gets uuid 0 and state 0.
    pd->set_dg_uuid(g ? g->uuid : 0);
    pd->set_dg_id(d.dg_id);
    pd->set_guid(valid_utf8(d.guid));
    pd->set_slot_id(d.slot_id);
    pd->set_state(d.state);
    pd->set_type(d.type);
    pd->set_model(valid_utf8(d.model));
    pd->set_sector_num(d.sectors);
    pd->set_numa_node(d.numa_node);
    pd->set_wearout(d.smart_percentage_used);
    pd->set_critical_warning(d.smart_critical_warning);
    pd->set_rebuild_cur_pos(d.rebuild_pos);
    // Only a rebuilding drive whose group exists gets the group's end; every other drive gets
    // kNoRebuildEnd.
    pd->set_rebuild_end_pos(g && d.state == zmapi::PDS_REBUILD ? g->sync_end_pos : kNoRebuildEnd);
    pd->set_rebuilding_dg_id(background_dg);
    pd->set_rebuilding_dg_uuid(running_uuid);
    pd->set_dg_state(g ? g->state : zmapi::DriveGroupState(0));
    pd->set_dev_path(valid_utf8(d.dev_path));
    pd->set_is_locating((d.flags & static_cast<uint32_t>(zmapi::PDF_LOCATING)) != 0);
    for (int id : d.spare_of) {  // ascending: a global spare (-1) comes first
      // A global spare sets the flag and stops, so {-1, 0} gives is_global_hotspare and no
      // hotspares.
      if (id == -1) {
        pd->set_is_global_hotspare(true);
        break;
      }
      // Absent groups are skipped: {1, 2} with only groups 0 and 2 present lists just 2's uuid.
      if (const V2GroupView* sg = find_group(groups, id)) pd->add_hotspares(sg->uuid);
    }
    pd->set_serial(valid_utf8(d.serial));
  }
}

void append_v2_drive_groups(const V2Groups& groups, zmapiv2::ManagedResourcesInfo* reply) {
  // The name of RBS_NORMAL, computed once, fills every speed the view does not carry.
  const std::string normal = rebuild_speed_name(zmapi::RBS_NORMAL);
  for (const auto& [id, g] : groups) {
    zmapiv2::DriveGroup* dg = reply->add_dgs();
    dg->set_uuid(g.uuid);
    dg->set_dg_id(g.dg_id);
    dg->set_mode(g.mode);
    dg->set_state(g.state);
    dg->set_block_num(g.block_num);
    dg->set_free_block_num(g.free_block_num);
    dg->set_used_block_num(g.used_block_num);
    for (uint64_t u : g.member_uuids) dg->add_pd_uuids(u);
    dg->set_vd_num(static_cast<int32_t>(g.vds.size()));
    auto& attrs = *dg->mutable_attrs();
    attrs["rebuild_speed"] = rebuild_speed_name(g.rebuild_speed);
    for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed",
                            "transform_speed"})
      attrs[key] = normal;
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    dg->set_sync_cur_pos(g.sync_pos);
    dg->set_sync_end_pos(g.sync_end_pos);
    dg->set_cc_running(g.cc_running);
    dg->set_cc_error(g.cc_error);
    dg->set_cur_vwc(true);
    dg->set_saved_vwc(true);
  }
}

// Output order is group id, then the view's order within each group. Each record repeats its
// group's uuid and id.
void append_v2_virtual_drives(const V2Groups& groups, zmapiv2::ManagedResourcesInfo* reply) {
  for (const auto& [id, g] : groups) {
    for (const V2VirtualDriveView& v : g.vds) {
      zmapiv2::VirtualDrive* vd = reply->add_vds();
      vd->set_uuid(v.uuid);
      vd->set_vd_id(v.vd_id);
      vd->set_dg_uuid(g.uuid);
      vd->set_dg_id(g.dg_id);
      vd->set_block_num(v.block_num);
      vd->set_dev_path(valid_utf8(v.dev_path));
      vd->set_vd_state(v.state);
    }
  }
}

void append_v2_cc_info(const V2CCView& cc, const V2Groups& groups,
                       zmapiv2::ManagedResourcesInfo* reply) {
  zmapiv2::ConsistencyCheck* info = reply->mutable_cc_info();
  zmapiv2::ConsistencyCheckSetting* setting = info->mutable_setting();
  setting->set_schedule_mode(cc.schedule_mode);
  setting->set_schedule_base_epoch(cc.base_epoch);
  setting->set_cc_policy(cc.policy);
  setting->set_next_schedule_epoch(cc.next_schedule_epoch);
  // Every excluded id is listed, but a uuid only where the group exists, so the lists cannot be
  // paired by index. For example, {0, 1, 2} with groups 0 and 2 gives two uuids.
  for (uint32_t id : cc.excluded) {
    setting->add_excluded_dg_ids(id);
    if (const V2GroupView* g = find_group(groups, id)) setting->add_excluded_dg_uuids(g->uuid);
  }
  const zmapi::CCTask& task = cc.cur_task;
  // operator[] inserts entry 0 when it is absent, so the reply always has this one task entry,
  // even an empty one.
  zmapiv2::ConsistencyCheckTaskInfo& entry = (*info->mutable_cur_tasks())[0];
  entry.set_running(task.running());
  entry.set_started_epoch(task.started_epoch());
  entry.set_end_epoch(task.end_epoch());
  entry.set_policy(task.policy());
  // Copied as the task holds it, not adjusted for the sub-tasks dropped below.
  entry.set_cur_idx(static_cast<int32_t>(task.cur_idx()));
  for (const zmapi::CCSubTask& s : task.sub_tasks()) {
    const V2GroupView* g = find_group(groups, s.dg_id());
    if (!g) continue;  // its group no longer exists
    zmapiv2::ConsistencyCheckSubTask* out = entry.add_sub_tasks();
    out->set_dg_id(s.dg_id());
    out->set_dg_uuid(g->uuid);
    out->set_cur_pos(s.cur_pos());
    out->set_end_pos(s.end_pos());
    out->set_started_epoch(s.started_epoch());
    out->set_end_epoch(s.end_epoch());
    out->set_aborted(s.aborted());
    out->set_nr_cc_errors(s.nr_cc_errors());
  }
}

}  // namespace zemra
