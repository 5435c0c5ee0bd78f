#include "zemractl/internal/subcmd/delete/delete.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::del {

std::unique_ptr<cli::Command> NewDeleteCmd() {
  auto c = cli::NewCommand("delete", {"d", "del"}, "Delete ZEMRA component", "Delete RAID component.");
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(cli::NewCommand("drive_group <DG_ID>...", {"dg"}, "Delete a drive group", "Delete a drive group",
                                cli::Examples({{"Delete DG0, DG1, DG2 and DG5", "zemractl delete drive_group 0-2 5"}})));
  auto vd = cli::NewCommand("virtual_drive <DG_ID> <VD_ID>...", {"vd"}, "Delete a virtual drive",
                            "Delete a virtual drive",
                            cli::Examples({{"Delete VD0, VD1, VD2 and VD5 of DG0", "zemractl delete virtual_drive 0 0-2 5"}}));
  vd->AddBoolFlag("force", "f", false, "Delete VD forcibly");
  c->AddCommand(std::move(vd));
  c->AddCommand(cli::NewCommand("physical_drive <PD_ID>...", {"pd"}, "Delete a physical drive",
                                "Delete a physical drive",
                                cli::Examples({{"Delete PD0, PD1, PD2 and PD5", "zemractl delete physical_drive 0-2 5"}})));
  c->AddCommand(cli::NewCommand("config <config_name>", {"conf"}, "Delete a global config", "Delete a global config",
                                cli::Examples({{"Delete all SED keys", "zemractl delete config sed all"}})));
  auto ev = cli::NewCommand("event", {"ev"}, "Delete event entries", "Delete event entries",
                            cli::Examples({{"Keep the latest 1000 events", "zemractl delete event -e 1000"},
                                           {"Delete events before 2022/05/20", "zemractl delete event -d 2022/05/20"},
                                           {"Delete all events", "zemractl delete event -e 0"}}));
  ev->AddStringFlag("date", "d", "", "Delete event entries before the date.");
  ev->AddInt32Flag("entries", "e", -1, "Keep the latest number of entries.");
  c->AddCommand(std::move(ev));
  return c;
}

}  // namespace zemractl::del
