// The replace command: swap a member physical drive of a drive group.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::replace {

std::unique_ptr<cli::Command> NewReplaceCmd();

}  // namespace zemractl::replace
