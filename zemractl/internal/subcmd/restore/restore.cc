/*
 * Recovers the service's stored configuration from copies kept in a metadata area near the end of
 * each physical drive. PreRun refuses unless the simulated host can be read and no service process
 * exists, unbinds the driver named by kServiceDriverDesc and lists the physical drives. Run passes
 * each drive to ReadDiskCopy, which seeks to AreaOffset, checks the header's magic and CRC, reads
 * the body rounded up to whole 4 KiB, checks its CRC and parses it. Drives without a valid copy
 * are reported and left out. One remaining copy is chosen (the newest with --auto, else by number
 * and a y/N confirmation), serialized again and written through WriteFileAtomically.
 */
#include "zemractl/internal/subcmd/restore/restore.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "zemractl/internal/subcmd/restore/windowslib/windowslib.h"
#include "zemractl/internal/zmapi/zmapi.h"
#include "zemractl/internal/zmoutput/output.h"
#include "zemractl/pkg/common/paths.h"

namespace zemractl::restore {
namespace win = zemra::win;
namespace {

// Little-endian: byte 0 is the lowest; Get64 takes its low word from the first four bytes.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

// zlib CRC-32 seeded with 0, the value each stored CRC is compared against.
uint32_t Crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// One word of a line read from the prompt stream ("" for an empty line).
std::string ReadWord() {
  // Also "" at end of input or on a line of only blanks; anything after the first word is dropped,
  // so "y please" reads as "y".
  std::string line;
  if (!std::getline(zmoutput::In(), line)) return "";
  std::istringstream words(line);
  std::string w;
  words >> w;
  return w;
}

// Writes "Skip <dev>: " and the formatted reason to err, flushes and returns false, so
// ReadDiskCopy can report and fail in one return; it holds references and must not outlive err or
// dev.
struct Skip {
  std::ostream& err;
  const std::string& dev;
  template <typename... A>
  bool operator()(const std::string& format, const A&... args) {
    err << fmt::sprintf("Skip %s: ", dev) << fmt::sprintf(format, args...) << std::flush;
    return false;
  }
};

// Judges only where underscores sit in a word ParseSelection has already read. Each must follow a
// digit or a 0b/0o/0x prefix (so "0x_1" passes) and be followed by a digit, so "_1", "1__0" and
// "1_" fail.
bool UnderscoreOK(const std::string& s0) {
  std::string s = s0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  // A leading 0 followed by b, o or x counts as a prefix; a bare leading 0 is just a digit here.
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (c == 'b' || c == 'o' || c == 'x') {
      i = 2;
      saw = '0';
      hex = c == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(c)))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails; otherwise it only resets saw, so an underscore
    // after it fails as well.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string ConfigPath() { return common::InstallDir() + "/conf/zemra.conf"; }

// Fixed little-endian layout: magic in bytes 0-15, timestamp at 32, 16 UUID bytes at 40, body size
// at 56, body CRC at 60 and header CRC at 64; bytes 16-31 are not read. The caller must pass at
// least 68 bytes.
ZemraMetaHeader DecodeHeader(const uint8_t* b) {
  ZemraMetaHeader h;
  std::memcpy(h.Magic, b, 16);
  h.Timestamp = Get64(b + 32);
  std::memcpy(h.UuidBytes, b + 40, 16);
  h.ZemraConfSize = Get32(b + 56);
  h.ZemraConfCrc = Get32(b + 60);
  h.HeaderCrc = Get32(b + 64);
  return h;
}

// The 15-character marker may start at byte 0 or 1 of the 16 magic bytes and still count.
bool HasMagic(const ZemraMetaHeader& h) {
  std::string_view m(reinterpret_cast<const char*>(h.Magic), 16);
  return m.find("ZemraWorx Magic") != std::string_view::npos;
}

// The block length must divide 4096, which makes k a power of two so the mask rounds blocks down
// to whole 4 KiB. Example: 262151 blocks of 512 bytes give k = 8, rounded = 262144, 262144 × 512 =
// 128 MiB, less 64 MiB = 64 MiB. The rounded size must reach kReservedTail or the subtraction
// wraps; ReadDiskCopy checks this before calling.
uint64_t AreaOffset(uint64_t blocks, uint32_t block_length) {
  uint64_t k = 4096 / block_length;
  uint64_t rounded = blocks & ~(k - 1);  // the mask -k
  return rounded * block_length - kReservedTail;
}

// Bytes are printed in stored order: bytes 0x00 to 0x0f give
// "00010203-0405-0607-0809-0a0b0c0d0e0f".
std::string UuidText(const uint8_t* b) {
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", b[i]);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Uses the process's local time zone (TZ); a failed conversion, or strftime running out of the
// 96-byte buffer (it then returns 0), gives "".
std::string TimeText(int64_t t) {
  if (t == 0) return "";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return "";
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

// Every failure after the open goes through skip, writes one line and returns false; Closer closes
// the handle on each of those returns and on success. info is written only once every check has
// passed.
bool ReadDiskCopy(const DevInfo& dev, ZemraConfigInfo* info, std::ostream& err) {
  Skip skip{err, dev.name};
  win::DWORD error = 0;
  win::HANDLE h = windowslib::OpenForRead(dev.name, &error);
  if (h == win::INVALID_HANDLE_VALUE) return skip("CreateFile() failed: %s\n", windowslib::ErrorText(error));
  struct Closer {
    win::HANDLE h;
    ~Closer() { win::CloseHandle(h); }
  } closer{h};

  uint64_t blocks = 0;
  uint32_t block_length = 0;
  if (Error e = windowslib::QueryDiskSizeByHandle(h, &blocks, &block_length)) {
    return skip("QueryDiskSizeByHandle() failed: %s\n", e.message());
  }
  // The values the disk reports are checked before they place a read.
  if (block_length == 0 || block_length > 4096 || (4096 % block_length) != 0) {
    // Zero would divide by zero in AreaOffset, a length above 4096 would make k zero, and one that
    // does not divide 4096 would break the power-of-two rounding.
    return skip("unsupported block length %d\n", block_length);
  }
  // The first test keeps blocks × block_length from overflowing; the second leaves room for the 64
  // MiB tail plus one header so AreaOffset cannot wrap.
  if (blocks > UINT64_MAX / block_length || blocks * block_length < kReservedTail + kHeaderSize) {
    return skip("disk too small for a config (%d blocks of %d bytes)\n", blocks, block_length);
  }
  uint64_t disk_end = blocks * block_length;
  uint64_t offset = AreaOffset(blocks, block_length);
  if (Error e = windowslib::SeekFile(h, static_cast<int64_t>(offset))) {
    return skip("SeekFile() failed: %s\n", e.message());
  }
  std::vector<uint8_t> head(kHeaderSize);
  win::DWORD got = 0;
  if (!win::ReadFile(h, head.data(), kHeaderSize, &got, nullptr)) {
    return skip("ReadFile() failed: %s\n", windowslib::ErrorText(win::GetLastError()));
  }
  // A short read is a failure too: the whole 4096-byte header must arrive.
  if (got != kHeaderSize) return skip("ReadFile() failed: %s\n", windowslib::ErrorText(38));
  ZemraMetaHeader hdr = DecodeHeader(head.data());
  if (!HasMagic(hdr)) return skip("no config found\n");
  // The header CRC covers bytes 0-63, everything before the stored header CRC itself.
  uint32_t crc = Crc(head.data(), 64);
  if (crc != hdr.HeaderCrc) return skip("header CRC mismatch (%d != %d)\n", uint64_t{crc}, uint64_t{hdr.HeaderCrc});
  // Rounded up to whole 4 KiB: a size of 5000 reads 8192 bytes, and a size of 0 reads nothing.
  uint64_t body_len = (uint64_t{hdr.ZemraConfSize} + 4095) / 4096 * 4096;
  // The cap keeps body_len at most 2 MiB, so the DWORD cast in the read below cannot truncate; the
  // second test keeps the read inside the disk.
  if (hdr.ZemraConfSize > kMaxConfigSize || offset + kHeaderSize + body_len > disk_end) {
    return skip("config size %d exceeds the metadata area\n", hdr.ZemraConfSize);
  }
  std::vector<uint8_t> body(body_len);
  if (body_len > 0) {
    got = 0;
    if (!win::ReadFile(h, body.data(), static_cast<win::DWORD>(body_len), &got, nullptr)) {
      return skip("ReadFile() failed: %s\n", windowslib::ErrorText(win::GetLastError()));
    }
    if (got != body_len) return skip("ReadFile() failed: %s\n", windowslib::ErrorText(38));
  }
  // Only ZemraConfSize bytes are checked and parsed; the padding up to the next 4 KiB is ignored.
  crc = Crc(body.data(), hdr.ZemraConfSize);
  if (crc != hdr.ZemraConfCrc) return skip("config CRC mismatch (%d != %d)\n", uint64_t{crc}, uint64_t{hdr.ZemraConfCrc});
  ::zmapi::ZemraConfig config;
  if (!config.ParseFromArray(body.data(), static_cast<int>(hdr.ZemraConfSize))) {
    return skip("failed to decode config\n");
  }
  info->Devpath = dev.name;
  info->Timestamp = static_cast<int64_t>(hdr.Timestamp);
  info->Uuid = UuidText(hdr.UuidBytes);
  info->Config = std::move(config);
  return true;
}

// Strict > keeps the first of equal timestamps. Because best_ts starts at 0, a list with no
// positive timestamp returns index 0, as does an empty list, which the caller must not index.
// Example: timestamps 1000, 3000, 3000, 2000 give index 1.
size_t ChooseNewest(const std::vector<ZemraConfigInfo>& c) {
  size_t best = 0;
  int64_t best_ts = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].Timestamp > best_ts) {
      best = i;
      best_ts = c[i].Timestamp;
    }
  }
  return best;
}

// value is cleared first, so every rejection before the range check leaves 0.
bool ParseSelection(const std::string& word, int64_t* value) {
  *value = 0;
  std::string s = word;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s = s.substr(1);
    if (s.empty()) return false;
  }
  int base = 10;
  // A lone leading 0 means octal. The prefix letter is looked at only when a digit could follow,
  // so "0x" becomes octal "x" and fails, and "0" becomes an empty octal number, 0.
  if (s[0] == '0') {
    char c = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : 0;
    if (c == 'b') {
      base = 2, s = s.substr(2);
    } else if (c == 'o') {
      base = 8, s = s.substr(2);
    } else if (c == 'x') {
      base = 16, s = s.substr(2);
    } else {
      base = 8, s = s.substr(1);
    }
  }
  bool underscores = false, overflow = false;
  uint64_t n = 0;
  // Letters map to 10-35 and are rejected at or above the base, so "08" and "abc" fail;
  // underscores are skipped here and judged after the loop.
  for (char ch : s) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    if (d < 0 || d >= base) return false;
    // On overflow n sticks at UINT64_MAX, but scanning goes on so a bad digit later still rejects
    // the word.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      n = UINT64_MAX;
      continue;
    }
    if (!overflow) n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Underscore placement is judged on the original word, sign and prefix included.
  if (underscores && !UnderscoreOK(word)) return false;
  constexpr uint64_t kCut = 512;  // a signed 10-bit number: -512 to 511
  // Out-of-range input sets value to the nearest bound before failing: "512" gives 511, "-513"
  // gives -512 and "0x400" (1024) gives 511.
  if (!neg && (overflow || n >= kCut)) {
    *value = 511;
    return false;
  }
  if (neg && (overflow || n > kCut)) {
    *value = -512;
    return false;
  }
  *value = neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

// The temporary is a hidden ".<base>.XXXXXX" in the target's folder, so the rename stays on one
// file system and replaces the old file in one step; a path without a slash uses ".".
Error WriteFileAtomically(const std::string& path, const std::string& bytes) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // created 0600: the file holds SED keys
  if (fd < 0) return Error::Plain(std::strerror(errno));
  std::string tmp = name.data();
  // Closes and removes the temporary, so a failed write leaves only the old file behind.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Plain(std::strerror(err));
  };
  // Sets 0600 explicitly rather than relying on the mode mkstemp chose.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  size_t done = 0;
  // Writes may be partial or interrupted. An interrupted call is retried, and a write of zero
  // bytes counts as EIO so the loop cannot spin. Empty bytes give an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under path.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor is already released here, so only the temporary is removed instead of calling
  // fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Plain(std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Plain(std::strerror(err));
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored, since the new
  // file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

namespace {

// Filled by PreRun and read by Run through one object that both command lambdas share.
struct RestoreValues {
  std::vector<DevInfo> devices;
};

// i is the number the user types at the prompt; the same line is reused to announce the automatic
// choice.
std::string CandidateLine(size_t i, const ZemraConfigInfo& c) {
  return fmt::sprintf("%d: Device %s, UUID %s, Epoch %d, Time %s\n", i, c.Devpath, c.Uuid, c.Config.config_epoch(),
                      TimeText(c.Timestamp));
}

// On success the result names zemra.conf; on failure the message carries the write error's text.
Error Export(cli::Command& cmd, const std::string& bytes) {
  if (Error e = WriteFileAtomically(ConfigPath(), bytes)) {
    return zmoutput::PrintGeneralError(cmd, "Failed to export zemra config, err = %s", e.message());
  }
  return zmoutput::PrintCommandResult(cmd, Error(), "zemra.conf");
}

// Drives are read in list order, and a failing drive is only reported on the error stream, so
// candidate numbers follow the drive order of the valid copies.
Error Run(cli::Command& cmd, const RestoreValues& values, bool automatic) {
  auto& out = zmoutput::Out();
  std::vector<ZemraConfigInfo> candidates;
  for (const DevInfo& dev : values.devices) {
    ZemraConfigInfo info;
    if (ReadDiskCopy(dev, &info, zmoutput::Err())) candidates.push_back(std::move(info));
  }
  if (candidates.empty()) {
    // Nothing restored is a failure: a script must not go on as if it were.
    out << "No zemra.conf found\n" << std::flush;
    return zmoutput::PrintCommandResult(
        cmd, zmoutput::NonExistError("No decodable config copy found on %d drive(s)", values.devices.size()));
  }
  out << "Found the following configs:\n";
  for (size_t i = 0; i < candidates.size(); ++i) out << CandidateLine(i, candidates[i]);
  out << std::flush;

  size_t chosen = 0;
  if (automatic) {
    chosen = ChooseNewest(candidates);
    out << "Automatically selected " << CandidateLine(chosen, candidates[chosen]);
  } else {
    // candidates has at least one entry here, so size - 1 cannot wrap.
    out << fmt::sprintf("Please select one config to restore (0-%d): ", candidates.size() - 1) << std::flush;
    int64_t n = 0;
    const std::string word = ReadWord();
    // Enter (or the end of input) chooses nothing: cancelled, as at the
    // confirmation.
    if (word.empty()) return zmoutput::PrintOperationCanceled(cmd, "operation canceled");
    bool ok = ParseSelection(word, &n);
    // A parsed number must also lie in 0 to size - 1; out-of-range and unparsable words are both
    // echoed as typed.
    if (!ok || n < 0 || n >= static_cast<int64_t>(candidates.size())) {
      return zmoutput::PrintGeneralError(cmd, "Invalid selection: %s", word);
    }
    chosen = static_cast<size_t>(n);
  }
  std::string bytes;
  // The parsed configuration is serialized again rather than copying the disk's raw bytes.
  if (!candidates[chosen].Config.SerializeToString(&bytes)) {
    return zmoutput::PrintGeneralError(cmd, "Failed to marshal zemra config, err = %s", "serialization failed");
  }
  // --auto skips the confirmation and writes at once.
  if (automatic) {
    out << "Restore to " << ConfigPath() << "\n" << std::flush;
    return Export(cmd, bytes);
  }
  out << "Restore to " << ConfigPath() << " (y/N)?: " << std::flush;
  std::string answer = ReadWord();
  // Enter or end of input takes the default N and cancels; only a single y, Y, n or N is accepted,
  // so "yes" is an error.
  if (answer.empty()) answer = "N";
  if (answer == "y" || answer == "Y") return Export(cmd, bytes);
  if (answer == "n" || answer == "N") return zmoutput::PrintOperationCanceled(cmd, "operation canceled");
  return zmoutput::PrintGeneralError(cmd, "Unknown answer: %s", answer);
}

// devices is cleared first so a second run of the same command does not append to the previous
// list.
Error PreRun(cli::Command& cmd, const cli::Args& args, RestoreValues* values) {
  values->devices.clear();
  if (!args.empty()) return zmoutput::PrintSyntaxError(cmd, "Requires no argument");
  // The machine the drives are on: without it the process check below would
  // look at every service program of this computer.
  if (std::string problem = windowslib::HostProblem(); !problem.empty()) {
    return zmoutput::PrintGeneralError(cmd, "%s", problem);
  }
  // Any service process, answering or not, could save over the restored
  // file when it runs on: restore only on a machine without one.
  if (windowslib::ServiceProcessExists(zmapi::ServiceProcessName())) {
    return zmoutput::PrintGeneralError(cmd,
                                       "Please stop the zemra service before restoring the config, and restart "
                                       "the zemra service after restored the config.");
  }
  // Its result is not checked; the drive list below is taken after it.
  windowslib::FindAndUnbindDriver(kServiceDriverDesc);
  std::vector<std::string> paths;
  // A true return from EnumPhysicalDrives is the failure case.
  if (windowslib::EnumPhysicalDrives(&paths)) return zmoutput::PrintGeneralError(cmd, "Failed to enumerate devices");
  // Only the name is used; fd stays 0.
  for (const auto& p : paths) values->devices.push_back(DevInfo{0, p});
  return Error();
}

}  // namespace

// restore runs while the service is stopped, so it carries no service check.
std::unique_ptr<cli::Command> NewRestoreCmd() {
  auto c = cli::NewCommand("restore", {"re"}, "Restore a RAID component", "Restore a RAID component",
                           "    zemractl restore config");
  auto conf = cli::NewCommand("config", {"conf"}, "Restore config file", "Restore config file");
  // run reads the flag through its address, so it sees the value parsed from the command line
  // rather than the default.
  cli::Flag& automatic = conf->AddBoolFlag("auto", "a", false, "Automatically selects the latest config");
  auto values = std::make_shared<RestoreValues>();
  conf->pre_run = [values](cli::Command& cmd, const cli::Args& args) -> Error {
    // Exceptions from reading the simulated host become a general error instead of leaving the
    // command.
    try {
      return PreRun(cmd, args, values.get());
    } catch (const std::exception& e) {
      // The simulated machine could not be read (a folder that vanished).
      return zmoutput::PrintGeneralError(cmd, "%s", e.what());
    }
  };
  conf->run = [values, a = &automatic](cli::Command& cmd, const cli::Args&) -> Error {
    try {
      return Run(cmd, *values, a->bool_value());
    } catch (const std::exception& e) {
      return zmoutput::PrintGeneralError(cmd, "%s", e.what());
    }
  };
  c->AddCommand(std::move(conf));
  return c;
}

}  // namespace zemractl::restore
