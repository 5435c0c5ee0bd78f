// Enclosure hardware of the simulated host: drive-slot PCI functions with
// their indicator controls, the processor SKU register, the system identity
// that WMI reports and the baseboard management controller behind
// Microsoft_IPMI (hostsim/win_wmi.h).
//
// machine.json sections:
//   "pci"  slot functions written by add_led_slot (see below), the SKU
//          function 0000:ff:1e.3 written by set_cpu_sku
//   "wmi"  {"<namespace>": {"<class>": [{"<property>": text|number|null}]}}
//   "bmc"  {"driver": bool, "instance": bool, "device_id", "server_type",
//           "bays": [{"bdf", "bay", "slot"}],
//           "script": [{"netfn", "cmd", "data"? (hex prefix of the request
//                       data), "completion_code"?, "response"? (hex of the
//                       response data), "response_size"? (ResponseDataSize
//                       answered, completion code included)}]}
// Runtime state: state/bmc.json {"drive_states": {"<bay>:<slot>": word},
// "set_drive_state": [{"bay", "slot", "state"}]} (every SetDriveState in
// order). Every request is journalled as "IpmiRequest" (netfn, cmd, lun, sa,
// data hex, completion_code, response hex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hostsim/host.h"

namespace hostsim {

// Layout of the slot functions add_led_slot writes.
inline constexpr uint32_t kSlotPcieCap = 0x40;            // PCI Express capability
inline constexpr uint32_t kSlotCapsOffset = 0x40 + 0x14;  // Slot Capabilities
inline constexpr uint32_t kSlotControlOffset = 0x40 + 0x18;
inline constexpr uint32_t kSlotNpemCap = 0x100;           // NPEM extended capability
inline constexpr uint32_t kSlotNpemControl = 0x100 + 8;
// Slot Control as add_led_slot leaves it: both indicators off (11b) and
// neighbouring bits set (attention button, presence detect and DLL state
// change enables, Power Controller Control).
inline constexpr uint16_t kSlotControlInitial = 0x17E9;

// A drive-slot function (a PCI Express downstream port) at `bdf`. Options:
// "attention" and "power" (indicator present bits of Slot Capabilities,
// default true), "npem" (add the NPEM extended capability, default false),
// "npem_capable" (bit 0 of its capability register, default true),
// "slot_control" (initial Slot Control word), "pcie" (the PCI Express
// capability at all, default true). Replaces an earlier function of that
// bdf.
json& add_led_slot(json& machine, const std::string& bdf, json opts = json::object());
// The processor SKU byte: offset 0x94 of 0000:ff:1e.3.
void set_cpu_sku(json& machine, uint8_t sku);
// Instances of a WMI class (replacing earlier ones).
void set_wmi_class(json& machine, const std::string& ns, const std::string& cls,
                   const json& instances);
// Win32_ComputerSystem (Manufacturer, Model), Win32_ComputerSystemProduct
// (Version) and Win32_BIOS (SMBIOSBIOSVersion), one instance each.
void set_system_identity(json& machine, const std::string& manufacturer, const std::string& model,
                         const std::string& product_version = "1.0",
                         const std::string& bios_version = "1.0.0");
// A baseboard controller with the IPMI driver. Options as the "bmc" section.
json& add_bmc(json& machine, json opts = json::object());
// Bay and slot the controller reports for the drive at `bdf`.
void add_bmc_bay(json& machine, const std::string& bdf, int bay, int slot);

// What `zemra-hostsim create` gives every host: a slot function (above)
// behind the slot of every NVMe controller, and, unless the machine has one,
// the system identity "Zemra Systems" / kDefaultModel.
inline constexpr const char* kDefaultManufacturer = "Zemra Systems";
inline constexpr const char* kDefaultModel = "ZS-4000 Simulated Server";
void add_enclosure(json& machine);
// Writes an LED configuration folder for `machine`'s slots (what an
// installation ships for this server model): vendor.yaml, the vendor folder
// "zemra" with default.yaml and the product file "ZS-4000.yaml", which
// names every slot of the NVMe controllers in order.
void write_led_conf_folder(const json& machine, const std::filesystem::path& dir);

// The drive state last set for a bay and slot (-1 when never set).
int bmc_drive_state(Host& host, int bay, int slot);

// The controller's answer to one request (internal: Microsoft_IPMI).
struct BmcAnswer {
  uint8_t completion_code = 0;
  std::vector<uint8_t> data;  // response data after the completion code
  int32_t response_size = 0;  // ResponseDataSize, completion code included
};
BmcAnswer bmc_request(Host& host, uint8_t netfn, uint8_t cmd, uint8_t lun, uint8_t sa,
                      const std::vector<uint8_t>& data);

}  // namespace hostsim
