/*
 * Builds hash maps from one snapshot of the running machine's view, so that each lookup is a hash
 * probe instead of a scan. The maps lead from instance ids, disk and controller ids, lower-cased
 * paths, device numbers and NQNs to positions in the description's arrays. The plain maps keep the
 * first entry for a key, and the multimap lookups pick the lowest position, so every answer
 * matches what a scan in description order would find. machine_index caches one index per host in
 * module state and builds a new one only when Host::view() hands out a different snapshot. The
 * index holds that snapshot, so the pointers it returns stay valid while the index is held.
 */
#include "hostsim/machine_index.h"

#include <mutex>

#include "hostsim/handles.h"
#include "hostsim/storage.h"
#include "hostsim/win_setupapi.h"

namespace hostsim {

namespace {

// A missing key or a non-array value reads as an empty array, so loops over a section the
// description lacks run zero times.
const json& list(const json& m, const char* name) {
  static const json kEmpty = json::array();
  auto it = m.find(name);
  return it != m.end() && it->is_array() ? *it : kEmpty;
}

// First entry wins, as a scan in order would find it.
void add(std::unordered_map<std::string, size_t>& map, std::string key, size_t i) {
  // Entries with an empty key are left out, so looking up an empty id or path finds nothing.
  if (!key.empty()) map.emplace(std::move(key), i);
}

struct IndexCache {
  explicit IndexCache(Host&) {}
  std::mutex mu;
  std::shared_ptr<const MachineIndex> index;
};

}  // namespace

MachineIndex::MachineIndex(std::shared_ptr<const json> machine) : machine_(std::move(machine)) {
  const json& m = *machine_;
  const json& devices = list(m, "devices");
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& d = devices[i];
    add(devices_, d.value("instance_id", std::string()), i);
    const json& itfs = list(d, "interfaces");
    for (size_t k = 0; k < itfs.size(); ++k) {
      const json& itf = itfs[k];
      win::GUID cls{};
      const bool has_class = parse_guid(itf.value("class", std::string()), cls);
      // Every interface is indexed, even one whose class does not parse; has_class keeps
      // interface_device from matching such an interface, while interface_at still finds it.
      interfaces_.emplace(lower(itf.value("path", std::string())),
                          Interface{cls, i, itf.value("active", true), has_class, k});
    }
  }
  const json& disks = list(m, "disks");
  for (size_t i = 0; i < disks.size(); ++i) {
    add(disks_, disks[i].value("id", std::string()), i);
    add(disk_paths_, lower(disks[i].value("path", std::string())), i);
    // A disk without device_number is indexed under "0".
    add(disk_numbers_, std::to_string(disks[i].value("device_number", 0u)), i);
  }
  const json& ctrls = list(m, "nvme_controllers");
  for (size_t i = 0; i < ctrls.size(); ++i) {
    add(controllers_, ctrls[i].value("id", std::string()), i);
    add(controller_paths_, lower(ctrls[i].value("path", std::string())), i);
  }
  // Several controllers can share an NQN: bound_controller() picks the first
  // bound one in description order, as a scan would.
  for (size_t i = 0; i < ctrls.size(); ++i) controller_nqns_.emplace(controller_nqn(ctrls[i]), i);
}

const json* MachineIndex::interface_device(const win::GUID& cls, std::string_view path) const {
  // The first present device in description order, as a scan would find.
  const json* found = nullptr;
  size_t at = SIZE_MAX;
  auto [b, e] = interfaces_.equal_range(lower(path));
  const json& devices = list(*machine_, "devices");
  for (auto it = b; it != e; ++it) {
    const Interface& i = it->second;
    // i.device >= at skips devices no earlier than the best match so far; for example, matches on
    // devices 4 and 2, met in either order, leave found at device 2.
    if (!i.has_class || !(i.cls == cls) || !i.active || i.device >= at) continue;
    const json& d = devices[i.device];
    if (!d.value("present", true)) continue;
    found = &d;
    at = i.device;
  }
  return found;
}

const json* MachineIndex::interface_at(std::string_view path, size_t& index) const {
  const Interface* first = nullptr;
  auto [b, e] = interfaces_.equal_range(lower(path));
  for (auto it = b; it != e; ++it) {
    const Interface& i = it->second;
    // Ties on the device go to the lower interface index, so the result does not depend on the
    // multimap's iteration order.
    if (!first || i.device < first->device || (i.device == first->device && i.index < first->index))
      first = &i;
  }
  if (!first) return nullptr;
  index = first->index;
  return &list(*machine_, "devices")[first->device];
}

const json* MachineIndex::entry(const char* section, const Map& map, std::string_view key) const {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &list(*machine_, section)[it->second];
}

const json* MachineIndex::device(std::string_view id) const { return entry("devices", devices_, id); }
const json* MachineIndex::disk(std::string_view id) const { return entry("disks", disks_, id); }
const json* MachineIndex::disk_by_path(std::string_view p) const {
  return entry("disks", disk_paths_, lower(p));
}
const json* MachineIndex::disk_by_number(std::string_view n) const {
  return entry("disks", disk_numbers_, n);
}
const json* MachineIndex::controller(std::string_view id) const {
  return entry("nvme_controllers", controllers_, id);
}
const json* MachineIndex::controller_by_path(std::string_view p) const {
  return entry("nvme_controllers", controller_paths_, lower(p));
}

bool MachineIndex::controller_bound(const json& controller) const {
  if (controller.is_null()) return false;
  const json* d = device(controller.value("instance_id", std::string()));
  if (!d || !d->contains("properties")) return false;
  return iequals((*d)["properties"].value(kDriverDescProp, std::string()), kZemraControllerDesc);
}

const json* MachineIndex::bound_controller(std::string_view nqn) const {
  const json& ctrls = list(*machine_, "nvme_controllers");
  size_t first = SIZE_MAX;
  auto [b, e] = controller_nqns_.equal_range(std::string(nqn));
  for (auto it = b; it != e; ++it)
    if (it->second < first && controller_bound(ctrls[it->second])) first = it->second;
  return first == SIZE_MAX ? nullptr : &ctrls[first];
}

std::shared_ptr<const MachineIndex> machine_index(Host& host) {
  auto view = host.view();
  // IndexCache lives in the host's per-type module state, so each host keeps its own cache.
  auto& cache = host.state<IndexCache>();
  std::lock_guard<std::mutex> g(cache.mu);
  // The check compares object identity: a view object the index was built from reuses the index,
  // and any other view object builds a new index under the cache mutex.
  if (!cache.index || &cache.index->machine() != view.get())
    cache.index = std::make_shared<const MachineIndex>(std::move(view));
  return cache.index;
}

}  // namespace hostsim
