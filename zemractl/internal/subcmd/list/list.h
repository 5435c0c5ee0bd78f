// The list command: NVMe drives, physical drives, drive groups, virtual drives, events.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::list {

std::unique_ptr<cli::Command> NewListCmd();

}  // namespace zemractl::list
