// The create command: physical drives, drive groups and virtual drives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/cli/cli.h"
#include "zemractl/internal/zmoutput/record.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::create {

std::unique_ptr<cli::Command> NewCreateCmd();
std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewCreateDriveGroupCmd();
std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd();

struct PhysicalDriveCreateResult {
  std::string RequestedDevice;
  std::string Guid;  // not written to JSON
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  int32_t PdId = 0;
};
struct DriveGroupCreateResult {
  uint32_t DgId = 0;
};
struct VirtualDriveCreateResult {
  uint32_t DgId = 0;
  uint32_t VdId = 0;
};

const zmoutput::Record<PhysicalDriveCreateResult>& PhysicalDriveCreateResultRecord();
const zmoutput::Record<DriveGroupCreateResult>& DriveGroupCreateResultRecord();
const zmoutput::Record<VirtualDriveCreateResult>& VirtualDriveCreateResultRecord();

void PrintPhysicalDriveCreateResult(const cli::Command& cmd, const std::vector<PhysicalDriveCreateResult>& results);
void PrintDriveGroupCreateResult(const cli::Command& cmd, const DriveGroupCreateResult& result);
void PrintVirtualDriveCreateResult(const cli::Command& cmd, const VirtualDriveCreateResult& result);

// The drive-group mode names ("RAID0" ... "RAID6"), in this order; the
// upper-case names and the same names in lower case are accepted.
const std::vector<std::pair<std::string, ::zmapi::DriveGroupMode>>& DriveGroupModes();
bool ParseDriveGroupMode(const std::string& text, ::zmapi::DriveGroupMode* mode);

// Device identifier prefixes of create physical_drive, in test order.
const std::vector<std::string>& DevicePrefixes();

// Checks and expands the device arguments of create physical_drive into
// *devices (argument order, duplicates kept). Errors are status errors with
// the exit code (3 or 9).
Error ExpandDeviceArgs(const std::vector<std::string>& args, std::vector<std::string>* devices);

}  // namespace zemractl::create
