// Physical-drive requests (create, list, describe, delete, edit) and the
// system drive listings.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zemraserver/common/log.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/drive_list.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/platform/nvme_bind.h"
#include "zemraserver/platform/task_group.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/model_change.h"
#include "zemraserver/service/pd_requests.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

using zmapi::PhysicalDriveFlag;

namespace {

// Each warning logged by creation or deletion starts with one of these prefixes, so a log line
// shows which request wrote it.
constexpr const char* kCreatePrefix = "PDCreate: ";
constexpr const char* kDeletePrefix = "DeletePD: ";
// The timeout in milliseconds that ZemraConfig::add_pd receives for each new drive record.
constexpr uint32_t kCreateTimeoutMs = 20000;
// These are the event codes recorded through ModelChange::event when a drive's creation or
// deletion is committed. Each event carries the drive's pd_id as its only field.
constexpr int kEventPdCreated = 10007;
constexpr int kEventPdDeleted = 10008;

// Reads eight bytes as an unsigned little-endian value. The loop starts at p[7] and shifts each
// higher byte up as the next lower one is or-ed in, so 01 00 00 00 00 00 00 00 gives 1. Eight
// bytes must be readable at p.
uint64_t le_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads four bytes the same way, with p[0] as the lowest byte, so 00 01 00 00 gives 256.
uint32_t le_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Copies a raw health-log buffer into the reply message field by field. The temperature comes from
// the caller, not from the buffer: a negative value is widened to int32 and then taken as
// unsigned, so -1 becomes 4294967295. The buffer must hold at least 232 bytes, because the last
// field read starts at offset 228.
void decode_smart_log(const uint8_t* log, int16_t temperature, zmapi::NVMeSMARTLog* out) {
  out->set_critical_warning(log[0]);
  out->set_temperature(static_cast<uint32_t>(static_cast<int32_t>(temperature)));
  out->set_available_spare(log[3]);
  out->set_spare_thresh(log[4]);
  out->set_percent_used(log[5]);
  out->set_endurance_group_critical_warning_summary(log[6]);
  // From offset 32 on, each counter is read as two 64-bit halves, the low half first and the high
  // half eight bytes later. The reply keeps both halves as they are, so no value wider than 64
  // bits is ever built here.
  const uint8_t* c = log + 32;
  out->set_data_units_read_low(le_u64(c + 0));
  out->set_data_units_read_high(le_u64(c + 8));
  out->set_data_units_written_low(le_u64(c + 16));
  out->set_data_units_written_high(le_u64(c + 24));
  out->set_host_reads_low(le_u64(c + 32));
  out->set_host_reads_high(le_u64(c + 40));
  out->set_host_writes_low(le_u64(c + 48));
  out->set_host_writes_high(le_u64(c + 56));
  out->set_controller_busy_time_low(le_u64(c + 64));
  out->set_controller_busy_time_high(le_u64(c + 72));
  out->set_power_cycles_low(le_u64(c + 80));
  out->set_power_cycles_high(le_u64(c + 88));
  out->set_power_on_hours_low(le_u64(c + 96));
  out->set_power_on_hours_high(le_u64(c + 104));
  out->set_unsafe_shutdown_low(le_u64(c + 112));
  out->set_unsafe_shutdown_high(le_u64(c + 120));
  out->set_media_errors_low(le_u64(c + 128));
  out->set_media_errors_high(le_u64(c + 136));
  out->set_number_of_error_log_entries_low(le_u64(c + 144));
  out->set_number_of_error_log_entries_high(le_u64(c + 152));
  // After the counters, four-byte fields are read at fixed offsets from the start of the buffer,
  // not from c.
  out->set_warning_composite_temperature_time(le_u32(log + 192));
  out->set_critical_composite_temperature_time(le_u32(log + 196));
  out->set_thermal_temperature_1_transition_count(le_u32(log + 216));
  out->set_thermal_temperature_2_transition_count(le_u32(log + 220));
  out->set_thermal_temperature_1_total_time(le_u32(log + 224));
  out->set_thermal_temperature_2_total_time(le_u32(log + 228));
}

// Turns a request name, either an interface path or a GUID, into guid, path, type and disk_id. It
// returns 0 on success, kBadDevicePath for a path that yields no identity, and kBadGuid otherwise.
// On every failure out ends as a default ResolvedDevice.
int resolve_device_name(const std::string& name, const NvmeSubsysList* inventory,
                        ResolvedDevice& out) {
  out = ResolvedDevice{};
  // For a path, the identity read from the device becomes both guid and disk_id. An empty identity
  // counts as failure even when the lookup returns 0.
  if (is_interface_path(name)) {
    int type = 0;
    if (get_dev_type_by_path(name, out.guid, type) != 0 || out.guid.empty()) {
      out.guid.clear();
      return kBadDevicePath;
    }
    out.type = type;
    out.path = name;
    out.disk_id = out.guid;
    return 0;
  }
  std::string path;
  int32_t type = 0;
  // For a GUID, the NVMe subsystem inventory is handed to resolve_pd_guid to find its path and
  // type. That inventory may be partial when listing it failed.
  if (resolve_pd_guid(name, path, type, inventory) != 0) return kBadGuid;
  out.guid = name;
  out.path = path;
  out.type = type;
  if (type == zmapi::PDT_GENERIC_BLK) {
    // A block-device name must name a disk of this machine; its identity
    // is what the system-disk check compares.
    int disk_type = 0;
    std::string id;
    if (!is_interface_path(path) || get_dev_type_by_path(path, id, disk_type) != 0 ||
        id.empty()) {
      out = ResolvedDevice{};
      return kBadGuid;
    }
    out.disk_id = id;
  } else {
    // For every other type the GUID itself stands as the disk identity, so the rootfs check
    // compares it directly.
    out.disk_id = name;
  }
  return 0;
}

// Both ALREADY_EXISTS cases of create_pds use this text. For example, guid "x" and id 3 give
// "Device x has already been created: already PD3".
std::string already_created_text(const std::string& guid, uint32_t pd_id) {
  return "Device " + guid + " has already been created: already PD" + std::to_string(pd_id);
}

// Fake drives and NVMe fabric namespaces are the two types that create_pds exempts from the
// busy-volume check.
bool device_has_disk(int32_t type) {
  return type != zmapi::PDT_FAKE && type != zmapi::PDT_NVME_FABRIC_NS;
}

// Parses the whole string as a long with base 0, so "0x10" gives 16 and "010" gives 8. It fails on
// empty text, on overflow (errno set) and on trailing characters, as in "12abc" or "3 ".
bool parse_whole_int(const std::string& text, long& value) {
  if (text.empty()) return false;
  // errno must be cleared first, because strtol sets it on a range error but never clears it.
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

// ---------------------------------------------------------------------------
// Shared helpers

std::shared_ptr<ZemraPhysicalDrive> ZemraService::find_pd_by_id(int32_t pd_id) const {
  // Finds a drive in two steps: the store maps the id to a GUID, then pd_map_ maps the GUID to the
  // live drive. It returns null when there is no store, when the id has no record, or when the
  // record has no live drive.
  if (!store_) return nullptr;
  std::string guid;
  if (ZemraConfig::find_pd_guid(*store_, pd_id, guid) != 0) return nullptr;
  auto it = pd_map_.find(guid);
  return it == pd_map_.end() ? nullptr : it->second;
}

// Fills the fields shared by the list and describe replies. Report can be any message type that
// has these setters.
template <class Report>
void ZemraService::fill_pd_report(const ZemraPhysicalDrive& pd, Report* out) const {
  out->set_slot_id(pd.led_slot_id);
  out->set_pd_id(pd.pd_id);
  out->set_dg_id(pd.dg_id);
  out->set_guid(pd.guid);
  out->set_model(pd.model);
  out->set_serial(pd.serial);
  out->set_devpath(pd.dev_path);
  out->set_sector_num(pd.nr_sects);
  out->set_state(static_cast<zmapi::PhysicalDriveState>(pd.state));
  out->set_rebuild_cur_pos(pd.rebuild_pos);
  // This is -1 when there is no shared ipc page.
  out->set_rebuilding_dg_id(ipc_page_ ? ipc_page_->bg_dg_id : -1);
  const ZemraDriveGroup* dg = nullptr;
  // A negative dg_id means the drive is in no group. A group id missing from dg_map_ is reported
  // the same way.
  if (pd.dg_id >= 0) {
    auto it = dg_map_.find(pd.dg_id);
    if (it != dg_map_.end()) dg = it->second.get();
  }
  if (dg) {
    out->set_dg_state(static_cast<zmapi::DriveGroupState>(dg->state));
    out->set_sync_cur_pos(dg->sync_pos);
    out->set_sync_end_pos(dg->sync_end_pos());
    out->set_rebuild_end_pos(dg->member_sectors());
  } else {
    out->set_dg_state(zmapi::DGS_UNKNOWN);
    // Without a group, every position is all ones (2^64-1), so none can be read as a real
    // position.
    out->set_sync_cur_pos(~uint64_t{0});
    out->set_sync_end_pos(~uint64_t{0});
    out->set_rebuild_end_pos(~uint64_t{0});
  }
  // get_numa_node is not const, which is why the drive, passed by const reference, is cast here.
  out->set_numa_node(const_cast<ZemraPhysicalDrive&>(pd).get_numa_node());
  out->set_uuid(pd.uuid);
}

// ---------------------------------------------------------------------------
// System drive listings: a device that already is a physical drive is left
// out of the NVMe listings and marked in the SCSI listing.

grpc::Status ZemraService::NVMeDriveList(grpc::ServerContext*, const zmapi::NVMeDriveListRequest*,
                                         zmapi::NVMeDriveListReply* reply) {
  // The predicate receives each device's GUID and lets the listing helper tell which devices are
  // already managed drives. It reads pd_map_ under the lock that locked takes.
  return locked("NVMeDriveList", [&] {
    return nvme_drive_list([this](const std::string& g) { return is_physical_drive(g); }, reply,
                           &nvme_handles_);
  });
}

grpc::Status ZemraService::NVMeDriveListPath(grpc::ServerContext*,
                                             const zmapi::NVMeDriveListPathRequest*,
                                             zmapi::NVMeDriveListPathReply* reply) {
  return locked("NVMeDriveListPath", [&] {
    return nvme_drive_list_path([this](const std::string& g) { return is_physical_drive(g); },
                                reply, &nvme_handles_);
  });
}

grpc::Status ZemraService::SCSIDriveList(grpc::ServerContext*, const zmapi::SCSIDriveListRequest*,
                                         zmapi::SCSIDriveListReply* reply) {
  return locked("SCSIDriveList", [&] {
    return scsi_drive_list([this](const std::string& g) { return is_physical_drive(g); }, reply);
  });
}

// ---------------------------------------------------------------------------
// Creation

grpc::Status ZemraService::PhysicalDriveCreate(grpc::ServerContext*,
                                               const zmapi::PhysicalDriveCreateRequest* request,
                                               zmapi::PhysicalDriveCreateReply* reply) {
  // internal=false keeps the busy-volume check for requests from clients.
  return gated("PhysicalDriveCreate", [&] { return create_pds(*request, reply, false); });
}

// Builds one reply entry per requested name, in request order, in two phases. The loop checks each
// name and reserves a record id in the store, then the queued drives are built by parallel tasks.
// Failures for single names go into each entry's code and message, and the call itself returns OK.
grpc::Status ZemraService::create_pds(const zmapi::PhysicalDriveCreateRequest& request,
                                      zmapi::PhysicalDriveCreateReply* reply, bool internal) {
  // The root filesystem disk ids are read once per request. A device whose guid or disk identity
  // is among them is refused.
  const std::set<std::string> rootfs = get_rootfs_disk_ids();
  NvmeSubsysList inventory;
  // A failed subsystem listing is only logged. Resolution goes on with what was listed, so GUIDs
  // that needed the missing part end as "no such device".
  if (int rc = get_nvme_subsys_list(inventory); rc < 0)
    log()->warn("{}Failed to list NVMe subsystems: {}", kCreatePrefix, rc);

  uint32_t flags = 0;
  if (request.door_bell_forward()) flags |= zmapi::PDF_DBLFWD;
  if (request.no_metadata()) flags |= zmapi::PDF_NO_METADATA;
  // restricted_size is in bytes and is passed on as whole 512-byte sectors, rounding down: 1000
  // bytes give 1.
  const uint64_t restricted = request.restricted_size() / 512;

  // named holds every GUID seen in this request. A second name resolving to the same device,
  // whether by path or by GUID, is refused as duplicated.
  std::set<std::string> named;
  // create_mu guards store_, pd_map_ and the reply entries once the tasks run. The loop takes it
  // too, although no task has started yet.
  std::mutex create_mu;
  TaskGroup tasks;
  struct Queued {
    int32_t id;
    std::string guid;
    zmapi::PhysicalDriveCreateResult* entry;
  };
  std::vector<Queued> queued;
  for (int j = 0; j < request.nvme_devs_size(); ++j) {
    const std::string& name = request.nvme_devs(j);
    zmapi::PhysicalDriveCreateResult* entry = reply->add_pds();
    entry->set_reqname(name);
    // pd_id stays -1 unless this drive's task later succeeds.
    entry->set_pd_id(-1);
    auto fail = [&](int code, const std::string& text) {
      entry->set_code(code);
      entry->set_error_message(text);
      log()->warn("{}{}", kCreatePrefix, text);
    };

    ResolvedDevice dev;
    int rc = resolve_device_name(name, &inventory, dev);
    if (rc == kBadDevicePath) {
      fail(grpc::StatusCode::NOT_FOUND, "Invalid device path " + name);
      continue;
    }
    if (rc != 0) {
      // A drive the service already manages is bound to its driver and no
      // longer listed as a system device: say that, not "invalid".
      if (auto managed = pd_map_.find(name); managed != pd_map_.end()) {
        entry->set_guid(name);
        fail(grpc::StatusCode::ALREADY_EXISTS, already_created_text(name, managed->second->pd_id));
        continue;
      }
      fail(grpc::StatusCode::NOT_FOUND, "Invalid GUID " + name + ": no such device");
      continue;
    }
    const std::string& g = dev.guid;
    entry->set_guid(g);
    if (!named.insert(g).second) {
      fail(grpc::StatusCode::FAILED_PRECONDITION,
           "Device " + g + " is being created (duplicated operation).");
      continue;
    }
    if (rootfs.count(g) || rootfs.count(dev.disk_id)) {
      fail(grpc::StatusCode::FAILED_PRECONDITION, "Device " + g + " is used by rootfs.");
      continue;
    }
    // Only internal callers skip the check that the disk carries no volume.
    if (!internal && device_has_disk(dev.type) && disk_has_volume(dev.path)) {
      fail(grpc::StatusCode::FAILED_PRECONDITION, "Device " + g + " is busy");
      continue;
    }
    // A PCI NVMe controller must answer the info query. The values read are thrown away; only
    // success matters.
    if (dev.type == zmapi::PDT_NVME_PCI) {
      std::string nqn, model, serial, firmware, transport;
      uint64_t size = 0;
      if (zemra_os_nvme_get_info(dev.path, nqn, model, serial, firmware, size, transport) != 0) {
        fail(grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + dev.path);
        continue;
      }
    }
    // A missing id entry asks for the lowest free id.
    const int32_t wanted = j < request.pd_ids_size() ? request.pd_ids(j) : -1;
    int32_t id = -1;
    {
      std::lock_guard<std::mutex> g_lock(create_mu);
      // A drive already managed by the service is refused here with its existing id before any
      // record is added.
      if (auto managed = pd_map_.find(g); managed != pd_map_.end()) {
        fail(grpc::StatusCode::ALREADY_EXISTS, already_created_text(g, managed->second->pd_id));
        continue;
      }
      // add_pd returns the assigned id (0 or more) or a negative code. The code below reads -22 as
      // an id out of range, -17 as an id already taken, and any other negative value as no free id
      // left.
      rc = ZemraConfig::add_pd(*store_, g, dev.type, flags, wanted, kCreateTimeoutMs, restricted,
                               request.uuid());
      if (rc == -22) {
        fail(grpc::StatusCode::RESOURCE_EXHAUSTED,
             "PD" + std::to_string(wanted) + " is out of range 0.." +
                 std::to_string(ZemraConfig::kMaxPdId));
        continue;
      }
      if (rc == -17) {
        fail(grpc::StatusCode::ALREADY_EXISTS, "PD" + std::to_string(wanted) + " already exists");
        continue;
      }
      if (rc < 0) {
        fail(grpc::StatusCode::RESOURCE_EXHAUSTED,
             "Exceed max PD number: " + std::to_string(ZemraConfig::kMaxPdId + 1));
        continue;
      }
      id = rc;
    }
    // entry points into reply. Repeated message elements keep their address, and no entry is added
    // once the tasks run.
    queued.push_back({id, g, entry});
  }
  // The drives are built once every name is resolved: a task binding a
  // controller to the kernel driver takes its disk away from the system, so
  // a later entry naming that disk's path would no longer resolve to it.
  for (const Queued& q : queued)
    tasks.add([this, q, &create_mu] { return create_pd_task(q.id, q.guid, create_mu, q.entry); });
  // wait_all blocks until every task has returned, so every entry is final before the status is
  // sent.
  tasks.wait_all();
  return grpc::Status::OK;
}

// Builds one drive from the record that add_pd stored. The build runs outside the lock, and the
// result is committed under create_mu. Every path returns 0, and the outcome is left in entry. On
// a build failure the reserved record is erased, freeing the id.
int ZemraService::create_pd_task(int32_t pd_id, const std::string& guid, std::mutex& create_mu,
                                 zmapi::PhysicalDriveCreateResult* entry) {
  zmapi::PhysicalDriveConfig record;
  {
    std::lock_guard<std::mutex> g(create_mu);
    auto it = store_->pd_map_v3().find(pd_id);
    // A missing record leaves record default-built, and create receives it as it is.
    if (it != store_->pd_map_v3().end()) record = it->second;
  }
  std::shared_ptr<ZemraPhysicalDrive> pd =
      ZemraPhysicalDrive::create(kernel_, dma_, gpu_, led_, ipc_page_, record);

  std::lock_guard<std::mutex> g(create_mu);
  auto fail = [&](const std::string& text) {
    entry->set_code(grpc::StatusCode::FAILED_PRECONDITION);
    entry->set_error_message(text);
    log()->warn("{}{}", kCreatePrefix, text);
    ZemraConfig::erase_pd(*store_, pd_id);
    pd.reset();
    return 0;
  };
  // A drive that is built but found missing counts as a failed creation.
  if (!pd || pd->state == zmapi::PDS_MISSING) return fail("Failed to create PD with \"" + guid + "\"");

  // Once any group holds a virtual drive, a new drive needs at least qp_per_drive_ io queues.
  // Before that, a drive with fewer queues lowers the value for all: it is 64, then a drive with
  // 32 queues sets it to 32.
  const int q = static_cast<int>(pd->nrq);
  const ZemraDriveGroup* with_vd = nullptr;
  for (const auto& [id, dg] : dg_map_)
    if (!dg->vds.empty()) {
      with_vd = dg.get();
      break;
    }
  if (with_vd) {
    if (q < qp_per_drive_)
      return fail("Failed to prepare PD: too few io queues " + std::to_string(q));
  } else if (q < qp_per_drive_) {
    qp_per_drive_ = q;
  }

  // The record stored for this creation is the change's own: a drive that
  // zemra.conf does not take is not created.
  zmapi::ZemraConfig before = *store_;
  // before is the store without this record, so the change's starting state does not contain the
  // new drive.
  ZemraConfig::erase_pd(before, pd_id);
  ModelChange change(*this, kCreatePrefix, std::move(before));
  // The live drive's fields are written into its record. Only PCI drives also get their slot
  // address stored.
  store_update_pd(*pd);
  if (pd->pd_type == zmapi::PDT_NVME_PCI)
    ZemraConfig::update_pd_slot(*store_, pd_id, static_cast<uint32_t>(pd->slot_addr));
  pd_map_[guid] = pd;
  // The undo removes the drive from pd_map_ again if the change is rolled back.
  change.undo([this, guid] { pd_map_.erase(guid); });
  change.event(kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
  const grpc::Status saved = change.commit();
  // On a failed save the entry takes the save's status, and this task drops its reference to the
  // drive.
  if (!saved.ok()) {
    pd.reset();
    entry->set_code(saved.error_code());
    entry->set_error_message(saved.error_message());
    return 0;
  }
  entry->set_code(0);
  entry->set_pd_id(pd_id);
  // The uuid reported is the one in the record read before the drive was built.
  entry->set_pd_uuid(record.uuid());
  return 0;
}

// ---------------------------------------------------------------------------
// Listing and description

grpc::Status ZemraService::PhysicalDriveList(grpc::ServerContext*,
                                             const zmapi::PhysicalDriveListRequest* request,
                                             zmapi::PhysicalDriveListReply* reply) {
  return gated("PhysicalDriveList", [&]() -> grpc::Status {
    // A request asking neither for all nor for free drives must name an existing group. A drive is
    // listed when any test below passes, so free with dg_id 2 lists the free drives plus those of
    // DG2.
    if (!request->all() && !request->free() && !dg_map_.count(request->dg_id()))
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "DG" + std::to_string(request->dg_id()) + " not found");
    for (const auto& [guid, pd] : pd_map_) {
      const bool listed = request->all() || (request->free() && pd->dg_id < 0) ||
                          pd->dg_id == request->dg_id();
      if (!listed) continue;
      zmapi::PhysicalDriveAbstract* out = reply->add_physical_drives();
      fill_pd_report(*pd, out);
      out->set_is_locating((pd->flags & zmapi::PDF_LOCATING) != 0);
    }
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::PhysicalDriveListID(grpc::ServerContext*,
                                               const zmapi::PhysicalDriveListIDRequest*,
                                               zmapi::PhysicalDriveListIDReply* reply) {
  return gated("PhysicalDriveListID", [&] {
    // Gives one id per live drive; a store record without a live drive is not listed.
    for (const auto& [guid, pd] : pd_map_) reply->add_pd_ids(pd->pd_id);
    return grpc::Status::OK;
  });
}

grpc::Status ZemraService::PhysicalDriveDescribe(grpc::ServerContext*,
                                                 const zmapi::PhysicalDriveDescribeRequest* request,
                                                 zmapi::PhysicalDriveDescribeReply* reply) {
  return gated("PhysicalDriveDescribe", [&]() -> grpc::Status {
    std::shared_ptr<ZemraPhysicalDrive> pd = find_pd_by_id(request->pd_id());
    if (!pd)
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "PD" + std::to_string(request->pd_id()) + " not found");
    zmapi::PhysicalDriveInfo* out = reply->mutable_physical_drive();
    fill_pd_report(*pd, out);
    // hotspares_ gives the groups the drive stands by for, where -1 means global. A set {-1, 2}
    // comes out as "global, 2", and an empty set gives an empty attribute.
    std::set<int32_t> dgs;
    hotspares_.get_dgs(pd->guid, dgs);
    std::string spare;
    for (int32_t d : dgs) {
      if (!spare.empty()) spare += ", ";
      spare += d == -1 ? std::string("global") : std::to_string(d);
    }
    (*out->mutable_attrs())["hotspare"] = spare;
    (*out->mutable_attrs())["locating"] = (pd->flags & zmapi::PDF_LOCATING) ? "true" : "false";
    // The kept log is the last one read before a drive went away: a drive
    // that is not usable (pulled, offline) has none to show, so the field is
    // left out rather than showing old values as current.
    if (pd_state_is_usable(pd->state))
      decode_smart_log(pd->smart_log, pd->temperature, out->mutable_smart_log());
    return grpc::Status::OK;
  });
}

// ---------------------------------------------------------------------------
// Deletion

grpc::Status ZemraService::PhysicalDriveDelete(grpc::ServerContext*,
                                               const zmapi::PhysicalDriveDeleteRequest* request,
                                               zmapi::PhysicalDriveDeleteReply* reply) {
  return gated("PhysicalDriveDelete", [&] { return delete_pds(*request, reply); });
}

grpc::Status ZemraService::delete_pds(const zmapi::PhysicalDriveDeleteRequest& request,
                                      zmapi::PhysicalDriveDeleteReply* reply) {
  // One ModelChange covers the whole request: every drive that passes the checks is changed in
  // memory first, then saved in one commit.
  ModelChange change(*this, kDeletePrefix);
  struct Doomed {
    uint32_t id;
    std::shared_ptr<ZemraPhysicalDrive> pd;
  };
  std::vector<Doomed> doomed;
  auto fail = [&](uint32_t id, int code, const std::string& text) {
    zmapi::FailedIDStatus* f = reply->add_failed_pds();
    f->set_id(id);
    f->set_code(code);
    f->set_error_message(text);
    log()->warn("{}{}", kDeletePrefix, text);
  };
  for (uint32_t id : request.pd_ids()) {
    const std::string pd_text = "PD" + std::to_string(id);
    std::string guid;
    // An id above INT32_MAX can never be a record id, so it is reported as not in the config.
    if (id > static_cast<uint32_t>(INT32_MAX) ||
        ZemraConfig::find_pd_guid(*store_, static_cast<int32_t>(id), guid) != 0) {
      fail(id, grpc::StatusCode::NOT_FOUND, pd_text + " not in zemra config");
      continue;
    }
    auto it = pd_map_.find(guid);
    if (it == pd_map_.end()) {
      fail(id, grpc::StatusCode::NOT_FOUND, pd_text + " not in physical_drives");
      continue;
    }
    std::shared_ptr<ZemraPhysicalDrive> pd = it->second;
    // A drive still used by a drive group is refused, and the other ids go on.
    if (pd->flags & zmapi::PDF_USED) {
      fail(id, grpc::StatusCode::FAILED_PRECONDITION,
           pd_text + " is still used by DG" + std::to_string(pd->dg_id));
      continue;
    }
    // The spare registry is rebuilt from the store after the drives' fields
    // are back.
    if (doomed.empty()) change.undo([this] { reload_hotspares(); });
    doomed.push_back({id, pd});
    change.keep_drive(*pd);
    hotspares_.remove_pd(guid);
    hotspares_.save(*store_);
    ZemraConfig::erase_pd(*store_, static_cast<int32_t>(id));
  }
  // When no drive passed, the failures are already in failed_pds and nothing is saved.
  if (doomed.empty()) return grpc::Status::OK;

  // zemra.conf takes the deletions while the drives still are there, so that
  // deletions it cannot take leave every drive as it was. The drives do not
  // take a copy of a record without themselves.
  for (const Doomed& d : doomed) {
    pd_map_.erase(d.pd->guid);
    change.undo([this, pd = d.pd] { pd_map_[pd->guid] = pd; });
    change.event(kEventPdDeleted, {{"pd_id", std::to_string(d.id)}});
  }
  const grpc::Status saved = change.commit();
  if (!saved.ok()) {
    for (const Doomed& d : doomed)
      fail(d.id, static_cast<int>(saved.error_code()), saved.error_message());
    return grpc::Status::OK;
  }

  // With no virtual drive anywhere, removing a drive whose queue count equals qp_per_drive_ resets
  // it to the smallest count among the remaining drives that are not missing. The search starts at
  // 65, so the value becomes 65 when none remain.
  bool any_vd = false;
  for (const auto& [dg_id, dg] : dg_map_) any_vd = any_vd || !dg->vds.empty();
  TaskGroup tasks;
  for (Doomed& d : doomed) {
    if (!any_vd && static_cast<int>(d.pd->nrq) == qp_per_drive_) {
      int smallest = 65;
      for (const auto& [g, other] : pd_map_) {
        if (other->state == zmapi::PDS_MISSING) continue;
        smallest = std::min(smallest, static_cast<int>(other->nrq));
      }
      qp_per_drive_ = smallest;
    }
    // Each task wipes the drive's metadata, drops the pointer it holds, then unbinds the device.
    // The guid is copied first because pd is reset before nvme_unbind.
    tasks.add([pd = std::move(d.pd)]() mutable {
      const std::string guid = pd->guid;
      pd->wipe_metadata();
      pd.reset();
      nvme_unbind(guid);
      return 0;
    });
  }
  // The reply returns only after every wipe and unbind has finished.
  tasks.wait_all();
  return grpc::Status::OK;
}

// ---------------------------------------------------------------------------
// Edit

grpc::Status ZemraService::PhysicalDriveEdit(grpc::ServerContext*,
                                             const zmapi::PhysicalDriveEditRequest* request,
                                             zmapi::PhysicalDriveEditReply*) {
  return guarded("PhysicalDriveEdit", [&]() -> grpc::Status {
    // The request is logged before the gate is checked, so refused edits are logged too.
    std::lock_guard<std::mutex> lock(mu_);
    log()->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request->pd_id(), request->attr(),
                 request->val());
    if (grpc::Status s = gate(); !s.ok()) return s;
    const int32_t pd_id = request->pd_id();
    const std::string& attr = request->attr();
    const std::string& val = request->val();
    const std::string pd_text = "PD" + std::to_string(pd_id);
    std::shared_ptr<ZemraPhysicalDrive> pd = find_pd_by_id(pd_id);
    if (!pd) return grpc::Status(grpc::StatusCode::NOT_FOUND, pd_text + " not found");
    auto bad_state = [&] {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          pd_text + " not in valid state: " + pd_state_name(pd->state));
    };

    // set_marker's result picks the path. A negative result means the drive's state refuses the
    // marker. A positive result with a group calls for extra work: 2 restarts a resync from zero
    // and queues the drive for queue setup if pd->reset returns 0, and 3 queues it for offline
    // handling.
    if (attr == "marker") {
      const int32_t marker = parse_pd_marker(val);
      if (marker == zmapi::PDM_UNKNOWN)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker");
      ModelChange change(*this, "");
      // The undo trims both lists back to their present sizes, dropping any drive pushed below.
      change.undo([this, qp_before = qp_setup_list_.size(), offline_before = offline_list_.size()] {
        qp_setup_list_.resize(qp_before);
        offline_list_.resize(offline_before);
      });
      change.keep_drive(*pd);
      const int r = pd->set_marker(marker);
      if (r < 0) return bad_state();
      std::shared_ptr<ZemraDriveGroup> dg;
      if (pd->dg_id >= 0) {
        auto it = dg_map_.find(pd->dg_id);
        if (it != dg_map_.end()) dg = it->second;
      }
      if (dg)
        change.undo([dg, sync_pos = dg->sync_pos, restart_sync = dg->restart_sync] {
          dg->sync_pos = sync_pos;
          dg->restart_sync = restart_sync;
        });
      if (r > 0 && dg) {
        if (r == 2) {
          if (dg->state == zmapi::DGS_RESYNC) {
            dg->sync_pos = 0;
            dg->restart_sync = 1;
          }
          if (pd->reset() == 0) qp_setup_list_.push_back(pd);
          store_update_dg(*dg);
        } else if (r == 3) {
          offline_list_.push_back(pd);
        }
        store_update_pd(*pd);
        grpc::Status saved = change.commit();
        // The undo may have to reach the GPU as well.
        kick_gpu_thread(false);
        return saved;
      }
      // With a result of 0, or no group, only the drive record is saved.
      store_update_pd(*pd);
      return change.commit();
    }

    if (attr == "hotspare") {
      // hotspare is allowed only for drives that are unconfigured-good or already a hotspare.
      // "global" gives {-1}, "none" gives an empty set that takes the drive off every group, and
      // anything else is a list of group ids.
      if (pd->state != zmapi::PDS_UNCONFIGURED_GOOD && pd->state != zmapi::PDS_HOTSPARE)
        return bad_state();
      std::set<int32_t> dgs;
      if (val == "global") {
        dgs.insert(-1);
      } else if (val != "none") {
        // Every piece must be a whole number ("08" is no octal number, not
        // 0); nothing changes when one is not, or when no piece names an
        // existing drive group.
        std::vector<std::string> pieces;
        split_string(val, ", ", pieces);
        std::vector<long> ids;
        for (const auto& p : pieces) {
          long v = 0;
          if (!parse_whole_int(p, v))
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "Invalid DG ID for hotspare: " + p);
          ids.push_back(v);
        }
        // Ids that are negative, out of int range or name no group are skipped with a warning. "1,
        // 9" with only DG1 present gives {1}. When all are skipped, NOT_FOUND names the first id,
        // so "9" alone gives "DG9 not found".
        for (long v : ids) {
          if (v >= INT32_MIN && v <= INT32_MAX && v >= 0 && dg_map_.count(static_cast<int>(v)))
            dgs.insert(static_cast<int32_t>(v));
          else
            log()->warn("Invalid DG ID for hotspare: {}", v);
        }
        if (dgs.empty())
          return grpc::Status(grpc::StatusCode::NOT_FOUND,
                              "DG" + std::to_string(ids.empty() ? 0 : ids.front()) + " not found");
      }
      ModelChange change(*this, "");
      // The registry is rebuilt from the store once the drive's fields are
      // back.
      change.undo([this] { reload_hotspares(); });
      change.keep_drive(*pd);
      hotspares_.remove_pd(pd->guid);
      // The drive is removed from every group first, so the new set replaces the old one rather
      // than adding to it.
      if (!dgs.empty()) hotspares_.add(pd, dgs);
      hotspares_.save(*store_);
      return change.commit();
    }

    if (attr == "locating") {
      ModelChange change(*this, "");
      // The LED is switched, only when an LED manager exists, before the flag change is committed.
      if (val == "start") {
        log()->info("PD{}: Start locating", pd_id);
        if (led_) led_->locate_pd(pd->get_led_info());
        change.set(pd->flags, pd->flags | zmapi::PDF_LOCATING);
      } else if (val == "stop") {
        log()->info("PD{}: Stop locating", pd_id);
        if (led_) led_->refresh_pd_led(pd->get_led_info());
        change.set(pd->flags, pd->flags & ~static_cast<uint32_t>(zmapi::PDF_LOCATING));
      } else {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + val);
      }
      store_update_pd(*pd);
      return change.commit();
    }

    // Any other attribute name is rejected without changing anything.
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr);
  });
}

}  // namespace zemra
