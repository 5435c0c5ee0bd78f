// Virtual drives of the kernel driver as disks of the machine: a virtual
// drive that the driver starts (IOCTL_VD_CREATE) shows up as one of the
// driver's virtual disks, with its NQN as WWID, a device number and its size;
// it goes away when the virtual drive (or its group) is destroyed, and with
// it the attributes set on it. The disk is an entry of the running machine's
// "disks" with id "vdisk<key>" and no backing file of its own: its data is on
// the group's members, reached through the driver's I/O path (vd_io.h).
// Its arrival and removal go out on the host's event channel as Windows
// broadcasts them.

#include <cstring>
#include <set>

#include "hostsim/bytes.h"
#include "hostsim/driver.h"
#include "hostsim/driver_payloads.h"
#include "hostsim/events.h"
#include "hostsim/storage.h"

namespace hostsim {

namespace {

std::string disk_id(uint32_t key) { return "vdisk" + std::to_string(key); }

void remove_disks(Host& host, const std::function<bool(const json&)>& match) {
  std::vector<std::string> ids;
  std::vector<json> removed;
  host.update_machine([&](json& m) {
    if (!m.contains("disks")) return;
    json keep = json::array();
    std::set<std::string> gone;
    for (const auto& d : m["disks"]) {
      if (d.value("kind", std::string()) == "virtual" && d.contains("vd_key") && match(d)) {
        gone.insert(d.value("instance_id", std::string()));
        ids.push_back(d.value("id", std::string()));
      } else {
        keep.push_back(d);
      }
    }
    m["disks"] = keep;
    if (m.contains("devices")) {
      json dev = json::array();
      for (const auto& d : m["devices"]) {
        if (!gone.count(d.value("instance_id", std::string())))
          dev.push_back(d);
        else
          removed.push_back(d);
      }
      m["devices"] = dev;
    }
  });
  // A removed disk's attributes (read-only, offline) go with it: a disk made
  // again under the same id starts as a new disk does.
  if (!ids.empty())
    host.update_state("disks", [&](json& s) {
      if (!s.is_object()) return;
      for (const auto& id : ids) s.erase(id);
    });
  for (const auto& d : removed) post_interface_events(host, d, false);
}

}  // namespace

// Each follows the driver's own handler of its code, once that succeeded.
void register_vd_disks() {
  add_driver_ioctl_follower(driver_code(14), [](DriverRequest& r) -> uint32_t {
    namespace p = payload::vd_create;
    if (r.in_size < p::kSize) return 0;
    uint32_t dg, vd;
    uint64_t blocks;
    std::memcpy(&blocks, static_cast<const uint8_t*>(r.in) + p::kBlocks, 8);
    std::memcpy(&dg, static_cast<const uint8_t*>(r.in) + p::kDgId, 4);
    std::memcpy(&vd, static_cast<const uint8_t*>(r.in) + p::kVdId, 4);
    uint32_t key = dg << 16 | vd;
    std::string nqn = field_text(r.in, p::kNqn, p::kNqnWidth);
    json device;
    r.host.update_machine([&](json& m) {
      json& d = add_virtual_disk(m, {{"id", disk_id(key)}, {"nqn", nqn}, {"size", blocks * 4096}});
      d["vd_key"] = key;
      d["dg_id"] = dg;
      d.erase("file");
      r.detail["disk"] = d.value("id", std::string());
      r.detail["device_number"] = d.value("device_number", 0u);
      for (const auto& dev : m.value("devices", json::array()))
        if (dev.value("instance_id", std::string()) == d.value("instance_id", std::string()))
          device = dev;
    });
    if (!device.is_null()) post_interface_events(r.host, device, true);
    return 0;
  });

  add_driver_ioctl_follower(driver_code(15), [](DriverRequest& r) -> uint32_t {
    if (r.in_size < 4) return 0;
    uint32_t key;
    std::memcpy(&key, r.in, 4);
    remove_disks(r.host, [&](const json& d) { return d.value("vd_key", ~0u) == key; });
    return 0;
  });

  add_driver_ioctl_follower(driver_code(13), [](DriverRequest& r) -> uint32_t {
    if (r.in_size < 4) return 0;
    uint32_t dg;
    std::memcpy(&dg, r.in, 4);
    remove_disks(r.host, [&](const json& d) { return d.value("dg_id", ~0u) == dg; });
    return 0;
  });
}

}  // namespace hostsim
