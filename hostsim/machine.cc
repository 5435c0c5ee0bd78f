#include "hostsim/machine.h"

#include <cstdio>

namespace hostsim {

json basic_machine(int cpus) {
  json m = json::object();
  m["system"] = {{"computer_name", "ZEMRA-SIM"}};
  m["cpu"] = {{"count", cpus}, {"brand", "Simulated CPU @ 3.00GHz"}};
  m["driver"] = {{"version", "1.0.0.0"}};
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
  m["nvme"] = {{"subsystems", json::array()}};
  m["commands"] = json::array();
  return m;
}

std::string add_nvme_drive(json& m, int index, uint64_t size) {
  std::string id = "nvme" + std::to_string(index);
  m["disks"].push_back({{"id", id}, {"file", "disks/" + id + ".img"}, {"size", size},
                        {"sector_size", 512}});
  char pci[32], serial[32];
  std::snprintf(pci, sizeof pci, "0000:%02x:00.0", index + 1);
  std::snprintf(serial, sizeof serial, "SIM%08d", index);
  json sub = {{"nqn", "nqn.2024-01.io.zemra:sim:" + id},
              {"controllers", json::array({{{"cntlid", 1},
                                            {"pci", pci},
                                            {"model", "Zemra Simulated NVMe"},
                                            {"serial", serial},
                                            {"firmware", "1.0"},
                                            {"driver", "zemra"}}})},
              {"namespaces", json::array({{{"nsid", 1}, {"disk", id}}})}};
  if (!m.contains("nvme") || !m["nvme"].is_object()) m["nvme"] = json::object();
  m["nvme"]["subsystems"].push_back(sub);
  return id;
}

}  // namespace hostsim
