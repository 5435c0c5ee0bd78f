/*
 * Tests run a three-level command tree through ExecuteC. They check which hooks run, in what order
 * and with how many positional arguments, and how flag values and flag errors are handled. Each
 * hook appends "name:command:argcount" to one shared trace, so a single vector comparison checks
 * the whole run order.
 */
#include "zemractl/internal/cli/cli.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace zemractl::cli {
namespace {

// prog, then word (alias w), then leaf (alias l); root's verbose flag is persistent, so every
// subcommand sees it.
struct Tree {
  Command root;
  Command* word;
  Command* leaf;
  std::vector<std::string> trace;
  Flag* count;
  Flag* ids;

  Tree() {
    root.use = "prog";
    root.AddBoolFlag("verbose", "", false, "v", true);
    // The hook records its name, the command being run (not the owner of the hook) and the
    // argument count, then returns e, which is success by default.
    auto hook = [this](const std::string& name, Error e = Error()) {
      return [this, name, e](Command& c, const Args& a) {
        trace.push_back(name + ":" + c.Name() + ":" + std::to_string(a.size()));
        return e;
      };
    };
    root.persistent_pre_run = hook("root-pre");
    root.persistent_post_run = hook("root-post");
    word = root.AddCommand(NewCommand("word", {"w"}, "a word", ""));
    word->persistent_pre_run = hook("word-pre");
    leaf = word->AddCommand(NewCommand("leaf <x>", {"l"}, "a leaf", ""));
    leaf->args_check = hook("args");
    leaf->pre_run = hook("pre");
    leaf->run = hook("run");
    count = &leaf->AddInt32Flag("count", "c", 0, "n");
    ids = &leaf->AddStringSliceFlag("ids", "i", "ids");
    leaf->AddBoolFlag("quiet", "q", false, "q");
  }
  Error Exec(const Args& a) {
    std::ostringstream out, err;
    return root.ExecuteC(a, out, err).error;
  }
};

TEST(Cli, HookOrderAndNearestPersistentHook) {
  Tree t;
  // The positionals are "a" and "-x" (after "--"), hence 2. -qc sets quiet and takes 5 as the
  // count, and both --ids=1,2 and -i 3 append to one list.
  EXPECT_TRUE(t.Exec({"w", "--verbose", "l", "a", "-qc", "5", "--ids=1,2", "-i", "3", "--", "-x"}).ok());
  // root-pre is absent because word's persistent pre-run is nearer; root-post runs because neither
  // leaf nor word has a post-run hook.
  EXPECT_EQ(t.trace, (std::vector<std::string>{"args:leaf:2", "word-pre:leaf:2", "pre:leaf:2", "run:leaf:2",
                                               "root-post:leaf:2"}));
  EXPECT_EQ(t.count->int_value(), 5);
  EXPECT_EQ(t.ids->list_value(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Cli, FailedRunSkipsPostRun) {
  Tree t;
  t.leaf->run = [](Command&, const Args&) { return Error::Status(5, "gone"); };
  Error e = t.Exec({"word", "leaf"});
  EXPECT_EQ(e.code(), 5u);
  // The replacement run records nothing, and its failure skips root-post.
  EXPECT_EQ(t.trace, (std::vector<std::string>{"args:leaf:0", "word-pre:leaf:0", "pre:leaf:0"}));
}

TEST(Cli, HelpAndNoRunStepRunNothing) {
  Tree t;
  // word has no run step and no words left, so it only prints help.
  EXPECT_TRUE(t.Exec({"word"}).ok());
  EXPECT_TRUE(t.Exec({"word", "leaf", "-h"}).ok());
  EXPECT_TRUE(t.trace.empty());
}

TEST(Cli, FlagErrorsGoToTheHandler) {
  Tree t;
  std::vector<std::string> seen;
  // The handler is set on root only, and leaf inherits it. Only the non-numeric count sets
  // int_conversion.
  t.root.flag_error_handler = [&](Command& c, const FlagFailure& f) {
    seen.push_back(c.Name() + "|" + f.message + "|" + (f.int_conversion ? "int" : "other"));
    return Error::Status(3, f.message);
  };
  EXPECT_EQ(t.Exec({"word", "leaf", "--count", "x"}).code(), 3u);
  EXPECT_EQ(t.Exec({"word", "leaf", "-z"}).code(), 3u);
  EXPECT_EQ(t.Exec({"word", "leaf", "--count"}).code(), 3u);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "leaf|invalid argument \"x\" for \"-c, --count\" flag: parsing \"x\": invalid syntax|int",
                      "leaf|unknown shorthand flag: 'z' in -z|other",
                      "leaf|flag needs an argument: --count|other"}));
  EXPECT_TRUE(t.trace.empty());
}

TEST(Cli, DesktopShellParentEndsWithNoticeAndCodeOne) {
  EXPECT_TRUE(IsDesktopShell("explorer.exe"));
  // The name match is case-sensitive.
  EXPECT_FALSE(IsDesktopShell("Explorer.EXE"));
  EXPECT_FALSE(IsDesktopShell("bash"));
  EXPECT_FALSE(ParentProgramName().empty());  // the test runner
  // The process must end with code 1 before any hook runs, and stderr must hold exactly the
  // notice.
  EXPECT_EXIT(
      {
        Tree t;
        t.root.parent_program = [] { return std::string("explorer.exe"); };
        t.root.desktop_shell_pause = std::chrono::milliseconds(0);
        std::ostringstream out;
        t.root.ExecuteC({"word", "leaf"}, out, std::cerr);
        std::exit(t.trace.empty() ? 0 : 7);  // not reached
      },
      ::testing::ExitedWithCode(1),
      "^This is a command line tool\\.\n\nYou need to open cmd\\.exe and run it from there\\.\n$");
  Tree t;
  t.root.parent_program = [] { return std::string("cmd.exe"); };
  EXPECT_TRUE(t.Exec({"word", "leaf"}).ok());
  EXPECT_FALSE(t.trace.empty());
}

}  // namespace
}  // namespace zemractl::cli
