#include "zemractl/internal/subcmd/list/list.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::list {

std::unique_ptr<cli::Command> NewListCmd() {
  auto c = cli::NewCommand(
      "list", {"l", "ls"}, "List RAID component", "List RAID components.",
      "  # List all NVMe drives that can be created as PD.\n    zemractl list nvme_drive\n\n"
      "  # List all physical drives.\n    zemractl list physical_drive\n\n"
      "  # List all drive groups.\n    zemractl list drive_group\n\n"
      "  # List all virtual drives.\n    zemractl list virtual_drive\n\n"
      "  # List all event.\n    zemractl list event");
  c->persistent_pre_run = zmutils::CommonCheck;

  auto nd = cli::NewCommand("nvme_drive", {"nd"}, "List NVMe drives", "List NVMe drives",
                            "  # List all NVMe drives that can be created as PD.\n    zemractl list nvme_drive");
  nd->AddInt32Flag("numa-node", "n", -1, "Filter by numa node");
  c->AddCommand(std::move(nd));

  auto pd = cli::NewCommand(
      "physical_drive", {"pd"}, "List physical drives", "List physical drives",
      "  # List all PDs on zemra\n     zemractl list physical_drive\n\n"
      "   # List PDs not belong to any DG\n     zemractl list physical_drive --free\n\n"
      "   # List PDs in DG0\n     zemractl list physical_drive --dg-id=0\n\n"
      "   # List locating PDs\n     zemractl list physical_drive --locating");
  pd->AddInt32Flag("dg-id", "d", -1, "Filter result by drive group ID");
  pd->AddInt32Flag("numa-node", "n", -1, "Filter by numa node");
  pd->AddBoolFlag("free", "f", false, "List unused PDs");
  pd->AddBoolFlag("locating", "l", false, "List locating PDs");
  c->AddCommand(std::move(pd));

  auto dg = cli::NewCommand("drive_group", {"dg"}, "List drive groups", "List drive groups",
                            "  # List all DGs on zemra\n     zemractl list drive_group\n\n"
                            "  # List DG0\n     zemractl list drive_group --dg-id=0\n");
  dg->AddStringSliceFlag("dg-id", "d", "Filter result by drive group ID");
  c->AddCommand(std::move(dg));

  auto vd = cli::NewCommand("virtual_drive", {"vd"}, "List virtual drives", "List virtual drives",
                            "  # List all VDs\n   zemractl list virtual_drive\n\n"
                            "  # List all VDs of DG0\n    zemractl list virtual_drive --dg-id=0\n\n"
                            "  # List VD0, 1, 2 and 5 of DG0\n    zemractl list virtual_drive --dg-id=0 --vd-id=0-2,5");
  vd->AddStringSliceFlag("dg-id", "d", "List VDs of certain DG IDs");
  vd->AddStringSliceFlag("vd-id", "v", "List certain VD IDs");
  c->AddCommand(std::move(vd));

  auto ev = cli::NewCommand(
      "event", {"ev"}, "List events", "List events",
      cli::Examples({{"List all events on zemra", "zemractl list event"},
                     {"List events with UTC datetime",
                      "zemractl list event --start-time=\"2023-11-01 00:00:00\" --end-time=\"2023-11-30 00:00:00\""},
                     {"List events of severity equal or greater than WARN", "zemractl list event -s WARN"}}));
  ev->AddStringFlag("severity", "s", "", "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  ev->AddStringFlag("start-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  ev->AddStringFlag("end-time", "", "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  ev->AddStringFlag("output", "o", "", "Output to a file");
  c->AddCommand(std::move(ev));
  return c;
}

}  // namespace zemractl::list
