// The replace command: swap a member physical drive of a drive group.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::replace {

std::unique_ptr<cli::Command> NewReplaceCmd();

// Accepted prefixes of the new device identifier, in test order.
const std::vector<std::string>& NewDevicePrefixes();

}  // namespace zemractl::replace
