// What the device kernels report through the IPC page: drives they found
// failed or missing, the progress of the background operation, and the
// diagnostic report of a device assertion.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "zemraserver/common/log.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/gpu/kernel_launch.h"
#include "zemraserver/platform/files.h"
#include "zemraserver/platform/paths.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/diag_report.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

using namespace zmapi;

namespace {

// The device writes these raw numbers into pd_state; the assertion makes a change to the enum fail
// the build instead of leaving the page misread.
constexpr uint32_t kReportedFailed = PDS_FAILED;    // 3
constexpr uint32_t kReportedMissing = PDS_MISSING;  // 6
static_assert(kReportedFailed == 3 && kReportedMissing == 6);

}  // namespace

// ---------------------------------------------------------------------------
// Diagnostic report helpers

void scramble_diag_data(uint8_t* data, size_t len, uint64_t seed) {
  xorshift64_xor(data, len, seed);
}

int gzip_compress(const uint8_t* data, size_t len, std::string& out) {
  // Zero-initialised so the allocator fields are null and zlib uses its default allocator.
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer around the deflate data.
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateInit2 reports failure as a negative code; any non-OK non-negative code is turned into
  // Z_STREAM_ERROR, so callers can treat every failure as negative.
  if (rc != Z_OK) return rc < 0 ? rc : Z_STREAM_ERROR;
  out.clear();
  constexpr size_t kChunk = size_t{1} << 20;
  // Large input is fed in slices: 3 GiB goes in as three 1 GiB slices, each handed over only once
  // deflate has used the previous one.
  constexpr size_t kInMax = size_t{1} << 30;  // avail_in is 32 bits wide
  size_t consumed = 0;
  rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && consumed < len) {
      size_t n = std::min(len - consumed, kInMax);
      zs.next_in = const_cast<Bytef*>(data + consumed);
      zs.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    const size_t before = out.size();
    out.resize(before + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(kChunk);
    // Z_FINISH is asked for only once the last slice has been handed over; the unconsumed rest of
    // that slice is still compressed before the stream ends.
    rc = deflate(&zs, consumed == len ? Z_FINISH : Z_NO_FLUSH);
    // Each round adds a 1 MiB window to the output and trims it back to what deflate actually
    // wrote.
    out.resize(before + (kChunk - zs.avail_out));
    if (rc == Z_BUF_ERROR) rc = Z_OK;  // no progress possible this round; go on
  }
  deflateEnd(&zs);
  // The loop stops on the first code other than Z_OK; only Z_STREAM_END means the gzip stream is
  // complete.
  if (rc != Z_STREAM_END) return rc < 0 ? rc : Z_STREAM_ERROR;
  return 0;
}

std::string diag_report_file_name(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so both are adjusted for a name of the form
  // diagReport-YYYYMMDD-HHMMSS in local time.
  return fmt::format("diagReport-{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---------------------------------------------------------------------------
// Worker tasks

bool ZemraService::check_gpu_reported_pds() {
  if (!ipc_page_) return false;
  std::vector<std::shared_ptr<ZemraPhysicalDrive>> drives;
  drives.reserve(pd_map_.size());
  for (const auto& [guid, pd] : pd_map_)
    if (pd) drives.push_back(pd);
  // pd_map_ is keyed by GUID; sorting by pd_id makes drives be handled and logged in id order.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const auto& a, const auto& b) { return a->pd_id < b->pd_id; });

  bool changed = false;
  for (const auto& pd : drives) {
    // Only group members that still serve I/O are checked, so a drive already marked or removed is
    // not reported twice.
    if (pd->dg_id < 0 || !pd_state_serves_io(pd->state)) continue;
    const int32_t inst = pd->driver_instance;
    // The page has a word for each of the 32 driver instances only.
    if (inst < 0 || inst >= kDriverInstances) continue;
    const uint32_t reported = ipc_load(ipc_page_->pd_state[inst]);
    if (reported == kReportedFailed) {
      log()->warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id, pd->pd_id, inst);
      // Positive: the marking changed the drive; -1 it was marked already.
      if (pd->set_marker(PDM_BAD) <= 0) continue;
      auto dg = dg_map_.find(pd->dg_id);
      // The group's IPC slot is refilled so the device stops using the drive now marked bad.
      if (dg != dg_map_.end() && dg->second) dg->second->fill_ipc_slot();
      store_update_pd(*pd);
      persist_config();
      changed = true;
    } else if (reported == kReportedMissing) {
      log()->warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id, pd->pd_id, inst);
      int rc = pd->hot_remove();
      if (rc < 0) {
        log()->warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id, inst, rc);
        continue;
      }
      log()->info("PD{}(Inst:{}): hot-removed", pd->pd_id, inst);
      // Listed for the GPU thread, which takes the removed drive out of service.
      offline_list_.push_back(pd);
      store_update_pd(*pd);
      persist_config();
      changed = true;
    }
  }
  return changed;
}

bool ZemraService::report_bg_progress() {
  if (!ipc_page_) return false;
  const int16_t dg_id = ipc_load(ipc_page_->bg_dg_id);
  // A negative group id means no background operation is running.
  if (dg_id < 0) return false;
  auto it = dg_map_.find(dg_id);
  if (it == dg_map_.end() || !it->second) return false;
  ZemraDriveGroup& dg = *it->second;
  const uint64_t done = ipc_load(ipc_page_->bg_done);
  const uint64_t total = ipc_load(ipc_page_->bg_total);

  if (dg.state == DGS_INIT || dg.state == DGS_RESYNC) {
    log()->debug("DG{}: {} {}/{}", dg_id, dg.state == DGS_INIT ? "init" : "resync", done, total);
    // While restart_sync is set, sync_pos keeps its value instead of following the device's count.
    if (!dg.restart_sync) dg.sync_pos = done;
    if (notifier_) notifier_->Notify({zmapiv2::ZEMRA_DG});
    // Progress is notified on every call, but the store is written, and true returned, only when
    // done reaches total.
    if (done != total) return false;
    dg.finish_sync();
    dg.fill_ipc_slot();
    store_update_dg(dg);
    persist_config();
    return true;
  }

  if (dg.state == DGS_RECOVERY) {
    // Written by the device: at most one entry per driver instance.
    const int32_t listed = std::clamp<int32_t>(ipc_load(ipc_page_->rebuild_inst_nr), 0,
                                               kDriverInstances);
    std::vector<std::shared_ptr<ZemraPhysicalDrive>> kept;
    for (int32_t i = 0; i < listed; ++i) {
      const int32_t inst = ipc_load(ipc_page_->rebuild_inst[i]);
      // An instance that matches no member is logged and left out of kept, so it is not stored.
      auto pd = dg.find_member_by_instance(inst);
      if (!pd) {
        log()->error("PDInst{}: failed to get rebuild pd", inst);
        continue;
      }
      log()->debug("PD{}: rebuild {}/{}", pd->pd_id, done, total);
      if (done == total)
        pd->rebuild_done();
      else
        pd->update_rebuild_progress(done);
      kept.push_back(pd);
    }
    if (notifier_) notifier_->Notify({zmapiv2::ZEMRA_PD, zmapiv2::ZEMRA_DG});
    if (done != total) return false;
    dg.fill_ipc_slot();
    // Only drives found in this pass get their final state written before the save.
    for (const auto& pd : kept) store_update_pd(*pd);
    persist_config();
    return true;
  }
  return false;
}

void ZemraService::diag_report() {
  if (!ipc_page_) return;
  // Runs only after a device assertion, and only once for it, because diag_reported is set at the
  // end.
  if (ipc_load(ipc_page_->gpu_assert) == 0 || ipc_load(ipc_page_->diag_reported) != 0) return;
  // A clock set on the worker supplies the time when present; otherwise the wall clock is used in
  // seconds.
  const int64_t now = worker_clock_.now_seconds
                          ? worker_clock_.now_seconds()
                          : std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  log()->error("GPU assertion occured");
  get_assert_info();

  log()->info("Generating diagnostic report...");
  {
    // Allocated without throwing and zero-filled; a failed allocation is logged like a failed
    // copy.
    std::unique_ptr<uint8_t[]> pools(new (std::nothrow) uint8_t[kDiagPoolBytes]());
    std::string file;
    if (!pools) {
      log()->error("Failed to get diag report");
    } else if (copy_diag_pools(pools.get()) < 0) {
      log()->error("Failed to get diag report");
    } else {
      std::string packed;
      int rc = gzip_compress(pools.get(), kDiagPoolBytes, packed);
      // The raw pools are freed before the file is built, so they and the compressed copy are not
      // held together with the file.
      pools.reset();
      if (rc != 0) {
        log()->error("Failed to compress diag report: {}", rc);
      } else {
        file.reserve(8 + packed.size());
        // An 8-byte little-endian timestamp, lowest byte first, leads the file.
        for (int b = 0; b < 8; ++b)
          file.push_back(static_cast<char>(static_cast<uint64_t>(now) >> (8 * b)));
        // The scramble seed is that same timestamp, so the file's prefix holds the seed it was
        // scrambled with.
        scramble_diag_data(reinterpret_cast<uint8_t*>(packed.data()), packed.size(),
                           static_cast<uint64_t>(now));
        file.append(packed);
        packed.clear();
        packed.shrink_to_fit();
        const std::string path = log_dir_path() + diag_report_file_name(now);
        if (write_file(path, file) == 0) log()->info("Diagnostic report created: {}", path);
      }
    }
  }
  // One assertion gives at most one report, also when this one failed.
  ipc_store(ipc_page_->diag_reported, 1);
}

}  // namespace zemra
