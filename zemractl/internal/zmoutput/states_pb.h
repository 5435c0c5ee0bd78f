// State triples of the schema's drive and drive-group records.
#pragma once

#include "zemraapi.pb.h"
#include "zemractl/internal/zmoutput/states.h"

namespace zemractl::zmoutput {

StateTriple GetPDIState(const ::zmapi::PhysicalDriveInfo& pd);
StateTriple GetPDAState(const ::zmapi::PhysicalDriveAbstract& pd);
StateTriple GetDGIState(const ::zmapi::DriveGroupInfo& dg);
StateTriple GetDGAState(const ::zmapi::DriveGroupAbstract& dg);

}  // namespace zemractl::zmoutput
