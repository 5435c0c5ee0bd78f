// Lookups in the running machine's description by path, instance id and
// disk or controller id, built once per change of the description and
// shared by every lookup until the next change, so that opening a device
// costs the same with 1 and with 32 drives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hostsim/host.h"
#include "hostsim/win.h"

namespace hostsim {

class MachineIndex {
 public:
  explicit MachineIndex(std::shared_ptr<const json> machine);

  const json& machine() const { return *machine_; }
  const std::shared_ptr<const json>& view() const { return machine_; }
  // The present device with an active interface of class `cls` at `path`
  // (compared without case); nullptr when there is none.
  const json* interface_device(const win::GUID& cls, std::string_view path) const;
  // The first device in description order with an interface at `path`
  // (compared without case), of any class, present or not, active or not;
  // `index` receives the interface's place in the device's list.
  const json* interface_at(std::string_view path, size_t& index) const;
  // Entries by key; nullptr when absent. Paths are compared without case.
  const json* device(std::string_view instance_id) const;
  const json* disk(std::string_view id) const;
  const json* disk_by_path(std::string_view path) const;
  // `number` as the text after "\\.\PHYSICALDRIVE".
  const json* disk_by_number(std::string_view number) const;
  const json* controller(std::string_view id) const;
  const json* controller_by_path(std::string_view path) const;
  // Whether `controller` (an entry of this machine) is bound to the
  // service's driver: the DriverDesc of its device entry is
  // kZemraControllerDesc.
  bool controller_bound(const json& controller) const;
  // The first controller bound to the service's driver whose NQN is `nqn`;
  // nullptr when none.
  const json* bound_controller(std::string_view nqn) const;

 private:
  struct Interface {
    win::GUID cls;
    size_t device;
    bool active;
    bool has_class;  // its class text reads as a GUID
    size_t index;    // in the device's list
  };
  using Map = std::unordered_map<std::string, size_t>;
  const json* entry(const char* section, const Map& map, std::string_view key) const;

  std::shared_ptr<const json> machine_;
  std::unordered_multimap<std::string, Interface> interfaces_;  // by lower-case path
  Map devices_, disks_, disk_paths_, disk_numbers_, controllers_, controller_paths_;
  std::unordered_multimap<std::string, size_t> controller_nqns_;  // in description order
};

// The index of the host's current description.
std::shared_ptr<const MachineIndex> machine_index(Host& host);

}  // namespace hostsim
