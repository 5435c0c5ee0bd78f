// Local NVMe controllers taken over by the kernel driver.

#include <algorithm>
#include <cstring>

#include "zemraserver/common/log.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/gpu/gpu_device.h"
#include "zemraserver/platform/nvme_bind.h"
#include "zemraserver/platform/server_settings.h"
#include "zemraserver/platform/text.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

using namespace zmapi;

namespace {

// The doorbell page is mapped at register_base plus kDoorbellOffset, kDoorbellLen bytes long, and
// unmapped with the same length in teardown_doorbell and the destructor.
constexpr uint64_t kDoorbellOffset = 4096;
constexpr uint64_t kDoorbellLen = 4096;

// Identify fields are fixed-size and padded; trailing spaces, tabs, line ends and NULs are
// stripped, while inner ones stay.
std::string trim_serial(const char* p, size_t n) {
  std::string s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\0'))
    s.pop_back();
  return s;
}

}  // namespace

uint32_t NVMePCIDrive::query_attempts(uint32_t timeout_ms) {
  // One attempt per started second of timeout, never fewer than 20: 30000 ms gives 30, 30001 ms
  // gives 31, and 5000 ms gives 20.
  return std::max<uint32_t>(20, (timeout_ms + 999) / 1000);
}

NVMePCIDrive::NVMePCIDrive(std::shared_ptr<ZemraHandle> h, std::shared_ptr<DMASpace> dma,
                           std::shared_ptr<GPUDevice> g, std::shared_ptr<ZemraLedManager> led,
                           IPCPage* ipc, const PhysicalDriveConfig& r)
    : ZemraPhysicalDrive(std::move(h), std::move(dma), std::move(g), std::move(led), ipc, r) {
  // PDF_DBLFWD turns on both forwarding and host queues; the settings below turn on forwarding
  // only.
  if (flags & PDF_DBLFWD) {
    log()->info("PD{}: Manually enabled doorbell forwarding", pd_id);
    dblfwd = 1;
    host_queues = 1;
  } else {
    ServerSettings settings;
    if (settings.GetGlobalBool("all_auto_dblfwd")) {
      log()->info("PD{}: Enabled doorbell forwarding by config", pd_id);
      dblfwd = 1;
    } else if (CpuBrand().find("Xeon(R)") != std::string::npos &&
               settings.GetGlobalBool("intel_auto_dblfwd")) {
      log()->info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
      dblfwd = 1;
    }
  }
  // The lookup with false is tried first, and the one with true only when it fails.
  if (get_devpath_by_nqn(guid, dev_path, false) != 0) get_devpath_by_nqn(guid, dev_path, true);
  // If binding fails, the drive is marked and construction stops before the SMART thread starts,
  // so the destructor finds smart_running at 0.
  if (nvme_bind(guid) != 0) {
    update_state(-1);
    return;
  }
  if (host_queues) ioctl_forcekmem_set(handle, guid);
  {
    // The worker starts paused and stays paused unless init_drive reaches its successful end.
    std::lock_guard<std::mutex> g2(smart_mutex);
    smart_running = 1;
    smart_paused = 1;
    smart_thread = std::thread([this] { smart_worker(); });
  }
  // All ones until init_drive copies ipc_param from a successful query.
  gpu_param = 0xFFFFFFFF;
  if (init_drive(0) < 0) log()->error("{}: init_drive failed", guid);
  // Runs even when init_drive failed; only its own failure marks the state here.
  if (unlock_sed() < 0) {
    log()->error("{}: SED unlock failed", guid);
    update_state(-1);
  } else {
    log()->info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid,
                pd_state_name(state), nrq, qlen, lba_shift, timeout_ms);
  }
}

NVMePCIDrive::~NVMePCIDrive() {
  // A missing drive skips doorbell cleanup; any other state clears forwarding and unmaps a mapped
  // page.
  if (state != PDS_MISSING) {
    if (dblfwd) ioctl_dblfw_clear(handle, static_cast<uint32_t>(driver_instance));
    if (!doorbell.empty() && gpu) gpu->queue_unmap(doorbell.bus, kDoorbellLen);
  }
  if (led_manager) led_manager->remove_pd(get_led_info());
  {
    std::unique_lock<std::mutex> l(smart_mutex);
    // The flag is cleared under the lock, and the lock is released before notifying and joining,
    // so the worker can wake, retake the mutex and see the stop.
    if (smart_running) {
      smart_running = 0;
      l.unlock();
      smart_cv.notify_all();
      if (smart_thread.joinable()) smart_thread.join();
    }
  }
  // Joins a worker that already left its loop while smart_running was 0.
  if (smart_thread.joinable()) smart_thread.join();
  held_handle.reset();
  log()->info("PD{} destroyed: guid {}", pd_id, guid);
}

void NVMePCIDrive::pause_smart(bool paused) {
  std::lock_guard<std::mutex> g(smart_mutex);
  smart_paused = paused ? 1 : 0;
}

int NVMePCIDrive::init_failure(int rc) {
  // Clears the query so no stale controller data remains, unbinds the device and marks the drive;
  // the caller's rc is returned unchanged.
  query = {};
  nvme_unbind_by_path(guid, dev_path);
  update_state(-1);
  return rc;
}

int NVMePCIDrive::init_drive(int mode) {
  query = {};
  // The GUID must leave room for a terminating NUL in query.guid, so a GUID of kGuidFieldMax bytes
  // or more is refused with -22.
  if (guid.size() >= kGuidFieldMax) {
    log()->error("nvme {} GUID does not fit the query ({} bytes)", guid, guid.size());
    update_state(-1);
    return -22;
  }
  std::memcpy(query.guid, guid.data(), std::min(guid.size(), kGuidFieldMax - 1));
  uint32_t attempts = query_attempts(timeout_ms);
  int rc = -5;
  for (uint32_t i = 0; i < attempts; ++i) {
    // Each attempt works on a copy, so a failed ioctl cannot leave partial data in query.
    PciNvmeQuery q = query;
    rc = ioctl_query_pci_nvme(handle, &q);
    if (rc == 0) {
      query = q;
      break;
    }
    drive_sleep(1);
  }
  if (rc != 0) {
    log()->error("nvme {} failed to query info", guid);
    return init_failure(rc);
  }
  // The checks below reject the controller with -22 and unbind it. They require at least 32 MDTS
  // pages, MPSMIN 0, a queue-length shift of 8 or more (256 entries), at least 4 I/O queues, and
  // 512- or 4096-byte LBAs (shift 9 or 12).
  if (query.mdts_pages < 32) {
    log()->error("nvme {} has too small MDTS: {} pages", guid, query.mdts_pages);
    return init_failure(-22);
  }
  if (query.mpsmin != 0) {
    log()->error("nvme {} MPSMIN is not zero({})", guid, query.mpsmin);
    return init_failure(-22);
  }
  if (query.qlen_shift < 8) {
    log()->error("nvme {} has too small queue len: {}", guid, query.qlen_shift);
    return init_failure(-22);
  }
  if (query.nr_queues < 4) {
    log()->error("nvme {} supports too few I/O queues: {}", guid, query.nr_queues);
    return init_failure(-22);
  }
  if (query.lba_shift != 9 && query.lba_shift != 12) {
    log()->error("nvme {} LBA shift not supported: {}", guid, query.lba_shift);
    return init_failure(-22);
  }
  PciAddress slot = 0;
  rc = get_slot_bdf_by_nqn(guid, slot, true);
  // A failed slot lookup only loses the slot address and the LED setup; initialisation continues.
  if (rc != 0) {
    log()->warn("Failed to get slot bdf: nqn {} rc {}", guid, rc);
  } else {
    slot_addr = slot;
    log()->info("PD{} guid: {} slot bdf: {}", pd_id, guid, format_bdf(slot_addr));
    if (led_manager) {
      led_manager->query_led_reg(slot_addr, -1);
      led_manager->get_slot_id(slot_addr, &led_slot_id);
    }
  }
  std::string path;
  if (get_devpath_by_nqn(guid, path, true) == 0) {
    // The worker reads smart_path, so both paths change under smart_mutex.
    std::lock_guard<std::mutex> g(smart_mutex);
    dev_path = path;
    smart_path = path;
  }
  if (held_handle) {
    log()->debug("Release unexpectedly existing pd handle");
    held_handle.reset();
  }
  // With hold_pd_handle set, a handle on the device path is kept open until hot_remove or the
  // destructor, and failing to open it fails initialisation.
  if (ServerSettings().GetGlobalBool("hold_pd_handle")) {
    held_handle = open_handle_by_path(dev_path);
    if (!held_handle) return init_failure(-5);
  }
  PciAddress ctrl = 0;
  if (get_bdf_by_nqn(guid, ctrl, true) == 0) ctrl_addr = ctrl;
  driver_instance = static_cast<int32_t>(query.driver_instance);
  // The driver passes the identify bytes on as they are.
  model = escape_invalid_utf8(std::string_view(query.model, sizeof(query.model)));
  serial = escape_invalid_utf8(trim_serial(query.serial, sizeof(query.serial)));
  nr_sects = bound_sectors(query.nr_sects, restricted_nr_sects);
  nrq = static_cast<uint32_t>(query.nr_queues);
  // The queue-length shift is capped at 15, so a controller reporting 16 is used with 32768
  // entries.
  qlen = std::min<uint32_t>(query.qlen_shift, 15);
  lba_shift = query.lba_shift;
  timeout_ms = query.timeout_ms;
  gpu_param = query.ipc_param;
  if (query.force_dblfw) {
    dblfwd = 1;
    host_queues = 1;
    log()->info("PD{} forced doorbell forward by driver", pd_id);
  }
  // mode is 0 from the constructor and 1 from hot_plug.
  update_state(mode);
  nvme_identify_by_path(dev_path, caps);
  uint8_t buf[512] = {};
  rc = get_smart_log_by_path(dev_path, buf);
  if (rc == 0) {
    std::memcpy(smart_log, buf, sizeof(buf));
    // Bytes 1 and 2 of the SMART log hold the composite temperature in kelvin, little-endian;
    // 0x0139 (313) gives 40.
    temperature = static_cast<int16_t>((buf[1] | buf[2] << 8) - 273);
    smart_valid = 1;
    log()->trace(
        "PD{} get smart log temperature={}, critical warning={}, avail_spare={}, "
        "spare_thresh={}, wearout={}",
        pd_id, temperature, buf[0], buf[3], buf[4], buf[5]);
  } else if (rc < 0) {
    // A positive rc is neither stored nor logged.
    log()->error("PD{}: Failed to get S.M.A.R.T information", pd_id);
  }
  if (flags & PDF_VWC_OFF) set_vwc(0);
  // SMART reading resumes only on this successful path; every failure above leaves it paused.
  pause_smart(false);
  return 0;
}

// ---------------------------------------------------------------------------
// Doorbells

DMARegion NVMePCIDrive::doorbell_base() {
  // With forwarding, the queues ring the DMA space's forward page for this driver instance, or an
  // empty region when there is no DMA space.
  if (dblfwd) return dma_space ? dma_space->get_dblfw_page(driver_instance) : DMARegion{};
  return doorbell;
}

// Forwarded doorbells use a fixed stride of 4, whatever the controller reports.
uint32_t NVMePCIDrive::doorbell_stride() { return dblfwd ? 4 : query.doorbell_stride; }

void NVMePCIDrive::setup_doorbell() {
  if (dblfwd) {
    // Forwarding accepts only groups 0 to 3; any other dg_id marks the drive.
    if (dg_id < 0 || dg_id > 3) {
      log()->error("PD{} incorrect DG id: {}", pd_id, dg_id);
      update_state(-1);
      return;
    }
    DblfwSetupParams p{static_cast<uint32_t>(driver_instance), nrq, static_cast<uint32_t>(dg_id)};
    if (ioctl_dblfw_setup(handle, p) != 0) {
      log()->error("Failed to setup door bell forward for PD{}: {}", pd_id, errno);
      update_state(-1);
    }
    return;
  }
  // Maps only once: an existing mapping or a zero register base returns without change.
  if (!doorbell.empty() || query.register_base == 0) return;
  log()->debug("PD{}: mapping doorbell address", pd_id);
  if (gpu) doorbell = gpu->map_host_memory(query.register_base + kDoorbellOffset, kDoorbellLen, true);
  if (!doorbell.empty()) {
    log()->debug("PD{}: mapped doorbell address", pd_id);
  } else {
    update_state(-1);
  }
}

void NVMePCIDrive::teardown_doorbell() {
  if (dblfwd) {
    // Forwarding holds no mapping, so clearing it is all the teardown does.
    ioctl_dblfw_clear(handle, query.driver_instance);
    return;
  }
  if (doorbell.empty()) return;
  log()->debug("PD{}: unmapping doorbell address", pd_id);
  if (gpu) gpu->queue_unmap(doorbell.bus, kDoorbellLen);
  doorbell = {};
  log()->debug("PD{}: unmapped doorbell address", pd_id);
}

// ---------------------------------------------------------------------------
// Controller operations

int NVMePCIDrive::reset_device() {
  // SMART reads stop for the reset; on failure they stay paused and the ioctl's code is returned.
  pause_smart(true);
  if (dblfwd) ioctl_dblfw_clear(handle, static_cast<uint32_t>(driver_instance));
  int rc = ioctl_pci_nvme_reset(handle, static_cast<uint32_t>(dg_id),
                                static_cast<uint32_t>(driver_instance));
  if (rc != 0) {
    log()->error("Failed to reset PD{}", pd_id);
    return rc;
  }
  if (dblfwd && doorbell.empty()) {
    // Forwarding must come back with the controller, or the group's queues
    // would ring a page nobody forwards.
    DblfwSetupParams p{static_cast<uint32_t>(driver_instance), nrq, static_cast<uint32_t>(dg_id)};
    rc = ioctl_dblfw_setup(handle, p);
    if (rc != 0) {
      log()->error("Failed to setup door bell forward for PD{}: {}", pd_id, rc);
      return rc;
    }
  }
  pause_smart(false);
  return 0;
}

int NVMePCIDrive::disable_device() {
  // After a disable, forwarding is cleared and SMART reading stays paused, whether the ioctl
  // succeeds or not.
  pause_smart(true);
  if (dblfwd) ioctl_dblfw_clear(handle, static_cast<uint32_t>(driver_instance));
  int rc = ioctl_pci_nvme_ctrler_disable(handle, static_cast<uint32_t>(driver_instance));
  if (rc != 0) {
    log()->error("Failed to disable PD{}", pd_id);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  log()->debug("Dealloc PD{}", pd_id);
  // Returns -19 for a missing drive, and kNotSupported when identify did not report that
  // deallocated blocks read as zero.
  if (state == PDS_MISSING) {
    log()->warn("Cannot dealloc missing PD");
    return -19;
  }
  if (!(caps & kNvmeCapDeallocReadsZero)) {
    log()->debug("PD{} does not support dealloc", pd_id);
    return kNotSupported;
  }
  int rc = ioctl_pci_nvme_dealloc(handle, static_cast<uint32_t>(driver_instance));
  if (rc != 0) {
    log()->error("Failed to dealloc PD{}", pd_id);
    return rc;
  }
  log()->debug("Dealloc PD{} done", pd_id);
  return 0;
}

int NVMePCIDrive::internal_io(InternalIoRequest& req) {
  req.pd_id = pd_id;
  req.driver_instance = static_cast<uint32_t>(driver_instance);
  int rc = ioctl_pci_internal_io(handle, req);
  if (rc != 0) {
    // io_failed stays set after a failure; nothing here clears it.
    io_failed = 1;
    log()->error("Failed to do internal IO to PD{}: {}", pd_id, rc);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::hot_plug() {
  // Returns -103 when hot_plug_refused says so; otherwise runs a full init_drive with mode 1.
  if (hot_plug_refused()) return -103;
  int rc = init_drive(1);
  if (rc < 0) {
    log()->error("{}: init_drive failed: {}", guid, rc);
    return rc;
  }
  log()->info("PD{} hotplugged, state {}", pd_id, pd_state_name(state));
  return 0;
}

int NVMePCIDrive::hot_remove() {
  if (state == PDS_MISSING) {
    log()->warn("PD{} hotremoved in missing state {}", pd_id, "missing");
    return -103;
  }
  // Releases the held handle before marking the drive; driver_instance stays -1 until init_drive
  // sets it from a new query.
  held_handle.reset();
  update_state(-1);
  driver_instance = -1;
  return 0;
}

// ---------------------------------------------------------------------------
// SMART

void NVMePCIDrive::smart_worker() {
  log()->debug("PD{}: SMART worker thread started", pd_id);
  std::unique_lock<std::mutex> l(smart_mutex);
  // uint8_t wraps at 256, a multiple of 32, so a read stays due on every 32nd pass across the
  // wrap.
  uint8_t counter = 0;
  while (true) {
    if (!smart_running) {
      log()->debug("PD{}: SMART worker thread ended", pd_id);
      return;
    }
    if (!smart_paused && counter % 32 == 0) {
      smart_read_start = drive_monotonic_seconds();
      if (smart_read_start == 0) smart_read_start = 1;  // 0 means no read
      std::string path = smart_path;
      // The read runs without the lock, so pause_smart, check_smart and the destructor are not
      // blocked by a slow device.
      l.unlock();
      log()->trace("PD{}: Getting SMART log...", pd_id);
      uint8_t buf[512] = {};
      int rc = read_smart_log(path, buf);
      log()->trace("PD{}: Got SMART log: err={}", pd_id, rc);
      l.lock();
      smart_read_start = 0;
      // A result that arrives after the stop is dropped; a failed read keeps the previous buffer.
      if (smart_running && rc == 0) {
        std::memcpy(smart_buf, buf, sizeof(buf));
        smart_temp = static_cast<int16_t>((buf[1] | buf[2] << 8) - 273);
        smart_new = 1;
      }
    }
    // Wakes early on notify_all from the destructor, otherwise after one drive_worker_pass.
    smart_cv.wait_until(l, std::chrono::steady_clock::now() + drive_worker_pass());
    ++counter;
  }
}

bool NVMePCIDrive::smart_has_new() {
  std::lock_guard<std::mutex> g(smart_mutex);
  return smart_new != 0;
}

bool NVMePCIDrive::check_smart() {
  log()->trace("PD{}: Check SMART", pd_id);
  if (!pd_state_is_usable(state)) return false;
  std::unique_lock<std::mutex> l(smart_mutex);
  // With no read in flight, any finished result is published into smart_log and temperature.
  if (smart_read_start == 0) {
    if (smart_new) {
      std::memcpy(smart_log, smart_buf, sizeof(smart_log));
      smart_valid = smart_new;
      temperature = smart_temp;
    }
    return false;
  }
  uint32_t now = drive_monotonic_seconds();
  // A read that has been in flight for more than 60 by drive_monotonic_seconds counts as timed
  // out. The lock is dropped before hot_remove marks the drive, and true reports the removal.
  if (now - smart_read_start <= 60) return false;
  log()->error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
  l.unlock();
  hot_remove();
  return true;
}

}  // namespace zemra
