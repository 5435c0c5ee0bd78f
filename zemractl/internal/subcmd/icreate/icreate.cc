#include "zemractl/internal/subcmd/icreate/icreate.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::icreate {

std::unique_ptr<cli::Command> NewICreateCmd() {
  auto c = cli::NewCommand("icreate", {"ic", "icre", "icrt"}, "Create a RAID component in interactive mode",
                           "Create a RAID component in interactive mode.",
                           cli::Examples({{"Create physical drive", "zemractl icreate physical_drive"},
                                          {"Create a drive group.", "zemractl icreate drive_group"},
                                          {"Create a virtual drive.", "zemractl icreate virtual_drive"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  auto pd = cli::NewCommand("physical_drive", {"pd"}, "Create physical drives with interactive mode",
                            "Create physical drives with interactive mode");
  pd->AddBoolFlag("dblfwd", "f", false, "Door Bell Forwarding");
  pd->AddInt32Flag("numa-node", "n", -1, "Filter available NVMe drives by NUMA node");
  c->AddCommand(std::move(pd));
  c->AddCommand(cli::NewCommand("drive_group", {"dg"}, "Create a drive group with interactive mode",
                                "Create a drive group with interactive mode"));
  c->AddCommand(cli::NewCommand("virtual_drive", {"vd"}, "Create a virtual drive with interactive mode",
                                "Create a virtual drive with interactive mode"));
  return c;
}

}  // namespace zemractl::icreate
