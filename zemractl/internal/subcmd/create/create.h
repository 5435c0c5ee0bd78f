// The create command: physical drives, drive groups and virtual drives.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::create {

std::unique_ptr<cli::Command> NewCreateCmd();
std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd();
std::unique_ptr<cli::Command> NewCreateDriveGroupCmd();
std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd();

}  // namespace zemractl::create
