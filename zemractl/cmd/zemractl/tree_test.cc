// The whole command tree in one table: every command's path, aliases, use
// line and whether the service pre-check runs before it, in registration
// order. A command added, renamed, moved or left without its pre-check fails
// here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zemractl/cmd/zemractl/root.h"
#include "zemractl/internal/zmutils/zmutils.h"

namespace zemractl {
namespace {

// One row of the expected table; the defaulted == compares all four fields, and operator<< lets
// gtest print a mismatched row readably.
struct Row {
  std::string path;  // command words after the program name
  std::vector<std::string> aliases;
  std::string use;
  // True when the nearest persistent pre-run hook is zmutils::CommonCheck.
  bool service_check;
  bool operator==(const Row&) const = default;
  // A row prints as, for example, create [ c cre crt ] "create" check.
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    os << r.path << " [";
    for (const auto& a : r.aliases) os << " " << a;
    return os << " ] \"" << r.use << "\" " << (r.service_check ? "check" : "no-check");
  }
};

// The nearest persistent pre-run hook, walking from the command to the root,
// is the one the parser runs.
bool RunsServiceCheck(cli::Command* c) {
  using HookFn = Error (*)(cli::Command&, const cli::Args&);
  // Only the first command with a hook on the way to the root decides; hooks further up are never
  // consulted.
  for (; c; c = c->parent()) {
    if (c->persistent_pre_run) {
      // target<HookFn> yields a pointer only when the std::function holds a plain function pointer
      // of exactly that type; the root's lambda hook gives null, so commands that reach only it
      // count as having no check.
      const HookFn* fn = c->persistent_pre_run.target<HookFn>();
      return fn && *fn == &zmutils::CommonCheck;
    }
  }
  // No hook anywhere on the path means no check.
  return false;
}

// Depth-first, parent before children, in commands() order, which is registration order; each path
// is the parent's path plus the child's Name, the first word of its use line.
void Walk(cli::Command* c, const std::string& prefix, std::vector<Row>* rows) {
  for (const auto& child : c->commands()) {
    std::string path = prefix.empty() ? child->Name() : prefix + " " + child->Name();
    rows->push_back({path, child->aliases, child->use, RunsServiceCheck(child.get())});
    Walk(child.get(), path, rows);
  }
}

TEST(CommandTree, WholeTreeInRegistrationOrder) {
  const std::vector<Row> want = {
      {"create", {"c", "cre", "crt"}, "create", true},
      {"create physical_drive", {"pd"}, "physical_drive <nqn or devpath>...", true},
      {"create drive_group", {"dg"}, "drive_group <Mode> <PD_ID>...", true},
      {"create virtual_drive", {"vd"}, "virtual_drive <DG_ID> [size]", true},
      {"icreate", {"ic", "icre", "icrt"}, "icreate", true},
      {"icreate physical_drive", {"pd"}, "physical_drive", true},
      {"icreate drive_group", {"dg"}, "drive_group", true},
      {"icreate virtual_drive", {"vd"}, "virtual_drive", true},
      {"list", {"l", "ls"}, "list", true},
      {"list nvme_drive", {"nd"}, "nvme_drive", true},
      {"list physical_drive", {"pd"}, "physical_drive", true},
      {"list drive_group", {"dg"}, "drive_group", true},
      {"list virtual_drive", {"vd"}, "virtual_drive", true},
      {"list event", {"ev"}, "event", true},
      {"version", {}, "version", false},
      {"describe", {"desc"}, "describe", true},
      {"describe drive_group", {"dg"}, "drive_group <DG_ID>", true},
      {"describe virtual_drive", {"vd"}, "virtual_drive <DG_ID> <VD_ID>", true},
      {"describe physical_drive", {"pd"}, "physical_drive <PD_ID>", true},
      {"describe config", {"conf"}, "config <config_name>", true},
      {"describe consistency_check", {"cc"}, "consistency_check", true},
      {"delete", {"d", "del"}, "delete", true},
      {"delete drive_group", {"dg"}, "drive_group <DG_ID>...", true},
      {"delete virtual_drive", {"vd"}, "virtual_drive <DG_ID> <VD_ID>...", true},
      {"delete physical_drive", {"pd"}, "physical_drive <PD_ID>...", true},
      {"delete config", {"conf"}, "config <config_name>", true},
      {"delete event", {"ev"}, "event", true},
      {"edit", {"e"}, "edit", true},
      {"edit drive_group", {"dg"}, "drive_group <DG_ID> <Attribute> <Value>", true},
      {"edit physical_drive", {"pd"}, "physical_drive <PD_ID> <Attribute> <Value>", true},
      {"edit config", {"conf"}, "config <config_name> <value>", true},
      {"replace", {"rep"}, "replace", true},
      {"replace physical_drive", {"pd"}, "physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", true},
      {"completion", {}, "completion [bash|zsh|fish]", false},
      {"update", {"u", "up"}, "update", true},
      {"update mount_dependency", {}, "mount_dependency", true},
      {"restore", {"re"}, "restore", false},
      {"restore config", {"conf"}, "config", false},
      {"set", {}, "set", true},
      {"set consistency_check", {"cc"}, "consistency_check <schedule_mode|policy|excluded_dgs>", true},
      {"start", {}, "start", true},
      {"start consistency_check", {"cc"}, "consistency_check manual_task", true},
      {"stop", {}, "stop", true},
      {"stop consistency_check", {"cc"}, "consistency_check current_task", true},
  };
  // A program path alone, since the tree's shape does not depend on the arguments.
  auto root = NewRootCmd({"zemractl"});
  EXPECT_EQ(root->Name(), "zemractl");
  EXPECT_TRUE(root->aliases.empty());
  std::vector<Row> got;
  Walk(root.get(), "", &got);
  // Sizes are compared first so the row-by-row loop cannot index past the end of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
}

}  // namespace
}  // namespace zemractl
