#include "zemractl/internal/subcmd/replace/replace.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::replace {

std::unique_ptr<cli::Command> NewReplaceCmd() {
  auto c = cli::NewCommand("replace", {"rep"}, "Replace a RAID component", "Replace RAID component.",
                           cli::Examples({{"Replace a physical drive.",
                                           "zemractl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(cli::NewCommand("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", {"pd"},
                                "Replace a physical drive", "Replace a physical drive",
                                cli::Examples({{"Replace PD0 with /dev/nvme1", "zemractl replace physical_drive 0 /dev/nvme1"}})));
  return c;
}

}  // namespace zemractl::replace
