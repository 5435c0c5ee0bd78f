// The stored state of the service's drive and drive-group objects, as the
// configuration store's update_pd and update_dg take it.
#pragma once

#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/drive_group.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

inline ZemraConfig::PdState store_pd_state(const ZemraPhysicalDrive& pd) {
  ZemraConfig::PdState s;
  s.pd_id = static_cast<int32_t>(pd.pd_id);
  s.dg_id = pd.dg_id;
  s.flags = pd.flags;
  s.rebuild_pos = pd.rebuild_pos;
  s.timeout_ms = pd.timeout_ms;
  return s;
}

inline ZemraConfig::DgState store_dg_state(const ZemraDriveGroup& dg) {
  ZemraConfig::DgState s;
  s.dg_id = dg.dg_id;
  s.rebuild_speed = dg.rebuild_speed;
  s.sync_pos = dg.sync_pos;
  s.flags = dg.flags;
  s.members.reserve(dg.members.size());
  for (const auto& pd : dg.members) {
    ZemraConfig::MemberDrive m;
    if (pd) {
      m.guid = pd->guid;
      m.state = store_pd_state(*pd);
      m.usable_sectors = pd->nr_sects;
    }
    s.members.push_back(std::move(m));
  }
  return s;
}

}  // namespace zemra
