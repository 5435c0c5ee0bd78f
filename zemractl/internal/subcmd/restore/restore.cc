#include "zemractl/internal/subcmd/restore/restore.h"

namespace zemractl::restore {

// restore runs while the service is stopped, so it carries no service check.
std::unique_ptr<cli::Command> NewRestoreCmd() {
  auto c = cli::NewCommand("restore", {"re"}, "Restore a RAID component", "Restore a RAID component",
                           "    zemractl restore config");
  auto conf = cli::NewCommand("config", {"conf"}, "Restore config file", "Restore config file");
  conf->AddBoolFlag("auto", "a", false, "Automatically selects the latest config");
  c->AddCommand(std::move(conf));
  return c;
}

}  // namespace zemractl::restore
