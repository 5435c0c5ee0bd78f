#include "zemractl/internal/subcmd/edit/edit.h"

#include "zemractl/internal/zmutils/zmutils.h"
#include "zemractl/pkg/common/args.h"

namespace zemractl::edit {

common::AttrTable DriveGroupAttrTable() {
  return {{"rebuild_speed", {"low", "normal", "high"}},
          {"locating", {"start", "stop"}},
          {"rescue_mode", {"on"}},
          {"marker", {"forced_online"}}};
}

common::AttrTable PhysicalDriveAttrTable() {
  return {{"marker", {"offline", "online", "bad", "good"}},
          {"hotspare", {"none", "global", "<DG_ID>"}},
          {"locating", {"start", "stop"}}};
}

std::unique_ptr<cli::Command> NewEditDriveGroupCmd() {
  return cli::NewCommand("drive_group <DG_ID> <Attribute> <Value>", {"dg"}, "Edit drive group setting",
                         "Edit drive group setting",
                         cli::Examples({{"Adjust DG0 rebuild speed to high", "zemractl edit dg 0 rebuild_speed high"}}) +
                             "\n" + common::GenerateValidAttrStr(DriveGroupAttrTable()));
}

std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd() {
  return cli::NewCommand(
      "physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, "Edit physical drive setting",
      "Edit physical drive setting",
      cli::Examples({{"Manually mark PD0 state to offline", "zemractl edit pd 0 marker offline"},
                     {"Manually mark PD0 a bad drive", "zemractl edit pd 0 marker bad"},
                     {"Set PD0 as a global hostspare", "zemractl edit pd 0 hotspare global"},
                     {"Set PD0 as the hotspare for DG0, DG1 and DG2", "zemractl edit pd 0 hotspare 0-1 2"},
                     {"Start locating PD0", "zemractl edit pd 0 locating start"}}) +
          "\n" + common::GenerateValidAttrStr(PhysicalDriveAttrTable()));
}

std::unique_ptr<cli::Command> NewEditConfigCmd() {
  return cli::NewCommand(
      "config <config_name> <value>", {"conf"}, "Edit a global config", "Edit a global config",
      cli::Examples({{"Add single SED key for <NQN/WWID>", "zemractl edit config sed <NQN/WWID>"},
                     {"Import batched SED NQN/WWID,KEY from file", "zemractl edit config sed file <filename>"}}) +
          "\n    file content format:\n    <NQN1/WWID1>, <KEY1>\n    <NQN2/WWID2>, <KEY2>\n    ...\n"
          "    <NQNn/WWIDn>, <KEYn>");
}

std::unique_ptr<cli::Command> NewEditCmd() {
  auto c = cli::NewCommand(
      "edit", {"e"}, "Edit a ZEMRA component settings", "Edit a ZEMRA component setting.",
      cli::Examples({{"Adjust DG0 rebuild speed to high (value options: [low|normal|high])",
                      "zemractl edit dg 0 rebuild_speed high"},
                     {"Manually mark PD0 state to offline", "zemractl edit pd 0 marker offline"},
                     {"Manually mark PD0 a bad drive", "zemractl edit pd 0 marker bad"},
                     {"Set PD0 as a global hostspare", "zemractl edit pd 0 hotspare global"},
                     {"Set PD0 as the hotspare for DG0 and DG1", "zemractl edit pd 0 hotspare 0,1"},
                     {"Import LED config", "zemractl edit config led led.yaml"}}));
  c->persistent_pre_run = zmutils::CommonCheck;
  c->AddCommand(NewEditDriveGroupCmd());
  c->AddCommand(NewEditPhysicalDriveCmd());
  c->AddCommand(NewEditConfigCmd());
  return c;
}

}  // namespace zemractl::edit
