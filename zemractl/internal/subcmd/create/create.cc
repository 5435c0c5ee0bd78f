#include "zemractl/internal/subcmd/create/create.h"

#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl::create {
namespace {
constexpr const char* kExampleNQN = "nqn.2014-08.org.nvmexpress:uuid:8a2d6e9c-4f1b-4c3e-9d7a-2b5e8f1c6a30";
constexpr const char* kWinDiskPrefix = R"(\\?\scsi#disk&ven_nvme)";
}  // namespace

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd() {
  std::string devpath = std::string(kWinDiskPrefix) +
                        "&prod_product#1&12345678&1&123456#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  auto c = cli::NewCommand("physical_drive <nqn or devpath>...", {"pd"}, "Create a physical drive",
                           "Create a physical drive.",
                           cli::Examples({{"Create a PD by nqn", std::string("zemractl create physical_drive ") + kExampleNQN},
                                          {"Create a PD by device path", "zemractl create physical_drive " + devpath},
                                          {"Create two PDs by nqn and device path",
                                           std::string("zemractl create physical_drive ") + kExampleNQN + " " + devpath}}));
  c->AddBoolFlag("dblfwd", "f", false, "Door Bell Forwarding");
  c->AddBoolFlag("quiet", "q", false, "Disable printing of dots");
  c->AddStringFlag("size", "s", "", "specify restricted size for pd").set_hidden(true);
  return c;
}

std::unique_ptr<cli::Command> NewCreateDriveGroupCmd() {
  auto c = cli::NewCommand(
      "drive_group <Mode> <PD_ID>...", {"dg"}, "Create a drive group", "Create a drive group.",
      "  # Create a RAID10 DG with PD0 and PD1\n    zemractl create drive_group RAID10 0 1\n\n"
      "  # Create a RAID5 DG with PD0, 1, 2 and 5\n    zemractl create drive_group RAID5 0 1 2 5\n"
      "    or\n    zemractl create drive_group RAID5 0-2 5\n\n"
      "Mode:\n  RAID0, RAID1, RAID10, RAID5, RAID6");
  c->AddBoolFlag("background-init", "b", false, "Background initialization");
  c->AddBoolFlag("force-clean", "f", false, "Ignore initialization(Danger)");
  c->AddBoolFlag("foreground-init", "z", false, "Foreground initialization(Write Zeros)");
  c->AddBoolFlag("quiet", "q", false, "Disable printing of dots");
  return c;
}

std::unique_ptr<cli::Command> NewCreateVirtualDriveCmd() {
  auto c = cli::NewCommand("virtual_drive <DG_ID> [size]", {"vd"}, "Create a virtual drive",
                           "Create a virtual drive.",
                           cli::Examples({{"Create a VD with all DG0's free size", "zemractl create virtual_drive 0"},
                                          {"Create a 500GB VD on DG0", "zemractl create virtual_drive 0 500GB"}}));
  c->AddBoolFlag("force-clean", "f", false, "Ignore initialization");
  return c;
}

std::unique_ptr<cli::Command> NewCreateCmd() {
  auto c = cli::NewCommand(
      "create", {"c", "cre", "crt"}, "Create a RAID component", "Create a RAID component.",
      cli::Examples({{std::string("Create a physical drive from ") + kExampleNQN,
                      std::string("zemractl create physical_drive ") + kExampleNQN},
                     {"Create a RAID0 drive group of PD0 and PD1.", "zemractl create drive_group RAID0 0 1"},
                     {"Create a 10GB virtual drive from DG0.", "zemractl create virtual_drive 0 10G"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewCreatePhysicalDriveCmd());
  c->AddCommand(NewCreateDriveGroupCmd());
  c->AddCommand(NewCreateVirtualDriveCmd());
  return c;
}

}  // namespace zemractl::create
