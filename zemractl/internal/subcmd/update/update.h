// The update command: the mount-dependency systemd drop-ins.
#pragma once

#include <memory>

#include "zemractl/internal/cli/cli.h"

namespace zemractl::update {

std::unique_ptr<cli::Command> NewUpdateCmd();

}  // namespace zemractl::update
