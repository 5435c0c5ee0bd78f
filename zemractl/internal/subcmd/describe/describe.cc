#include "zemractl/internal/subcmd/describe/describe.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::describe {

std::unique_ptr<cli::Command> NewDescribeCmd() {
  auto c = cli::NewCommand("describe", {"desc"}, "Show details of a RAID component",
                           "Show details of a RAID component",
                           cli::Examples({{"Describe DG0", "zemractl describe drive_group 0"},
                                          {"Describe PD0", "zemractl describe physical_drive 0"},
                                          {"Describe LED config", "zemractl describe config led"},
                                          {"Describe VD1 from DG0", "zemractl describe virtual_drive 0 1"},
                                          {"Describe consistency check information",
                                           "zemractl describe consistency_check"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(cli::NewCommand("drive_group <DG_ID>", {"dg"}, "Describe drive group information",
                                "Describe drive group information",
                                "  # Describe DG0\n    zemractl describe dg 0"));
  c->AddCommand(cli::NewCommand("virtual_drive <DG_ID> <VD_ID>", {"vd"}, "Describe virtual drive information",
                                "Describe virtual drive information",
                                "\n  # Describe VD1 from DG0\n    zemractl describe vd 0 1"));
  c->AddCommand(cli::NewCommand("physical_drive <PD_ID>", {"pd"}, "Describe physical drive",
                                "Describe physical drive", "  # Describe PD0\n    zemractl describe pd 0"));
  c->AddCommand(cli::NewCommand("config <config_name>", {"conf"}, "Describe config information",
                                "Describe config information",
                                "  # Describe LED config\n    zemractl describe config led\n"
                                "  # Describe SED key\n    zemractl describe config sed\n"));
  c->AddCommand(cli::NewCommand("consistency_check", {"cc"}, "Describe consistency check information",
                                "Describe consistency check information",
                                "  # Describe consistency check information\n    zemractl describe cc"));
  return c;
}

}  // namespace zemractl::describe
