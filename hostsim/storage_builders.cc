// The machine.json builders of disks, NVMe controllers, volumes and PCI
// functions (storage.h).
#include <cstdio>
#include <string>
#include <vector>

#include "hostsim/handles.h"
#include "hostsim/helpers.h"
#include "hostsim/storage.h"

namespace hostsim {

namespace {

// Copies at most `max` characters and turns each space into an underscore, so a model such as
// "Zemra Sim NVMe SSD" with max 16 becomes "Zemra_Sim_NVMe_S".
std::string sanitize(std::string_view s, size_t max) {
  std::string out;
  for (char c : s) {
    if (out.size() >= max) break;
    out.push_back(c == ' ' ? '_' : c);
  }
  return out;
}

// 32-bit FNV-1a hash; the generated serials, instance ids and GUID parts all come from it, so the
// same input string always yields the same hex digits.
uint32_t fnv(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

bool parse_bdf(const std::string& text, uint32_t& domain, uint32_t& bus, uint32_t& dev,
               uint32_t& fn) {
  // All four fields are read as hex, and the call succeeds only when all four were parsed, so
  // "0000:3b:00.0" gives domain 0, bus 0x3b, device 0, function 0.
  return std::sscanf(text.c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &fn) == 4;
}

std::string location_text(const std::string& bdf) {
  uint32_t d = 0, b = 0, v = 0, f = 0;
  // Text that does not parse gives an empty location instead of an error.
  if (!parse_bdf(bdf, d, b, v, f)) return "";
  char buf[96];
  // The fields are printed in decimal and the segment appears only when the domain is nonzero, so
  // "0000:3b:00.0" becomes "PCI bus 59, device 0, function 0".
  if (d)
    std::snprintf(buf, sizeof buf, "PCI segment %u bus %u, device %u, function %u", d, b, v, f);
  else
    std::snprintf(buf, sizeof buf, "PCI bus %u, device %u, function %u", b, v, f);
  return buf;
}

json& ensure_array(json& machine, const char* key) {
  // A key holding something other than an array is overwritten, and its old value is lost.
  if (!machine.contains(key) || !machine[key].is_array()) machine[key] = json::array();
  return machine[key];
}

// Returns one past the highest device number in use, or 0 with no disks; gaps are not reused, so
// disks numbered 0 and 3 give 4.
uint32_t next_device_number(const json& machine) {
  uint32_t n = 0;
  for (const auto& d : section(machine, "disks"))
    n = std::max(n, d.value("device_number", 0u) + 1);
  return n;
}

void put_id_defaults(json& disk, json& opts) {
  // Caller-given identifiers replace the generated ones completely; the two lists are not merged.
  if (opts.contains("ids")) disk["ids"] = opts["ids"];
  if (opts.contains("id_descriptor_hex")) disk["id_descriptor_hex"] = opts["id_descriptor_hex"];
}

// The kernel's name of a disk's physical device object, one per disk.
std::string pdo_name(uint32_t device_number) {
  char buf[32];
  // The number is offset by 0x40 and printed as eight uppercase hex digits, so device 3 gets
  // "\Device\00000043".
  std::snprintf(buf, sizeof buf, "\\Device\\%08X", 0x40u + device_number);
  return buf;
}

// Returns a reference to the record that was just appended to "devices".
json& add_device(json& machine, json dev) { return ensure_array(machine, "devices").emplace_back(std::move(dev)); }

std::string bridge_for(json& machine, const std::string& slot_bdf) {
  // A bridge is recorded with the slot it serves in "hostsim_bridge", so controllers that share a
  // slot also share one bridge record.
  for (const auto& d : section(machine, "devices"))
    if (d.value("hostsim_bridge", std::string()) == slot_bdf)
      return d.value("instance_id", std::string());
  // The instance id and interface path are derived from the slot's hash, so the same slot always
  // produces the same bridge identity.
  std::string inst = "PCI\\VEN_8086&DEV_2030&SUBSYS_00000000&REV_07\\3&" +
                     fmt_hex(fnv(slot_bdf), 8) + "&0&" + fmt_hex(fnv(slot_bdf) & 0xFF, 2);
  std::string path = "\\\\?\\pci#bridge#" + lower(fmt_hex(fnv(slot_bdf), 8)) + "#" +
                     lower(kBridgeInterfaceGuid);
  add_device(machine, {{"instance_id", inst},
                       {"class", "{4D36E97D-E325-11CE-BFC1-08002BE10318}"},
                       {"hostsim_bridge", slot_bdf},
                       {"properties", {{"LocationInfo", location_text(slot_bdf)},
                                       {"DeviceDesc", "PCI Express Root Port"}}},
                       {"interfaces", json::array({{{"class", kBridgeInterfaceGuid},
                                                    {"path", path}}})}});
  return inst;
}

uint16_t u16(const json& j, const char* key, uint16_t def) { return j.value(key, def); }

}  // namespace

// ---------------------------------------------------------------------------
// Builders

json& add_nvme_controller(json& machine, json opts) {
  // `n` is the number of controllers added before this one; it picks the default id, bus and slot.
  auto& ctrls = ensure_array(machine, "nvme_controllers");
  size_t n = ctrls.size();
  std::string id = opts.value("id", "nvme" + std::to_string(n));
  std::string serial = opts.value("serial", "ZSN" + fmt_hex(fnv(id) % 100000000, 8));
  std::string model = opts.value("model", std::string("Zemra Sim NVMe SSD"));
  // Each controller gets its own bus: the first is bus 0x3b at "0000:3b:00.0" behind slot
  // "0000:3a:00.0", and the second is bus 0x3c behind slot "0000:3a:01.0".
  uint32_t bus = 0x3b + static_cast<uint32_t>(n);
  char bdf_buf[32], slot_buf[32];
  std::snprintf(bdf_buf, sizeof bdf_buf, "0000:%02x:00.0", bus);
  std::snprintf(slot_buf, sizeof slot_buf, "0000:3a:%02x.0", static_cast<unsigned>(n));
  std::string bdf = opts.value("bdf", std::string(bdf_buf));
  std::string slot_bdf = opts.value("slot_bdf", std::string(slot_buf));
  uint16_t vid = u16(opts, "vid", 0x1E5A), ssvid = u16(opts, "ssvid", 0x1E5A);
  // The controller counts as bound only when the driver is "zemra"; the default "stornvme" and any
  // other name count as unbound.
  bool bound = opts.value("driver", std::string("stornvme")) == "zemra";
  uint32_t devnum = opts.value("device_number", next_device_number(machine));
  int numa = opts.value("numa_node", 0);

  // The bridge is looked up or created before the controller record is added, so in "devices" it
  // comes first and can be named as the parent.
  std::string parent = bridge_for(machine, slot_bdf);
  // The tail ends with the bus as two hex digits followed by "00"; its hash includes the BDF, so
  // the same id on another bus gives a different instance id.
  std::string tail = "4&" + fmt_hex(fnv(id + bdf), 8) + "&0&" + fmt_hex(bus, 2) + "00";
  std::string hw = "VEN_" + fmt_hex(vid, 4) + "&DEV_A808&SUBSYS_" + fmt_hex(ssvid, 4) + "A801&REV_00";
  std::string ctrl_inst = "PCI\\" + hw + "\\" + tail;
  // The whole interface path is lowercased, including the hardware id and the GUID.
  std::string ctrl_path = lower("\\\\?\\pci#" + hw + "#" + tail + "#" + kStoragePortGuid);

  json ctrl = {{"id", id},
               {"instance_id", ctrl_inst},
               {"path", ctrl_path},
               {"bdf", bdf},
               {"slot_bdf", slot_bdf},
               {"parent", parent},
               {"numa_node", numa},
               {"vid", vid},
               {"ssvid", ssvid},
               {"serial", serial},
               {"model", model},
               {"firmware", opts.value("firmware", std::string("1.0.0"))},
               {"subnqn", opts.value("subnqn", "nqn.2023-04.io.zemrasim:nvme:" + serial)},
               {"ver", opts.value("ver", 0x10400u)},
               {"nn", opts.value("nn", 1u)},
               {"oacs", opts.value("oacs", 0u)},
               {"oncs", opts.value("oncs", 0x0Cu)},
               {"vwc", opts.value("vwc", 1u)},
               {"dlfeat", opts.value("dlfeat", 1u)},
               {"lbads", opts.value("lbads", 9u)},
               {"disk", id}};
  // These keys have no defaults and are copied only when the caller supplies them.
  for (const char* key : {"flbas", "nsze", "smart", "features", "query"})
    if (opts.contains(key)) ctrl[key] = opts[key];

  // The disk's PROD_ field is the model limited to 16 characters, with spaces turned into
  // underscores.
  std::string prod = sanitize(model, 16);
  std::string disk_tail = "5&" + fmt_hex(fnv(id), 8) + "&0&000000";
  std::string disk_inst = "SCSI\\DISK&VEN_NVME&PROD_" + prod + "\\" + disk_tail;
  std::string disk_path =
      lower("\\\\?\\scsi#disk&ven_nvme&prod_" + prod + "#" + disk_tail + "#" + kDiskInterfaceGuid);
  // The default EUI-64 is 16 hex digits: the serial's hash fills the high 32 bits and the id's
  // hash fills the low 32 bits.
  std::string eui = opts.value("eui64", fmt_hex((uint64_t(fnv(serial)) << 32) | fnv(id), 16));
  // The disk shares its id with the controller; the vendor is "NVMe" padded to eight characters,
  // the revision copies the controller's firmware, and the ids hold a type-1 text and a type-2
  // EUI-64 entry.
  json disk = {{"id", id},
               {"kind", "nvme"},
               {"file", "disks/" + id + ".img"},
               {"size", opts.value("size", uint64_t{1} << 30)},
               {"path", disk_path},
               {"instance_id", disk_inst},
               {"friendly_name", "NVMe " + model},
               {"device_number", devnum},
               {"numa_node", numa},
               {"vendor", "NVMe    "},
               {"product", model},
               {"revision", ctrl["firmware"]},
               {"serial", serial},
               {"controller", id},
               {"ids", json::array({{{"type", 1}, {"code_set", 2},
                                     {"text", "NVMe    " + model + "_" + serial}},
                                    {{"type", 2}, {"code_set", 2}, {"text", eui}}})}};
  // Runs after the defaults are built, so an "ids" option replaces both generated descriptors.
  put_id_defaults(disk, opts);

  // The driver description and INF depend on whether the controller is bound, while "drivers"
  // always lists both choices for installation.
  add_device(machine,
             {{"instance_id", ctrl_inst},
              {"class", "{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
              {"properties",
               {{kDriverDescProp, bound ? kZemraControllerDesc : kStandardControllerDesc},
                {kDriverInfPathProp, bound ? "oem42.inf" : "stornvme.inf"},
                {"LocationInfo", location_text(bdf)},
                {kParentProp, parent},
                {"DeviceDesc", kStandardControllerDesc}}},
              {"interfaces", json::array({{{"class", kStoragePortGuid}, {"path", ctrl_path}}})},
              {"drivers", json::array({{{"description", kStandardControllerDesc},
                                        {"inf", kStornvmeInf}},
                                       {{"description", kZemraControllerDesc},
                                        {"inf", kZemraInf}}})},
              {"install_needs_reboot", opts.value("install_needs_reboot", false)}});
  // The disk's device record is present only while the controller is unbound; a controller bound
  // to "zemra" shows no disk device.
  add_device(machine,
             {{"instance_id", disk_inst},
              {"class", "{4D36E967-E325-11CE-BFC1-08002BE10318}"},
              {"present", !bound},
              {"disk", disk["id"]},
              {"properties", {{"FriendlyName", disk["friendly_name"]}, {kParentProp, ctrl_inst},
                              {"PDOName", pdo_name(disk["device_number"].get<uint32_t>())}}},
              {"interfaces", json::array({{{"class", kDiskInterfaceGuid}, {"path", disk_path}}})}});
  // The controller is stored only after both device records exist.
  ctrls.push_back(ctrl);
  // Returns a reference to the new disk entry in "disks".
  return ensure_array(machine, "disks").emplace_back(std::move(disk));
}

// Shared by the SCSI and virtual builders; the callers prepare the descriptors and names, and this
// function adds the disk entry and its device record.
static json& add_plain_disk(json& machine, json& opts, const std::string& kind,
                            const std::string& vendor, const std::string& product,
                            const std::string& friendly, json ids) {
  auto& disks = ensure_array(machine, "disks");
  // The default id is the kind followed by the current disk count, for example "scsi2".
  std::string id = opts.value("id", kind + std::to_string(disks.size()));
  uint32_t devnum = opts.value("device_number", next_device_number(machine));
  // Vendor and product are limited to 8 and 16 characters to form the SCSI hardware id.
  std::string ven = sanitize(vendor, 8), prod = sanitize(product, 16);
  // The device number is written in decimal between "&0&0" and "0000", so device 2 gives a tail
  // ending "&0&020000".
  std::string tail = "4&" + fmt_hex(fnv(id), 8) + "&0&0" + std::to_string(devnum) + "0000";
  std::string inst = "SCSI\\DISK&VEN_" + ven + "&PROD_" + prod + "\\" + tail;
  std::string path = lower("\\\\?\\scsi#disk&ven_" + ven + "&prod_" + prod + "#" + tail + "#" +
                           kDiskInterfaceGuid);
  json disk = {{"id", id},
               {"kind", kind},
               {"file", "disks/" + id + ".img"},
               {"size", opts.value("size", uint64_t{1} << 30)},
               {"path", path},
               {"instance_id", inst},
               {"friendly_name", opts.value("friendly_name", friendly)},
               {"device_number", devnum},
               {"numa_node", opts.value("numa_node", 0)},
               {"vendor", vendor},
               {"product", product},
               {"revision", opts.value("revision", std::string("1.00"))},
               {"serial", opts.value("serial", "ZS" + fmt_hex(fnv(id), 8))},
               {"ids", std::move(ids)}};
  put_id_defaults(disk, opts);
  // No "present" key is written, and code that reads these records, such as `present` in
  // expose.cc, treats a missing key as present.
  add_device(machine,
             {{"instance_id", inst},
              {"class", "{4D36E967-E325-11CE-BFC1-08002BE10318}"},
              {"disk", id},
              {"properties", {{"FriendlyName", disk["friendly_name"]}, {"PDOName", pdo_name(devnum)}}},
              {"interfaces", json::array({{{"class", kDiskInterfaceGuid}, {"path", path}}})}});
  return disks.emplace_back(std::move(disk));
}

json& add_scsi_disk(json& machine, json opts) {
  std::string vendor = opts.value("vendor", std::string("ATA"));
  std::string product = opts.value("product", std::string("Zemra Sim SATA"));
  std::string id = opts.value("id", "scsi" + std::to_string(machine.value("disks", json::array()).size()));
  // The id and serial are written back into the options so that the descriptors built here and the
  // disk that add_plain_disk builds use the same values.
  opts["id"] = id;
  std::string serial = opts.value("serial", "ZS" + fmt_hex(fnv(id), 8));
  opts["serial"] = serial;
  // The vendor is padded with spaces or cut to exactly eight characters, so "ATA" becomes "ATA"
  // followed by five spaces, ahead of the product in the type-1 text.
  std::string v8 = vendor;
  v8.resize(8, ' ');
  // The type-3 descriptor is 16 hex digits: the fixed prefix followed by the serial's hash.
  json ids = json::array({{{"type", 1}, {"code_set", 2}, {"text", v8 + product + " " + serial}},
                          {{"type", 3}, {"code_set", 1},
                           {"hex", "5000C500" + fmt_hex(fnv(serial), 8)}}});
  return add_plain_disk(machine, opts, "scsi", vendor, product,
                        vendor + " " + product + " SCSI Disk Device", std::move(ids));
}

json& add_virtual_disk(json& machine, json opts) {
  // The default id "vd" plus the disk count matches what add_plain_disk would derive for this id.
  std::string id = opts.value("id", "vd" + std::to_string(machine.value("disks", json::array()).size()));
  opts["id"] = id;
  std::string nqn = opts.value("nqn", "nqn.2023-04.io.zemra:vd:" + id);
  json ids = json::array({{{"type", 1}, {"code_set", 2}, {"text", "ZEMRA   " + nqn}}});
  json& d = add_plain_disk(machine, opts, "virtual", "ZEMRA", "Virtual Drive",
                           "Zemra Virtual Drive SCSI Disk Device", std::move(ids));
  // The NQN is added after the entry is stored; no vd_key is set, and list_drives skips virtual
  // disks that lack one.
  d["nqn"] = nqn;
  return d;
}

json& add_volume(json& machine, json opts) {
  auto& vols = ensure_array(machine, "volumes");
  size_t n = vols.size();
  // The GUID's first group hashes the volume index together with the whole options text, so
  // identical options at different indexes still differ.
  std::string guid = fmt_hex(fnv("vol" + std::to_string(n) + opts.dump()), 8);
  // The last group ends with the index as two hex digits, so volume 0 gets "...-100000000000}".
  std::string name = opts.value("name", "\\\\?\\Volume{" + lower(guid) + "-0000-0000-0000-1000000000" +
                                            fmt_hex(n, 2) + "}\\");
  json extents = json::array();
  for (const auto& id : section(opts, "disks")) {
    // A disk id with no matching disk gives an extent of size 0.
    json disk = find_disk(machine, id.get<std::string>());
    uint64_t size = disk.is_null() ? 0 : disk.value("size", uint64_t{0});
    // The extent skips the first MiB only when the disk is larger than that, so a 1 GiB disk gives
    // offset 1048576 and length 1072693248, while a disk of 1 MiB or less starts at 0.
    uint64_t off = size > (1u << 20) ? (1u << 20) : 0;
    extents.push_back({{"disk", id}, {"offset", off}, {"length", size - off}});
  }
  json vol = {{"name", name}, {"extents", extents},
              {"refuse_lock", opts.value("refuse_lock", false)}};
  if (opts.contains("mount")) vol["mount"] = opts["mount"];
  return vols.emplace_back(std::move(vol));
}

void set_system_disk(json& machine, const std::string& disk_id) {
  // Each call adds a new volume mounted at C:\; windows_dir is set only when the machine has none.
  add_volume(machine, {{"mount", "C:\\"}, {"disks", json::array({disk_id})}});
  if (!machine.contains("windows_dir")) machine["windows_dir"] = "C:\\Windows";
}

json& add_pci_function(json& machine, const std::string& bdf, const std::vector<uint8_t>& config) {
  std::string h;
  // Each config byte becomes two hex digits; only the first 4096 bytes are kept.
  for (size_t i = 0; i < config.size() && i < 4096; ++i) h += fmt_hex(config[i], 2);
  return ensure_array(machine, "pci").emplace_back(json{{"bdf", bdf}, {"hex", h}});
}

}  // namespace hostsim
