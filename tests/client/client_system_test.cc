// Runs the real zemractl binary and checks standard output, standard error
// and the exit status as the shell sees it.
#include <regex>

#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

// This is the first line of every text version output and is compared exactly. The padding after
// the colon aligns the values of the three version lines.
const char kVersionLine[] = "zemractl version:             Vazerazuro 1.2.5-85.gbf28c6f2.001\n";


// ---- the command tree, without a service ----

struct TreeCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_prefix;   // standard output starts with this
  std::string out_has;      // ... and contains this
  std::string err_prefix;   // standard error starts with this ("" = must be empty)
  // PrintTo makes gtest show the case name in failure messages instead of a byte dump of the
  // struct.
  friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

// Run adds no --daemon-port, so these cases check only what the command tree decides; no server is
// started for them.
class TreeTest : public ClientTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TreeTest, OutputAndStatus) {
  const TreeCase& c = GetParam();
  RunResult r = Run(c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_TRUE(StartsWith(r.out, c.out_prefix)) << r.out;
  // An empty out_has is found at position 0 of any output, so cases with "" check only the prefix.
  EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  if (c.err_prefix.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_TRUE(StartsWith(r.err, c.err_prefix)) << r.err;
  }
}

// The statuses separate two kinds of error. Words and flags that are refused give 3 with usage. A
// port that parses but is rejected (0, 70000) gives 1 without usage, while "abc" fails parsing and
// gives 3 with usage. OverlongArgument counts the 5000-byte value as argument 3 and quotes only
// its first 24 bytes plus "...".
INSTANTIATE_TEST_SUITE_P(
    Client, TreeTest,
    ::testing::Values(
        TreeCase{"NoArguments", {}, 0, "Welcome to Vazerazuro Management Tool\n", "Available Commands:", ""},
        TreeCase{"UnknownWord", {"foo"}, 3, "Unknown command foo\n", "", "Usage:\n  zemractl [flags]"},
        TreeCase{"MixedCaseWord", {"LIST", "pd"}, 3, "Unknown command LIST\n", "", "Usage:"},
        // Global flags before the command words apply as after them.
        TreeCase{"GlobalFlagFirst", {"--daemon-port", "0", "version"}, 1, "", "",
                 "Zemractl version failed: Invalid ZEMRA daemon port\n"},
        TreeCase{"GlobalFlagWithValueFirst", {"--daemon-port=70000", "--verbosity", "version"}, 1, "", "",
                 "Zemractl version failed: Invalid ZEMRA daemon port\n"},
        TreeCase{"UnknownFlagFirst", {"--bogus", "list", "pd"}, 3, "Unknown command --bogus\n", "", "Usage:"},
        TreeCase{"GlobalFlagsThenUnknownWord", {"--format", "json", "lst"}, 3, "Unknown command lst\n", "", "Usage:"},
        // A mistyped word below the root is refused as at the root.
        TreeCase{"UnknownSubcommand", {"delete", "pdd", "0"}, 3, "Unknown command pdd\n", "",
                 "Usage:\n  zemractl delete [command]"},
        TreeCase{"UnknownListWord", {"list", "foo"}, 3, "Unknown command foo\n", "", "Usage:"},
        TreeCase{"ExtraArgument", {"version", "extra"}, 3, "", "",
                 "Zemractl version failed: Unexpected argument(s): extra (version takes at most 0)\nUsage:"},
        TreeCase{"OverlongArgument", {"version", "--format", std::string(5000, 'x')}, 3, "", "",
                 "Zemractl version failed: Argument 3 (\"xxxxxxxxxxxxxxxxxxxxxxxx...\") is too long: 5000 bytes, "
                 "at most 4096\nUsage:"},
        TreeCase{"EditHelpExampleWorks", {"edit", "--help"}, 0, "Edit a ZEMRA component setting.\n",
                 "zemractl edit config sed file keys.txt", ""},
        TreeCase{"CompletionHelpNamesTheProgram", {"completion", "--help"}, 0, "To load completions:\n",
                 "$ source <(zemractl completion bash)", ""},
        TreeCase{"ShortHelpFlagFirst", {"-h"}, 0, "Welcome to Vazerazuro Management Tool\n", "Available Commands:", ""},
        TreeCase{"HelpFlagFirst", {"--help"}, 0, "Welcome to Vazerazuro Management Tool\n", "Available Commands:", ""},
        TreeCase{"RootWordWithoutSubcommand", {"create"}, 0, "Create a RAID component.\n",
                 "zemractl create [command]", ""},
        TreeCase{"AliasOfRootWord", {"crt"}, 0, "Create a RAID component.\n", "Aliases:\n  create, c, cre, crt", ""},
        TreeCase{"HelpOfObjectCommand", {"list", "pd", "--help"}, 0, "List physical drives\n",
                 "zemractl list physical_drive [flags]", ""},
        TreeCase{"AliasesReachTheSameCommand", {"ls", "pd", "-h", "--format", "json"}, 0, "List physical drives\n",
                 "-l, --locating", ""},
        TreeCase{"HelpFlag", {"version", "--help"}, 0,
                 "Print the client version information for the current context.\n", "Global Flags:", ""},
        TreeCase{"UpdateHasNoSubcommandAlias", {"u", "mount_dependency", "--help"}, 0,
                 "Update mount dependency systemd config files\n", "", ""},
        TreeCase{"CompletionWithoutShell", {"completion"}, 3, "", "",
                 "Zemractl completion failed: Requires exactly one shell (bash, zsh or fish), received 0 "
                 "argument(s)\nUsage:"},
        TreeCase{"CompletionOtherShell", {"completion", "powershell"}, 3, "", "",
                 "Zemractl completion failed: Unsupported shell powershell (expects bash, zsh or fish)\nUsage:"},
        TreeCase{"CompletionTwoShells", {"completion", "bash", "zsh"}, 3, "", "",
                 "Zemractl completion failed: Requires exactly one shell (bash, zsh or fish), received 2 "
                 "argument(s)\nUsage:"},
        TreeCase{"PortZero", {"version", "--daemon-port", "0"}, 1, "", "",
                 "Zemractl version failed: Invalid ZEMRA daemon port\n"},
        TreeCase{"PortTooHigh", {"version", "--daemon-port", "70000"}, 1, "", "",
                 "Zemractl version failed: Invalid ZEMRA daemon port\n"},
        TreeCase{"PortNotANumber", {"version", "--daemon-port", "abc"}, 3, "", "",
                 "Zemractl version failed: invalid argument \"abc\" for \"--daemon-port\" flag: parsing \"abc\": "
                 "invalid syntax\nUsage:\n  zemractl version [flags]"},
        TreeCase{"OwnIntegerFlagShortMessage", {"list", "pd", "--dg-id", "x"}, 3, "", "",
                 "List physical drive failed: invalid argument \"x\" for \"-d, --dg-id\" flag\nUsage:"},
        TreeCase{"UnknownFlag", {"version", "--bogus"}, 3, "", "",
                 "Zemractl version failed: unknown flag: --bogus\nUsage:"},
        TreeCase{"FlagNeedsValue", {"list", "ev", "--severity"}, 3, "", "",
                 "List event failed: flag needs an argument: --severity\nUsage:"}),
    [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.name); });

TEST_F(ClientTest, FlagErrorWithJsonFormatWritesTheRecord) {
  RunResult r = Run({"list", "pd", "--format", "json", "--daemon-port", "abc"});
  EXPECT_EQ(r.status, 3);
  // parse throws on stdout that is not JSON, so this line also checks that a record was written at
  // all.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["ErrorCode"], 3);
  EXPECT_EQ(j["Result"], nullptr);
  EXPECT_TRUE(StartsWith(r.err, "List physical drive failed: invalid argument \"abc\"")) << r.err;
}

// RunOnService appends --daemon-port at the end, leaving --format json before the command words.
// ErrorCode 0 in the parsed record shows that this leading global flag reached list pd.
TEST_F(ClientTest, GlobalFlagsBeforeTheCommandWordsReachTheCommand) {
  RunResult r = RunOnService({"--format", "json", "list", "pd"});
  EXPECT_EQ(r.status, 0) << r.err;
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["ErrorCode"], 0);
}

// Help reached by an alias must be byte-identical to help reached by the full words, at two
// different depths.
TEST_F(ClientTest, AliasesPrintTheSameHelp) {
  RunResult a = Run({"ls", "pd", "--help"});
  RunResult b = Run({"list", "physical_drive", "--help"});
  EXPECT_EQ(a.out, b.out);
  RunResult c = Run({"desc", "cc", "--help"});
  RunResult d = Run({"describe", "consistency_check", "--help"});
  EXPECT_EQ(c.out, d.out);
}

// ---- the client log ----

TEST_F(ClientTest, LogHasOneLinePerExecutedCommandLine) {
  // Two runs get past parsing and fail with status 1; these are executed and logged. The refused
  // word and the flag error below exit with 3 and must add no line.
  ASSERT_EQ(Run({"version", "--daemon-port", "0"}).status, 1);
  ASSERT_EQ(Run({"version", "--daemon-port", "70000", "--verbosity"}).status, 1);
  ASSERT_EQ(Run({"foo"}).status, 3);                             // refused: no line
  ASSERT_EQ(Run({"list", "pd", "--dg-id", "x"}).status, 3);      // flag error: no line
  std::string log = ReadFile(LogFile());
  // Each line has a millisecond timestamp, [INFO], zemractl[pid] and then the command line as
  // given, including the binary path. Group 1 captures the pid and group 2 the command line.
  std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] zemractl\[(\d+)\] (.*))");
  std::vector<std::string> lines, pids;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    pids.push_back(m[1]);
    lines.push_back(m[2]);
  }
  // Exactly two lines prove the refused runs wrote nothing.
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0], std::string(ZEMRACTL_BIN) + " version --daemon-port 0");
  EXPECT_EQ(lines[1], std::string(ZEMRACTL_BIN) + " version --daemon-port 70000 --verbosity");
  // Each run is its own process, so equal pids would mean one line was written twice.
  EXPECT_NE(pids[0], pids[1]);
}

TEST_F(ClientTest, UnwritableLogDoesNotStopTheCommand) {
  // A file where the log folder should be: the folder cannot be created.
  std::ofstream(pf_ / "Vazerazuro" / "logs") << "not a folder";
  // With the service down, version falls back to the installed program; without it, the command
  // would fail with status 2.
  InstallServiceProgram();
  RunResult r = Run({"version", "--daemon-port", DownServicePort()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The log failure is reported on stderr, but status 0 and the success line show the command
  // still ran.
  EXPECT_NE(r.err.find("write error:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Zemractl version successfully.\n"), std::string::npos) << r.err;
}

// ---- version ----

TEST_F(ClientTest, VersionFromRunningService) {
  // The server reports this kernel driver version; the test checks where it appears in the third
  // output line.
  int port = StartServer({{"ZEMRA_TEST_KMOD_VERSION", "0.9.1"}});
  RunResult r = Run({"version", "--daemon-port", std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Zemractl version successfully.\n");
  EXPECT_EQ(r.out, std::string(kVersionLine) +
                       "zemra_server version:         Vazerazuro 1.2.5-85.gbf28c6f2.001\n"
                       "zemra kernel driver version:  0.9.1\n");
}

// Text that comes over the API must not drive the terminal; JSON keeps it
// exactly, escaped.
TEST_F(ClientTest, VersionTextFromServiceHasNoControlSequences) {
  // Each ESC-introduced sequence is dropped whole, including the "title" text inside it, and so
  // are the BEL and the trailing CR. What remains in text output is "0.9" + ".1" = "0.9.1".
  int port = StartServer({{"ZEMRA_TEST_KMOD_VERSION", "0.9\x1b[2J\x1b]0;title\x07.1\r"}});
  RunResult r = Run({"version", "--daemon-port", std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kVersionLine) +
                       "zemra_server version:         Vazerazuro 1.2.5-85.gbf28c6f2.001\n"
                       "zemra kernel driver version:  0.9.1\n");
  RunResult j = Run({"version", "--daemon-port", std::to_string(port), "--format", "json"});
  auto doc = nlohmann::ordered_json::parse(j.out);
  // The JSON record keeps the same value byte for byte, escaped rather than stripped.
  EXPECT_EQ(doc["Result"]["ZemraKernelDriverVersion"], "0.9\x1b[2J\x1b]0;title\x07.1\r");
}

// A server given no ZEMRA_TEST_KMOD_VERSION reports an empty kernel driver version. The record is
// indented by four spaces, with the keys in the order shown.
TEST_F(ClientTest, VersionJsonFromRunningService) {
  int port = StartServer();
  RunResult r = Run({"version", "--daemon-port", std::to_string(port), "--format", "json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Zemractl version successfully.\n");
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"ZemraCtlVersion\": \"Vazerazuro 1.2.5-85.gbf28c6f2.001\",\n"
            "        \"ZemraServerVersion\": \"Vazerazuro 1.2.5-85.gbf28c6f2.001\",\n"
            "        \"ZemraKernelDriverVersion\": \"\"\n    }\n}\n");
}

TEST_F(ClientTest, VersionFallsBackToTheServiceProgram) {
  // The symlink points to the test server binary; ZEMRA_TEST_VERSION_TEXT sets what it prints for
  // -v.
  InstallServiceProgram();
  // The service does not answer, so the program is asked with -v.
  RunResult r = Run({"version", "--daemon-port", DownServicePort()},
                    {{"ZEMRA_TEST_VERSION_TEXT", "Vazerazuro 1.2.5-85.gbf28c6f2.001\r\nbuilt today\n"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The program's text is shown unchanged, CRLF included. Its trailing "\n" plus the client's line
  // end gives "\n\n". The driver version is empty because no service answered.
  EXPECT_EQ(r.out, std::string(kVersionLine) +
                       "zemra_server version:         Vazerazuro 1.2.5-85.gbf28c6f2.001\r\nbuilt today\n\n"
                       "zemra kernel driver version:  \n");
}

TEST_F(ClientTest, VersionFallbackOutputIsShownAsReceived) {
  InstallServiceProgram();
  std::map<std::string, std::string> env = {{"ZEMRA_TEST_VERSION_TEXT", "v1 <b>&\t\x01x"}};
  std::string port = DownServicePort();
  // On the fallback path, the unknown format "xml" is not refused; the text layout is printed.
  RunResult r = Run({"version", "--daemon-port", port, "--format", "xml"}, env);  // format not checked
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Zemractl version successfully.\n");
  EXPECT_EQ(r.out, std::string(kVersionLine) +
                       "zemra_server version:         v1 <b>&\t\x01x\n"
                       "zemra kernel driver version:  \n");
  RunResult j = Run({"version", "--daemon-port", port, "--format", "json"}, env);
  EXPECT_EQ(j.err, "Zemractl version successfully.\n");
  EXPECT_NE(j.out.find("\"ZemraServerVersion\": \"v1 \\u003cb\\u003e\\u0026\\t\\u0001x\",\n"),
            std::string::npos)
      << j.out;
  auto doc = nlohmann::ordered_json::parse(j.out);
  EXPECT_EQ(doc["Result"]["ZemraKernelDriverVersion"], "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["Result"].items()) keys.push_back(k);
  // The Result keys must keep this order, which is why the document is parsed as ordered_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"ZemraCtlVersion", "ZemraServerVersion", "ZemraKernelDriverVersion"}));
}

TEST_F(ClientTest, VersionFallbackFailures) {
  // One down service serves all three runs; only the installed program changes between them.
  std::string port = DownServicePort();
  // No program is installed yet, so the fallback fails with status 2, and the JSON record carries
  // ErrorCode 2.
  RunResult missing = Run({"version", "--daemon-port", port, "--format", "json"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(StartsWith(missing.err, "Zemractl version failed: ")) << missing.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(missing.out)["ErrorCode"], 2);

  InstallScript("echo broken; exit 1");
  RunResult failing = Run({"version", "--daemon-port", port});
  EXPECT_EQ(failing.status, 2);
  // The message joins the program's exit status with what it printed ("broken").
  EXPECT_EQ(failing.err, "Zemractl version failed: exit status 1: broken\n");
  EXPECT_EQ(failing.out, "");

  // The script kills its own shell with SIGTERM, so the fallback reports the signal instead of an
  // exit status.
  InstallScript("kill -TERM $$");
  RunResult killed = Run({"version", "--daemon-port", port});
  EXPECT_EQ(killed.status, 2);
  EXPECT_EQ(killed.err, "Zemractl version failed: signal: terminated\n");
}

TEST_F(ClientTest, ServiceWithWrongPingAnswerCountsAsDown) {
  // A wrong Ping reply counts as down even though a server listens, so version falls back to the
  // script's output.
  int port = StartServer({{"ZEMRA_TEST_BAD_PING", "1"}});
  InstallScript("echo from-program");
  RunResult r = Run({"version", "--daemon-port", std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("zemra_server version:         from-program\n"), std::string::npos) << r.out;
}

// code is what the server answers, shell_status the exit status expected, and usage whether stderr
// must contain "Usage:".
struct ServiceCodeCase {
  const char* name;
  int code;
  int shell_status;
  bool usage;
  friend void PrintTo(const ServiceCodeCase& c, std::ostream* os) { *os << c.name; }
};

class ServiceCodeTest : public ClientTest, public ::testing::WithParamInterface<ServiceCodeCase> {};

TEST_P(ServiceCodeTest, ExitStatusIsTheServiceCode) {
  const ServiceCodeCase& c = GetParam();
  int port = StartServer({{"ZEMRA_TEST_VERSION_CODE", std::to_string(c.code)},
                          {"ZEMRA_TEST_VERSION_MESSAGE", "refused now"}});
  RunResult r = Run({"version", "--daemon-port", std::to_string(port)});
  // The service code passes through as the exit status.
  EXPECT_EQ(r.status, c.shell_status);
  EXPECT_TRUE(StartsWith(r.err, "Zemractl version failed: refused now\n")) << r.err;
  // Usage text follows the message only for the case that expects it.
  EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << r.err;
  EXPECT_EQ(r.out, "");
  RunResult j = Run({"version", "--daemon-port", std::to_string(port), "--format", "json"});
  // The JSON record carries the service's code unchanged.
  EXPECT_EQ(nlohmann::ordered_json::parse(j.out)["ErrorCode"], c.code);
}

// Only InvalidArgument (3) adds usage; the other codes print just the service message.
INSTANTIATE_TEST_SUITE_P(Client, ServiceCodeTest,
                         ::testing::Values(ServiceCodeCase{"InvalidArgument", 3, 3, true},
                                           ServiceCodeCase{"NotFound", 5, 5, false},
                                           ServiceCodeCase{"FailedPrecondition", 9, 9, false},
                                           ServiceCodeCase{"Unavailable", 14, 14, false},
                                           ServiceCodeCase{"Internal", 13, 13, false}),
                         [](const ::testing::TestParamInfo<ServiceCodeCase>& i) {
                           return std::string(i.param.name);
                         });

// ---- completion ----

TEST_F(ClientTest, BashScriptIsValidAndCompletes) {
  // The script is first checked for syntax with bash -n, and then its completion function is
  // driven directly, without an interactive shell.
  RunResult gen = Run({"completion", "bash"});
  ASSERT_EQ(gen.status, 0);
  fs::path script = dir_ / "zemractl.bash";
  std::ofstream(script) << gen.out;
  RunResult syntax = RunProgram({"/bin/bash", "-n", script.string()});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  auto complete = [&](const std::string& words, int cword) {
    // The command sources the script, sets the words and the 0-based index of the word being
    // completed, calls __zemractl_complete, and prints COMPREPLY one entry per line.
    std::string cmd = "source '" + script.string() + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                      std::to_string(cword) + "; __zemractl_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return RunProgram({"/bin/bash", "-c", cmd});
  };
  // The first word is the quoted path of the built binary, so the script calls that binary to get
  // candidates.
  std::string bin = std::string("'") + ZEMRACTL_BIN + "'";
  EXPECT_EQ(complete(bin + " li", 1).out, "list\n");
  EXPECT_EQ(complete(bin + " ls p", 2).out, "physical_drive\n");
  EXPECT_EQ(complete(bin + " completion ''", 2).out, "bash\nzsh\nfish\n");
  // Index 3 points at "--fr", so only matching flags of list pd are offered.
  EXPECT_EQ(complete(bin + " list pd --fr", 3).out, "--free\n");
}

TEST_F(ClientTest, CompletionRequestProtocol) {
  // The __complete form prints name and description separated by a tab, then the ":4" directive
  // line; stderr names the directive.
  RunResult r = Run({"__complete", "list", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "drive_group\tList drive groups\nevent\tList events\nnvme_drive\tList NVMe drives\n"
            "physical_drive\tList physical drives\nvirtual_drive\tList virtual drives\n:4\n");
  EXPECT_EQ(r.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  RunResult nodesc = Run({"__completeNoDesc", "start", "cc", ""});
  EXPECT_EQ(nodesc.out, "manual_task\n:4\n");
  // Completion requests are not logged as commands.
  EXPECT_FALSE(fs::exists(LogFile()));
}

// The zsh and fish scripts, checked by the shell itself where it is installed.
TEST_F(ClientTest, ZshScriptIsValidAndCompletes) {
  RunResult gen = Run({"completion", "zsh"});
  ASSERT_EQ(gen.status, 0);
  EXPECT_TRUE(StartsWith(gen.out, "#compdef zemractl\n")) << gen.out;
  // The #compdef header is checked even where zsh is missing; the skip comes after it.
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  fs::path script = dir_ / "_zemractl";
  std::ofstream(script) << gen.out;
  RunResult syntax = RunProgram({"/usr/bin/zsh", "-n", script.string()});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  // The completion function, outside a completion widget: _describe and
  // _files print what they are given.
  auto complete = [&](const std::string& words, int current) {
    // The stubs replace the completion system. _describe prints the array named by its fourth
    // argument, then "opts:" and any further arguments; _files prints FILES, so file completion
    // would show.
    std::string cmd = "compdef() { :; }; _describe() { print -rl -- \"${(@P)4}\"; print -r -- \"opts:${@[5,-1]}\"; };"
                      " _files() { print FILES; }; source '" + script.string() + "'; words=(" + words +
                      "); CURRENT=" + std::to_string(current) + "; _zemractl";
    return RunProgram({"/usr/bin/zsh", "-f", "-c", cmd});
  };
  std::string bin = std::string("'") + ZEMRACTL_BIN + "'";
  // CURRENT counts from 1 in zsh, so "li" is word 2 here, where bash used index 1.
  EXPECT_EQ(complete(bin + " li", 2).out, "list:List RAID component\nopts:\n");
  EXPECT_EQ(complete(bin + " ls p", 3).out, "physical_drive:List physical drives\nopts:\n");
  EXPECT_EQ(complete(bin + " completion ''", 3).out, "bash\nzsh\nfish\nopts:\n");
}

TEST_F(ClientTest, FishScriptIsValidAndCompletes) {
  RunResult gen = Run({"completion", "fish"});
  ASSERT_EQ(gen.status, 0);
  EXPECT_NE(gen.out.find("__complete"), std::string::npos);
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  fs::path script = dir_ / "zemractl.fish";
  std::ofstream(script) << gen.out;
  RunResult syntax = RunProgram({"/usr/bin/fish", "--no-execute", script.string()});
  EXPECT_EQ(syntax.status, 0) << syntax.err;

  auto complete = [&](const std::string& line) {
    // PATH puts the build directory first, so "zemractl" resolves to the built binary. HOME points
    // at the temporary folder and --no-config skips user configuration.
    return RunProgram({"/usr/bin/fish", "--no-config", "-c",
                       "source '" + script.string() + "'; complete -C '" + line + "'"},
                      {{"PATH", fs::path(ZEMRACTL_BIN).parent_path().string() + ":/usr/bin:/bin"},
                       {"HOME", dir_.string()}});
  };
  EXPECT_EQ(complete("zemractl li").out, "list\tList RAID component\n");
  EXPECT_EQ(complete("zemractl list pd --fr").out, "--free\tList unused PDs\n");
  // The expected shells are in alphabetical order here, unlike the bash and zsh cases.
  EXPECT_EQ(complete("zemractl completion ").out, "bash\nfish\nzsh\n");
}

}  // namespace
}  // namespace zemractl_test
