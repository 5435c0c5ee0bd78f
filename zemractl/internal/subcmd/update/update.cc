#include "zemractl/internal/subcmd/update/update.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::update {

std::unique_ptr<cli::Command> NewUpdateCmd() {
  auto c = cli::NewCommand("update", {"u", "up"}, "Update system config", "Update system config",
                           "    zemractl update mount_dependency");
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(cli::NewCommand("mount_dependency", {}, "Update mount dependency systemd config files",
                                "Update mount dependency systemd config files"));
  return c;
}

}  // namespace zemractl::update
