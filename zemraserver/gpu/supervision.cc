/*
 * Runs health checks over the shared IPC page. check_watchdog walks the heartbeat words through
 * check_word, which stamps cleared words and reports ages that watchdog_age_reported accepts.
 * ThermalThrottle keeps a clock limit that only falls, with one instance kept for the process.
 * DmaErrorReporter reports the per-instance DMA counts that changed since its last check or reset.
 */
#include "zemraserver/gpu/supervision.h"

#include "zemraserver/common/log.h"

namespace zemra {

bool watchdog_age_reported(uint32_t age) {
  if (age < 3) return false;
  if (age == 3) return true;
  if (age <= 60) return age % 10 == 0;
  if (age < 3600) return age % 600 == 0;
  return age % 3600 == 0;
}

namespace {

void check_word(uint32_t& word, uint32_t now, int kernel, int block, int warp,
                std::vector<WatchdogReport>& out) {
  uint32_t v = ipc_load(word);
  // A zero word means the warp cleared it, so it is stamped with now and its age counts from this
  // pass.
  if (v == 0) {
    ipc_store(word, now);
    return;
  }
  // A word ahead of now (a clock step back, a device stamp) is fresh.
  if (v >= now) return;
  // A stale word is never restamped here, so a silent warp's age keeps growing, and every pass
  // that lands on a reported age logs again.
  uint32_t age = now - v;
  if (!watchdog_age_reported(age)) return;
  log()->error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp,
               age);
  out.push_back({kernel, block, warp, age});
}

}  // namespace

std::vector<WatchdogReport> check_watchdog(IPCPage& page, uint32_t now, int primary_blocks) {
  std::vector<WatchdogReport> out;
  // Clamped to 0..kPrimaryBlocksMax, so primary blocks past the launched count are not read.
  int blocks = primary_blocks < 0 ? 0 : (primary_blocks > kPrimaryBlocksMax ? kPrimaryBlocksMax
                                                                            : primary_blocks);
  for (int b = 0; b < blocks; ++b)
    for (int w = 0; w < kPrimaryWarps; ++w)
      check_word(page.primary_heartbeat[b * kPrimaryWarps + w], now, 1, b, w, out);
  for (int b = 0; b < kSecondaryBlocks; ++b)
    for (int w = 0; w < kSecondaryWarps; ++w)
      check_word(page.secondary_heartbeat[b * kSecondaryWarps + w], now, 2, b, w, out);
  return out;
}

std::optional<uint32_t> ThermalThrottle::observe(uint32_t clock) {
  // Only a clock below the limit and at least kFloor lowers it: 1700 against 1800 gives 1685. The
  // limit itself can end up below the floor, as 465 gives 450.
  if (clock == 0 || clock >= limit_ || clock < kFloor) return std::nullopt;
  limit_ = clock - kStep;
  return limit_;
}

ThermalThrottle& process_thermal_throttle() {
  static ThermalThrottle t;
  return t;
}

void DmaErrorReporter::reset() {
  for (auto& v : last_) v = 0;
}

std::vector<std::pair<int, uint32_t>> DmaErrorReporter::check(const IPCPage& page) {
  std::vector<std::pair<int, uint32_t>> out;
  for (int i = 0; i < kDriverInstances; ++i) {
    uint32_t n = ipc_load(page.dma_err_cnt[i]);
    // Any change is reported, a fall included; after reset, any nonzero count is reported again.
    if (n == last_[i]) continue;
    log()->error("PDInst[{}] have {} DMA errors", i, n);
    last_[i] = n;
    out.push_back({i, n});
  }
  return out;
}

}  // namespace zemra
