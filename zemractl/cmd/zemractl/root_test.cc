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
                           "up", "re", "set", "start", "stop", "version", "completion"}) {
    EXPECT_TRUE(CheckFirstArg(*root_, {word, "x"}, out, err)) << word;
  }
  EXPECT_EQ(out.str(), "");
  for (std::string word : {"LIST", "--format", "help", "crea", ""}) {
    std::ostringstream o, e;
    EXPECT_FALSE(CheckFirstArg(*root_, {word}, o, e)) << word;
    EXPECT_EQ(o.str(), "Unknown command " + word + "\n");
    EXPECT_EQ(e.str().rfind("Usage:\n  zemractl [flags]\n  zemractl [command]\n", 0), 0u) << e.str();
  }
}

}  // namespace
}  // namespace zemractl
