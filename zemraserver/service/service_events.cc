// Device events of a running host: disks arriving and leaving, the kernel
// driver's controller events.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/ioctl.h"
#include "zemraserver/platform/nvme_bind.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/device_events.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

namespace {

// Control codes handed unchanged to DeviceIoControl by vd_disk_request; the layout request carries
// no input buffer, the cache request carries a DiskCacheInformation.
constexpr uint32_t kIoctlDiskDeleteDriveLayout = 0x0007C100;
constexpr uint32_t kIoctlDiskSetCacheInformation = 0x0007C0D8;
// Matched against the lowercased device path in handle_disk_added, so the marker must stay all
// lowercase or no arrival ever matches it.
constexpr const char* kOwnDiskMarker = "scsi#disk&ven_zemra&prod_virtual_drive";
// Event types written by record_event; the tests compare recorded events against these same
// values, so they must not change.
constexpr int64_t kEventPdHotPlugged = 10009;
constexpr int64_t kEventPdHotRemoved = 10010;

// The disk-cache record of IOCTL_DISK_SET_CACHE_INFORMATION.
struct DiskCacheInformation {
  // Field order and the explicit pads give the 24-byte layout the static_assert checks;
  // enable_vd_write_cache value-initialises it, so pads, retention and prefetch fields are sent as
  // zero.
  uint8_t parameters_savable;
  uint8_t read_cache_enabled;
  uint8_t write_cache_enabled;
  uint8_t pad0;
  uint32_t read_retention_priority;
  uint32_t write_retention_priority;
  uint16_t disable_prefetch_transfer_length;
  uint8_t prefetch_scalar;
  uint8_t pad1;
  uint16_t prefetch_minimum;
  uint16_t prefetch_maximum;
  uint16_t prefetch_maximum_blocks;
  uint16_t pad2;
};
static_assert(sizeof(DiskCacheInformation) == 24);

std::string lower(std::string s) {
  // Each byte goes through unsigned char before tolower, so bytes above 0x7F are not passed as
  // negative values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Opens a virtual drive's disk for reading and writing and sends one
// request; what failed is logged at debug level.
void vd_disk_request(const ZemraVirtualDrive& vd, uint32_t code, void* in, uint32_t in_size,
                     const char* failure) {
  const std::string path = vd.get_dev_path();
  win::HANDLE h = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                   win::OPEN_EXISTING, 0, nullptr);
  // On open failure nothing is sent and the caller is not told; both callers ignore the outcome.
  if (h == win::INVALID_HANDLE_VALUE) {
    log()->debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id, vd.vd_id,
                 win::GetLastError());
    return;
  }
  win::DWORD returned = 0;
  // The failure text is used as the format string with the error code as its only argument, so it
  // needs one {} placeholder.
  if (!win::DeviceIoControl(h, code, in, in_size, nullptr, 0, &returned, nullptr))
    log()->debug(fmt::runtime(failure), win::GetLastError());
  win::CloseHandle(h);
}


}  // namespace

void clean_vd_layout(const ZemraVirtualDrive& vd) {
  vd_disk_request(vd, kIoctlDiskDeleteDriveLayout, nullptr, 0, "Clean VD failed. LastError={}");
}

void enable_vd_write_cache(const ZemraVirtualDrive& vd) {
  DiskCacheInformation info{};
  // Only the savable, read-cache and write-cache flags are set to 1; every other field stays zero.
  info.parameters_savable = 1;
  info.read_cache_enabled = 1;
  info.write_cache_enabled = 1;
  vd_disk_request(vd, kIoctlDiskSetCacheInformation, &info, sizeof info,
                  "Enable disk wb failed. LastError={}");
}

// Trailing spaces are trimmed before lookup, so "…nvme0   " finds the nvme0 entry in pd_map_.
// Codes 0 and 1 add and remove with reported_by_driver true, 2 and 3 are only logged, and any
// other code is ignored.
void ZemraService::handle_pd_event(uint32_t code, const std::string& nqn_in) {
  std::string nqn = nqn_in;
  rtrim(nqn, " ");
  std::lock_guard<std::mutex> g(mu_);
  // Events that arrive while the service is not ready are dropped, not queued.
  if (!ready_.load()) return;
  switch (code) {
    case 0:
      // Each handler returns true only when it pushed a drive onto offline_list_ or
      // qp_setup_list_, so the GPU thread is kicked only when there is queued work.
      if (handle_pd_added(nqn, true)) kick_gpu_thread(false);
      break;
    case 1:
      if (handle_pd_removed(nqn)) kick_gpu_thread(false);
      break;
    case 2:
      log()->debug("{}", "ZemraService::handle_pd_reset");
      break;
    case 3:
      log()->debug("{}", "ZemraService::handle_pd_error");
      break;
    default:
      break;
  }
}

// Unlike handle_pd_event, all trailing whitespace is trimmed and the call is logged before the
// ready check. Only a PCI NVMe drive already in pd_map_ is handled.
void ZemraService::handle_nvme_subsys_added(const std::string& id_in) {
  const std::string id = rtrim_whitespace(id_in);
  std::lock_guard<std::mutex> g(mu_);
  log()->debug("{}: {}", "ZemraService::handle_nvme_subsys_added", id);
  if (!ready_.load()) return;
  auto it = pd_map_.find(id);
  if (it == pd_map_.end() || !it->second) return;
  ZemraPhysicalDrive& pd = *it->second;
  if (pd.pd_type != zmapi::PDT_NVME_PCI) return;
  // A failed SED unlock leaves the controller unbound.
  if (pd.unlock_sed() < 0) return;
  // forcekmem is set before nvme_bind, and only for drives with host_queues.
  if (pd.host_queues) ioctl_forcekmem_set(kernel_, id);
  nvme_bind(id);
}

void ZemraService::handle_disk_added(const std::string& dev_path) {
  log()->debug("{}: {}", "ZemraService::handle_disk_added", dev_path);
  std::lock_guard<std::mutex> g(mu_);
  if (!ready_.load()) return;

  // 1. The physical path of the disk.
  std::string physical;
  win::HANDLE h = win::CreateFileA(dev_path.c_str(), win::GENERIC_READ,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                   win::OPEN_EXISTING, 0, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) {
    log()->debug("Failed to open devpath[{}] LastError={}", dev_path, win::GetLastError());
  } else {
    // physical stays empty if the open or the number query fails, which skips stage 2, so no mark
    // is taken on a guessed drive number.
    uint32_t number = 0;
    if (get_device_number(h, number))
      physical = physical_drive_path(number);
    else
      log()->debug("Failed to get drive number. LastError={}", win::GetLastError());
    win::CloseHandle(h);
  }

  // 2. One of the service's own virtual disks.
  const std::string lowered = lower(dev_path);
  // The marker is 38 characters long, so a shorter path cannot contain it.
  if (!physical.empty() && lowered.size() > 37 &&
      lowered.find(kOwnDiskMarker) != std::string::npos) {
    // Every virtual drive of every group refreshes its path, and the notifier fires once per
    // drive, not once per arrival.
    for (auto& [dg_id, dg] : dg_map_) {
      if (!dg) continue;
      const bool read_only = (dg->flags & (zmapi::DGF_RESCUE | zmapi::DGF_READONLY)) != 0;
      for (auto& [vd_id, vd] : dg->vds) {
        vd.refresh_dev_path();
        if (notifier_) notifier_->Notify({zmapiv2::ZEMRA_VD});
        // In a rescue or read-only group every disk is set read-only and its marks are left in
        // place, so layout and cache requests never reach such disks.
        if (read_only) {
          if (set_disk_readonly(vd.dev_path, true) != 0)
            log()->warn("Failed to set readonly {} of DG{}/VD{}", 1, dg_id, vd_id);
          continue;
        }
        // Only the drive whose refreshed path equals the arriving disk's physical path consumes
        // marks.
        if (vd.dev_path != physical) continue;
        const uint32_t key = vd_key(dg_id, vd_id);
        // erase returns 1 only while the key is present, so each mark triggers a single request; a
        // second arrival of the same disk finds nothing to erase.
        if (clean_layout_marks_.erase(key)) clean_vd_layout(vd);
        if (write_cache_marks_.erase(key)) enable_vd_write_cache(vd);
      }
    }
  }

  // 3. A drive of the drive map coming back.
  std::string id;
  int type = 0;
  // Stage 3 runs for every arrival, including arrivals of the service's own disks.
  if (get_dev_type_by_path(dev_path, id, type) >= 0) {
    log()->debug("event thread: guid '{}' ({}) added", id, dev_path);
    bool take = true;
    // A local NVMe disk is taken only under its "zemra.blk:" + path entry. When that entry is
    // missing, the function returns before the exit log.
    if (type == kPdtNvmePci) {
      log()->debug("event thread: got local nvme disk added");
      const std::string blk = "zemra.blk:" + dev_path;
      if (pd_map_.count(blk)) {
        log()->debug("event thread: convert guid {} to {}", id, blk);
        id = blk;
      } else {
        log()->debug("ignore nvme disk");
        take = false;
      }
    }
    // 4.
    if (take && handle_pd_added(id, false)) kick_gpu_thread(false);
    if (!take) return;
  }
  log()->debug("{} exit", "ZemraService::handle_disk_added");
}

void ZemraService::handle_disk_removed(const std::string& dev_path) {
  log()->debug("{}: {}", "ZemraService::handle_disk_removed", dev_path);
  std::lock_guard<std::mutex> g(mu_);
  if (!ready_.load()) return;
  for (auto& [guid, pd] : pd_map_) {
    // The first drive whose dev_path matches ends the scan. NVMe-over-fabrics drives are left to
    // other paths.
    if (!pd || pd->dev_path != dev_path) continue;
    if (pd->pd_type == zmapi::PDT_NVME_FABRIC) {
      log()->debug("Ignore disk removed event from NVMe-of disk");
      return;
    }
    const std::string found = guid;  // handle_pd_removed leaves the map as it is
    if (handle_pd_removed(found)) kick_gpu_thread(false);
    log()->debug("event thread: guid '{}' ({}) got removed", found, dev_path);
    return;
  }
  log()->debug("{} exit", "ZemraService::handle_disk_removed");
}

bool ZemraService::handle_pd_added(const std::string& guid, bool reported_by_driver) {
  log()->debug("{}", "ZemraService::handle_pd_added");
  auto it = pd_map_.find(guid);
  // An unknown GUID is unbound from the kernel driver so the controller does not stay bound.
  if (it == pd_map_.end() || !it->second) {
    log()->debug("Got PD added event of unknown NVMe: {}", guid);
    nvme_unbind(guid);
    return false;
  }
  std::shared_ptr<ZemraPhysicalDrive> pd = it->second;
  bool kick = false;
  if (pd->state != zmapi::PDS_MISSING) {
    // Driver adds for a drive that is not missing are ignored. A Windows arrival for such a drive
    // hot-removes it first, without recording a hot-removed event, and saves the config.
    if (reported_by_driver) {
      log()->debug("PD{}: ignore hotplug event in state {}", pd->pd_id, pd_state_name(pd->state));
      return false;
    }
    log()->warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id);
    int rc = pd->hot_remove();
    if (rc < 0) {
      log()->warn("PD {}: hot-remove failed: {}", pd->pd_id, rc);
      return false;
    }
    log()->info("PD{} hot-removed", pd->pd_id);
    store_update_pd(*pd);
    persist_config();
    if (pd->dg_id >= 0) {
      offline_list_.push_back(pd);
      kick = true;
    }
  }
  int rc = pd->hot_plug();
  if (rc < 0) {
    log()->warn("PD{}: hotplug failed: {}", pd->pd_id, rc);
    // kick is returned here so that a drive queued offline earlier still wakes the GPU thread.
    return kick;
  }
  record_event(kEventPdHotPlugged, {{"pd_id", std::to_string(pd->pd_id)}});
  // A drive with a negative dg_id, or whose group is gone, is saved alone and nothing is queued
  // for setup.
  auto dg_it = pd->dg_id >= 0 ? dg_map_.find(pd->dg_id) : dg_map_.end();
  if (dg_it == dg_map_.end() || !dg_it->second) {
    store_update_pd(*pd);
    persist_config();
    return kick;
  }
  ZemraDriveGroup& dg = *dg_it->second;
  // A resync restarts from position 0 because writes made while the member was away are missing
  // from it.
  if (dg.state == zmapi::DGS_RESYNC) {
    dg.sync_pos = 0;
    dg.restart_sync = 1;
  }
  qp_setup_list_.push_back(pd);
  store_update_dg(dg);
  // Group and drive state are saved once together; the tests expect the config epoch to rise by
  // exactly one.
  persist_config();
  return true;
}

bool ZemraService::handle_pd_removed(const std::string& guid) {
  log()->debug("{}: guid '{}'", "ZemraService::handle_pd_removed", guid);
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end() || !it->second) return false;
  std::shared_ptr<ZemraPhysicalDrive> pd = it->second;
  if (pd->state == zmapi::PDS_MISSING) {
    log()->warn("PD{}: already missing", pd->pd_id);
    return false;
  }
  int rc = pd->hot_remove();
  if (rc < 0) {
    log()->warn("PD{}: hot-remove failed: {}", pd->pd_id, rc);
    return false;
  }
  record_event(kEventPdHotRemoved, {{"pd_id", std::to_string(pd->pd_id)}});
  store_update_pd(*pd);
  persist_config();
  // The hot-removal is recorded and saved even for a drive outside any group, but only a group
  // member returns true.
  if (pd->dg_id >= 0) {
    offline_list_.push_back(pd);
    return true;
  }
  return false;
}

}  // namespace zemra
