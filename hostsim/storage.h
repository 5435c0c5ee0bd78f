// Storage of the simulated host: disks, NVMe controllers, volumes and PCI
// configuration space, described in machine.json and served through
// CreateFile paths, the setup-API device tree and the kernel driver.
//
// The builders below write every section a description needs:
//   "disks": [{"id", "file", "size", "kind": "nvme"|"scsi"|"virtual",
//              "path", "instance_id", "friendly_name", "device_number",
//              "numa_node", "vendor", "product", "revision", "serial",
//              "ids": [{"type", "association", "code_set", "text"|"hex"}],
//              "id_descriptor_hex"?, "controller"?}]
//   "nvme_controllers": [{"id", "instance_id", "path", "bdf", "slot_bdf",
//              "parent", "numa_node", "vid", "ssvid", "serial", "model",
//              "firmware", "subnqn", "ver", "nn", "oacs", "oncs", "vwc",
//              "dlfeat", "lbads", "flbas"?, "nsze"?, "disk", "smart"?: {...},
//              "features"?: {...}, "query"?: {...}}]
//              the one description of an NVMe controller: its identify
//              pages, its storage-port device and, while it is bound to the
//              service's driver, the kernel driver's answers (query "query"
//              overrides them) and internal I/O on "disk". Its binding is
//              the DriverDesc of its "devices" entry, which DiInstallDevice
//              switches.
//   "volumes": [{"name", "mount", "extents": [{"disk", "offset", "length"}],
//              "refuse_lock"}]
//   "windows_dir": "C:\\Windows"
//   "pci": [{"bdf", "hex"?, "set"?: {"0x34": "40", ...}}]
//   "devices": the setup-API entries of the disks, controllers and bridges;
//              a controller carries "drivers" (its compatible drivers) and
//              "install_needs_reboot".
// Runtime state: state/disks.json (attributes by disk id), state/pci.json
// (bytes written by bdf), state/nvme.json (features set, by controller).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostsim/device.h"
#include "hostsim/host.h"

namespace hostsim {

inline constexpr const char* kDiskInterfaceGuid = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
inline constexpr const char* kStoragePortGuid = "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}";
inline constexpr const char* kDriverDescProp = "DriverDesc";
inline constexpr const char* kDriverInfPathProp = "{A8B865DD-2E3D-4094-AD97-E593A70C75D6},5";
inline constexpr const char* kParentProp = "{4340A6C5-93FA-4706-972C-7B648008A5A7},8";
inline constexpr const char* kZemraControllerDesc = "Zemra NVMe Controller";
inline constexpr const char* kStandardControllerDesc = "Standard NVM Express Controller";
inline constexpr const char* kStornvmeInf = "C:\\Windows\\INF\\stornvme.inf";
inline constexpr const char* kZemraInf = "C:\\Windows\\INF\\oem42.inf";
// Interface class the builders give PCI bridges so that a device-information
// set can open them by instance id.
inline constexpr const char* kBridgeInterfaceGuid = "{6B5C1A1E-3D2F-4C8B-9A7E-5F0D2C4B8E11}";

// NVMe controller with namespace 1 as a disk attached to stornvme (or to the
// service's driver with "driver": "zemra"). Options, all optional: id,
// size, model, serial, firmware, subnqn, ver, vid, ssvid, bdf, slot_bdf,
// numa_node, lbads, flbas, nsze, oacs, oncs, vwc, dlfeat, driver,
// device_number, eui64 (16 hex digits), install_needs_reboot, smart,
// features, query (the kernel driver's answer, see README). A controller
// with "driver": "zemra" starts bound to the kernel driver, its disk not
// present. Answers the disk.
json& add_nvme_controller(json& machine, json opts = json::object());
// SCSI / SAS / SATA disk. Options: id, size, vendor, product, revision,
// serial, ids, device_number, friendly_name, numa_node.
json& add_scsi_disk(json& machine, json opts = json::object());
// The service's own virtual disk. Options: id, size, nqn, device_number.
json& add_virtual_disk(json& machine, json opts = json::object());
// A volume with one extent on each named disk. Options: name, mount,
// disks (ids), refuse_lock.
json& add_volume(json& machine, json opts);
// Makes `disk_id` hold the Windows folder (volume C:\ on it).
void set_system_disk(json& machine, const std::string& disk_id);
// PCI function with a configuration-space image (at most 4096 bytes).
json& add_pci_function(json& machine, const std::string& bdf, const std::vector<uint8_t>& config);

// Entries by id (null json when absent).
json find_disk(const json& machine, const std::string& id);
json find_controller(const json& machine, const std::string& id);
// Current disk attributes (bit 1 offline, bit 2 read-only).
uint64_t disk_attributes(Host& host, const std::string& disk_id);
// Whether the controller is bound to the service's driver (the
// DriverDesc of its device entry is kZemraControllerDesc).
bool controller_bound(Host& host, const std::string& controller_id);
bool controller_is_bound(const json& machine, const json& controller);
// The controller's NQN as the service reads it from Identify Controller:
// its subnqn, or the NQN built from vid, ssvid, serial and model when that
// is empty or ver is 0.
std::string controller_nqn(const json& controller);
// The controller bound to the service's driver whose NQN is `nqn` (null
// json when none).
json find_bound_controller(const json& machine, const std::string& nqn);

// NVMe data pages built from the description.
std::vector<uint8_t> identify_controller_page(const json& controller);
std::vector<uint8_t> identify_namespace_page(const json& controller, uint64_t disk_size);
std::vector<uint8_t> smart_log_page(const json& controller);

// Internal: a device answering the storage queries of `disk` under `path`
// (volumes answer for the disk of their first extent).
std::shared_ptr<Device> make_disk_device_for_volume(Host& host, const std::string& path,
                                                    const json& disk);

// Registration (from register_modules).
void register_storage();
void register_volumes();
void register_pci();
void register_nvme_binding();
void register_vd_disks();

}  // namespace hostsim
