// The start command: a manual consistency check.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::start {

std::unique_ptr<cli::Command> NewStartCmd();

}  // namespace zemractl::start
