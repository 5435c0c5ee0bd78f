/*
 * Builds machine descriptions as JSON. basic_machine gives a machine with a fixed computer name, a
 * CPU count, driver settings, two root devices carrying the kernel driver's interfaces, and empty
 * disk and command lists. add_nvme_drive then adds one NVMe controller per call through
 * add_nvme_controller.
 */
#include "hostsim/machine.h"

#include <cstdio>

#include "hostsim/storage.h"

namespace hostsim {

json basic_machine(int cpus) {
  json m = json::object();
  m["system"] = {{"computer_name", "ZEMRA-SIM"}};
  m["cpu"] = {{"count", cpus}, {"brand", "Simulated CPU @ 3.00GHz"}};
  // A virtual drive's I/O waits this long for the device before it fails
  // (a test machine has no device until the service's kernels run).
  m["driver"] = {{"version", "1.0.0.0"}, {"vd_timeout_ms", 5000}};
  // Each of the two devices lists one active interface, and MachineIndex keys those interfaces by
  // their lower-cased path.
  m["devices"] = json::array();
  m["devices"].push_back(
      {{"instance_id", "ROOT\\ZEMRA\\0000"},
       {"properties", {{"DriverDesc", "Zemra Storage Driver"}}},
       {"interfaces",
        json::array({{{"class", "{952826E2-F467-4F78-BB22-A3EFC86C4A1D}"},
                      {"path", kDriverInterfacePath},
                      {"active", true}}})}});
  m["devices"].push_back(
      {{"instance_id", "ROOT\\ZEMRAWORX_VIRTUAL-NVME\\0000"},
       {"class", "{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
       {"properties", {{"MatchingDeviceId", "root\\zemraworx\\virtual-nvme"}}},
       {"interfaces",
        json::array({{{"class", "{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}"},
                      {"path", kVnvmeInterfacePath},
                      {"active", true}}})}});
  m["disks"] = json::array();
  m["commands"] = json::array();
  return m;
}

std::string add_nvme_drive(json& m, int index, uint64_t size) {
  std::string id = "nvme" + std::to_string(index);
  char serial[32];
  // For index 7 the serial reads SIM00000007; a larger or negative index only widens the text,
  // which still fits the 32-byte buffer.
  std::snprintf(serial, sizeof serial, "SIM%08d", index);
  add_nvme_controller(m, {{"id", id},
                          {"size", size},
                          {"driver", "zemra"},
                          {"serial", serial},
                          {"model", "Zemra Simulated NVMe"},
                          {"firmware", "1.0"},
                          {"subnqn", "nqn.2024-01.io.zemra:sim:" + id}});
  // The returned id is the same text given to the controller entry as its id.
  return id;
}

}  // namespace hostsim
