/*
 * Keeps three maps of hot spares consistent. spares_ holds each spare drive by GUID, spare_dgs_
 * holds the groups each GUID serves, and dg_spares_ holds the GUIDs of each group, with -1 as the
 * key that find_candidates falls back to. load fills the maps from a configuration; add, remove_pd
 * and remove_dg edit them; save writes dg_spares_ back. Every drive entering spares_ gets
 * PDF_HOTSPARE set through set_spare_flag, and every drive leaving it gets the flag cleared.
 */
#include "zemraserver/raid/hotspare_manager.h"

#include "zemraserver/common/log.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/names.h"

namespace zemra {

using namespace zmapi;

namespace {

// Clearing uses the complement of PDF_HOTSPARE as a uint32_t mask, so every other flag bit is
// kept; update_state(0) runs after either change.
void set_spare_flag(ZemraPhysicalDrive& pd, bool on) {
  if (on)
    pd.flags |= PDF_HOTSPARE;
  else
    pd.flags &= ~static_cast<uint32_t>(PDF_HOTSPARE);
  pd.update_state(0);
}

}  // namespace

void HotspareManager::load(const DriveMap& drives) {
  auto cfg = ZemraConfig::load();
  if (!cfg) {
    log()->error("hotspare: no stored configuration");
    return;
  }
  load(*cfg, drives);
}

void HotspareManager::load(const zmapi::ZemraConfig& cfg, const DriveMap& drives) {
  for (const auto& [g, list] : cfg.hotspares()) {
    // The group key is created even when every GUID listed for it is skipped, so a listed group
    // stays in dg_spares_ with an empty set.
    dg_spares_[g];
    for (const auto& guid : list.pd_guids()) {
      log()->debug("hotpare for dg {}: {}", g, guid);
      auto d = drives.find(guid);
      if (d == drives.end() || !d->second) {
        // A spare must be a configured drive; a stray entry is dropped.
        log()->warn("hotspare for dg {}: no drive {}; skipped", g, guid);
        continue;
      }
      dg_spares_[g].insert(guid);
      spare_dgs_[guid].insert(g);
      spares_[guid] = d->second;
    }
  }
  // Flags are set only after all groups are read, once per drive however many groups list it.
  for (const auto& [guid, pd] : spares_) set_spare_flag(*pd, true);
}

void HotspareManager::save(zmapi::ZemraConfig& cfg) const { ZemraConfig::set_hotspares(cfg, dg_spares_); }

void HotspareManager::add(const std::shared_ptr<ZemraPhysicalDrive>& pd,
                          const std::set<int32_t>& ids) {
  // operator[] creates the entry, so a call with empty ids still records the drive in spares_ with
  // no groups and flags it.
  auto& dgs = spare_dgs_[pd->guid];
  for (int32_t id : ids) {
    dgs.insert(id);
    dg_spares_[id].insert(pd->guid);
  }
  // emplace keeps a drive already stored under this GUID; a repeated add only widens its set of
  // groups.
  spares_.emplace(pd->guid, pd);
  set_spare_flag(*pd, true);
}

void HotspareManager::remove_pd(const std::string& guid) {
  auto it = spares_.find(guid);
  if (it == spares_.end()) return;
  // Detaches the GUID from every group it served before dropping its own entries.
  for (int32_t id : spare_dgs_[guid]) {
    auto g = dg_spares_.find(id);
    if (g != dg_spares_.end()) g->second.erase(guid);
  }
  spare_dgs_.erase(guid);
  auto pd = it->second;
  spares_.erase(it);
  set_spare_flag(*pd, false);
}

void HotspareManager::remove_dg(int32_t id) {
  auto g = dg_spares_.find(id);
  if (g == dg_spares_.end()) return;
  for (const auto& guid : g->second) {
    auto s = spare_dgs_.find(guid);
    if (s == spare_dgs_.end()) continue;
    s->second.erase(id);
    // A spare that still serves another group stays a spare; only one left with no group is
    // dropped from spares_ and unflagged.
    if (!s->second.empty()) continue;
    auto it = spares_.find(guid);
    if (it != spares_.end()) {
      auto pd = it->second;
      spares_.erase(it);
      set_spare_flag(*pd, false);
    }
    spare_dgs_.erase(s);
  }
  dg_spares_.erase(g);
}

// Returns -2 and leaves out untouched for a GUID that is not a spare.
int HotspareManager::get_dgs(const std::string& guid, std::set<int32_t>& out) const {
  auto it = spare_dgs_.find(guid);
  if (it == spare_dgs_.end()) return -2;
  out = it->second;
  return 0;
}

int HotspareManager::find_candidates(int32_t id, uint64_t sectors,
                                     std::set<std::string>& out) const {
  auto own = dg_spares_.find(id);
  // Falls back to the -1 pool when the group has no entry or an empty set. Group 3 with no spares
  // of its own searches the -1 list; group 2 with spare "A" searches only "A".
  int32_t key = (own != dg_spares_.end() && !own->second.empty()) ? id : -1;
  auto g = dg_spares_.find(key);
  if (g == dg_spares_.end()) return -2;
  out.clear();
  for (const auto& guid : g->second) {
    auto it = spares_.find(guid);
    if (it == spares_.end()) continue;
    const auto& pd = it->second;
    log()->debug("hotspare {}: state {} sects {} required {}", guid, pd_state_name(pd->state),
                 pd->nr_sects, sectors);
    // Only drives still in PDS_HOTSPARE and at least as large as the request qualify; a spare of
    // 1000 sectors fails a request of 1024.
    if (pd->state == PDS_HOTSPARE && pd->nr_sects >= sectors) out.insert(guid);
  }
  // Also -2 when the pool holds spares but none passes.
  return out.empty() ? -2 : 0;
}

}  // namespace zemra
