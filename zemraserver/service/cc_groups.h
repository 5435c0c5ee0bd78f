// The service's drive-group map as the consistency-check manager sees it
// (used under the service mutex, like the map itself).
#pragma once

#include <cstdint>
#include <vector>

#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {

class GroupMapCCView final : public CCDriveGroups {
 public:
  explicit GroupMapCCView(const ZemraService::GroupMap& groups) : groups_(groups) {}
  std::vector<int32_t> ids() const override;
  bool find(int32_t dg_id, CCGroupInfo& out) const override;
  bool find_vd_by_block(int32_t dg_id, uint64_t block, int32_t& vd_id,
                        uint64_t& vd_block_offset) const override;

 private:
  const ZemraService::GroupMap& groups_;
};

}  // namespace zemra
