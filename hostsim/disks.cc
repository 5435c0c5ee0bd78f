// Disks and NVMe controllers of the simulated host: the machine.json
// builders, the NVMe data pages and the devices behind disk and controller
// paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "hostsim/device.h"
#include "hostsim/handles.h"
#include "hostsim/operations.h"
#include "hostsim/storage.h"
#include "hostsim/win.h"
#include "hostsim/win_rawdisk.h"
#include "hostsim/win_storage.h"
#include "hostsim/bytes.h"

namespace hostsim {

namespace {

constexpr uint32_t kQueryProperty = 0x002D1400;
constexpr uint32_t kSetProperty = 0x002D1404;
constexpr uint32_t kGetDeviceNumber = 0x002D1080;
constexpr uint32_t kManageDataSet = 0x002D9404;
constexpr uint32_t kGetLengthInfo = 0x0007405C;
constexpr uint32_t kSetDiskAttributes = 0x0007C0F4;
constexpr uint32_t kDeleteDriveLayout = 0x0007C100;
constexpr uint32_t kSetCacheInformation = 0x0007C0D8;

constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrGenFailure = 31;
constexpr uint32_t kErrNotSupported = 50;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInsufficientBuffer = 122;

std::string fmt_hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string sanitize(std::string_view s, size_t max) {
  std::string out;
  for (char c : s) {
    if (out.size() >= max) break;
    out.push_back(c == ' ' ? '_' : c);
  }
  return out;
}

uint32_t fnv(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

bool parse_bdf(const std::string& text, uint32_t& domain, uint32_t& bus, uint32_t& dev,
               uint32_t& fn) {
  return std::sscanf(text.c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &fn) == 4;
}

std::string location_text(const std::string& bdf) {
  uint32_t d = 0, b = 0, v = 0, f = 0;
  if (!parse_bdf(bdf, d, b, v, f)) return "";
  char buf[96];
  if (d)
    std::snprintf(buf, sizeof buf, "PCI segment %u bus %u, device %u, function %u", d, b, v, f);
  else
    std::snprintf(buf, sizeof buf, "PCI bus %u, device %u, function %u", b, v, f);
  return buf;
}

json& ensure_array(json& machine, const char* key) {
  if (!machine.contains(key) || !machine[key].is_array()) machine[key] = json::array();
  return machine[key];
}

uint32_t next_device_number(const json& machine) {
  uint32_t n = 0;
  for (const auto& d : section(machine, "disks"))
    n = std::max(n, d.value("device_number", 0u) + 1);
  return n;
}

void put_id_defaults(json& disk, json& opts) {
  if (opts.contains("ids")) disk["ids"] = opts["ids"];
  if (opts.contains("id_descriptor_hex")) disk["id_descriptor_hex"] = opts["id_descriptor_hex"];
}

// The kernel's name of a disk's physical device object, one per disk.
std::string pdo_name(uint32_t device_number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\\Device\\%08X", 0x40u + device_number);
  return buf;
}

json& add_device(json& machine, json dev) { return ensure_array(machine, "devices").emplace_back(std::move(dev)); }

std::string bridge_for(json& machine, const std::string& slot_bdf) {
  for (const auto& d : section(machine, "devices"))
    if (d.value("hostsim_bridge", std::string()) == slot_bdf)
      return d.value("instance_id", std::string());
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

void put_text(std::vector<uint8_t>& p, size_t off, size_t width, const std::string& s, char pad) {
  for (size_t i = 0; i < width; ++i) p[off + i] = i < s.size() ? uint8_t(s[i]) : uint8_t(pad);
}

std::vector<uint8_t> hex_bytes(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Builders

json& add_nvme_controller(json& machine, json opts) {
  auto& ctrls = ensure_array(machine, "nvme_controllers");
  size_t n = ctrls.size();
  std::string id = opts.value("id", "nvme" + std::to_string(n));
  std::string serial = opts.value("serial", "ZSN" + fmt_hex(fnv(id) % 100000000, 8));
  std::string model = opts.value("model", std::string("Zemra Sim NVMe SSD"));
  uint32_t bus = 0x3b + static_cast<uint32_t>(n);
  char bdf_buf[32], slot_buf[32];
  std::snprintf(bdf_buf, sizeof bdf_buf, "0000:%02x:00.0", bus);
  std::snprintf(slot_buf, sizeof slot_buf, "0000:3a:%02x.0", static_cast<unsigned>(n));
  std::string bdf = opts.value("bdf", std::string(bdf_buf));
  std::string slot_bdf = opts.value("slot_bdf", std::string(slot_buf));
  uint16_t vid = u16(opts, "vid", 0x1E5A), ssvid = u16(opts, "ssvid", 0x1E5A);
  bool bound = opts.value("driver", std::string("stornvme")) == "zemra";
  uint32_t devnum = opts.value("device_number", next_device_number(machine));
  int numa = opts.value("numa_node", 0);

  std::string parent = bridge_for(machine, slot_bdf);
  std::string tail = "4&" + fmt_hex(fnv(id + bdf), 8) + "&0&" + fmt_hex(bus, 2) + "00";
  std::string hw = "VEN_" + fmt_hex(vid, 4) + "&DEV_A808&SUBSYS_" + fmt_hex(ssvid, 4) + "A801&REV_00";
  std::string ctrl_inst = "PCI\\" + hw + "\\" + tail;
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
  for (const char* key : {"flbas", "nsze", "smart", "features", "query"})
    if (opts.contains(key)) ctrl[key] = opts[key];

  std::string prod = sanitize(model, 16);
  std::string disk_tail = "5&" + fmt_hex(fnv(id), 8) + "&0&000000";
  std::string disk_inst = "SCSI\\DISK&VEN_NVME&PROD_" + prod + "\\" + disk_tail;
  std::string disk_path =
      lower("\\\\?\\scsi#disk&ven_nvme&prod_" + prod + "#" + disk_tail + "#" + kDiskInterfaceGuid);
  std::string eui = opts.value("eui64", fmt_hex((uint64_t(fnv(serial)) << 32) | fnv(id), 16));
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
  put_id_defaults(disk, opts);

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
  add_device(machine,
             {{"instance_id", disk_inst},
              {"class", "{4D36E967-E325-11CE-BFC1-08002BE10318}"},
              {"present", !bound},
              {"disk", disk["id"]},
              {"properties", {{"FriendlyName", disk["friendly_name"]}, {kParentProp, ctrl_inst},
                              {"PDOName", pdo_name(disk["device_number"].get<uint32_t>())}}},
              {"interfaces", json::array({{{"class", kDiskInterfaceGuid}, {"path", disk_path}}})}});
  ctrls.push_back(ctrl);
  return ensure_array(machine, "disks").emplace_back(std::move(disk));
}

static json& add_plain_disk(json& machine, json& opts, const std::string& kind,
                            const std::string& vendor, const std::string& product,
                            const std::string& friendly, json ids) {
  auto& disks = ensure_array(machine, "disks");
  std::string id = opts.value("id", kind + std::to_string(disks.size()));
  uint32_t devnum = opts.value("device_number", next_device_number(machine));
  std::string ven = sanitize(vendor, 8), prod = sanitize(product, 16);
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
  opts["id"] = id;
  std::string serial = opts.value("serial", "ZS" + fmt_hex(fnv(id), 8));
  opts["serial"] = serial;
  std::string v8 = vendor;
  v8.resize(8, ' ');
  json ids = json::array({{{"type", 1}, {"code_set", 2}, {"text", v8 + product + " " + serial}},
                          {{"type", 3}, {"code_set", 1},
                           {"hex", "5000C500" + fmt_hex(fnv(serial), 8)}}});
  return add_plain_disk(machine, opts, "scsi", vendor, product,
                        vendor + " " + product + " SCSI Disk Device", std::move(ids));
}

json& add_virtual_disk(json& machine, json opts) {
  std::string id = opts.value("id", "vd" + std::to_string(machine.value("disks", json::array()).size()));
  opts["id"] = id;
  std::string nqn = opts.value("nqn", "nqn.2023-04.io.zemra:vd:" + id);
  json ids = json::array({{{"type", 1}, {"code_set", 2}, {"text", "ZEMRA   " + nqn}}});
  json& d = add_plain_disk(machine, opts, "virtual", "ZEMRA", "Virtual Drive",
                           "Zemra Virtual Drive SCSI Disk Device", std::move(ids));
  d["nqn"] = nqn;
  return d;
}

json& add_volume(json& machine, json opts) {
  auto& vols = ensure_array(machine, "volumes");
  size_t n = vols.size();
  std::string guid = fmt_hex(fnv("vol" + std::to_string(n) + opts.dump()), 8);
  std::string name = opts.value("name", "\\\\?\\Volume{" + lower(guid) + "-0000-0000-0000-1000000000" +
                                            fmt_hex(n, 2) + "}\\");
  json extents = json::array();
  for (const auto& id : section(opts, "disks")) {
    json disk = find_disk(machine, id.get<std::string>());
    uint64_t size = disk.is_null() ? 0 : disk.value("size", uint64_t{0});
    uint64_t off = size > (1u << 20) ? (1u << 20) : 0;
    extents.push_back({{"disk", id}, {"offset", off}, {"length", size - off}});
  }
  json vol = {{"name", name}, {"extents", extents},
              {"refuse_lock", opts.value("refuse_lock", false)}};
  if (opts.contains("mount")) vol["mount"] = opts["mount"];
  return vols.emplace_back(std::move(vol));
}

void set_system_disk(json& machine, const std::string& disk_id) {
  add_volume(machine, {{"mount", "C:\\"}, {"disks", json::array({disk_id})}});
  if (!machine.contains("windows_dir")) machine["windows_dir"] = "C:\\Windows";
}

json& add_pci_function(json& machine, const std::string& bdf, const std::vector<uint8_t>& config) {
  std::string h;
  for (size_t i = 0; i < config.size() && i < 4096; ++i) h += fmt_hex(config[i], 2);
  return ensure_array(machine, "pci").emplace_back(json{{"bdf", bdf}, {"hex", h}});
}

json find_disk(const json& machine, const std::string& id) {
  for (const auto& d : section(machine, "disks"))
    if (d.value("id", std::string()) == id) return d;
  return nullptr;
}

json find_controller(const json& machine, const std::string& id) {
  for (const auto& c : section(machine, "nvme_controllers"))
    if (c.value("id", std::string()) == id) return c;
  return nullptr;
}

uint64_t disk_attributes(Host& host, const std::string& disk_id) {
  json s = host.load_state("disks");
  if (!s.is_object() || !s.contains(disk_id)) return 0;
  return s[disk_id].value("attributes", uint64_t{0});
}

static json find_device_entry(const json& machine, const std::string& instance_id) {
  for (const auto& d : section(machine, "devices"))
    if (d.value("instance_id", std::string()) == instance_id) return d;
  return nullptr;
}

bool controller_is_bound(const json& machine, const json& controller) {
  if (controller.is_null()) return false;
  json d = find_device_entry(machine, controller.value("instance_id", std::string()));
  if (d.is_null() || !d.contains("properties")) return false;
  return iequals(d["properties"].value(kDriverDescProp, std::string()), kZemraControllerDesc);
}

bool controller_bound(Host& host, const std::string& controller_id) {
  auto m_view = host.view();
  const json& m = *m_view;
  return controller_is_bound(m, find_controller(m, controller_id));
}

std::string controller_nqn(const json& c) {
  // As Identify Controller carries it: at most 256 bytes, up to a NUL.
  std::string nqn = c.value("subnqn", std::string());
  if (nqn.size() > 256) nqn.resize(256);
  nqn.resize(strnlen(nqn.c_str(), nqn.size()));
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  if (nqn.empty() || c.value("ver", 0u) == 0) {
    // The NQN that NVMe prescribes for a controller without one.
    std::string s20 = c.value("serial", std::string()), m40 = c.value("model", std::string());
    s20.resize(20, ' ');
    m40.resize(40, ' ');
    nqn = "nqn.2014.08.org.nvmexpress:" + lower(fmt_hex(c.value("vid", 0u), 4)) +
          lower(fmt_hex(c.value("ssvid", 0u), 4)) + s20 + m40;
    while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  }
  return nqn;
}

json find_bound_controller(const json& machine, const std::string& nqn) {
  for (const auto& c : section(machine, "nvme_controllers"))
    if (controller_nqn(c) == nqn && controller_is_bound(machine, c)) return c;
  return nullptr;
}

// ---------------------------------------------------------------------------
// NVMe data pages

std::vector<uint8_t> identify_controller_page(const json& c) {
  std::vector<uint8_t> p(4096, 0);
  put16(p, 0, c.value("vid", uint16_t{0}));
  put16(p, 2, c.value("ssvid", uint16_t{0}));
  put_text(p, 4, 20, c.value("serial", std::string()), ' ');
  put_text(p, 24, 40, c.value("model", std::string()), ' ');
  put_text(p, 64, 8, c.value("firmware", std::string()), ' ');
  put32(p, 80, c.value("ver", 0u));
  put16(p, 256, c.value("oacs", uint16_t{0}));
  put32(p, 516, c.value("nn", 1u));
  put16(p, 520, c.value("oncs", uint16_t{0}));
  p[525] = c.value("vwc", uint8_t{0});
  put_text(p, 768, 256, c.value("subnqn", std::string()), '\0');
  return p;
}

std::vector<uint8_t> identify_namespace_page(const json& c, uint64_t disk_size) {
  std::vector<uint8_t> p(4096, 0);
  unsigned lbads = c.value("lbads", 9u);
  unsigned shift = lbads ? lbads : 9;
  uint64_t blocks = shift < 64 ? disk_size >> shift : 0;
  if (c.contains("nsze")) blocks = c["nsze"].get<uint64_t>();
  put64(p, 0, blocks);
  put64(p, 8, blocks);
  put64(p, 16, blocks);
  unsigned flbas = c.value("flbas", 0u) & 0x0F;
  p[25] = uint8_t(flbas);  // NLBAF, zero-based
  p[26] = uint8_t(flbas);
  p[33] = c.value("dlfeat", uint8_t{0});
  p[128 + 4 * flbas + 2] = uint8_t(lbads);
  return p;
}

std::vector<uint8_t> smart_log_page(const json& c) {
  std::vector<uint8_t> p(512, 0);
  json s = c.value("smart", json::object());
  p[0] = s.value("critical_warning", uint8_t{0});
  put16(p, 1, s.value("temperature", uint16_t{273 + 35}));
  p[3] = s.value("available_spare", uint8_t{100});
  p[4] = s.value("spare_thresh", uint8_t{10});
  p[5] = s.value("percent_used", uint8_t{1});
  put64(p, 128, s.value("power_on_hours", uint64_t{1000}));
  put64(p, 112, s.value("power_cycles", uint64_t{12}));
  return p;
}

// ---------------------------------------------------------------------------
// Devices

namespace {

struct Backing {
  int fd = -1;
  ~Backing() {
    if (fd >= 0) ::close(fd);
  }
};

// What disks, controllers and volumes share: the storage queries.
class StorageDevice : public Device {
 public:
  StorageDevice(Host& host, std::string path, json disk, json ctrl)
      : host_(host), path_(std::move(path)), disk_(std::move(disk)), ctrl_(std::move(ctrl)) {
    pull_id_ = !disk_.is_null() ? disk_.value("id", std::string())
                                : ctrl_.is_null() ? std::string() : ctrl_.value("disk", std::string());
    pulls_at_open_ = pull_id_.empty() ? 0 : disk_pulls(host_, pull_id_);
    if (!disk_.is_null() && disk_.contains("file")) {
      backing_.fd = ::open((host_.dir() / disk_["file"].get<std::string>()).c_str(),
                           O_RDWR | O_CLOEXEC);
    }
  }
  std::string path() const override { return path_; }

  uint64_t size() const override {
    struct stat st{};
    if (backing_.fd < 0 || ::fstat(backing_.fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
    *done = 0;
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (backing_.fd < 0) return kErrInvalidFunction;
    uint64_t sz = size();
    if (offset > sz) return win::ERROR_SECTOR_NOT_FOUND;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, sz - offset));
    ssize_t r = ::pread(backing_.fd, buf, n, static_cast<off_t>(offset));
    if (r < 0) return win::ERROR_READ_FAULT;
    *done = static_cast<uint32_t>(r);
    return 0;
  }

  uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override {
    *done = 0;
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (backing_.fd < 0) return kErrInvalidFunction;
    if (disk_attributes(host_, disk_id()) & 2) return win::ERROR_WRITE_PROTECT;
    uint64_t sz = size();
    if (offset > sz || len > sz - offset) return win::ERROR_SECTOR_NOT_FOUND;
    ssize_t r = ::pwrite(backing_.fd, buf, len, static_cast<off_t>(offset));
    if (r < 0) return win::ERROR_WRITE_FAULT;
    *done = static_cast<uint32_t>(r);
    host_.journal().record("DiskWrite", {{"disk", disk_id()}, {"offset", offset}, {"size", len}});
    return 0;
  }

  uint32_t flush() override {
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    if (backing_.fd >= 0) ::fsync(backing_.fd);
    return 0;
  }

  // A pulled disk (or the disk of a pulled controller) answers nothing more
  // on the handles that were open on it.
  bool pulled() const {
    return !pull_id_.empty() && (disk_pulls(host_, pull_id_) != pulls_at_open_ || disk_pulled(host_, pull_id_));
  }

  uint32_t ioctl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                 uint32_t* returned, json& detail) override {
    if (pulled()) return win::ERROR_DEVICE_NOT_CONNECTED;
    const auto* ib = static_cast<const uint8_t*>(in);
    auto* ob = static_cast<uint8_t*>(out);
    switch (code) {
      case kQueryProperty:
        if (in_size < 8) return kErrInvalidParameter;
        return query_property(ib, in_size, ob, out_size, returned, detail);
      case kSetProperty:
        if (in_size < 8) return kErrInvalidParameter;
        return set_property(ib, in_size, ob, out_size, returned, detail);
      case kGetLengthInfo: {
        if (disk_.is_null()) return kErrInvalidFunction;
        if (out_size < 8) return kErrInsufficientBuffer;
        uint64_t sz = size();
        std::memcpy(ob, &sz, 8);
        *returned = 8;
        return 0;
      }
      case kGetDeviceNumber: {
        if (disk_.is_null()) return kErrInvalidFunction;
        if (out_size < 12) return kErrInsufficientBuffer;
        uint32_t v[3] = {7 /* FILE_DEVICE_DISK */, disk_.value("device_number", 0u), 0};
        std::memcpy(ob, v, 12);
        *returned = 12;
        return 0;
      }
      case win::IOCTL_STORAGE_READ_CAPACITY:
        return read_capacity_answer(disk_, size(), ob, out_size, returned);
      case kSetDiskAttributes: {
        if (disk_.is_null()) return kErrInvalidFunction;
        if (in_size < 40 || get32(ib) != 40) return kErrInvalidParameter;
        uint64_t attrs, mask;
        std::memcpy(&attrs, ib + 8, 8);
        std::memcpy(&mask, ib + 16, 8);
        detail = {{"disk", disk_id()}, {"persist", ib[4]}, {"attributes", attrs}, {"mask", mask}};
        host_.update_state("disks", [&](json& s) {
          if (!s.is_object()) s = json::object();
          uint64_t cur = s.contains(disk_id()) ? s[disk_id()].value("attributes", uint64_t{0}) : 0;
          s[disk_id()]["attributes"] = (cur & ~mask) | (attrs & mask);
        });
        return 0;
      }
      case kDeleteDriveLayout: {
        // The partition tables go: the first 34 sectors (MBR, GPT header and
        // entries) and the last 33 (the backup GPT) read as zeros.
        if (disk_.is_null() || backing_.fd < 0) return kErrInvalidFunction;
        if (disk_attributes(host_, disk_id()) & 2) return win::ERROR_WRITE_PROTECT;
        const uint64_t sz = size();
        std::vector<uint8_t> zeros(34 * 512, 0);
        const uint64_t head = std::min<uint64_t>(sz, zeros.size());
        const uint64_t tail = std::min<uint64_t>(sz, 33 * 512);
        if (::pwrite(backing_.fd, zeros.data(), head, 0) < 0 ||
            ::pwrite(backing_.fd, zeros.data(), tail, static_cast<off_t>(sz - tail)) < 0)
          return win::ERROR_WRITE_FAULT;
        detail = {{"disk", disk_id()}};
        host_.update_state("disks", [&](json& s) {
          if (!s.is_object()) s = json::object();
          json& d = s[disk_id()];
          d["layout_deletes"] = (d.is_object() ? d.value("layout_deletes", 0) : 0) + 1;
        });
        return 0;
      }
      case kSetCacheInformation: {
        // DISK_CACHE_INFORMATION: 24 bytes, the three switches first.
        if (disk_.is_null()) return kErrInvalidFunction;
        if (in_size != 24) return kErrInvalidParameter;
        json cache = {{"savable", ib[0]}, {"read", ib[1]}, {"write", ib[2]}};
        detail = {{"disk", disk_id()}, {"cache", cache}};
        host_.update_state("disks", [&](json& s) {
          if (!s.is_object()) s = json::object();
          s[disk_id()]["cache"] = cache;
        });
        return 0;
      }
      case kManageDataSet: {
        if (ctrl_.is_null()) return kErrInvalidFunction;
        if (in_size < 28) return kErrInvalidParameter;
        uint32_t action = get32(ib + 4), flags = get32(ib + 8);
        detail = {{"action", action}, {"flags", flags}};
        if (action == 1 && (flags & 1) && backing_.fd >= 0) {
          uint64_t sz = size();
          // Deallocated blocks read as zeroes.
          if (::ftruncate(backing_.fd, 0) != 0 || ::ftruncate(backing_.fd, off_t(sz)) != 0)
            return kErrGenFailure;
          detail["deallocated"] = sz;
        }
        return 0;
      }
      case IOCTL_HOSTSIM_GET_NUMA_NODE: {
        if (out_size < 4) return kErrInsufficientBuffer;
        int node = !ctrl_.is_null() ? ctrl_.value("numa_node", 0)
                   : !disk_.is_null() ? disk_.value("numa_node", 0) : -1;
        if (node < 0) return kErrNotSupported;
        uint32_t v = static_cast<uint32_t>(node);
        std::memcpy(ob, &v, 4);
        *returned = 4;
        return 0;
      }
      default:
        return extra_ioctl(code, ib, in_size, ob, out_size, returned, detail);
    }
  }

 protected:
  virtual uint32_t extra_ioctl(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*,
                               json&) {
    return kErrInvalidFunction;
  }
  std::string disk_id() const { return disk_.is_null() ? "" : disk_.value("id", std::string()); }

  Host& host_;
  std::string path_;
  json disk_;
  json ctrl_;
  Backing backing_;
  std::string pull_id_;        // the disk whose pull ends this handle
  uint64_t pulls_at_open_ = 0;

 private:
  uint32_t query_property(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                          uint32_t* returned, json& detail) {
    uint32_t prop = get32(in), type = get32(in + 4);
    detail["property"] = prop;
    if (type != 0) return kErrInvalidFunction;
    if (prop == 0) return device_property(out, out_size, returned);
    if (prop == 2) return device_id_property(out, out_size, returned);
    if (prop == 49) return protocol_query(in, in_size, out, out_size, returned, detail);
    return kErrInvalidFunction;
  }

  uint32_t device_property(uint8_t* out, uint32_t out_size, uint32_t* returned) {
    if (disk_.is_null()) return kErrInvalidFunction;
    std::vector<uint8_t> p(40, 0);
    auto add = [&](size_t field, const std::string& s) {
      put32(p, field, static_cast<uint32_t>(p.size()));
      p.insert(p.end(), s.begin(), s.end());
      p.push_back(0);
    };
    add(12, disk_.value("vendor", std::string()));
    add(16, disk_.value("product", std::string()));
    add(20, disk_.value("revision", std::string()));
    add(24, disk_.value("serial", std::string()));
    put32(p, 0, 40);
    put32(p, 4, static_cast<uint32_t>(p.size()));
    p[28] = disk_.value("kind", std::string()) == "nvme" ? 17 : 11;  // BusTypeNvme / Sata
    return answer(p, out, out_size, returned);
  }

  uint32_t device_id_property(uint8_t* out, uint32_t out_size, uint32_t* returned) {
    if (disk_.is_null()) return kErrInvalidFunction;
    std::vector<uint8_t> p;
    if (disk_.contains("id_descriptor_hex")) {
      p = hex_bytes(disk_["id_descriptor_hex"].get<std::string>());
    } else {
      p.assign(12, 0);
      uint32_t count = 0;
      for (const auto& id : section(disk_, "ids")) {
        std::vector<uint8_t> bytes = id.contains("hex") ? hex_bytes(id["hex"].get<std::string>())
                                                        : std::vector<uint8_t>();
        if (id.contains("text")) {
          std::string t = id["text"].get<std::string>();
          bytes.assign(t.begin(), t.end());
        }
        size_t start = p.size();
        size_t total = (16 + bytes.size() + 3) & ~size_t{3};
        p.resize(start + total, 0);
        put32(p, start, id.value("code_set", 1u));
        put32(p, start + 4, id.value("type", 0u));
        put16(p, start + 8, static_cast<uint16_t>(bytes.size()));
        put16(p, start + 10, static_cast<uint16_t>(total));
        put32(p, start + 12, id.value("association", 0u));
        std::copy(bytes.begin(), bytes.end(), p.begin() + long(start + 16));
        ++count;
      }
      put32(p, 0, 16);
      put32(p, 4, static_cast<uint32_t>(p.size()));
      put32(p, 8, count);
    }
    return answer(p, out, out_size, returned);
  }

  static uint32_t answer(const std::vector<uint8_t>& p, uint8_t* out, uint32_t out_size,
                         uint32_t* returned) {
    if (out_size < 8) return kErrInsufficientBuffer;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(p.size(), out_size));
    if (n) std::memcpy(out, p.data(), n);
    *returned = n;
    return 0;  // a short buffer gets the leading bytes, as the storage stack does
  }

  json features() {
    json f = ctrl_.value("features", json::object());
    json s = host_.load_state("nvme");
    std::string id = ctrl_.value("id", std::string());
    if (s.is_object() && s.contains(id)) f.update(s[id]);
    return f;
  }

  // STORAGE_PROTOCOL_SPECIFIC_DATA at byte 8 of the query; data at 8 + offset.
  uint32_t protocol_query(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                          uint32_t* returned, json& detail) {
    if (ctrl_.is_null()) return kErrNotSupported;
    if (in_size < 48 || get32(in + 8) != 3) return kErrInvalidParameter;
    uint32_t dtype = get32(in + 12), value = get32(in + 16), sub = get32(in + 20);
    uint32_t doff = get32(in + 24), dlen = get32(in + 28);
    detail["data_type"] = dtype;
    detail["value"] = value;
    detail["sub_value"] = sub;
    std::vector<uint8_t> data;
    uint32_t dword0 = 0;
    if (dtype == 1 && value == 1) {
      data = identify_controller_page(ctrl_);
    } else if (dtype == 1 && value == 0) {
      if (sub != 1) return kErrInvalidParameter;
      data = identify_namespace_page(ctrl_, size_of_namespace());
    } else if (dtype == 2 && value == 2) {
      data = smart_log_page(ctrl_);
    } else if (dtype == 3) {
      json f = features();
      std::string key = std::to_string(value);
      if (!f.contains(key) && value != 6) return kErrInvalidParameter;
      dword0 = f.contains(key) ? f[key].get<uint32_t>() : ctrl_.value("vwc", 0u);
    } else {
      return kErrInvalidParameter;
    }
    if (doff != 40 || 8ull + doff + dlen > out_size || dlen < data.size()) return kErrInvalidParameter;
    uint8_t fields[40];
    std::memcpy(fields, in + 8, 40);  // `in` may be the same buffer as `out`
    std::memset(out, 0, out_size);
    std::memcpy(out + 8, fields, 40);
    put<uint32_t>(out, 0, 48);
    put<uint32_t>(out, 4, 48);
    put<uint32_t>(out, 8 + 24, dword0);
    if (!data.empty()) std::memcpy(out + 8 + doff, data.data(), data.size());
    *returned = static_cast<uint32_t>(8 + doff + dlen);
    return 0;
  }

  uint32_t set_property(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                        uint32_t* returned, json& detail) {
    if (ctrl_.is_null()) return kErrNotSupported;
    if (get32(in) != 49 || in_size < 76 || get32(in + 8) != 3 || get32(in + 12) != 3)
      return kErrInvalidParameter;
    uint32_t fid = get32(in + 16), cdw11 = get32(in + 20);
    detail = {{"feature", fid}, {"cdw11", cdw11}};
    std::string id = ctrl_.value("id", std::string());
    host_.update_state("nvme", [&](json& s) {
      if (!s.is_object()) s = json::object();
      s[id][std::to_string(fid)] = cdw11;
    });
    if (out && out_size >= 48) {
      std::memset(out, 0, out_size);
      put<uint32_t>(out, 0, 48);
      put<uint32_t>(out, 4, 48);
      *returned = 48;
    }
    return 0;
  }

  uint64_t size_of_namespace() {
    if (backing_.fd >= 0) return size();
    json d = find_disk(*host_.view(), ctrl_.value("disk", std::string()));
    return d.is_null() ? 0 : d.value("size", uint64_t{0});
  }
};

bool device_present(const json& machine, const std::string& instance_id) {
  json d = find_device_entry(machine, instance_id);
  return d.is_null() || d.value("present", true);
}

std::shared_ptr<Device> open_storage(Host& host, const std::string& path, uint32_t, uint32_t& error) {
  auto m_view = host.view();
  const json& m = *m_view;
  std::string p = path;
  // "\\.\PHYSICALDRIVE<n>"
  static const std::string kPhys = "\\\\.\\physicaldrive";
  if (lower(p.substr(0, kPhys.size())) == kPhys) {
    std::string num = p.substr(kPhys.size());
    for (const auto& d : section(m, "disks")) {
      if (std::to_string(d.value("device_number", 0u)) != num) continue;
      if (!device_present(m, d.value("instance_id", std::string()))) break;
      json c = d.contains("controller") ? find_controller(m, d["controller"].get<std::string>())
                                        : json(nullptr);
      return std::make_shared<StorageDevice>(host, path, d, c);
    }
    error = win::ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  for (const auto& d : section(m, "disks")) {
    if (!iequals(d.value("path", std::string()), p)) continue;
    if (!device_present(m, d.value("instance_id", std::string()))) {
      error = win::ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    json c = d.contains("controller") ? find_controller(m, d["controller"].get<std::string>())
                                      : json(nullptr);
    return std::make_shared<StorageDevice>(host, path, d, c);
  }
  for (const auto& c : section(m, "nvme_controllers")) {
    if (!iequals(c.value("path", std::string()), p)) continue;
    // The controller answers identify for its namespace whatever driver it has.
    return std::make_shared<StorageDevice>(host, path, json(nullptr), c);
  }
  error = win::ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace

// Volumes reuse the storage queries of the disk of their first extent.
std::shared_ptr<Device> make_disk_device_for_volume(Host& host, const std::string& path,
                                                    const json& disk) {
  auto m_view = host.view();
  const json& m = *m_view;
  json c = disk.contains("controller") ? find_controller(m, disk["controller"].get<std::string>())
                                       : json(nullptr);
  return std::make_shared<StorageDevice>(host, path, disk, c);
}

void register_storage() { add_device_opener(open_storage); }

namespace win {

BOOL GetNumaNodeNumberFromHandle(HANDLE h, USHORT* node) {
  if (!node) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint32_t v = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_HOSTSIM_GET_NUMA_NODE, nullptr, 0, &v, sizeof v, &returned,
                       nullptr))
    return FALSE;
  *node = static_cast<USHORT>(v);
  return TRUE;
}

}  // namespace win
}  // namespace hostsim
