// The describe command: details of one object, the settings and the consistency check.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::describe {

std::unique_ptr<cli::Command> NewDescribeCmd();

}  // namespace zemractl::describe
