// The completion command: shell-completion scripts.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::completion {

std::unique_ptr<cli::Command> NewCompletionCmd();

}  // namespace zemractl::completion
