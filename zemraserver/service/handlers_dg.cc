// Drive-group requests: create, edit, list, describe and delete.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/raid_level.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/model_change.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

using grpc::Status;
using grpc::StatusCode;

// Each prefix goes to refuse(), which puts it only in front of the logged line. The answer's
// message is the bare text, so a client sees "DG3 not found" while the log holds "ListDG: DG3 not
// found".
constexpr const char* kCreatePrefix = "CreateDG: ";
constexpr const char* kDeletePrefix = "DeleteDG: ";
constexpr const char* kEditPrefix = "DriveGroupEdit: ";
constexpr const char* kListPrefix = "ListDG: ";
constexpr const char* kDescribePrefix = "DriveGroupDescribe: ";

// Both are recorded through the change's event() with the group id as decimal text under "dg_id".
// A create that is abandoned leaves no creation event behind.
constexpr int64_t kEventDgCreated = 20009;  // ov.raid.dg.created
constexpr int64_t kEventDgDeleted = 20010;  // ov.raid.dg.deleted

// Sectors between the end of the usable space and the last 4096 bytes of
// the metadata reserve behind it.
constexpr uint64_t kBackupTableSectorOffset = 131064;

// Whether `count` members suit RAID mode `mode`.
bool member_count_fits(int32_t mode, size_t count) {
  // raid_level yields null for a mode it does not know, so mode 9 and DGM_UNKNOWN are refused at
  // any count. Otherwise the level decides. The tests pin RAID0: 1 yes, 0 no; RAID1: 2 and 3 yes,
  // 1 no; RAID10: 2 and 4 yes, 3 no; RAID5: 3 yes, 2 no; RAID6: 4 and 5 yes, 3 no.
  const RaidLevel* level = raid_level(mode);
  return level && level->accepts(count);
}

std::string ascii_lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values. "HIGH" becomes "high".
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fields that the list entry and the describe answer share.
template <class Report>
void fill_dg_report(const ZemraDriveGroup& dg, const IPCPage* ipc, const CCManager* cc,
                    Report* out) {
  out->set_dg_id(dg.dg_id);
  out->set_block_num(dg.block_num);
  out->set_free_block_num(dg.free_block_num);
  out->set_used_block_num(dg.used_block_num);
  out->set_mode(static_cast<zmapi::DriveGroupMode>(dg.mode));
  out->set_state(static_cast<zmapi::DriveGroupState>(dg.state));
  // Empty member slots are skipped, so pd_ids can be shorter than members. The order is member
  // order, which create keeps as request order: a group created from 2, 0, 1 is reported as 2, 0,
  // 1.
  for (const auto& pd : dg.members)
    if (pd) out->add_pd_ids(static_cast<int32_t>(pd->pd_id));
  out->set_vd_num(static_cast<int32_t>(dg.vds.size()));
  out->set_sync_cur_pos(dg.sync_pos);
  out->set_sync_end_pos(dg.sync_end_pos());
  // Without an IPC page this reads -1. Otherwise it is the page's single background group id, the
  // same for every group reported.
  out->set_rebuilding_dg_id(ipc ? ipc_load(ipc->bg_dg_id) : -1);
  bool cc_running = false;
  // The id is bounds-checked before it indexes dg_slot, and an id outside the slots reports no
  // running check. Only whether that one slot word is nonzero is used.
  if (ipc && dg.dg_id >= 0 && dg.dg_id < kIpcDriveGroups)
    cc_running = ipc_load(ipc->dg_slot[dg.dg_id][5]) != 0;
  out->set_cc_running(cc_running);
  // The flag is false without a check manager, and for a negative id, which the uint32_t cast
  // would turn into a huge one.
  out->set_cc_error(cc && dg.dg_id >= 0 ? cc->get_dg_cc_error(static_cast<uint32_t>(dg.dg_id))
                                        : false);
  out->set_uuid(dg.uuid);
}

}  // namespace

// Zeroes the first 4096 bytes, then 4096 bytes at byte (nr_sects + kBackupTableSectorOffset) *
// 512; for nr_sects = 2,000,000 that is 2,131,064 * 512 = 1,091,104,768. Returns -5 as soon as a
// write fails, so a failed head write leaves the tail untouched, and 0 when both succeed. Create
// runs one of these per member on a TaskGroup.
int ZemraService::clear_pd_gpt_task(const std::shared_ptr<ZemraPhysicalDrive>& pd) {
  std::vector<uint8_t> zeros(4096, 0);
  if (pd->internal_write(zeros.data(), 0, zeros.size()) != 0) return -5;
  const uint64_t tail = (pd->nr_sects + kBackupTableSectorOffset) * 512;
  if (pd->internal_write(zeros.data(), tail, zeros.size()) != 0) return -5;
  return 0;
}

void ZemraService::record_event(int64_t type, const EventKeys& keys) {
  if (!event_db_) return;
  event_db_->add_event(static_cast<uint64_t>(type), keys);
}

Status ZemraService::DriveGroupCreate(grpc::ServerContext*,
                                      const zmapi::DriveGroupCreateRequest* request,
                                      zmapi::DriveGroupCreateReply* reply) {
  return gated("DriveGroupCreate", [&]() -> Status {
    // This check comes before any drive look-up and answers without refuse(), so a full service
    // logs no CreateDG line. In the tests four groups fill the limit.
    if (dg_map_.size() >= static_cast<size_t>(kIpcDriveGroups))
      return Status(StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");

    // A drive named twice would sit in two member slots of one group.
    std::set<uint32_t> seen_ids;
    // Duplicate ids are refused here, before any existence check, so {0, 1, 0} gets the duplicate
    // text even though drive 0 exists.
    for (uint32_t id : request->pd_ids()) {
      if (!seen_ids.insert(id).second)
        return refuse(StatusCode::INVALID_ARGUMENT, kCreatePrefix, spdlog::level::err,
                      "PD" + std::to_string(id) + " is listed more than once");
    }

    ZemraDriveGroup::Members members;
    std::set<std::string> seen_guids;
    for (int i = 0; i < request->pd_ids_size(); ++i) {
      const uint32_t id = request->pd_ids(i);
      std::string guid;
      // An id above kMaxPdId is refused before the int32_t cast and the look-up in the store.
      if (id > static_cast<uint32_t>(ZemraConfig::kMaxPdId) ||
          ZemraConfig::find_pd_guid(*store_, static_cast<int32_t>(id), guid) != 0)
        return refuse(StatusCode::NOT_FOUND, kCreatePrefix, spdlog::level::err,
                      "Failed to get PD" + std::to_string(id) + " guid");
      // A drive can have a stored record but no runtime object. Such an id resolves to a guid yet
      // has no pd_map_ entry.
      auto it = pd_map_.find(guid);
      if (it == pd_map_.end())
        return refuse(StatusCode::NOT_FOUND, kCreatePrefix, spdlog::level::err,
                      "PD" + std::to_string(id) + " not in physical_drives");
      // Two different ids that resolve to one guid are caught here, since the first loop compares
      // only ids.
      if (!seen_guids.insert(guid).second)
        return refuse(StatusCode::INVALID_ARGUMENT, kCreatePrefix, spdlog::level::err,
                      "PD" + std::to_string(id) + " is listed more than once");
      log()->debug("Create DG disk[{}] with guid: {}", i, guid);
      members.push_back(it->second);
    }

    // The count is checked only after every id has resolved, so an unknown drive is reported ahead
    // of a wrong count.
    const int32_t mode = request->mode();
    if (!member_count_fits(mode, members.size()))
      return refuse(StatusCode::FAILED_PRECONDITION, kCreatePrefix, spdlog::level::err,
                    "Invalid number of PDs for " + dg_mode_name(mode) + ": " +
                        std::to_string(members.size()));
    // Any member that is not unconfigured good refuses the whole request, for example one already
    // bound to another group. Up to here nothing has been written to a drive or to the store.
    for (const auto& pd : members) {
      if (pd->state != zmapi::PDS_UNCONFIGURED_GOOD)
        return refuse(StatusCode::FAILED_PRECONDITION, kCreatePrefix, spdlog::level::err,
                      "PD" + std::to_string(pd->pd_id) + " guid " + pd->guid +
                          " not in valid state: " + pd_state_name(pd->state));
    }

    // The partition-table clears run in parallel, one task per member. Each task holds its own
    // shared_ptr copy, so the drive outlives the task. The inner scope ends the TaskGroup before
    // its result is used. A nonzero total refuses the group while store and pd_map_ are still
    // unchanged.
    int cleaned = 0;
    {
      TaskGroup tasks;
      for (const auto& pd : members) {
        auto held = pd;
        tasks.add([held] { return clear_pd_gpt_task(held); });
      }
      cleaned = tasks.wait_all();
    }
    if (cleaned != 0)
      return refuse(StatusCode::FAILED_PRECONDITION, kCreatePrefix, spdlog::level::err,
                    "Failed to clean PD GPT");

    std::vector<ZemraConfig::MemberDrive> stored_members;
    for (const auto& pd : members) {
      ZemraConfig::MemberDrive m;
      m.guid = pd->guid;
      m.state = pd_state_of(*pd);
      m.usable_sectors = pd->nr_sects;
      m.rotational = pd->is_rotational();
      stored_members.push_back(std::move(m));
    }
    // From here each runtime step registers an undo with the change. The tests show that both
    // abandon() and a save that zemra.conf refuses leave drives, store and driver as they were.
    ModelChange change(*this, kCreatePrefix);
    // add_dg picks the id and uuid inside the change. The tests show that after a kernel refusal
    // the next create receives the same id.
    const zmapi::DriveGroupConfig rec =
        ZemraConfig::add_dg(*store_, mode, request->init_type(), stored_members);
    const int32_t dg_id = rec.dg_id();

    // keep_drive comes before bind_dg, so the change can put back each member's group, state,
    // flags and rebuild position; the kernel-refusal test checks these.
    for (const auto& pd : members) {
      change.keep_drive(*pd);
      pd->bind_dg(dg_id, false);
      log()->info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
    }

    // The runtime group takes its geometry, flags, uuid and sync position from the record add_dg
    // returned, so store and runtime start out equal.
    auto dg = ZemraDriveGroup::create(dg_id, rec.mode(), rec.block_num(), members, ipc_page_,
                                      kernel_, rec.flags(), rec.uuid(), rec.sync_pos(),
                                      request->init_type(), rec.rebuild_speed());
    // Its members are unbound again.
    change.undo([dg] { dg->remove(); });
    if (dg->start() != 0) {
      // Copied before abandon(), whose undo removes the group, so the logged drives are the ones
      // that were members.
      const ZemraDriveGroup::Members previous = dg->members;
      change.abandon();
      for (const auto& pd : previous) log()->info("Restore PD{} state", pd->pd_id);
      return refuse(StatusCode::UNAVAILABLE, kCreatePrefix, spdlog::level::err,
                    "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
    }
    // The group leaves the kernel driver.
    change.undo([dg] { dg->stop(); });

    store_update_dg(*dg);
    change.event(kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
    // commit() saves zemra.conf. When the save is refused, its status is the answer ("Failed to
    // save the configuration" in the tests), and the group never enters dg_map_ or the setup
    // queue.
    Status saved = change.commit();
    if (!saved.ok()) return saved;
    // Only a saved group is published: its members are queued for setup, it joins dg_map_, and
    // then the GPU thread is woken.
    for (const auto& pd : dg->members) qp_setup_list_.push_back(pd);
    dg_map_.emplace(dg_id, dg);
    kick_gpu_thread(false);

    reply->set_dg_id(dg_id);
    reply->set_dg_uuid(rec.uuid());
    return Status::OK;
  });
}

Status ZemraService::DriveGroupEdit(grpc::ServerContext*,
                                    const zmapi::DriveGroupEditRequest* request,
                                    zmapi::DriveGroupEditReply*) {
  return gated("DriveGroupEdit", [&]() -> Status {
    const int32_t dg_id = request->dg_id();
    auto it = dg_map_.find(dg_id);
    if (it == dg_map_.end())
      return refuse(StatusCode::NOT_FOUND, kEditPrefix, spdlog::level::warn,
                    "DG" + std::to_string(dg_id) + " not found");
    ZemraDriveGroup& dg = *it->second;
    const std::string& attr = request->attr();
    const std::string& val = request->val();
    const std::string dg_text = "DG" + std::to_string(dg_id);

    // The value is matched case-insensitively but the attribute name is not, so "Rebuild_speed"
    // falls through to the unknown-attribute answer.
    if (attr == "rebuild_speed") {
      const std::string speed_text = ascii_lower(val);
      int32_t speed = 0;
      if (speed_text == "low") speed = zmapi::RBS_LOW;
      else if (speed_text == "normal") speed = zmapi::RBS_NORMAL;
      else if (speed_text == "high") speed = zmapi::RBS_HIGH;
      // speed keeps 0 for any other text, and 0 is taken as refusal. The message quotes the
      // lowered text, so "Fast" is reported as "fast".
      if (speed == 0) {
        // These texts carry the method's name themselves.
        std::string text = "DriveGroupEdit: invalid speed value: " + speed_text;
        log()->warn("{}", text);
        return Status(StatusCode::INVALID_ARGUMENT, text);
      }
      // Asking for the current speed is refused rather than saved, so there is no save, no notice
      // and no epoch change.
      if (speed == dg.rebuild_speed) {
        std::string text = "DriveGroupEdit: rebuild_speed is already " + speed_text;
        log()->warn("{}", text);
        return Status(StatusCode::FAILED_PRECONDITION, text);
      }
      ModelChange change(*this, kEditPrefix);
      // The old speed is captured by value, so a refused save can restore it. Both here and in the
      // undo, set_rebuild_speed's result decides whether the GPU thread is woken.
      change.undo([this, &dg, old_speed = dg.rebuild_speed] {
        if (dg.set_rebuild_speed(old_speed)) kick_gpu_thread(false);
      });
      if (dg.set_rebuild_speed(speed)) kick_gpu_thread(false);
      store_update_dg(dg);
      Status saved = change.commit();
      if (!saved.ok()) return saved;
      log()->info("DG{}: rebuild speed changed to {}", dg_id, speed_text);
      return Status::OK;
    }

    // Values must match exactly, so "Start" is refused. These refusals and the rescue and marker
    // ones are answered without a log line.
    if (attr == "locating") {
      if (val == "start") {
        log()->info("DG{}: Start locating", dg_id);
        ModelChange change(*this, "");
        for (const auto& pd : dg.members) {
          if (led_) led_->locate_pd(pd->get_led_info());
          // change.set remembers each member's old flags, so a refused save puts PDF_LOCATING
          // back. Each member's LED is switched and its record stored.
          change.set(pd->flags, pd->flags | zmapi::PDF_LOCATING);
          store_update_pd(*pd);
        }
        return change.commit();
      }
      if (val == "stop") {
        log()->info("DG{}: Stop locating", dg_id);
        ModelChange change(*this, "");
        for (const auto& pd : dg.members) {
          if (led_) led_->refresh_pd_led(pd->get_led_info());
          change.set(pd->flags, pd->flags & ~static_cast<uint32_t>(zmapi::PDF_LOCATING));
          store_update_pd(*pd);
        }
        return change.commit();
      }
      return Status(StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
    }

    // Rescue can only be turned on, only for a group flagged inconsistent, and only once. The GPU
    // thread is woken only after the save succeeds.
    if (attr == "rescue_mode") {
      if (val != "on") return Status(StatusCode::INVALID_ARGUMENT, "Invalid value: " + val);
      if (!(dg.flags & zmapi::DGF_INCONSISTENT))
        return Status(StatusCode::FAILED_PRECONDITION, dg_text + " is not in failed state");
      if (dg.flags & zmapi::DGF_RESCUE)
        return Status(StatusCode::FAILED_PRECONDITION, dg_text + " is already in rescue mode");
      ModelChange change(*this, "");
      change.set(dg.flags, dg.flags | zmapi::DGF_RESCUE);
      store_update_dg(dg);
      Status saved = change.commit();
      if (!saved.ok()) return saved;
      kick_gpu_thread(false);
      return Status::OK;
    }

    if (attr == "marker") {
      // Only "forced_online" is a marker of drive groups; any other value is
      // refused rather than accepted with nothing done.
      if (val != "forced_online") return Status(StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
      if (!(dg.flags & zmapi::DGF_INCONSISTENT))
        return Status(StatusCode::FAILED_PRECONDITION, dg_text + " is not in failed state");
      ModelChange change(*this, "");
      change.set(dg.flags, dg.flags & ~static_cast<uint32_t>(zmapi::DGF_INCONSISTENT));
      store_update_dg(dg);
      Status saved = change.commit();
      if (!saved.ok()) return saved;
      kick_gpu_thread(false);
      return Status::OK;
    }

    return Status(StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
  });
}

Status ZemraService::DriveGroupList(grpc::ServerContext*,
                                    const zmapi::DriveGroupListRequest* request,
                                    zmapi::DriveGroupListReply* reply) {
  return gated("DriveGroupList", [&]() -> Status {
    // wanted is filled only when all is false. With all set, the ids are not checked at all, so an
    // unknown id is ignored.
    std::set<int32_t> wanted;
    if (!request->all()) {
      for (int32_t id : request->dg_ids()) {
        // One unknown id refuses the whole request before any group is added to the answer.
        if (!dg_map_.count(id))
          return refuse(StatusCode::NOT_FOUND, kListPrefix, spdlog::level::warn,
                        "DG" + std::to_string(id) + " not found");
        wanted.insert(id);
      }
    }
    // Groups come in dg_map_ order, not request order, and a repeated id appears once: {1, 0, 1}
    // is answered as 0, then 1. No ids without all answers no groups.
    for (const auto& [id, dg] : dg_map_) {
      if (!request->all() && !wanted.count(id)) continue;
      fill_dg_report(*dg, ipc_page_, cc_.get(), reply->add_drive_groups());
    }
    return Status::OK;
  });
}

Status ZemraService::DriveGroupListID(grpc::ServerContext*, const zmapi::DriveGroupListIDRequest*,
                                      zmapi::DriveGroupListIDReply* reply) {
  return gated("DriveGroupListID", [&]() -> Status {
    for (const auto& [id, dg] : dg_map_) reply->add_dg_ids(static_cast<uint32_t>(id));
    return Status::OK;
  });
}

Status ZemraService::DriveGroupDescribe(grpc::ServerContext*,
                                        const zmapi::DriveGroupDescribeRequest* request,
                                        zmapi::DriveGroupDescribeReply* reply) {
  return gated("DriveGroupDescribe", [&]() -> Status {
    auto it = dg_map_.find(request->dg_id());
    if (it == dg_map_.end())
      return refuse(StatusCode::NOT_FOUND, kDescribePrefix, spdlog::level::warn,
                    "DG" + std::to_string(request->dg_id()) + " not found");
    const ZemraDriveGroup& dg = *it->second;
    zmapi::DriveGroupInfo* info = reply->mutable_drive_group();
    fill_dg_report(dg, ipc_page_, cc_.get(), info);
    (*info->mutable_attrs())["rebuild_speed"] = rebuild_speed_name(dg.rebuild_speed);
    info->set_is_rescue_mode_enabled((dg.flags & zmapi::DGF_RESCUE) != 0);
    info->set_is_readonly_mode_enabled((dg.flags & zmapi::DGF_READONLY) != 0);
    return Status::OK;
  });
}

Status ZemraService::DriveGroupDelete(grpc::ServerContext*,
                                      const zmapi::DriveGroupDeleteRequest* request,
                                      zmapi::DriveGroupDeleteReply* reply) {
  return gated("DriveGroupDelete", [&]() -> Status {
    std::vector<std::shared_ptr<ZemraDriveGroup>> doomed;
    // Refusals go into failed_dgs with the numeric gRPC code (NOT_FOUND 5, FAILED_PRECONDITION 9)
    // and a warning, while the call itself answers OK.
    auto fail = [&](uint32_t id, StatusCode code, const std::string& text) {
      log()->warn("{}{}", kDeletePrefix, text);
      zmapi::FailedIDStatus* f = reply->add_failed_dgs();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(code));
      f->set_error_message(text);
    };
    for (uint32_t id : request->dg_ids()) {
      const std::string dg_text = "DG" + std::to_string(id);
      // An id above INT32_MAX cannot be a key, so it is reported as not found instead of being
      // cast.
      auto it = id <= static_cast<uint32_t>(INT32_MAX) ? dg_map_.find(static_cast<int32_t>(id))
                                                       : dg_map_.end();
      if (it == dg_map_.end()) {
        fail(id, StatusCode::NOT_FOUND, dg_text + " not found");
        continue;
      }
      if (!it->second->vds.empty()) {
        fail(id, StatusCode::FAILED_PRECONDITION,
             dg_text + " still has " + std::to_string(it->second->vds.size()) + "VD(s)");
        continue;
      }
      // An id named twice is deleted once.
      if (std::find(doomed.begin(), doomed.end(), it->second) == doomed.end())
        doomed.push_back(it->second);
    }
    // With nothing to delete there is no save, no notice and nothing queued for the driver.
    if (doomed.empty()) return Status::OK;

    // A save zemra.conf does not take puts every group back as it was.
    ModelChange change(*this, kDeletePrefix);
    // One undo covers the whole request: it cuts the offline list back to its earlier length,
    // dropping the drives appended below, and rebuilds the spare registry.
    change.undo([this, offline_before = offline_list_.size()] {
      offline_list_.resize(offline_before);
      reload_hotspares();
    });
    // Every spare's state is kept up front, since removing a group can end a spare's role.
    for (const auto& [guid, spare] : hotspares_.spares()) change.keep_drive(*spare);

    for (const auto& dg : doomed) {
      const int32_t dg_id = dg->dg_id;
      const ZemraDriveGroup::Members previous = dg->members;
      // For each group, the undo restores the member list from this copy, puts the dg_map_ entry
      // back and refills the IPC slot.
      change.undo([this, dg, previous] {
        dg->members = previous;
        dg_map_.emplace(dg->dg_id, dg);
        dg->fill_ipc_slot();
      });
      for (const auto& pd : previous) change.keep_drive(*pd);
      // Spares that served only this group stop being spares; the pool and
      // their records are stored as the spare registry expects of its callers.
      const auto spares_before = hotspares_.spares();
      hotspares_.remove_dg(dg_id);
      hotspares_.save(*store_);
      // A spare present before remove_dg and gone after it has lost its last group, and only its
      // record is rewritten. A spare of groups 0 and 1 stays when 0 goes.
      for (const auto& [guid, spare] : spares_before)
        if (!hotspares_.spares().count(guid)) store_update_pd(*spare);
      dg->remove();
      dg_map_.erase(dg_id);
      // Former members join the offline list and are stored again. The tests see them back as
      // unconfigured good with dg id -1.
      for (const auto& pd : previous) {
        offline_list_.push_back(pd);
        store_update_pd(*pd);
      }
      ZemraConfig::erase_dg(*store_, dg_id);
      change.event(kEventDgDeleted, {{"dg_id", std::to_string(dg_id)}});
    }
    Status saved = change.commit();
    // A refused save reports every group of the request as failed, with the save's code and
    // message, and the call still answers OK. The tests see the groups back in dg_map_.
    if (!saved.ok()) {
      for (const auto& dg : doomed) {
        zmapi::FailedIDStatus* f = reply->add_failed_dgs();
        f->set_id(static_cast<uint32_t>(dg->dg_id));
        f->set_code(static_cast<uint32_t>(saved.error_code()));
        f->set_error_message(saved.error_message());
      }
      return Status::OK;
    }
    // The kernel driver destroys the groups only once zemra.conf has taken
    // their deletion: a kick of the refused save must not reach them.
    for (const auto& dg : doomed) dg_destroy_list_.push_back(dg->dg_id);
    kick_gpu_thread(false);
    return Status::OK;
  });
}

}  // namespace zemra
