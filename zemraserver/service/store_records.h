// What the configuration store keeps of a drive and of a drive group, taken
// from the live objects: the arguments of ZemraConfig::update_pd and
// ZemraConfig::update_dg. Used under the service mutex.
#pragma once

#include "zemraserver/raid/config_store.h"
#include "zemraserver/raid/drive_group.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra {

inline ZemraConfig::PdState pd_store_state(const ZemraPhysicalDrive& pd) {
  ZemraConfig::PdState s;
  s.pd_id = static_cast<int32_t>(pd.pd_id);
  s.dg_id = pd.dg_id;
  s.flags = pd.flags;
  s.rebuild_pos = pd.rebuild_pos;
  s.timeout_ms = pd.timeout_ms;
  return s;
}

// One member as ZemraConfig::add_dg and update_dg take it.
inline ZemraConfig::MemberDrive member_store_state(ZemraPhysicalDrive& pd) {
  ZemraConfig::MemberDrive m;
  m.guid = pd.guid;
  m.state = pd_store_state(pd);
  m.usable_sectors = pd.nr_sects;
  m.rotational = pd.is_rotational();
  return m;
}

inline ZemraConfig::DgState dg_store_state(const ZemraDriveGroup& dg) {
  ZemraConfig::DgState s;
  s.dg_id = dg.dg_id;
  s.rebuild_speed = dg.rebuild_speed;
  s.sync_pos = dg.sync_pos;
  s.flags = dg.flags;
  for (const auto& pd : dg.members)
    if (pd) s.members.push_back(member_store_state(*pd));
  return s;
}

}  // namespace zemra
