// The delete command: drives, drive groups, virtual drives, settings and events.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::del {

std::unique_ptr<cli::Command> NewDeleteCmd();

}  // namespace zemractl::del (the word itself is reserved)
