/*
 * Tests the restore code at two levels. Unit tests trace AreaOffset, ParseSelection, UuidText and
 * HasMagic, and WriteFileAtomically failing part-way in a child process. The RestoreCommand
 * fixture builds a simulated host whose disks carry copies with different timestamps, damage and
 * block lengths. It points ProgramFiles, TZ and ZEMRA_HOST at its temporary folder, captures the
 * output streams and runs whole command lines through the root command, checking printed text,
 * exit codes and the written file. Set records each environment variable's old value so TearDown
 * can restore it.
 */
#include "zemractl/internal/subcmd/restore/restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <zlib.h>

#include "hostsim/testing.h"
#include "hostsim/win_cfgmgr.h"
#include "zemractl/cmd/zemractl/root.h"
#include "zemractl/internal/subcmd/restore/test_images.h"
#include "zemractl/internal/subcmd/restore/windowslib/windowslib.h"
#include "zemractl/internal/zmlog/zmlog.h"
#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::restore {
namespace {

namespace fs = std::filesystem;
using hostsim::json;
using testing::kMiB;

// Reads the file as raw bytes so contents can be compared exactly.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each offset is the size rounded down to whole 4 KiB, less 64 MiB. 131075 blocks of 1024 bytes
// round to 131072 (k = 4), 128 MiB, giving 64 MiB, while 32769 blocks of 4096 keep the extra block
// and give 64 MiB + 4096.
TEST(RestoreArea, OffsetByBlockLength) {
  struct {
    uint64_t blocks;
    uint32_t length;
    uint64_t offset;
  } cases[] = {
      {(128 * kMiB) / 512, 512, 64 * kMiB},
      {(128 * kMiB) / 512 + 7, 512, 64 * kMiB},  // partial 4 KiB at the end: left out
      {(128 * kMiB) / 512 + 8, 512, 64 * kMiB + 4096},
      {(128 * kMiB) / 4096 + 1, 4096, 64 * kMiB + 4096},
      {(128 * kMiB) / 1024 + 3, 1024, 64 * kMiB},
  };
  for (const auto& c : cases) EXPECT_EQ(AreaOffset(c.blocks, c.length), c.offset) << c.blocks << "x" << c.length;
}

// v starts at 77, so each case also proves ParseSelection writes value: 0 for a rejected word, the
// nearest bound for an out-of-range one; "08" fails because a leading 0 means octal.
TEST(RestoreSelection, IntegerLiterals) {
  struct {
    const char* word;
    bool ok;
    int64_t value;
  } cases[] = {
      {"1", true, 1},      {"0x1", true, 1},     {"0X1f", true, 31},   {"0b11", true, 3},
      {"0o17", true, 15},  {"017", true, 15},    {"0", true, 0},       {"+2", true, 2},
      {"-3", true, -3},    {"1_0", true, 10},    {"0x_1", true, 1},    {"511", true, 511},
      {"-512", true, -512}, {"abc", false, 0},   {"", false, 0},       {"08", false, 0},
      {"0x", false, 0},    {"_1", false, 0},     {"1__0", false, 0},   {"1_", false, 0},
      {"1.5", false, 0},   {"512", false, 511},  {"-513", false, -512}, {"99999999999999999999", false, 511},
  };
  for (const auto& c : cases) {
    int64_t v = 77;
    EXPECT_EQ(ParseSelection(c.word, &v), c.ok) << c.word;
    EXPECT_EQ(v, c.value) << c.word;
  }
}

TEST(RestoreHeader, UuidTextAndMagicAnywhere) {
  uint8_t b[16];
  // Bytes 0 to 15 in order show UuidText keeps the stored byte order.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(UuidText(b), "00010203-0405-0607-0809-0a0b0c0d0e0f");

  std::string block(4096, '\0');
  block.replace(1, 15, "ZemraWorx Magic");  // one byte late: still found
  EXPECT_TRUE(HasMagic(DecodeHeader(reinterpret_cast<const uint8_t*>(block.data()))));
  block.assign(4096, '\0');
  block.replace(2, 15, "ZemraWorx Magic");  // no longer within the 16 bytes
  EXPECT_FALSE(HasMagic(DecodeHeader(reinterpret_cast<const uint8_t*>(block.data()))));
}

TEST(RestoreWrite, FailedWriteKeepsTheOldFile) {
  char t[] = "/tmp/zemractl_restore_w_XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  fs::path dir = t;
  fs::path file = dir / "zemra.conf";
  std::ofstream(file) << "old";
  // The fork confines the file size limit to the child. Ignoring SIGXFSZ makes the over-limit
  // write return an error instead of killing the child, which exits 0 only when the failure was
  // reported.
  pid_t pid = fork();
  if (pid == 0) {
    // A file size limit makes the write fail half-way.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    Error e = WriteFileAtomically(file.string(), std::string(1 << 20, 'x'));
    _exit(e.ok() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadAll(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

  // A later successful write replaces the content and leaves the file readable and writable by the
  // owner only.
  ASSERT_TRUE(WriteFileAtomically(file.string(), "new").ok());
  EXPECT_EQ(ReadAll(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

// The simulated virtual NVMe adapter is a storage-port device without a
// driver description: the driver switch says so and goes on.
const char kAdapterLine[] = "SetupDiGetDeviceProperty() failed. err=Element not found.\n";

// A machine with one copy per disk, different timestamps and damaged ones.
class RestoreCommand : public ::testing::Test {
 protected:
  // ProgramFiles points into the temporary folder so the restored file lands at Conf(), and
  // TZ=UTC0 with tzset fixes the times TimeText prints.
  void SetUp() override {
    char t[] = "/tmp/zemractl_restore_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    fs::create_directories(dir_ / "pf" / "Vazerazuro" / "conf");
    Set("ProgramFiles", (dir_ / "pf").string());
    Set("TZ", "UTC0");
    tzset();

    json m = hostsim::basic_machine();
    auto disk = [&](const std::string& id, uint64_t size, uint32_t block) {
      hostsim::add_scsi_disk(m, {{"id", id}, {"size", size}})["block_length"] = block;
    };
    // As the expected output shows, the disks become PhysicalDrive0 to 8 in the order added and
    // the NVMe drive becomes 9. len0 and len8192 are refused by block length, blank has no copy,
    // and small's 32 MiB cannot hold the 64 MiB tail.
    disk("d4096", 256 * kMiB, 4096);
    disk("d512", 192 * kMiB + 1536, 512);  // not a whole 4 KiB
    disk("badhdr", 128 * kMiB, 512);
    disk("badbody", 128 * kMiB, 512);
    disk("len0", 128 * kMiB, 0);
    disk("len8192", 128 * kMiB, 8192);
    disk("blank", 128 * kMiB, 512);
    disk("tie", 128 * kMiB, 512);
    disk("small", 32 * kMiB, 512);
    nvme_ = hostsim::add_nvme_drive(m, 0, 512 * kMiB);  // on the service's driver: no disk yet
    host_ = std::make_unique<hostsim::ScopedHost>(m);
    Set("ZEMRA_HOST", host_->dir().string());

    using testing::SampleConfig;
    using testing::WriteCopy;
    // Timestamps 1000, 3000, 3000 and 2000 on the four valid copies make d512 and tie equally
    // newest; --auto must take d512, the earlier.
    WriteCopy(**host_, "d4096", 1000, SampleConfig(5, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull));
    newest_ = SampleConfig(9, 1, 2);
    (*newest_.mutable_pd_id_map())[3] = "nqn.newest";
    // A field of a later release: kept through the restore.
    newest_body_ = newest_.SerializeAsString() + std::string("\x98\x06\x01", 3);
    // The restored file must equal newest_body_ byte for byte, so the extra field must survive the
    // parse and the second serialization.
    testing::WriteImage(**host_, "d512", zemra::build_meta_header(3000, 1, 2, newest_body_), newest_body_);
    {
      auto c = SampleConfig(7, 3, 4);
      std::string body = c.SerializeAsString();
      std::string h = zemra::build_meta_header(5000, 3, 4, body);
      // Byte 40 is the first UUID byte, so the stored header CRC no longer matches.
      h[40] ^= 1;  // the UUID changed after the header CRC was taken
      testing::WriteImage(**host_, "badhdr", h, body);
      std::string bad = body;
      bad[0] ^= 0x40;
      // The header is built over the intact body, so only the body CRC fails.
      testing::WriteImage(**host_, "badbody", zemra::build_meta_header(6000, 3, 4, body), bad);
      // A valid copy that is never read, since block length 0 is refused before any seek.
      testing::WriteImage(**host_, "len0", zemra::build_meta_header(7000, 3, 4, body), body);
    }
    WriteCopy(**host_, "tie", 3000, SampleConfig(11, 5, 6));
    WriteCopy(**host_, nvme_, 2000, SampleConfig(12, 7, 8));

    zmlog::New((dir_ / "zemractl.log").string());
    zmoutput::SetStreams(&out_, &err_);
  }
  // Streams and input are reset and the host released before the environment is restored and the
  // folder removed.
  void TearDown() override {
    zmoutput::SetStreams(nullptr, nullptr);
    zmoutput::SetInput(nullptr);
    host_.reset();
    for (auto& [k, v] : saved_) {
      if (v.has_value()) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    tzset();
    fs::remove_all(dir_);
  }
  // Only a key's first old value is kept, so several Sets of one key in a test still restore the
  // value from before the test.
  void Set(const std::string& k, const std::string& v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(k.c_str(), v.c_str(), 1);
  }
  // Each call feeds input as the prompt stream, clears the captured output and builds a fresh root
  // command, so no flag or option carries over between calls.
  int Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    zmoutput::SetInput(&in);
    out_.str("");
    err_.str("");
    auto root = NewRootCmd({"zemractl"});
    int code = ExecuteCommandLine(*root, args);
    zmoutput::SetInput(nullptr);
    return code;
  }
  fs::path Conf() const { return dir_ / "pf" / "Vazerazuro" / "conf" / "zemra.conf"; }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<hostsim::ScopedHost> host_;
  std::string nvme_;
  ::zmapi::ZemraConfig newest_;
  std::string newest_body_;
  std::ostringstream out_, err_;
};

TEST_F(RestoreCommand, AutoTakesTheNewestCopy) {
  ASSERT_EQ(Run({"restore", "config", "--auto"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            std::string(kAdapterLine) +
            "Found the following configs:\n"
            "0: Device \\\\.\\PhysicalDrive0, UUID 00010203-0405-0607-0809-0a0b0c0d0e0f, Epoch 5, Time "
            "1970-01-01 00:16:40 +0000 UTC\n"
            "1: Device \\\\.\\PhysicalDrive1, UUID 01000000-0000-0000-0200-000000000000, Epoch 9, Time "
            "1970-01-01 00:50:00 +0000 UTC\n"
            "2: Device \\\\.\\PhysicalDrive7, UUID 05000000-0000-0000-0600-000000000000, Epoch 11, Time "
            "1970-01-01 00:50:00 +0000 UTC\n"
            "3: Device \\\\.\\PhysicalDrive9, UUID 07000000-0000-0000-0800-000000000000, Epoch 12, Time "
            "1970-01-01 00:33:20 +0000 UTC\n"
            "Automatically selected 1: Device \\\\.\\PhysicalDrive1, UUID 01000000-0000-0000-0200-000000000000, "
            "Epoch 9, Time 1970-01-01 00:50:00 +0000 UTC\n"
            "Restore to " + Conf().string() + "\n");
  // Each damaged or unsuitable drive gets its own skip line on the error stream, while the listing
  // and the choice go to standard output.
  std::string err = err_.str();
  EXPECT_NE(err.find("Skip \\\\.\\PhysicalDrive2: header CRC mismatch ("), std::string::npos) << err;
  EXPECT_NE(err.find("Skip \\\\.\\PhysicalDrive3: config CRC mismatch ("), std::string::npos) << err;
  EXPECT_NE(err.find("Skip \\\\.\\PhysicalDrive4: unsupported block length 0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Skip \\\\.\\PhysicalDrive5: unsupported block length 8192\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Skip \\\\.\\PhysicalDrive6: no config found\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Skip \\\\.\\PhysicalDrive8: disk too small"), std::string::npos) << err;
  // The success message must be the last thing printed.
  EXPECT_TRUE(err.size() >= 40 && err.substr(err.size() - 40) == "Restore config zemra.conf successfully.\n") << err;

  // The file is the chosen copy's body, owner-only.
  EXPECT_EQ(ReadAll(Conf()), newest_body_);
  EXPECT_EQ(fs::status(Conf()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The NVMe controller was given the standard driver, so its disk was read.
  auto installs = (*host_)->journal().entries("DiInstallDevice");
  // The driver switch installs exactly one driver, on the NVMe controller, without error.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["driver"], "Standard NVM Express Controller");
  EXPECT_EQ(installs[0]["error"], 0);
}

TEST_F(RestoreCommand, CrcMismatchShowsComputedThenStored) {
  ASSERT_EQ(Run({"restore", "config", "-a"}), 0);
  // Stored CRCs are those of the intact header and body.
  auto c = testing::SampleConfig(7, 3, 4);
  std::string body = c.SerializeAsString();
  std::string h = zemra::build_meta_header(6000, 3, 4, body);
  uint32_t stored = static_cast<uint8_t>(h[60]) | static_cast<uint8_t>(h[61]) << 8 |
                    static_cast<uint8_t>(h[62]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(h[63])) << 24;
  std::string bad = body;
  bad[0] ^= 0x40;
  uint32_t computed =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bad.data()), static_cast<uInt>(bad.size())));
  // The message shows the computed CRC first, then the stored one.
  EXPECT_NE(err_.str().find("config CRC mismatch (" + std::to_string(computed) + " != " + std::to_string(stored) +
                            ")\n"),
            std::string::npos)
      << err_.str();
}

TEST_F(RestoreCommand, NumberedChoiceAndConfirmation) {
  // "0x400" is 1024, beyond the 10-bit range, so it is an invalid selection; "1\n\n" picks a copy
  // and then answers with Enter, the default N.
  struct {
    const char* input;
    int code;
    std::string last_line;
    bool written;
  } cases[] = {
      {"0x1\ny\n", 0, "Restore config zemra.conf successfully.", true},
      {"1\nY\n", 0, "Restore config zemra.conf successfully.", true},
      {"abc\n", 9, "Restore config failed: Invalid selection: abc", false},
      {"4\n", 9, "Restore config failed: Invalid selection: 4", false},
      {"-1\n", 9, "Restore config failed: Invalid selection: -1", false},
      // Enter, or the end of input, cancels.
      {"\n", 1, "Restore config failed: operation canceled", false},
      {"", 1, "Restore config failed: operation canceled", false},
      {"0x400\n", 9, "Restore config failed: Invalid selection: 0x400", false},
      {"1\n\n", 1, "Restore config failed: operation canceled", false},
      {"1\nn\n", 1, "Restore config failed: operation canceled", false},
      {"1\nyes\n", 9, "Restore config failed: Unknown answer: yes", false},
  };
  for (const auto& c : cases) {
    // The file is reset to "old" before each case, so a case that must not write can be told
    // apart.
    std::ofstream(Conf()) << "old";
    EXPECT_EQ(Run({"restore", "conf"}, c.input), c.code) << c.input;
    std::string err = err_.str();
    EXPECT_TRUE(err.size() > c.last_line.size() &&
                err.substr(err.size() - c.last_line.size() - 1) == c.last_line + "\n")
        << c.input << err;
    EXPECT_EQ(ReadAll(Conf()), c.written ? newest_body_ : "old") << c.input;
    // Every case reaches the selection prompt, whose range 0-3 covers the four valid copies.
    EXPECT_NE(out_.str().find("Please select one config to restore (0-3): "), std::string::npos);
  }
  EXPECT_NE(out_.str().find("Restore to " + Conf().string() + " (y/N)?: "), std::string::npos) << out_.str();
}

TEST_F(RestoreCommand, RefusalsAndNoCopy) {
  // An extra argument is a syntax error, with exit code 3.
  EXPECT_EQ(Run({"restore", "config", "extra"}), 3);
  EXPECT_EQ(err_.str().substr(0, 45), "Restore config failed: Requires no argument\nU");

  // The conf folder is not created: the write fails, nothing else changes.
  fs::remove_all(dir_ / "pf" / "Vazerazuro" / "conf");
  // Without the conf folder the temporary file cannot be created, which is reported as a failed
  // export with exit code 9.
  EXPECT_EQ(Run({"restore", "config", "--auto"}), 9);
  EXPECT_NE(err_.str().find("Restore config failed: Failed to export zemra config, err = No such file or directory\n"),
            std::string::npos)
      << err_.str();

  // A disk list that cannot be read.
  (*host_)->faults().add({.op = "CM_Get_Device_Interface_List", .target = "", .count = -1});
  // The fault on the device interface list makes the drive enumeration fail, and that message is
  // the whole error output.
  EXPECT_EQ(Run({"restore", "config", "--auto"}), 9);
  EXPECT_EQ(err_.str(), "Restore config failed: Failed to enumerate devices\n");
}

// A machine that cannot be read is named as the reason, before any process
// check (which would otherwise see every service program of the computer).
TEST_F(RestoreCommand, UnreadableHostIsTheReason) {
  // Three broken settings: unset, a missing folder, and a folder without machine.json; each must
  // stop before any output or file is written.
  const struct {
    std::string host;
    std::string reason;
  } cases[] = {
      {"", "ZEMRA_HOST is not set: it must name the simulated host folder"},
      {(dir_ / "gone").string(), "ZEMRA_HOST names " + (dir_ / "gone").string() + ", which is not a folder"},
      {(dir_ / "pf").string(),
       "ZEMRA_HOST names " + (dir_ / "pf").string() + ", which holds no simulated host (no machine.json)"},
  };
  for (const auto& c : cases) {
    Set("ZEMRA_HOST", c.host);
    EXPECT_EQ(Run({"restore", "config", "--auto"}), 9) << c.host;
    EXPECT_EQ(err_.str(), "Restore config failed: " + c.reason + "\n");
    EXPECT_EQ(out_.str(), "");
    EXPECT_FALSE(fs::exists(Conf()));
  }
}

// Nothing decodable on any drive: said, and a failure for scripts.
TEST_F(RestoreCommand, NoCopyOnAnyDiskFails) {
  host_.reset();
  // A fresh host with one empty disk replaces the fixture's host, and ZEMRA_HOST is pointed at it.
  json m = hostsim::basic_machine();
  hostsim::add_scsi_disk(m, {{"id", "empty"}, {"size", 128 * kMiB}});
  host_ = std::make_unique<hostsim::ScopedHost>(m);
  Set("ZEMRA_HOST", host_->dir().string());
  // Without --auto the prompt is never reached: the empty candidate list fails first, with exit
  // code 5.
  EXPECT_EQ(Run({"restore", "config"}), 5);
  EXPECT_EQ(out_.str(), std::string(kAdapterLine) + "No zemra.conf found\n");
  EXPECT_EQ(err_.str(),
            "Skip \\\\.\\PhysicalDrive0: no config found\n"
            "Restore config failed: No decodable config copy found on 1 drive(s)\n");
  EXPECT_FALSE(fs::exists(Conf()));
}

}  // namespace
}  // namespace zemractl::restore
