#include "hostsim/operations.h"

#include <cerrno>

#include "hostsim/driver.h"
#include "hostsim/durability.h"
#include "hostsim/events.h"
#include "hostsim/gpu_internal.h"
#include "hostsim/storage.h"

namespace hostsim {

namespace {


// The kernel driver's objects, the drives' lock state, PCI configuration
// writes.
const char* const kRebootCleared[] = {"driver", "opal", "pci"};

int fail(std::string* error, int rc, const std::string& why) {
  if (error) *error = why;
  return rc;
}

// The devices entries a disk takes with it: its own and, for an NVMe disk,
// its controller's.
std::vector<std::string> disk_devices(const json& m, const json& disk, json* ctrl) {
  std::vector<std::string> ids;
  if (disk.contains("instance_id")) ids.push_back(disk["instance_id"].get<std::string>());
  if (disk.contains("controller")) {
    *ctrl = find_controller(m, disk["controller"].get<std::string>());
    if (!ctrl->is_null() && ctrl->contains("instance_id"))
      ids.push_back((*ctrl)["instance_id"].get<std::string>());
  }
  // Block devices that name the disk.
  for (const auto& d : section(m, "devices"))
    if (d.value("disk", std::string()) == disk.value("id", std::string()) && d.contains("instance_id"))
      ids.push_back(d["instance_id"].get<std::string>());
  return ids;
}

int change_presence(Host& host, const std::string& id, bool pull, std::string* error) {
  auto v = host.view();
  json disk = find_disk(*v, id);
  if (disk.is_null()) return fail(error, -ENOENT, "no disk " + id);
  json ctrl;
  std::vector<std::string> ids = disk_devices(*v, disk, &ctrl);
  const bool bound = !ctrl.is_null() && controller_is_bound(*v, ctrl);
  int rc = 0;
  std::vector<json> changed;  // devices entries whose presence changes
  host.update_state(kPulledState, [&](json& st) {
    if (!st.is_object()) st = json::object();
    json& disks = st["disks"];
    if (!disks.is_object()) disks = json::object();
    if (pull == disks.contains(id)) {
      rc = -EALREADY;
      return;
    }
    if (pull) {
      // Remember how each entry was, so that insert gives it back as it was.
      json was = json::object();
      host.update_machine([&](json& m) {
        for (auto& d : m["devices"]) {
          std::string iid = d.value("instance_id", std::string());
          if (std::find(ids.begin(), ids.end(), iid) == ids.end()) continue;
          bool present = d.value("present", true);
          was[iid] = d.contains("present") ? d["present"] : json();  // null: not set
          if (present) changed.push_back(d);
          d["present"] = false;
        }
      });
      disks[id] = {{"devices", was}};
      // Handles open before a pull stay dead after the disk comes back.
      if (!st["pulls"].is_object()) st["pulls"] = json::object();
      st["pulls"][id] = st["pulls"].value(id, 0) + 1;
    } else {
      json was = disks[id].value("devices", json::object());
      host.update_machine([&](json& m) {
        for (auto& d : m["devices"]) {
          std::string iid = d.value("instance_id", std::string());
          if (!was.contains(iid)) continue;
          if (was[iid].is_null()) d.erase("present");
          else d["present"] = was[iid];
          if (d.value("present", true)) changed.push_back(d);
        }
      });
      disks.erase(id);
    }
  });
  if (rc == -EALREADY) return fail(error, rc, "disk " + id + (pull ? " is already pulled" : " is not pulled"));
  host.journal().record(pull ? "PullDisk" : "InsertDisk", {{"disk", id}});
  // Removal goes disk first, controller last; arrival the other way round.
  if (!pull) std::reverse(changed.begin(), changed.end());
  for (const auto& d : changed) post_interface_events(host, d, !pull);
  if (bound) raise_device_event(host, pull ? 1 : 0, controller_nqn(ctrl));
  return 0;
}

}  // namespace

int pull_disk(Host& host, const std::string& id, std::string* error) {
  return change_presence(host, id, true, error);
}

int insert_disk(Host& host, const std::string& id, std::string* error) {
  return change_presence(host, id, false, error);
}

int power_event(Host& host, uint32_t type, uint32_t data) {
  host.journal().record("PowerEvent", {{"event", type}, {"data", data}});
  post_event(host, {{"kind", "power"}, {"event", type}, {"data", data}});
  return 0;
}

namespace {

int power_cycle(Host& host, const char* op) {
  // What the disks and files had not made durable is gone first: nothing
  // of the old power-on may be read back after it.
  const int lost = drop_unflushed(host);
  for (const char* m : kRebootCleared) host.save_state(m, json::object());
  gpu::detail::apply_pending_driver_models(host);
  host.journal().record(op, {{"cleared", kRebootCleared}, {"unflushed_files", lost}});
  return 0;
}

}  // namespace

int reboot(Host& host) { return power_cycle(host, "Reboot"); }

int power_cut(Host& host) { return power_cycle(host, "PowerCut"); }

}  // namespace hostsim
