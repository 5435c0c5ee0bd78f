// Replacement of a failed, offline or missing drive-group member by a new
// device that takes over the old drive's id, uuid and member slot.
#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/pd_requests.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

// Log prefixes handed to refuse: kReplacePrefix for refusals about the request or the new device,
// kDgReplacePrefix only for the failure to take the old drive out of its group.
constexpr const char* kReplacePrefix = "PDReplace: ";
constexpr const char* kDgReplacePrefix = "DGReplace: ";

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank string gives an empty
// string. For example, "  nvme0 \n" gives "nvme0".
std::string trim_blanks(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

grpc::Status ZemraService::PhysicalDriveReplace(grpc::ServerContext*,
                                                const zmapi::PhysicalDriveReplaceRequest* request,
                                                zmapi::PhysicalDriveReplaceReply*) {
  // The replacement reads the gate before it takes the service mutex.
  return guarded("PhysicalDriveReplace", [&]() -> grpc::Status {
    grpc::Status s = gate();
    if (!s.ok()) return s;
    // The whole replacement runs under mu_, so pd_map_, dg_map_ and the store cannot be changed by
    // another holder of mu_ between the checks and the changes that follow them.
    std::lock_guard<std::mutex> g(mu_);
    return replace_pd(*request);
  });
}

// Makes every check first (new device, old drive, group, size, states, rootfs) and changes nothing
// until the group member is removed. It then deletes the old PD through delete_pds and creates the
// new one through create_pds under the old id and uuid, and puts it into the same slot. If the
// create fails, it rebuilds the old drive from values saved before the delete. The caller must
// hold mu_.
grpc::Status ZemraService::replace_pd(const zmapi::PhysicalDriveReplaceRequest& request) {
  using grpc::StatusCode;
  // Blanks around the given name are dropped, so a padded path or GUID resolves the same as an
  // unpadded one.
  const std::string name = trim_blanks(request.new_dev_id());
  const int32_t old_id = request.old_pd();
  const std::string old_text = "PD" + std::to_string(old_id);
  // Fixes the prefix and the error level; refusals logged at warn level call refuse directly.
  auto refuse_err = [&](StatusCode code, const std::string& text) {
    return refuse(code, kReplacePrefix, spdlog::level::err, text);
  };

  // Resolve the new device.
  ResolvedDevice dev;
  // An interface path is resolved without an inventory. Any other name is looked up as a GUID in a
  // fresh scan of the NVMe subsystems, and a failed scan answers UNAVAILABLE rather than
  // NOT_FOUND.
  if (is_interface_path(name)) {
    if (resolve_device_name(name, nullptr, dev) != 0)
      return refuse_err(StatusCode::NOT_FOUND, "Not found device path " + name);
  } else {
    NvmeSubsysList inventory;
    if (get_nvme_subsys_list(inventory) < 0)
      return refuse_err(StatusCode::UNAVAILABLE, "Failed to scan nvme root");
    if (resolve_device_name(name, &inventory, dev) != 0)
      return refuse_err(StatusCode::NOT_FOUND, "Not found device guid " + name);
  }
  const std::string& g = dev.guid;
  const std::string& p = dev.path;
  // Only types that have a disk are checked; a disk that already carries a volume is refused as
  // busy.
  if (device_has_disk(dev.type) && disk_has_volume(p))
    return refuse(StatusCode::FAILED_PRECONDITION, kReplacePrefix, spdlog::level::warn,
                  "Device " + g + " is busy");

  // The old drive and its group.
  std::shared_ptr<ZemraPhysicalDrive> old_pd = find_pd_by_id(old_id);
  if (!old_pd) return grpc::Status(StatusCode::NOT_FOUND, old_text + " not found");
  log()->info("PD{}: Replace with {}", old_id, name);
  // The new device must have exactly the old drive's PD type.
  if (dev.type != old_pd->pd_type)
    return refuse_err(StatusCode::UNAVAILABLE,
                      "New device " + p + " type " + pd_type_name(dev.type) + " not match PD" +
                          std::to_string(old_pd->pd_id) + " type " +
                          pd_type_name(old_pd->pd_type));
  // A negative dg_id marks a drive that belongs to no group, so there is no slot to hand over.
  if (old_pd->dg_id < 0)
    return grpc::Status(StatusCode::FAILED_PRECONDITION,
                        "Cannot replace PD which is not in DG, please use \"delete\" command to "
                        "delete PD and \"create\" desired PD");
  auto dg_it = dg_map_.find(old_pd->dg_id);
  // The group must both exist in dg_map_ and be in an active state.
  if (dg_it == dg_map_.end() || !dg_state_is_active(dg_it->second->state))
    return grpc::Status(StatusCode::FAILED_PRECONDITION,
                        "DG" + std::to_string(old_pd->dg_id) +
                            " not active; Replacing PD of it does not make sense.");
  std::shared_ptr<ZemraDriveGroup> dg = dg_it->second;

  // Size of the new device in 512-byte sectors.
  uint64_t sectors = 0;
  // Every branch yields the new device's size in 512-byte sectors or refuses the request.
  switch (dev.type) {
    case zmapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      uint64_t bytes = 0;
      if (zemra_os_nvme_get_info(p, nqn, model, serial, firmware, bytes, transport) != 0)
        return refuse_err(StatusCode::NOT_FOUND, "Failed to get info of " + p);
      // Without metadata the whole device counts: 1,000,000,000 bytes gives 1,953,125 sectors.
      // With metadata, kMetaReserveBytes is taken off first.
      if (old_pd->flags & zmapi::PDF_NO_METADATA)
        sectors = bytes / 512;
      else
        // A device smaller than the metadata reserve holds nothing.
        sectors = bytes > kMetaReserveBytes ? (bytes - kMetaReserveBytes) / 512 : 0;
      break;
    }
    case zmapi::PDT_NVME_FABRIC: {
      NvmeSubsysList inventory;
      if (get_nvme_subsys_list(inventory) < 0)
        return refuse_err(StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      const NvmeNamespace* ns = nullptr;
      // g is tried first as a subsystem key, using the first namespace in map order. If that
      // fails, it is tried as a disk key whose nqn and nsid point to a namespace.
      if (auto sub = inventory.subsystems.find(g);
          sub != inventory.subsystems.end() && !sub->second.namespaces.empty()) {
        ns = &sub->second.namespaces.begin()->second;
      } else if (auto d = inventory.disks.find(g); d != inventory.disks.end()) {
        auto s2 = inventory.subsystems.find(d->second.nqn);
        if (s2 != inventory.subsystems.end()) {
          auto n = s2->second.namespaces.find(d->second.nsid);
          if (n != s2->second.namespaces.end()) ns = &n->second;
        }
      }
      if (!ns) return refuse_err(StatusCode::NOT_FOUND, "Failed to find " + p);
      sectors = ns->size / 512;
      break;
    }
    case zmapi::PDT_FAKE:
      // A fake device is given 2^31 sectors, which is 2^40 bytes (1 TiB).
      sectors = uint64_t{1} << 31;
      break;
    case zmapi::PDT_SCSI:
    case zmapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (get_dev_size_by_path(p, bytes) != 0)
        return refuse_err(StatusCode::NOT_FOUND, "Failed to get size of " + p);
      sectors = bytes / 512;
      break;
    }
    default:
      return refuse_err(StatusCode::FAILED_PRECONDITION,
                        "Unknown new device type " + pd_type_name(dev.type));
  }
  // A device exactly the group's member size is accepted; one sector less is refused.
  const uint64_t required = dg->member_sectors();
  if (sectors < required)
    return refuse_err(StatusCode::FAILED_PRECONDITION,
                      name + " is too small (" + std::to_string(sectors) + " < " +
                          std::to_string(required) + ")");
  // A device that pd_map_ already holds as a PD cannot be the replacement.
  if (pd_map_.count(g))
    return refuse_err(StatusCode::ALREADY_EXISTS, "New device " + name + " has already created");
  // Only a FAILED, OFFLINE or MISSING old drive may be replaced; a working member is refused.
  if (old_pd->state != zmapi::PDS_FAILED && old_pd->state != zmapi::PDS_OFFLINE &&
      old_pd->state != zmapi::PDS_MISSING)
    return grpc::Status(StatusCode::FAILED_PRECONDITION,
                        old_text + " not in FAILED|OFFLINE|MISSING state");
  const std::set<std::string> rootfs = get_rootfs_disk_ids();
  // A match on either the GUID or the disk id refuses the device.
  if (rootfs.count(g) || rootfs.count(dev.disk_id))
    return refuse_err(StatusCode::FAILED_PRECONDITION,
                      "New device " + name + " is used by rootfs.");

  // From here on the state changes.
  const int slot = dg->remove_member(old_pd);
  // slot is the index the old drive held and is reused below. A negative result means no member
  // was removed and nothing has changed yet.
  if (slot < 0)
    return refuse(StatusCode::NOT_FOUND, kDgReplacePrefix, spdlog::level::err,
                  "Failed to remove " + old_text + " from DG" + std::to_string(dg->dg_id));
  // The old drive's values are copied out before the delete, because the recovery path below
  // rebuilds the drive from them after its object is gone.
  const std::string old_guid = old_pd->guid;
  const uint32_t old_flags = old_pd->flags;
  const int32_t old_type = old_pd->pd_type;
  // Doorbell forwarding counts as on when either the field or the flag bit is set.
  const bool old_dblfwd = old_pd->dblfwd != 0 || (old_flags & zmapi::PDF_DBLFWD) != 0;
  const uint32_t old_timeout = old_pd->timeout_ms;
  const uint64_t old_restricted = old_pd->restricted_nr_sects;
  const uint64_t old_uuid = old_pd->uuid;
  // Releases this function's reference to the old drive before delete_pds runs, so no owner of it
  // is held here during the delete.
  old_pd.reset();

  // A delete of the one old id with replace set.
  zmapi::PhysicalDriveDeleteRequest del;
  del.add_pd_ids(static_cast<uint32_t>(old_id));
  del.set_replace(true);
  zmapi::PhysicalDriveDeleteReply del_reply;
  grpc::Status ds = delete_pds(del, &del_reply);
  // A failed status from delete_pds is returned unchanged; no restore into the slot is tried on
  // this path, unlike the per-drive failure below.
  if (!ds.ok()) {
    log()->error("PDReplace: Failed to delete PD{}", old_id);
    return ds;
  }
  if (del_reply.failed_pds_size() > 0) {
    // The old drive is still a drive of the service: put it back into its
    // slot rather than leave the group a member short.
    const auto& f = del_reply.failed_pds(0);
    log()->error("PDReplace: Failed to delete PD{}", old_id);
    // The old drive goes back into its slot only if its GUID is still in pd_map_. Either way, the
    // first failed entry's code and message become the answer.
    if (auto back = pd_map_.find(old_guid); back != pd_map_.end()) {
      dg->replace_member_at(back->second, static_cast<size_t>(slot));
      store_update_pd(*back->second);
      store_update_dg(*dg);
      persist_config();
    }
    return grpc::Status(static_cast<StatusCode>(f.code()), f.error_message());
  }

  // The new PD takes the old id and uuid, and copies the old doorbell-forward and no-metadata
  // settings, with restricted size 0 and replace set.
  zmapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(g);
  create.add_pd_ids(old_id);
  create.set_door_bell_forward(old_dblfwd);
  create.set_no_metadata((old_flags & zmapi::PDF_NO_METADATA) != 0);
  create.set_uuid(old_uuid);
  create.set_restricted_size(0);
  create.set_replace(true);
  zmapi::PhysicalDriveCreateReply created;
  grpc::Status cs = create_pds(create, &created, true);

  // failure takes the first of three outcomes: a bad status or an empty reply, a nonzero per-drive
  // code, or a new GUID missing from pd_map_.
  grpc::Status failure;
  if (!cs.ok() || created.pds_size() == 0) {
    log()->error("PDReplace: Unexpected error to create PD with new device {}", name);
    // A non-OK status is passed on; an OK status with no entries becomes UNKNOWN.
    failure = cs.ok() ? grpc::Status(StatusCode::UNKNOWN, "Unexpected error to create PD") : cs;
  } else if (created.pds(0).code() != 0) {
    log()->error("PDReplace: Failed to create PD with new device {}", name);
    failure = grpc::Status(static_cast<StatusCode>(created.pds(0).code()),
                           created.pds(0).error_message());
  } else if (!pd_map_.count(g)) {
    const std::string text = "Cannot find new created PD" + std::to_string(old_id);
    log()->error("{}{}", kReplacePrefix, text);
    failure = grpc::Status(StatusCode::UNKNOWN, text);
  } else {
    // On success the new PD fills the old slot, is queued in qp_setup_list_ and the GPU thread is
    // kicked, then the group is stored and the configuration persisted.
    std::shared_ptr<ZemraPhysicalDrive> pd = pd_map_[g];
    dg->replace_member_at(pd, static_cast<size_t>(slot));
    qp_setup_list_.push_back(pd);
    kick_gpu_thread(false);
    store_update_dg(*dg);
    if (persist_config() != 0) {
      // The drives' steps were each stored; the new member's place was not.
      log()->error("{}{}", kReplacePrefix, kSaveFailedText);
      return grpc::Status(StatusCode::INTERNAL, kSaveFailedText);
    }
    log()->info("PD{}: Replace with {} successfully", old_id, name);
    return grpc::Status::OK;
  }

  // Recovery: the old drive comes back into its slot with its stored values.
  log()->error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
  // The old drive is first added back to the store with the saved values. If that fails, whatever
  // the store holds is persisted and the create failure is returned.
  int rc = ZemraConfig::add_pd(*store_, old_guid, old_type, old_flags, old_id, old_timeout,
                               old_restricted, old_uuid);
  if (rc < 0) {
    log()->error("PDReplace: Failed to store previous PD{} again: {}", old_id, rc);
    persist_config();
    return failure;
  }
  // Reads back the record add_pd just stored under old_id; at() throws if it is absent.
  zmapi::PhysicalDriveConfig record = store_->pd_map_v3().at(old_id);
  std::shared_ptr<ZemraPhysicalDrive> back =
      ZemraPhysicalDrive::create(kernel_, dma_, gpu_, led_, ipc_page_, record);
  // If the rebuild returns null, the slot stays empty, but the configuration is still persisted
  // below.
  if (back) {
    pd_map_[old_guid] = back;
    dg->replace_member_at(back, static_cast<size_t>(slot));
    // The kernel's group id is set only for a PCI drive with a kernel handle; a failure there is
    // only logged.
    if (old_type == zmapi::PDT_NVME_PCI && kernel_ &&
        ioctl_set_pd_dg_id(kernel_, old_guid, static_cast<uint32_t>(dg->dg_id)) < 0)
      log()->warn(
          "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since "
          "we don't use this PD any more");
    store_update_pd(*back);
    store_update_dg(*dg);
  } else {
    log()->error("PDReplace: Failed to rebuild previous PD{}", old_id);
  }
  persist_config();
  // Recovery never changes the answer: the create failure is always what the caller gets.
  return failure;
}

}  // namespace zemra
