#include "zemractl/cmd/zemractl/root.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "zemractl/internal/zmlog/zmlog.h"
#include "zemractl/internal/zmoutput/output.h"

namespace zemractl {
namespace {

// The exit code of a command's error, with a test word added to the real tree.
class ExitCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zemractl_root_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    zmlog::New((dir_ / "zemractl.log").string());  // the pre-run hook's line goes here
    zmoutput::SetStreams(&out_, &err_);
    root_ = NewRootCmd({"zemractl"});
    auto word = cli::NewCommand("probe", {}, "", "");
    auto leaf = cli::NewCommand("leaf <x>", {}, "", "");
    leaf->run = [this](cli::Command&, const cli::Args&) { return result_; };
    leaf->AddInt32Flag("count", "c", 0, "a count");
    word->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(word));
  }
  void TearDown() override {
    zmoutput::SetStreams(nullptr, nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::ostringstream out_, err_;
  std::unique_ptr<cli::Command> root_;
  Error result_;
};

TEST_F(ExitCodeTest, CodeOfTheError) {
  struct {
    Error error;
    int code;
    bool usage;
  } cases[] = {
      {Error(), 0, false},
      {zmoutput::SyntaxError("Requires at least %d argument(s)", 1), 3, true},
      {zmoutput::NonExistError("PD%d not found", 4), 5, false},
      {zmoutput::GeneralError("x"), 9, false},
      {zmoutput::CommandPartialError("Failed to delete some PDs"), 1001, false},  // a 32-bit code
      {Error::Status(14, "Service not activated"), 14, false},
      {Error::Plain("open x: no such file"), 2, false},
  };
  for (const auto& c : cases) {
    err_.str("");
    result_ = c.error;
    EXPECT_EQ(ExecuteCommandLine(*root_, {"probe", "leaf", "--daemon-port", "50056"}), c.code) << c.code;
    // The client adds only the usage; the command wrote its own result line.
    EXPECT_EQ(err_.str().find("Usage:\n  zemractl probe leaf <x> [flags]") == 0, c.usage) << err_.str();
    if (!c.usage) {
      EXPECT_EQ(err_.str(), "") << c.code;
    }
  }
}

TEST_F(ExitCodeTest, OwnIntegerFlagKeepsTheTextBeforeTheColon) {
  EXPECT_EQ(ExecuteCommandLine(*root_, {"probe", "leaf", "--count", "x"}), 3);
  EXPECT_EQ(err_.str().substr(0, err_.str().find('\n')),
            "Probe leaf failed: invalid argument \"x\" for \"-c, --count\" flag");
  err_.str("");
  EXPECT_EQ(ExecuteCommandLine(*root_, {"probe", "leaf", "--daemon-port", "9999999999"}), 3);
  EXPECT_EQ(err_.str().substr(0, err_.str().find('\n')),
            "Probe leaf failed: invalid argument \"9999999999\" for \"--daemon-port\" flag: parsing "
            "\"9999999999\": value out of range");
}

TEST_F(ExitCodeTest, FirstArgumentCheck) {
  std::ostringstream out, err;
  EXPECT_TRUE(CheckFirstArg(*root_, {}, out, err));
  for (std::string word : {"create", "c", "cre", "crt", "icrt", "ls", "l", "desc", "d", "del", "e", "rep", "u",
                           "up", "re", "set", "start", "stop", "version", "completion", "-h", "--help"}) {
    EXPECT_TRUE(CheckFirstArg(*root_, {word, "x"}, out, err)) << word;
  }
  // The global flags may come first; the word after them is checked.
  for (std::vector<std::string> line : std::vector<std::vector<std::string>>{
           {"--format", "json", "list", "pd"}, {"--daemon-port=6000", "version"},
           {"--verbosity", "--daemon-port", "6000", "ls"}, {"--format", "json"}}) {
    EXPECT_TRUE(CheckFirstArg(*root_, line, out, err)) << line[0];
  }
  EXPECT_EQ(out.str(), "");
  for (std::string word : {"LIST", "--fo", "--bogus", "-v", "help", "crea", ""}) {
    std::ostringstream o, e;
    EXPECT_FALSE(CheckFirstArg(*root_, {word}, o, e)) << word;
    EXPECT_EQ(o.str(), "Unknown command " + word + "\n");
    EXPECT_EQ(e.str().rfind("Usage:\n  zemractl [flags]\n  zemractl [command]\n", 0), 0u) << e.str();
  }
  std::ostringstream o, e;
  EXPECT_FALSE(CheckFirstArg(*root_, {"--format", "json", "LIST", "pd"}, o, e));
  EXPECT_EQ(o.str(), "Unknown command LIST\n");
}

// An argument with a line break must not start a second log entry.
TEST(LogLine, ControlCharactersAreEscaped) {
  EXPECT_EQ(LogLineOfArgs({"/usr/bin/zemractl", "list", "pd"}), "/usr/bin/zemractl list pd");
  EXPECT_EQ(LogLineOfArgs({"zemractl", "x\n[2024-03-01 14:05:09.123] [INFO] zemractl[1] forged"}),
            "zemractl x\\n[2024-03-01 14:05:09.123] [INFO] zemractl[1] forged");
  EXPECT_EQ(LogLineOfArgs({"a\rb\tc\x1b[2J\x7f"}), "a\\rb\\tc\\x1b[2J\\x7f");
  EXPECT_EQ(LogLineOfArgs({R"(C:\Program Files\x.exe)", "é"}), R"(C:\Program Files\x.exe é)");
}

// A flag's value that reads like a command word is the flag's value.
TEST_F(ExitCodeTest, FlagValueIsNotTakenForACommandWord) {
  cli::Command* leaf = nullptr;
  for (const auto& w : root_->commands()) {
    if (w->Name() == "probe") leaf = w->commands()[0].get();
  }
  ASSERT_NE(leaf, nullptr);
  std::vector<std::string> seen;
  leaf->run = [&seen](cli::Command& c, const cli::Args& a) {
    seen = a;
    seen.push_back(c.LookupFlag("format")->string_value());
    return Error();
  };
  EXPECT_EQ(ExecuteCommandLine(*root_, {"probe", "--format", "leaf", "--verbosity", "leaf", "x"}), 0) << err_.str();
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "leaf"}));
}

std::string Complete(cli::Command& root, const std::vector<std::string>& words) {
  std::ostringstream out, err;
  std::vector<std::string> args = {"__completeNoDesc"};
  args.insert(args.end(), words.begin(), words.end());
  root.ExecuteC(args, out, err);
  return out.str();
}

// Global flags before the command words: their values complete there, and
// the command words after them. One program run per completion request.
TEST(RootCompletion, GlobalFlagsBeforeTheWords) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--format", ""}, "default\njson\n:4\n"},
      {{"--format", "json", "vers"}, "version\n:4\n"},
      {{"--daemon-port=6000", "--verbosity", "vers"}, "version\n:4\n"},
      {{"--bogus", "vers"}, ":4\n"},
      {{"list", "vers"}, ":4\n"},
  };
  for (const auto& [words, want] : cases) {
    auto root = NewRootCmd({"zemractl"});
    EXPECT_EQ(Complete(*root, words), want) << words[0];
  }
}

TEST_F(ExitCodeTest, CompletionOffersOnlyAdmittedWordsAndFormatValues) {
  // Before the first command word: the help flag and the global flags.
  EXPECT_EQ(Complete(*root_, {"--fo"}), "--format\n:4\n");
  EXPECT_EQ(Complete(*root_, {"-"}), "--help\n-h\n--daemon-port\n--format\n--verbosity\n:4\n");
  // After it, --format completes its values.
  EXPECT_EQ(Complete(*root_, {"version", "--fo"}), "--format\n:4\n");
  EXPECT_EQ(Complete(*root_, {"version", "--format", ""}), "default\njson\n:4\n");
  EXPECT_EQ(Complete(*root_, {"version", "--format", "j"}), "json\n:4\n");
  EXPECT_EQ(Complete(*root_, {"version", "--format=d"}), "--format=default\n:4\n");
  // A fixed first-argument list does not hide the completion function later.
  cli::Command* leaf = nullptr;
  for (const auto& w : root_->commands()) {
    if (w->Name() == "probe") leaf = w->commands()[0].get();
  }
  leaf->valid_args = {"alpha", "beta"};
  leaf->valid_args_function = [](cli::Command&, const cli::Args& a, const std::string&) {
    return common::Completion{{"after-" + a.back()}, common::kCompNoSpace};
  };
  EXPECT_EQ(Complete(*root_, {"probe", "leaf", "a"}), "alpha\n:4\n");
  EXPECT_EQ(Complete(*root_, {"probe", "leaf", "alpha", ""}), "after-alpha\n:2\n");
  // A flag without values leaves it to the shell.
  EXPECT_EQ(Complete(*root_, {"version", "--daemon-port", ""}), ":0\n");
}

}  // namespace
}  // namespace zemractl
