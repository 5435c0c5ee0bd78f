// The edit command: attributes of drives and drive groups, SED keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/cli/cli.h"
#include "zemractl/internal/zmoutput/record.h"
#include "zemractl/pkg/common/args.h"
#include "zemractl/pkg/common/error.h"

namespace zemractl::edit {

std::unique_ptr<cli::Command> NewEditCmd();
std::unique_ptr<cli::Command> NewEditDriveGroupCmd();
std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd();

common::AttrTable DriveGroupAttrTable();
common::AttrTable PhysicalDriveAttrTable();

struct EditPhysicalDriveResult {
  std::vector<uint32_t> SuccessfulPdIds;               // null in JSON when empty
  std::vector<zmoutput::FailedIdStatus> FailedPdIds;  // null in JSON when empty
};
const zmoutput::Record<EditPhysicalDriveResult>& EditPhysicalDriveResultRecord();
void PrintEditPhysicalDriveResult(const cli::Command& cmd, const EditPhysicalDriveResult& result);

// Reads a SED key file ("<NQN/WWID>,<KEY>" per line, LF or CR LF) into
// config->key_map, key range 0. Errors are plain errors; none repeats a key.
Error ReadSedKey(const std::string& file, ::zmapi::SedConfig* config);

}  // namespace zemractl::edit
