// The hot-spare pools: spares by GUID, the groups each serves, and the
// spares of each group (-1: global spares). Mirrored into `hotspares` of the
// stored configuration. Used under the service mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "zemraapi.pb.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

class HotspareManager {
 public:
  using DriveMap = std::map<std::string, std::shared_ptr<ZemraPhysicalDrive>>;

  // Rebuilds the maps from `cfg` (a GUID without a drive in `drives` is
  // skipped with a warning).
  void load(const zmapi::ZemraConfig& cfg, const DriveMap& drives);
  // The same from the process's stored configuration.
  void load(const DriveMap& drives);
  void save(zmapi::ZemraConfig& cfg) const;
  void add(const std::shared_ptr<ZemraPhysicalDrive>& pd, const std::set<int32_t>& dg_ids);
  void remove_pd(const std::string& guid);
  void remove_dg(int32_t dg_id);
  int get_dgs(const std::string& guid, std::set<int32_t>& out) const;
  int find_candidates(int32_t dg_id, uint64_t sectors, std::set<std::string>& out) const;

  const std::map<std::string, std::shared_ptr<ZemraPhysicalDrive>>& spares() const {
    return spares_;
  }
  const std::map<int32_t, std::set<std::string>>& dg_spares() const { return dg_spares_; }

 private:
  std::map<std::string, std::shared_ptr<ZemraPhysicalDrive>> spares_;
  std::map<std::string, std::set<int32_t>> spare_dgs_;
  std::map<int32_t, std::set<std::string>> dg_spares_;
};

}  // namespace zemra
