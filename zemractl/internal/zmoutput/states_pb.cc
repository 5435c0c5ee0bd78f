/*
 * Feeds the generated drive and drive-group messages into the state-triple functions; the two
 * templates read the same accessors from the info and abstract forms, so each public function is
 * one call.
 */
#include "zemractl/internal/zmoutput/states_pb.h"

#include <string>

namespace zemractl::zmoutput {
namespace {

// The generated name lookup gives an empty name for a value the enumeration lacks; its decimal
// text is used instead, and TransformState shows that text unchanged.
std::string PDStateName(int v) {
  const std::string& n = ::zmapi::PhysicalDriveState_Name(static_cast<::zmapi::PhysicalDriveState>(v));
  return n.empty() ? std::to_string(v) : n;
}
std::string DGStateName(int v) {
  const std::string& n = ::zmapi::DriveGroupState_Name(static_cast<::zmapi::DriveGroupState>(v));
  return n.empty() ? std::to_string(v) : n;
}

template <typename PD>
StateTriple PDState(const PD& pd) {
  return PDStateTriple(pd.state(), PDStateName(pd.state()), pd.dg_state(), pd.rebuild_cur_pos(),
                       pd.rebuild_end_pos(), pd.dg_id(), pd.rebuilding_dg_id());
}
template <typename DG>
StateTriple DGState(const DG& dg) {
  return DGStateTriple(dg.state(), DGStateName(dg.state()), dg.sync_cur_pos(), dg.sync_end_pos(),
                       dg.dg_id(), dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error());
}

}  // namespace

StateTriple GetPDIState(const ::zmapi::PhysicalDriveInfo& pd) { return PDState(pd); }
StateTriple GetPDAState(const ::zmapi::PhysicalDriveAbstract& pd) { return PDState(pd); }
StateTriple GetDGIState(const ::zmapi::DriveGroupInfo& dg) { return DGState(dg); }
StateTriple GetDGAState(const ::zmapi::DriveGroupAbstract& dg) { return DGState(dg); }

}  // namespace zemractl::zmoutput
