// Builders of the enclosure hardware and the simulated baseboard controller
// (hostsim/enclosure.h).
#include "hostsim/enclosure.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "hostsim/storage.h"
#include "hostsim/bytes.h"

namespace hostsim {

namespace {

// Rebuilds the "pci" array without every function whose "bdf" equals bdf, so a function added
// afterwards never sits beside an older one at the same address. A machine without a "pci" array
// is left as it is. Entries lacking "bdf" read as an empty string, so they are kept unless bdf is
// empty.
void drop_pci_function(json& machine, const std::string& bdf) {
  if (!machine.contains("pci") || !machine["pci"].is_array()) return;
  json keep = json::array();
  for (auto& f : machine["pci"])
    if (f.value("bdf", std::string()) != bdf) keep.push_back(f);
  machine["pci"] = keep;
}

// Each byte becomes two lowercase hex digits, so {0x0A, 0xFF} gives "0aff". buf holds the two
// digits and the terminator, and an empty vector gives an empty string.
std::string hex_text(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02x", v);
    s += buf;
  }
  return s;
}

// Bytes 1 of the Dell bay query and SetDriveState by server type.
bool type_bytes(int type, uint8_t& query, uint8_t& set) {
  // Types come in pairs that share both bytes. Any other type, including the default server_type
  // 0, returns false and leaves query and set untouched; bmc_request then rejects both bay
  // commands.
  switch (type) {
    case 0x10: case 0x11: query = 0x07, set = 0x04; return true;
    case 0x20: case 0x21: query = 0x17, set = 0x14; return true;
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      query = 0x37, set = 0x34; return true;
    default: return false;
  }
}

}  // namespace

// Any function already at bdf is dropped first, so a second call replaces the slot rather than
// adding one. With "pcie" false only the ids and header type are set: the capabilities bit stays
// clear and the pointer at 0x34 stays zero.
json& add_led_slot(json& machine, const std::string& bdf, json opts) {
  std::vector<uint8_t> c(4096, 0);
  put16(c, 0x00, 0x8086);
  put16(c, 0x02, 0x2030);
  c[0x0E] = 0x01;  // header type 1: a bridge
  bool pcie = opts.value("pcie", true);
  if (pcie) {
    put16(c, 0x06, 0x0010);  // capabilities list
    c[0x34] = kSlotPcieCap;
    c[kSlotPcieCap] = 0x10;
    c[kSlotPcieCap + 1] = 0x00;
    put16(c, kSlotPcieCap + 2, 0x0142);  // version 2, root port, slot implemented
    // Per option, bit 0x08 (attention) and bit 0x10 (power) are added, so with both defaults caps
    // is 0x78.
    uint32_t caps = 0x00000060;          // hot-plug surprise and capable
    if (opts.value("attention", true)) caps |= 0x08;
    if (opts.value("power", true)) caps |= 0x10;
    put32(c, kSlotCapsOffset, caps);
    put16(c, kSlotControlOffset, opts.value("slot_control", kSlotControlInitial));
    if (opts.value("npem", false)) {
      put32(c, kSlotNpemCap, 0x0029 | (1u << 16));  // id 0x29, version 1, last
      put32(c, kSlotNpemCap + 4, opts.value("npem_capable", true) ? 0x000000BDu : 0x000000BCu);
      put32(c, kSlotNpemControl, 0);
    }
  }
  drop_pci_function(machine, bdf);
  return add_pci_function(machine, bdf, c);
}

// Replaces whatever function sits at the fixed address 0000:ff:1e.3 with a 256-byte space holding
// the ids and sku at 0x94, all else zero.
void set_cpu_sku(json& machine, uint8_t sku) {
  std::vector<uint8_t> c(256, 0);
  put16(c, 0x00, 0x8086);
  put16(c, 0x02, 0x3453);
  c[0x94] = sku;
  drop_pci_function(machine, "0000:ff:1e.3");
  add_pci_function(machine, "0000:ff:1e.3", c);
}

// Overwrites the class's whole instance array, and creates the namespace and class keys when
// missing.
void set_wmi_class(json& machine, const std::string& ns, const std::string& cls,
                   const json& instances) {
  machine["wmi"][ns][cls] = instances;
}

void set_system_identity(json& machine, const std::string& manufacturer, const std::string& model,
                         const std::string& product_version, const std::string& bios_version) {
  set_wmi_class(machine, "ROOT\\CIMV2", "Win32_ComputerSystem",
                json::array({{{"Manufacturer", manufacturer},
                              {"Model", model},
                              {"Name", machine.value("system", json::object())
                                           .value("computer_name", std::string("ZEMRA-SIM"))}}}));
  set_wmi_class(machine, "ROOT\\CIMV2", "Win32_ComputerSystemProduct",
                json::array({{{"Version", product_version}, {"Vendor", manufacturer}}}));
  set_wmi_class(machine, "ROOT\\CIMV2", "Win32_BIOS",
                json::array({{{"SMBIOSBIOSVersion", bios_version}}}));
}

// Defaults are filled first and each key of opts then overwrites its default, so {{"server_type",
// 0x20}} keeps the empty bays and script lists. Any earlier "bmc" object, bays included, is
// replaced.
json& add_bmc(json& machine, json opts) {
  json b = {{"driver", true}, {"instance", true}, {"device_id", 0x20}, {"server_type", 0},
            {"bays", json::array()}, {"script", json::array()}};
  for (auto it = opts.begin(); it != opts.end(); ++it) b[it.key()] = it.value();
  machine["bmc"] = b;
  return machine["bmc"];
}

// Bays are appended without a check for duplicates; bmc_request answers with the first entry whose
// address matches.
void add_bmc_bay(json& machine, const std::string& bdf, int bay, int slot) {
  if (!machine.contains("bmc")) add_bmc(machine);
  machine["bmc"]["bays"].push_back({{"bdf", bdf}, {"bay", bay}, {"slot", slot}});
}

// "pci" is read again for each controller, so two controllers sharing a slot_bdf get one slot.
// Identity is set only when no "wmi" key exists, which keeps one set earlier.
void add_enclosure(json& machine) {
  for (const auto& c : machine.value("nvme_controllers", json::array())) {
    std::string slot = c.value("slot_bdf", std::string());
    bool have = false;
    for (const auto& f : machine.value("pci", json::array()))
      if (f.value("bdf", std::string()) == slot) have = true;
    if (!slot.empty() && !have) add_led_slot(machine, slot);
  }
  if (!machine.contains("wmi")) set_system_identity(machine, kDefaultManufacturer, kDefaultModel);
}

void write_led_conf_folder(const json& machine, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "zemra");
  // Each file is written to a ".tmp" sibling and renamed over the target. A failed flush throws
  // before the rename, leaving the target as it was.
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    auto tmp = p;
    tmp += ".tmp";
    {
      std::ofstream f(tmp);
      f << text;
      if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, p);
  };
  write(dir / "vendor.yaml",
        std::string("vendors:\n  zemra:\n    - \"") + kDefaultManufacturer + "\"\n");
  write(dir / "zemra" / "default.yaml",
        std::string("vendor: \"") + kDefaultManufacturer + "\"\nenabled_cmd: \"null\"\n");
  std::string bdfs;
  for (const auto& c : machine.value("nvme_controllers", json::array())) {
    // A slot_bdf parsed as hex domain:bus:device.function packs into one number: "0000:3b:00.0"
    // gives 0x3b0000. Entries that do not parse are skipped, and the rest are joined by ", ".
    unsigned d = 0, b = 0, v = 0, f = 0;
    if (std::sscanf(c.value("slot_bdf", std::string()).c_str(), "%x:%x:%x.%x", &d, &b, &v, &f) != 4)
      continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s0x%x", bdfs.empty() ? "" : ", ",
                  (d << 24) | (b << 16) | (v << 8) | f);
    bdfs += buf;
  }
  write(dir / "zemra" / "ZS-4000.yaml",
        std::string("# LED settings of the simulated server: one slot per NVMe drive bay.\n") +
            "vendor: \"" + kDefaultManufacturer + "\"\n" + "product: \"" + kDefaultModel + "\"\n" +
            "enabled_cmd: \"null\"\n"
            "init_all_led: true\n"
            "slot_id_offset: 0\n"
            "use_conf_addr: false\n"
            "use_conf_pattern: false\n"
            "led_bdf: [" + bdfs + "]\n"
            "special_pattern:\n"
            "  locate:\n"
            "    - attn: [on, 250]\n"
            "    - attn: [off, 250]\n");
}

// Answers the state last stored by SetDriveState under "bay:slot", or -1 when none was stored.
int bmc_drive_state(Host& host, int bay, int slot) {
  json s = host.load_state("bmc");
  std::string key = std::to_string(bay) + ":" + std::to_string(slot);
  if (!s.is_object() || !s.contains("drive_states") || !s["drive_states"].contains(key)) return -1;
  return s["drive_states"][key].get<int>();
}

// The first script rule with the same netfn and cmd whose hex "data" is a prefix of the request
// answers. A rule lacking netfn or cmd reads -1 and never matches. Without a match the built-in
// handlers answer, and anything else gets 0xC1. Every request, scripted or not, is journaled with
// its answer.
BmcAnswer bmc_request(Host& host, uint8_t netfn, uint8_t cmd, uint8_t lun, uint8_t sa,
                      const std::vector<uint8_t>& data) {
  json m = host.machine();
  json bmc = m.value("bmc", json::object());
  BmcAnswer a;
  bool scripted = false;
  for (const auto& r : bmc.value("script", json::array())) {
    if (r.value("netfn", -1) != netfn || r.value("cmd", -1) != cmd) continue;
    std::vector<uint8_t> prefix = from_hex(r.value("data", std::string()));
    if (prefix.size() > data.size() || !std::equal(prefix.begin(), prefix.end(), data.begin()))
      continue;
    scripted = true;
    a.completion_code = static_cast<uint8_t>(r.value("completion_code", 0));
    a.data = from_hex(r.value("response", std::string()));
    // A scripted response_size defaults to the data length plus one, the byte of the completion
    // code.
    a.response_size = r.value("response_size", static_cast<int32_t>(a.data.size() + 1));
    break;
  }
  int type = bmc.value("server_type", 0);
  uint8_t query_byte = 0, set_byte = 0;
  bool typed = type_bytes(type, query_byte, set_byte);
  if (!scripted) {
    a.completion_code = 0xC1;  // invalid command
    // Answers 11 bytes, the first taken from the "device_id" option.
    if (netfn == 0x06 && cmd == 0x01) {  // Get Device ID
      a.completion_code = 0;
      a.data = {static_cast<uint8_t>(bmc.value("device_id", 0x20)), 0x01, 0x02, 0x10, 0x02, 0xBF,
                0xA2, 0x02, 0x00, 0x00, 0x01};
    } else if (netfn == 0x06 && cmd == 0x59) {  // Get System Info Parameters
      // Only selector 0xDD in data[1] with a non-zero server type answers; the type goes into byte
      // 10 of 12.
      if (data.size() >= 2 && data[1] == 0xDD && type != 0) {
        a.completion_code = 0;
        a.data.assign(12, 0);
        a.data[0] = 0x11;
        a.data[10] = static_cast<uint8_t>(type);
      } else {
        a.completion_code = 0x80;  // parameter not supported
      }
    } else if (netfn == 0x30 && cmd == 0xD5 && data.size() >= 8 && data[0] == 0x01 &&
               data[2] == 0x06) {  // bay and slot of a PCI address
      // data[6] is matched against the bay's bus. data[7] packs device into the high five bits and
      // function into the low three, so device 0x02 function 1 gives 0x11. Without a match, bytes
      // 7 and 8 stay 0xFF.
      if (!typed || data[1] != query_byte) {
        a.completion_code = 0xC9;  // parameter out of range
      } else {
        a.completion_code = 0;
        a.data.assign(9, 0);
        a.data[7] = a.data[8] = 0xFF;
        for (const auto& bay : bmc.value("bays", json::array())) {
          unsigned d = 0, b = 0, v = 0, f = 0;
          if (std::sscanf(bay.value("bdf", std::string()).c_str(), "%x:%x:%x.%x", &d, &b, &v,
                          &f) != 4)
            continue;
          if (b == data[6] && (((v & 0x1F) << 3) | (f & 7)) == data[7]) {
            a.data[7] = static_cast<uint8_t>(bay.value("bay", 0xFF));
            a.data[8] = static_cast<uint8_t>(bay.value("slot", 0xFF));
            break;
          }
        }
      }
    } else if (netfn == 0x30 && cmd == 0xD5 && data.size() >= 12 && data[0] == 0x00 &&
               data[2] == 0x0E) {  // SetDriveState
      if (!typed || data[1] != set_byte) {
        a.completion_code = 0xC9;
      } else {
        a.completion_code = 0;
        // Bay and slot come from bytes 8 and 9, and the state is little-endian in bytes 10 and 11:
        // 0x02, 0x00 gives 2. Each call overwrites the latest state for the bay and appends to the
        // set_drive_state history.
        int bay = data[8], slot = data[9], state = data[10] | (data[11] << 8);
        host.update_state("bmc", [&](json& s) {
          if (!s.is_object()) s = json::object();
          s["drive_states"][std::to_string(bay) + ":" + std::to_string(slot)] = state;
          s["set_drive_state"].push_back({{"bay", bay}, {"slot", slot}, {"state", state}});
        });
      }
    }
    // Counts the completion code byte, so the Get Device ID answer has size 12 and an error with
    // no data has size 1.
    a.response_size = static_cast<int32_t>(a.data.size() + 1);
  }
  host.journal().record("IpmiRequest", {{"netfn", netfn}, {"cmd", cmd}, {"lun", lun}, {"sa", sa},
                                        {"data", hex_text(data)},
                                        {"completion_code", a.completion_code},
                                        {"response", hex_text(a.data)},
                                        {"response_size", a.response_size}});
  return a;
}

}  // namespace hostsim
