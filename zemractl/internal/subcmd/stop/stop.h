// The stop command: the running consistency check.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::stop {

std::unique_ptr<cli::Command> NewStopCmd();

}  // namespace zemractl::stop
