/*
 * Manages one physical drive of the array. It resolves the drive's identifier to a type and device
 * path, builds the matching drive subclass, and derives the drive's state from its flag bits. The
 * state-changing calls (bind_dg, unbind_dg, set_marker, rebuild_done, mark_offline) edit flags and
 * then call update_state. update_state recomputes the state, publishes it and the rebuild position
 * into the IPC page slot of the driver instance, refreshes the LED, records an event and notifies
 * listeners. The code also unlocks self-encrypting drives, and it writes, reads and verifies a
 * configuration copy kept in a reserve past the usable sectors.
 */
#include "zemraserver/raid/physical_drive.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "zemraserver/api_v2/notifier/resource_notifier.h"
#include "zemraserver/common/log.h"
#include "zemraserver/gpu/dma_space.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/raid/sed_unlock.h"

namespace zemra {

using namespace zmapi;

// ---------------------------------------------------------------------------
// Helpers

uint64_t bound_sectors(uint64_t sectors, uint64_t restricted) {
  // A nonzero restriction that is no larger than the drive caps it; a larger one is ignored. The
  // result is rounded down to a multiple of 8 sectors: 100 sectors with restriction 50 give 48,
  // and 1003 sectors with restriction 0 give 1000.
  if (restricted != 0 && restricted <= sectors) sectors = restricted;
  return sectors & ~uint64_t{7};
}

uint64_t usable_sectors(uint64_t bytes, uint64_t restricted) {
  // A drive no larger than kMinDriveBytes reports no usable space. Otherwise the metadata reserve
  // is taken off before the rest is converted to 512-byte sectors.
  if (bytes <= kMinDriveBytes) return 0;
  return bound_sectors((bytes - kMetaReserveBytes) / 512, restricted);
}

uint8_t state_change_code(int32_t old_state, int32_t new_state) {
  // 0 means unchanged, 2 means the drive began serving I/O, 3 means it stopped, and 1 means the
  // state changed without crossing that line. update_state treats any nonzero code as a reason to
  // refresh the LED and record an event.
  if (old_state == new_state) return 0;
  bool was = pd_state_serves_io(old_state), now = pd_state_serves_io(new_state);
  if (!was && now) return 2;
  if (was && !now) return 3;
  return 1;
}

int32_t state_from_flags(uint32_t f) {
  // The order of these tests sets precedence. A disabled drive is offline whatever else is set. A
  // used drive with an error is failed even when degraded is also set. The error flag alone makes
  // only an unused drive unconfigured-bad, and hotspare counts only when the drive is neither used
  // nor in error.
  if (f & PDF_DISABLED) return PDS_OFFLINE;
  if ((f & PDF_USED) && (f & PDF_ERROR)) return PDS_FAILED;
  if ((f & PDF_USED) && (f & PDF_DEGRADED)) return PDS_REBUILD;
  if (f & PDF_USED) return PDS_ONLINE;
  if (f & PDF_ERROR) return PDS_UNCONFIGURED_BAD;
  if (f & PDF_HOTSPARE) return PDS_HOTSPARE;
  return PDS_UNCONFIGURED_GOOD;
}

int64_t pd_state_event_code(int32_t state) {
  // These codes go to record_raid_event; a state with no code gives -1.
  switch (state) {
    case PDS_ONLINE: return 10004;
    case PDS_FAILED: return 10001;
    case PDS_OFFLINE: return 10002;
    case PDS_REBUILD: return 10005;
    case PDS_MISSING: return 10003;
    case PDS_UNCONFIGURED_GOOD: return 10006;
    case PDS_UNCONFIGURED_BAD: return 10000;
    default: return -1;
  }
}

const MetaArea& meta_area(int area) {
  static const MetaArea areas[2] = {{"ZEMRA_META_HEADER", 0, 4096},
                                    {"ZEMRA_META_CONFIG", 4096, kMetaConfigMax}};
  // Any area other than kMetaAreaConfig selects the header area. The header takes the first 4096
  // bytes of the reserve and the config follows at offset 4096.
  return areas[area == kMetaAreaConfig ? 1 : 0];
}

namespace {

bool has_prefix(const std::string& s, std::string_view p) {
  // Raw bytes are compared, so the prefix test is case-sensitive.
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}

}  // namespace

int resolve_pd_guid(const std::string& guid, std::string& dev_path, int32_t& pd_type,
                    const NvmeSubsysList* inventory) {
  // A fabric namespace identifier only sets the type; dev_path keeps whatever the caller passed
  // in.
  if (has_prefix(guid, "zemra.nvmeof:")) {
    pd_type = PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (has_prefix(guid, "zemra.fake:")) {
    pd_type = PDT_FAKE;
    dev_path = "zemradev:fake";
    return 0;
  }
  if (has_prefix(guid, "zemra.blk:")) {
    pd_type = PDT_GENERIC_BLK;
    // Everything after the 10-character "zemra.blk:" prefix is the device path.
    dev_path = guid.substr(10);
    return 0;
  }
  if (has_prefix(guid, "t10.") || has_prefix(guid, "naa.")) {
    pd_type = PDT_SCSI;
    return scsi_get_devpath_by_wwid(guid, dev_path);
  }
  // The NVMe inventory is read here only when the caller supplies none. A failed read returns its
  // negative code before any lookup.
  NvmeSubsysList own;
  if (!inventory) {
    int rc = get_nvme_subsys_list(own);
    if (rc < 0) return rc;
    inventory = &own;
  }
  const NvmeSubsys* sub = nullptr;
  int nsid = 0;
  if (has_prefix(guid, "nqn.")) {
    // A subsystem NQN resolves to the first namespace its container yields; a subsystem with no
    // namespaces gives -2.
    auto it = inventory->subsystems.find(guid);
    if (it == inventory->subsystems.end() || it->second.namespaces.empty()) return -2;
    sub = &it->second;
    nsid = it->second.namespaces.begin()->first;
  } else {
    // Any other identifier is looked up as a disk WWID, which names a subsystem and a namespace
    // id. Both must exist, or -2 is returned.
    auto d = inventory->disks.find(guid);
    if (d == inventory->disks.end()) {
      log()->error("Cannot find the WWID: {}", guid);
      return -2;
    }
    auto it = inventory->subsystems.find(d->second.nqn);
    if (it == inventory->subsystems.end() || !it->second.namespaces.count(d->second.nsid)) {
      log()->error("Cannot find the WWID: {}", guid);
      return -2;
    }
    sub = &it->second;
    nsid = d->second.nsid;
  }
  dev_path = sub->namespaces.at(nsid).dev_path;
  // The drive counts as fabric unless one of the subsystem's controllers uses the pcie transport,
  // which makes it PCI.
  pd_type = PDT_NVME_FABRIC;
  for (const auto& [tag, c] : sub->controllers)
    if (c.transport == "pcie") pd_type = PDT_NVME_PCI;
  return 0;
}

// ---------------------------------------------------------------------------
// Construction and factory

ZemraPhysicalDrive::ZemraPhysicalDrive(std::shared_ptr<ZemraHandle> h,
                                       std::shared_ptr<DMASpace> dma,
                                       std::shared_ptr<GPUDevice> g,
                                       std::shared_ptr<ZemraLedManager> led, IPCPage* ipc,
                                       const PhysicalDriveConfig& r)
    : handle(std::move(h)),
      dma_space(std::move(dma)),
      gpu(std::move(g)),
      led_manager(std::move(led)),
      ipc_page(ipc),
      notifier(ResourceUpdateNotifier::GetInstance()),
      pd_type(r.pd_type()),
      guid(r.guid()),
      dg_id(r.dg_id()),
      pd_id(static_cast<uint32_t>(r.pd_id())),
      flags(r.flags()),
      rebuild_pos(r.rebuild_pos()),
      sed_key(r.sed_key()),
      timeout_ms(r.timeout_ms()),
      uuid(r.uuid()),
      restricted_nr_sects(r.restricted_nr_sects()) {
  // Doorbell forwarding is kept only for PCIe NVMe drives; the flag from the configuration is
  // cleared for every other type.
  if (pd_type != PDT_NVME_PCI) flags &= ~static_cast<uint32_t>(PDF_DBLFWD);
}

ZemraPhysicalDrive::~ZemraPhysicalDrive() = default;

std::shared_ptr<ZemraPhysicalDrive> ZemraPhysicalDrive::create(
    std::shared_ptr<ZemraHandle> h, std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> g,
    std::shared_ptr<ZemraLedManager> led, IPCPage* ipc, const PhysicalDriveConfig& r) {
  // An unknown type answers nullptr. PCI and fake drives are returned here without calling
  // init_drive.
  switch (r.pd_type()) {
    case PDT_NVME_PCI:
      return std::make_shared<NVMePCIDrive>(h, dma, g, led, ipc, r);
    case PDT_FAKE:
      return std::make_shared<FakeDrive>(h, dma, g, led, ipc, r);
    case PDT_NVME_FABRIC:
    case PDT_SCSI:
    case PDT_GENERIC_BLK: {
      std::shared_ptr<EmulatedDrive> d;
      if (r.pd_type() == PDT_NVME_FABRIC)
        d = std::make_shared<NVMeFabricDrive>(h, dma, g, led, ipc, r);
      else if (r.pd_type() == PDT_SCSI)
        d = std::make_shared<SCSIDrive>(h, dma, g, led, ipc, r);
      else
        d = std::make_shared<BlockDeviceDrive>(h, dma, g, led, ipc, r);
      // The emulated drive is returned whether or not init_drive succeeds. Only a successful init
      // is logged, and block devices also log their sector count.
      if (d->init_drive(0) == 0) {
        if (r.pd_type() == PDT_GENERIC_BLK)
          log()->info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", d->pd_id, d->guid,
                      pd_state_name(d->state), d->nrq, d->qlen, d->nr_sects);
        else
          log()->info("PD{} created: guid {} state {} nrq {} qlen {}", d->pd_id, d->guid,
                      pd_state_name(d->state), d->nrq, d->qlen);
      }
      return d;
    }
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// State

void ZemraPhysicalDrive::publish_ipc() {
  // IPC slots are indexed by driver instance, so a drive without a valid instance publishes
  // nothing.
  if (!ipc_page || driver_instance < 0 || driver_instance >= kDriverInstances) return;
  ipc_store(ipc_page->pd_state[driver_instance], static_cast<uint32_t>(state));
  ipc_store(ipc_page->pd_rebuild_pos[driver_instance], rebuild_pos);
}

void ZemraPhysicalDrive::notify_pd() {
  if (notifier) notifier->Notify({zmapiv2::ZEMRA_PD});
}

uint8_t ZemraPhysicalDrive::update_state(int mode) {
  int32_t old = state;
  // Mode -1 forces missing, and the flag derivation below then leaves it alone. Mode 1 clears a
  // missing state so the flags decide again. Mode 0 keeps a missing drive missing and otherwise
  // re-derives the state from flags.
  if (mode == -1) state = PDS_MISSING;
  if (mode == 1) state = PDS_UNKNOWN;
  if (state != PDS_MISSING) state = state_from_flags(flags);
  // The state is published before the LED and event work. Listeners are notified even when the
  // code is 0.
  publish_ipc();
  uint8_t code = state_change_code(old, state);
  if (code) {
    refresh_led();
    record_raid_event(pd_state_event_code(state),
                      {{"pd_id", std::to_string(pd_id)}, {"st_old", pd_state_name(old)}});
  }
  if (state == PDS_REBUILD) log()->debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
  notify_pd();
  return code;
}

uint8_t ZemraPhysicalDrive::bind_dg(int32_t dg, bool degraded) {
  dg_id = dg;
  flags |= PDF_USED;
  // A degraded bind starts the rebuild at position 0, because state_from_flags turns used plus
  // degraded into rebuild.
  if (degraded) {
    flags |= PDF_DEGRADED;
    rebuild_pos = 0;
  }
  return update_state(0);
}

// Clearing used and degraded together returns the drive to an unconfigured or hotspare state;
// which one depends on its error and hotspare flags.
uint8_t ZemraPhysicalDrive::unbind_dg() {
  flags &= ~static_cast<uint32_t>(PDF_USED | PDF_DEGRADED);
  dg_id = -1;
  rebuild_pos = 0;
  return update_state(0);
}

// Each marker flips one flag. Asking for what the flags already show answers -1 and changes
// nothing; an unknown marker answers -2.
int ZemraPhysicalDrive::set_marker(int32_t marker) {
  switch (marker) {
    case PDM_OFFLINE:
      if (flags & PDF_DISABLED) return -1;
      rebuild_pos = 0;
      flags |= PDF_DISABLED;
      break;
    case PDM_ONLINE:
      if (!(flags & PDF_DISABLED)) return -1;
      flags &= ~static_cast<uint32_t>(PDF_DISABLED);
      break;
    case PDM_BAD:
      if (flags & PDF_ERROR) return -1;
      // The error flag alone already makes a used drive failed. Degraded is set so that marking
      // the drive good later derives rebuild from position 0 rather than online.
      if (state == PDS_ONLINE) flags |= PDF_DEGRADED;
      rebuild_pos = 0;
      flags |= PDF_ERROR;
      break;
    case PDM_GOOD:
      if (!(flags & PDF_ERROR)) return -1;
      flags &= ~static_cast<uint32_t>(PDF_ERROR);
      break;
    default:
      return -2;
  }
  return update_state(0);
}

uint8_t ZemraPhysicalDrive::rebuild_done() {
  rebuild_pos = ~uint64_t{0};
  if (ipc_page && driver_instance >= 0 && driver_instance < kDriverInstances)
    ipc_store(ipc_page->pd_rebuild_pos[driver_instance], rebuild_pos);
  flags &= ~static_cast<uint32_t>(PDF_DEGRADED);
  return update_state(0);
}

void ZemraPhysicalDrive::update_rebuild_progress(uint64_t pos) {
  // Progress is accepted only while the drive is rebuilding; in any other state it is logged and
  // dropped.
  if (state != PDS_REBUILD) {
    log()->error("Update rebuild progress on PD state: {}", pd_state_name(state));
    return;
  }
  rebuild_pos = pos;
  // The state does not change here, so the position is stored directly instead of going through
  // update_state; listeners are still notified.
  if (ipc_page && driver_instance >= 0 && driver_instance < kDriverInstances)
    ipc_store(ipc_page->pd_rebuild_pos[driver_instance], rebuild_pos);
  notify_pd();
}

bool ZemraPhysicalDrive::mark_degraded_unless_serving() {
  // A drive that is online or rebuilding is left alone and true is returned. Otherwise degraded is
  // set so that a used drive derives rebuild from position 0. update_state is not called, so the
  // published state does not change yet.
  if (state == PDS_ONLINE || state == PDS_REBUILD) return true;
  flags |= PDF_DEGRADED;
  rebuild_pos = 0;
  return false;
}

namespace {

template <class Op>
int retry_busy(Op op) {
  int rc = op();
  // There are at most three calls in all, and the call repeats only while the result is -16; any
  // other result, success or failure, ends the loop.
  for (int calls = 1; rc == -16 && calls < 3; ++calls) rc = op();
  return rc;
}

}  // namespace

int ZemraPhysicalDrive::reset() {
  log()->info("Resetting PD{}", pd_id);
  // A missing drive counts as reset: 0 is returned without touching it.
  if (state == PDS_MISSING) {
    log()->debug("Cannot reset missing PD");
    return 0;
  }
  int rc = retry_busy([&] { return reset_device(); });
  if (rc < 0) {
    log()->error("Failed to reset PD{}: {}", pd_id, rc);
    // A drive that still fails after the retries is hot-removed, and the error is returned.
    hot_remove();
    return rc;
  }
  // A recorded write-cache-off setting is applied again after each successful reset.
  if (flags & PDF_VWC_OFF) set_vwc(0);
  log()->info("Reset PD{} done", pd_id);
  return 0;
}

int ZemraPhysicalDrive::disable() {
  log()->info("Disabling PD{}", pd_id);
  if (state == PDS_MISSING) {
    log()->debug("Cannot disable missing PD");
    return 0;
  }
  // disable_device gets the same handling as reset: the same retries, hot removal on failure and
  // write-cache step.
  int rc = retry_busy([&] { return disable_device(); });
  if (rc < 0) {
    log()->error("Failed to disable PD{}: {}", pd_id, rc);
    hot_remove();
    return rc;
  }
  if (flags & PDF_VWC_OFF) set_vwc(0);
  log()->info("Disable PD{} done", pd_id);
  return 0;
}

void ZemraPhysicalDrive::reset_qps(QpIndexSet& changed) {
  if (state == PDS_MISSING) {
    log()->debug("Cannot reset_qps missing PD");
    return;
  }
  if (driver_instance < 0 || driver_instance >= kDriverInstances) {
    // Entries are per instance: without a valid one nothing may be written.
    log()->error("PD{}: cannot reset_qps with driver instance {}", pd_id, driver_instance);
    return;
  }
  NVMeQueuePair* table = nvme_qp_table();
  if (!table || !dma_space) return;
  DMARegion db = doorbell_base();
  uint32_t stride = doorbell_stride();
  // The instance owns 65 entries: queue ids beyond them are not set up.
  uint32_t last = std::min<uint32_t>(nrq + 1, kDriveQueuePairs);
  // Queue ids start at 1 and run up to nrq + 1, capped at kDriveQueuePairs; with nrq 8, qids 1 to
  // 9 are set up. A negative index from drive_qp_index ends the walk early.
  for (uint32_t qid = 1; qid <= last; ++qid) {
    int idx = drive_qp_index(driver_instance, static_cast<int>(qid));
    if (idx < 0) break;
    DMARegion sq = dma_space->get_sq(driver_instance, static_cast<int>(qid), host_queues != 0);
    DMARegion cq = dma_space->get_cq(driver_instance, static_cast<int>(qid), host_queues != 0);
    NVMeQueuePair& e = table[idx];
    init_qp_entry(e, static_cast<uint16_t>(qid), stride, db, sq, cq, 1);
    changed.insert(idx);
    log()->debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
                 driver_instance, qid, e.sq_db_h, e.sq_db_d, e.cq_db_h, e.cq_db_d, e.cq_addr_p);
  }
}

int ZemraPhysicalDrive::internal_write(const void* data, uint64_t pos, uint64_t len) {
  if (len == 0) {
    log()->warn("PD{}: Internal write size = 0", pd_id);
    return 0;
  }
  // A zero-length write succeeds without any I/O, and a length above the usable size answers
  // kTooLarge.
  if (len > usable_bytes()) {
    log()->error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, len, usable_bytes());
    return kTooLarge;
  }
  InternalIoRequest req{};
  req.direction = kIoWrite;
  req.data = reinterpret_cast<uint64_t>(data);
  req.pos = pos;
  req.len = len;
  return internal_io(req);
}

int ZemraPhysicalDrive::flush() {
  InternalIoRequest req{};
  req.direction = kIoFlush;
  // A flush carries no data, but its length is still set to 4096.
  req.len = 4096;
  return internal_io(req);
}

PdLedInfo ZemraPhysicalDrive::get_led_info() const {
  PdLedInfo i;
  i.slot_bdf = slot_addr;
  i.dev_path = dev_path;
  i.ctrl_bdf = ctrl_addr;
  i.state = static_cast<PhysicalDriveState>(state);
  return i;
}

void ZemraPhysicalDrive::refresh_led_from_state() {
  if (!led_manager) return;
  PdLedInfo info = get_led_info();
  // While a drive is being located it shows the locate pattern instead of its state LED.
  if (flags & PDF_LOCATING)
    led_manager->locate_pd(info);
  else
    led_manager->refresh_pd_led(info);
}

DMARegion ZemraPhysicalDrive::dblfw_doorbell_base() {
  return dma_space ? dma_space->get_dblfw_page(driver_instance) : DMARegion{};
}

int ZemraPhysicalDrive::get_nvme_vwc(uint64_t caps, uint8_t& on) {
  // Without the capability bit, the cache is reported off and 0 is returned without querying the
  // device.
  if (!(caps & kNvmeCapVolatileWriteCache)) {
    on = 0;
    return 0;
  }
  bool b = false;
  int rc = nvme_get_write_cache_by_path(dev_path, b);
  if (rc != 0) {
    log()->error("Failed to get VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  on = b ? 1 : 0;
  return 0;
}

int ZemraPhysicalDrive::set_nvme_vwc(uint64_t caps, uint8_t on) {
  // PDF_VWC_OFF changes only after the device accepts the setting, and reset and disable later
  // reapply it from that flag.
  if (!(caps & kNvmeCapVolatileWriteCache)) return kNotSupported;
  int rc = nvme_set_write_cache_by_path(dev_path, on != 0);
  if (rc != 0) {
    log()->error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  if (on)
    flags &= ~static_cast<uint32_t>(PDF_VWC_OFF);
  else
    flags |= PDF_VWC_OFF;
  return 0;
}

bool ZemraPhysicalDrive::hot_plug_refused() {
  // Only a missing drive may be hot-plugged back; a drive in any other state refuses.
  if (state == PDS_MISSING) return false;
  log()->debug("PD{} hotplugged in state {}", pd_id, pd_state_name(state));
  return true;
}

int ZemraPhysicalDrive::get_numa_node() {
  // A NUMA node is reported only for usable PCIe NVMe drives; in every other case, and when the
  // lookup fails, the answer is -1.
  if (pd_type != PDT_NVME_PCI || !pd_state_is_usable(state)) return -1;
  int node = -1;
  if (get_numa_node_by_path(dev_path, node) == 0) return node;
  return -1;
}

int ZemraPhysicalDrive::unlock_sed() {
  if (sed_key.empty()) {
    // Without a key nothing can be unlocked; a locked drive is still worth
    // a warning, since its data cannot be read.
    bool locked = false;
    // The probe runs only with a valid instance, and a failed probe is silent.
    if (driver_instance >= 0 && sed_probe_locked(handle, driver_instance, &locked) == 0 && locked)
      log()->warn("PD{}: instance {} is locked and no SED key is known", pd_id, driver_instance);
    return 0;
  }
  bool locked = false, unsupported = false;
  int rc = sed_query_locked(handle, driver_instance, &locked, &unsupported);
  if (unsupported) {
    // A drive without the security protocol cannot be locked: a key stored
    // for it must not keep a healthy drive out.
    log()->warn("PD{}: an SED key is stored for {}, which is no self-encrypting drive; "
                "brought up without unlocking",
                pd_id, guid);
    return 0;
  }
  // Query errors other than unsupported are passed up, and a drive that is not locked needs
  // nothing more.
  if (rc != 0) return rc;
  if (!locked) return 0;
  log()->debug("instance {} is locked", driver_instance);
  rc = sed_unlock(handle, driver_instance, sed_key);
  if (rc != 0) return rc;
  log()->debug("Unlock ({})-({}) successfully", driver_instance, "");
  return 0;
}

// ---------------------------------------------------------------------------
// On-drive configuration copy

namespace {

constexpr uint64_t kSector = 4096;

// Rounds up to whole 4096-byte sectors: 1 gives 4096, 4096 stays 4096, and 4097 gives 8192.
uint64_t round_up(uint64_t n) { return (n + kSector - 1) / kSector * kSector; }

template <class T>
T get_le(const uint8_t* p) {
  T v = 0;
  // Reads sizeof(T) bytes little-endian with no alignment needs; bytes 01 02 read as uint16_t give
  // 0x0201.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

uint32_t crc_of(const void* data, size_t len) {
  // This is zlib's CRC-32 from the initial value 0; the same function checks both the header and
  // the config.
  return static_cast<uint32_t>(
      ::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(len)));
}

}  // namespace

int ZemraPhysicalDrive::write_metadata(int area, const void* data, size_t len) {
  // On a legacy drive without a metadata area, a write silently succeeds.
  if (flags & PDF_NO_METADATA) {
    log()->debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  const MetaArea& a = meta_area(area);
  if (len > a.max_size) {
    log()->warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, a.name, len,
                a.max_size);
    return kTooLarge;
  }
  // Whole sectors reach the drive: the tail of the last one is zeros.
  uint64_t padded = round_up(len);
  // Data that is already a whole number of sectors is written straight from the caller's buffer.
  // Other data goes through a zero-padded copy: 100 bytes become one 4096-byte write whose last
  // 3996 bytes are zero.
  if (padded == len) return internal_write(data, usable_bytes() + a.offset, len);
  std::string buf(padded, '\0');
  if (len) std::memcpy(buf.data(), data, len);
  return internal_write(buf.data(), usable_bytes() + a.offset, padded);
}

int ZemraPhysicalDrive::read_metadata(int area, void* buf, size_t len) {
  // Unlike a write, a read on a legacy drive is an error (-1).
  if (flags & PDF_NO_METADATA) {
    log()->error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -1;
  }
  const MetaArea& a = meta_area(area);
  if (len > a.max_size) {
    log()->warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, a.name, len,
                a.max_size);
    return kTooLarge;
  }
  if (len == 0) {
    log()->warn("PD{}: Internal read size = 0", pd_id);
    return 0;
  }
  if (len > usable_bytes()) {
    log()->error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, len, usable_bytes());
    return kTooLarge;
  }
  uint64_t padded = round_up(len);
  std::string tmp;
  void* target = buf;
  // When len is not a whole number of sectors, the padded read lands in a temporary buffer and
  // only len bytes are copied out. The caller's buffer is therefore not written past len, and it
  // is left untouched if the read fails.
  if (padded != len) {
    tmp.assign(padded, '\0');
    target = tmp.data();
  }
  InternalIoRequest req{};
  req.direction = kIoRead;
  req.data = reinterpret_cast<uint64_t>(target);
  req.pos = usable_bytes() + a.offset;
  req.len = padded;
  int rc = internal_io(req);
  if (rc == 0 && padded != len) std::memcpy(buf, tmp.data(), len);
  return rc;
}

void ZemraPhysicalDrive::mark_offline() {
  // A drive that is already disabled is left as it is, so no second event is recorded.
  if (flags & PDF_DISABLED) return;
  rebuild_pos = 0;
  flags |= PDF_DISABLED;
  update_state(0);
}

// Answers 0 when the copy matches or is skipped, and -22 otherwise. A failed read, a wrong magic,
// a UUID mismatch or an unreadable config also take the drive offline. A bad version, bad
// checksum, failed parse or wrong epoch only reports.
int ZemraPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low) {
  if (flags & PDF_NO_METADATA) {
    log()->debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  if (pd_type == PDT_FAKE) {
    // A fake drive never carries a copy (it has no device): nothing to check,
    // and no reason to take it offline.
    log()->debug("PD{}: skip checking metadata of fake PD", pd_id);
    return 0;
  }
  if (!pd_state_is_usable(state)) {
    log()->debug("PD{}: skip checking metadata in {} state", pd_id, pd_state_name(state));
    return 0;
  }
  uint8_t hdr[kMetaHeaderSize] = {};
  if (read_metadata(kMetaAreaHeader, hdr, sizeof(hdr)) != 0) {
    log()->error("PD{}: failed to read metadata header; mark offline", pd_id);
    mark_offline();
    return -22;
  }
  if (std::memcmp(hdr, kMetaMagic, 16) != 0) {
    log()->error("PD{}: invalid metadata header; mark offline", pd_id);
    mark_offline();
    return -22;
  }
  uint32_t old_len = get_le<uint32_t>(hdr + 16);
  uint64_t len = 0;
  // A nonzero 32-bit length at offset 16 marks the old format, which carries only that length. The
  // new format has the version at 24, the UUID low and high halves at 40 and 48, the config length
  // at 56, the config CRC at 60, and at 64 the CRC of bytes 0 to 63.
  bool old_format = old_len != 0;
  if (old_format) {
    log()->debug("PD{}: detected old metadata format", pd_id);
    len = old_len;
  } else {
    if (get_le<uint64_t>(hdr + 24) != kMetaVersion) {
      log()->warn("PD{}: invalid metadata version", pd_id);
      return -22;
    }
    if (crc_of(hdr, 64) != get_le<uint32_t>(hdr + 64)) {
      log()->warn("PD{}: invalid metadata checksum", pd_id);
      return -22;
    }
    if (get_le<uint64_t>(hdr + 48) != uuid_high || get_le<uint64_t>(hdr + 40) != uuid_low) {
      log()->error("PD{}: config UUID mismatch; mark offline", pd_id);
      mark_offline();
      return -22;
    }
    len = get_le<uint32_t>(hdr + 56);
  }
  // The length comes from the drive: checked against the area before any
  // buffer is sized by it.
  std::string conf;
  int rc = len > kMetaConfigMax ? kTooLarge : 0;
  if (rc == 0) {
    conf.assign(len, '\0');
    rc = read_metadata(kMetaAreaConfig, conf.data(), len);
  }
  if (rc != 0) {
    log()->error("PD{}: failed to read config in metadata; mark offline", pd_id);
    mark_offline();
    return -22;
  }
  // Old-format copies carry no config checksum, so only the new format is verified here.
  if (!old_format && crc_of(conf.data(), conf.size()) != get_le<uint32_t>(hdr + 60)) {
    log()->warn("PD{}: invalid config checksum in metadata", pd_id);
    return -22;
  }
  zmapi::ZemraConfig copy;
  if (!copy.ParseFromString(conf)) {
    log()->warn("PD{}: failed to parse config in metadata", pd_id);
    return -22;
  }
  uint64_t e = copy.config_epoch();
  // The epoch must match exactly. An older or a newer one is rejected, but neither takes the drive
  // offline.
  if (e < epoch) {
    log()->warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, e, epoch);
    return -22;
  }
  if (e > epoch) {
    log()->warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, e, epoch);
    return -22;
  }
  log()->debug("PD{}: config in metadata valid and up-to-date", pd_id);
  return 0;
}

int ZemraPhysicalDrive::wipe_metadata() {
  // 32 KiB of zeros are written at the start of the reserve, which covers the header area and the
  // first part of the config area.
  if (!pd_state_is_usable(state)) {
    log()->info("PD{}: Skip wiping PD metadata in {} state", pd_id, pd_state_name(state));
    return 0;
  }
  std::string zeros(32768, '\0');
  return internal_write(zeros.data(), usable_bytes(), zeros.size());
}

ZemraConfig::MetadataTarget ZemraPhysicalDrive::metadata_target() {
  ZemraConfig::MetadataTarget t;
  t.pd_id = static_cast<int32_t>(pd_id);
  t.pd_type = pd_type;
  t.state = state;
  t.flags = flags;
  // shared_from_this requires the drive to be owned by a shared_ptr, as create's results are. The
  // callback holds that pointer, so the drive lives as long as the target does, while state and
  // flags are copied at this moment.
  auto self = shared_from_this();
  t.write_metadata = [self](int area, const void* data, size_t len) {
    return self->write_metadata(area, data, len);
  };
  return t;
}

}  // namespace zemra
