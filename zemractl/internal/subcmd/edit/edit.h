// The edit command: attributes of drives and drive groups, SED keys.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::edit {

std::unique_ptr<cli::Command> NewEditCmd();

}  // namespace zemractl::edit

#include "zemractl/pkg/common/args.h"

namespace zemractl::edit {
common::AttrTable DriveGroupAttrTable();
common::AttrTable PhysicalDriveAttrTable();
std::unique_ptr<cli::Command> NewEditDriveGroupCmd();
std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd();
std::unique_ptr<cli::Command> NewEditConfigCmd();
}  // namespace zemractl::edit
