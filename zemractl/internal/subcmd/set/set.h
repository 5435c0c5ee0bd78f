// The set command: consistency-check settings.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::set {

std::unique_ptr<cli::Command> NewSetCmd();

}  // namespace zemractl::set
