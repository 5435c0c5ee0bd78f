// Drives the kernel driver reaches through its block path (NVMe over
// fabrics, SCSI disks, plain block devices) and fake drives.

#include <cstring>

#include "zemraserver/common/log.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

using namespace zmapi;

namespace {

// Queue count given to every block device this code creates and to every fake drive.
constexpr uint32_t kEmulatedQueues = 65;

// A block path names a device of the machine, never a file.
bool is_device_path(const std::string& p) {
  return p.rfind("\\\\.\\", 0) == 0 || p.rfind("\\\\?\\", 0) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Common block path

int EmulatedDrive::reset_device() {
  int rc = ioctl_blk_reset(handle, static_cast<uint32_t>(dg_id),
                           static_cast<uint32_t>(driver_instance));
  if (rc != 0) {
    log()->error("Failed to reset PD{}", pd_id);
    return rc;
  }
  return 0;
}

// Only reads and writes reach the device; any other direction fails with -1 without I/O.
int EmulatedDrive::internal_io(InternalIoRequest& req) {
  if (req.direction != kIoRead && req.direction != kIoWrite) {
    log()->error("Unknown internal req type {}", req.direction);
    return -1;
  }
  int rc = dev_rw(dev_path, reinterpret_cast<void*>(req.data), req.pos, req.len,
                  req.direction == kIoRead);
  if (rc != 0) {
    log()->error("PD{}: Failed to do internal IO: {}", pd_id, rc);
    return rc;
  }
  return 0;
}

int EmulatedDrive::flush_writes() {
  int rc = dev_flush(dev_path);
  if (rc != 0) log()->error("PD{}: Failed to flush: {}", pd_id, rc);
  return rc;
}

// A missing drive is refused with -103 and the driver is left untouched; otherwise the drive is
// marked with update_state(-1), its kernel instance is destroyed and blk is cleared, so the path
// is empty afterwards.
int EmulatedDrive::hot_remove() {
  if (state == PDS_MISSING) {
    log()->warn("PD{}/{} hotremoved in missing state", pd_id, std::string(blk.path));
    return -103;
  }
  update_state(-1);
  ioctl_blk_destroy(handle, static_cast<uint32_t>(driver_instance));
  driver_instance = -1;
  blk = {};
  return 0;
}

// Called at the start of every init_drive, so a failed init leaves no instance number for
// destroy_block_device to act on and no stale geometry.
void EmulatedDrive::reset_emulated() {
  driver_instance = -1;
  nrq = qlen = lba_shift = 0;
  nr_sects = 0;
}

int EmulatedDrive::create_block_device(uint64_t bytes) {
  // The path must be strictly shorter than the field so that blk.path, zeroed just below, still
  // ends in a zero byte after the copy.
  if (dev_path.size() >= kPathFieldMax) {
    log()->error("PD{}: device path too long: {}", pd_id, dev_path);
    return -22;
  }
  // Resets every field so nothing from an earlier create reaches the ioctl; only the queue count
  // and path are filled in.
  blk = {};
  blk.nrq = kEmulatedQueues;
  std::memcpy(blk.path, dev_path.data(), dev_path.size());
  int rc = ioctl_blk_create(handle, &blk);
  if (rc != 0) return rc;
  driver_instance = static_cast<int32_t>(blk.driver_instance);
  nrq = kEmulatedQueues;
  qlen = 9;
  // A shift of 9 means 512-byte sectors.
  lba_shift = 9;
  nr_sects = usable_sectors(bytes, restricted_nr_sects);
  return 0;
}

int EmulatedDrive::adopt_block_device(uint64_t bytes) {
  // A size equal to kMinDriveBytes is rejected too; both failure paths mark the drive with
  // update_state(-1).
  if (bytes <= kMinDriveBytes) {
    log()->error("PD{} size too small: {}", pd_id, bytes);
    update_state(-1);
    return -22;
  }
  int rc = create_block_device(bytes);
  if (rc != 0) {
    update_state(-1);
    return rc;
  }
  return 0;
}

// Hot plug runs init in mode 1; only a negative result counts as failure, so a positive one is
// logged and reported as 0.
int EmulatedDrive::hot_plug_with(const char* init_failure) {
  if (hot_plug_refused()) return -103;
  int rc = init_drive(1);
  if (rc < 0) {
    log()->error("PD{} hot_plugged: {}", pd_id, init_failure);
    return rc;
  }
  log()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, dev_path,
              pd_state_name(state));
  return 0;
}

// Skipped when the drive is missing or no instance was created.
void EmulatedDrive::destroy_block_device() {
  if (state != PDS_MISSING && driver_instance >= 0)
    ioctl_blk_destroy(handle, static_cast<uint32_t>(driver_instance));
}

// ---------------------------------------------------------------------------
// NVMe over fabrics

int NVMeFabricDrive::init_drive(int mode) {
  reset_emulated();
  NvmeSubsysList list;
  int rc = get_nvme_subsys_list(list);
  if (rc != 0) {
    update_state(-1);
    return rc;
  }
  // Chain of lookups: guid to disk, the disk's nqn to a subsystem, then the disk's nsid to a
  // namespace; a break anywhere marks the drive with update_state(-1) but returns 0, unlike a
  // failed listing, which returns its error.
  auto d = list.disks.find(guid);
  auto sub = d == list.disks.end() ? list.subsystems.end() : list.subsystems.find(d->second.nqn);
  if (sub == list.subsystems.end() || !sub->second.namespaces.count(d->second.nsid)) {
    update_state(-1);
    return 0;
  }
  const NvmeNamespace& ns = sub->second.namespaces.at(d->second.nsid);
  dev_path = ns.dev_path;
  model = sub->second.model;
  uint64_t bytes = ns.size;
  log()->debug("blk dev: {}", dev_path);
  rc = adopt_block_device(bytes);
  if (rc != 0) return rc;
  update_state(mode);
  // The result is not checked; caps decides later whether dealloc is allowed.
  nvme_identify_by_path(dev_path, caps);
  if (flags & PDF_VWC_OFF) set_vwc(0);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  log()->debug("Dealloc PD{}", pd_id);
  if (state == PDS_MISSING) {
    log()->warn("Cannot dealloc missing PD");
    return 0;
  }
  // A missing drive returns 0 without work; dealloc is only sent when caps has the reads-zero bit,
  // otherwise kNotSupported is returned.
  if (!(caps & kNvmeCapDeallocReadsZero)) {
    log()->debug("PD{} does not support dealloc", pd_id);
    return kNotSupported;
  }
  int rc = nvme_dealloc_by_path(dev_path);
  if (rc < 0) return rc;
  log()->debug("Dealloc PD{} done", pd_id);
  return 0;
}

NVMeFabricDrive::~NVMeFabricDrive() {
  destroy_block_device();
  log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// ---------------------------------------------------------------------------
// SCSI

int SCSIDrive::init_drive(int mode) {
  reset_emulated();
  std::string wwid;
  uint64_t bytes = 0;
  // The WWID lookup and the info query must both succeed; either failure gives -22.
  if (scsi_get_devpath_by_wwid(guid, dev_path) != 0 ||
      scsi_get_dev_info(dev_path, wwid, model, bytes, rotational) != 0) {
    update_state(-1);
    return -22;
  }
  // Any error from adopt_block_device is reported as -22.
  if (adopt_block_device(bytes) != 0) return -22;
  update_state(mode);
  return 0;
}

SCSIDrive::~SCSIDrive() {
  destroy_block_device();
  // LED removal, like device destruction, is skipped for a missing drive.
  if (state != PDS_MISSING && led_manager) led_manager->remove_pd(get_led_info());
  log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// ---------------------------------------------------------------------------
// Block devices

int BlockDeviceDrive::init_drive(int mode) {
  reset_emulated();
  // The first 10 characters of the guid are dropped; a guid of 10 characters or fewer gives an
  // empty path, which then fails the device-path check.
  dev_path = guid.size() > 10 ? guid.substr(10) : std::string();
  if (!is_device_path(dev_path)) {
    log()->error("PD{}: {} is not a device path", pd_id, dev_path);
    update_state(-1);
    return -22;
  }
  uint64_t bytes = 0;
  // One attempt per started second of timeout: 2500 ms gives (2500+999)/1000 = 3 attempts, each
  // failure followed by a one-second sleep; a timeout of 0 gives no attempt, so init fails with
  // -22.
  uint32_t attempts = (timeout_ms + 999) / 1000;
  for (uint32_t i = 0; i < attempts; ++i) {
    if (get_dev_size_by_path(dev_path, bytes) == 0 && bytes != 0) break;
    bytes = 0;
    drive_sleep(1);
  }
  if (bytes == 0) {
    update_state(-1);
    return -22;
  }
  if (adopt_block_device(bytes) != 0) return -22;
  model = "ZEMRA_Generic_Blk";
  update_state(mode);
  return 0;
}

// Unlike hot_plug_with, any nonzero result from init is returned as failure.
int BlockDeviceDrive::hot_plug() {
  if (hot_plug_refused()) return -103;
  int rc = init_drive(1);
  if (rc != 0) return rc;
  log()->info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid,
              dev_path, pd_state_name(state), nrq, qlen);
  return 0;
}

BlockDeviceDrive::~BlockDeviceDrive() {
  destroy_block_device();
  log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// ---------------------------------------------------------------------------
// Fake drives

FakeDrive::FakeDrive(std::shared_ptr<ZemraHandle> h, std::shared_ptr<DMASpace> dma,
                     std::shared_ptr<GPUDevice> g, std::shared_ptr<ZemraLedManager> led,
                     IPCPage* ipc, const PhysicalDriveConfig& r)
    : ZemraPhysicalDrive(std::move(h), std::move(dma), std::move(g), std::move(led), ipc, r) {
  // If no id can be had, the drive is marked with update_state(-1) and keeps no geometry.
  driver_instance = ioctl_alloc_id(handle);
  if (driver_instance < 0) {
    update_state(-1);
    return;
  }
  dev_path = "zemradev:fake" + std::to_string(pd_id);
  model = "ZEMRA_Fake_PD";
  // A restriction from 1 to 0x80000000 is rounded down to a multiple of 8 (1000003 becomes
  // 1000000, 5 becomes 0); otherwise 0x80000000 sectors of 512 bytes are used.
  if (restricted_nr_sects >= 1 && restricted_nr_sects <= 0x80000000ull)
    nr_sects = restricted_nr_sects & ~uint64_t{7};
  else
    nr_sects = 0x80000000ull;
  nrq = kEmulatedQueues;
  qlen = 9;
  lba_shift = 9;
  update_state(0);
  log()->info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid, pd_state_name(state),
              nrq, qlen);
}

FakeDrive::~FakeDrive() {
  // The id is freed only outside the missing state.
  if (state != PDS_MISSING) {
    ioctl_free_id(handle, static_cast<uint32_t>(driver_instance));
    log()->info("PD{} destroyed", pd_id);
  }
}

// Always reports success without touching any device.
int FakeDrive::dealloc() {
  log()->debug("PD{} supports fake dealloc", pd_id);
  return 0;
}

}  // namespace zemra
