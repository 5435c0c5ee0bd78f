// The icreate command: creation through terminal prompts.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::icreate {

std::unique_ptr<cli::Command> NewICreateCmd();

}  // namespace zemractl::icreate
