// The restore command: the stored configuration from the copies on the drives.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::restore {

std::unique_ptr<cli::Command> NewRestoreCmd();

}  // namespace zemractl::restore
