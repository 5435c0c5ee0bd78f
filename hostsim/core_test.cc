/*
 * Exercises the host's shared machinery through its Windows-style calls. This covers hex decoding,
 * and fault rules both added in process and read from faults.json, with skip, count and target
 * matching across threads and forked processes. It also covers the journal file, its rotation and
 * bounded in-process copy, the handle table, setup-API enumeration, the simulated driver's
 * device-control requests, the machine index, and the file calls. Most tests build their own
 * ScopedHost, whose folder holds faults.json, journal.jsonl, state and disks; forked children
 * share that folder with the parent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "hostsim/bytes.h"
#include "hostsim/driver.h"
#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/machine_index.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "hostsim/win.h"
#include "hostsim/win_devinst.h"
#include "hostsim/win_setupapi.h"

namespace hostsim {
namespace {

using namespace win;

// Hex text in machine descriptions, events and rules: a malformed text
// gives no bytes rather than a partial or thrown result.
TEST(HexText, DecodesPairsAndRefusesNonDigits) {
  // "abc" gives one byte because an odd last digit is dropped. "0x12" gives nothing because 'x' is
  // not a hex digit, and one bad pair empties the whole result.
  const struct {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {{"", {}},           {"0aFf", {0x0A, 0xFF}}, {"abc", {0xAB}},
               {"zz", {}},         {"1z", {}},             {"0x12", {}}};
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
}

TEST(Faults, SkipCountAndTarget) {
  ScopedHost host;
  // The positional fields are op, target, mode, error, count 2 and skip 1. A target matches when
  // it appears within the request's target, so "a.conf" also matches "/x/a.conf.tmp". Requests
  // that do not match leave the skip and the count untouched.
  host->faults().add({"WriteFile", "a.conf", FaultMode::kImmediate, 5, 2, 1});
  EXPECT_FALSE(host->faults().check("WriteFile", "/x/a.conf"));  // skipped
  EXPECT_FALSE(host->faults().check("WriteFile", "/x/b.conf"));  // other target
  EXPECT_FALSE(host->faults().check("ReadFile", "/x/a.conf"));   // other op
  EXPECT_TRUE(host->faults().check("WriteFile", "/x/a.conf"));
  EXPECT_TRUE(host->faults().check("WriteFile", "/x/a.conf.tmp"));
  EXPECT_FALSE(host->faults().check("WriteFile", "/x/a.conf"));  // used up
}

TEST(Faults, RulesFileIsReadWhenItChanges) {
  ScopedHost host;
  EXPECT_FALSE(host->faults().check("CreateProcess", "dmsetup"));
  // The file is written after the host is open, and the next check picks it up. A count of -1
  // keeps the rule firing on every match, and "dmsetup" matches "dmsetup create x".
  std::ofstream(host.dir() / "faults.json")
      << R"({"rules":[{"op":"CreateProcess","target":"dmsetup","count":-1,"error":2}]})";
  for (int i = 0; i < 3; ++i) {
    auto r = host->faults().check("CreateProcess", "dmsetup create x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 2u);
  }
}

TEST(Journal, SharedByProcessesThroughTheFile) {
  ScopedHost host;
  host->journal().record("Test", {{"k", 1}});
  // Both hosts append to the same journal.jsonl, so reading the file gives both entries in order.
  // The first host's own entries() still holds only the entry it recorded.
  auto other = Host::open(host.dir());  // a second process's view
  other->journal().record("Test", {{"k", 2}});
  auto all = Journal::read_file(host.dir() / "journal.jsonl");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["k"], 2);
  EXPECT_EQ(host->journal().entries("Test").size(), 1u);
}

TEST(Host, OpenWithoutMachineFails) {
  ScopedHost host;
  // A folder with no machine description makes Host::open throw rather than give a host.
  EXPECT_THROW(Host::open(host.dir() / "nothing"), std::runtime_error);
}

TEST(Host, CreateMakesSparseBackingFiles) {
  json m = basic_machine();
  add_nvme_drive(m, 0, uint64_t{1} << 30);
  add_nvme_drive(m, 1, uint64_t{1} << 30);
  ScopedHost host(m);
  // Each drive gets a backing file under disks/ whose size equals the drive's full size; only that
  // size is checked here.
  EXPECT_EQ(std::filesystem::file_size(host.dir() / "disks/nvme1.img"), uint64_t{1} << 30);
}

TEST(SetupApi, PropertiesAndDetail) {
  ScopedHost host(basic_machine());
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  // The set holds one device, so index 1 ends with ERROR_NO_MORE_ITEMS. Asking for index 0 again
  // still works because enumeration is by index, not a cursor.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  DEVPROPTYPE type = 0;
  DWORD need = 0;
  // A null buffer of size 0 gives ERROR_INSUFFICIENT_BUFFER and the needed size in bytes. For
  // example, root\zemraworx\virtual-nvme is 27 characters, plus the NUL, times 2, which is 56.
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_MatchingDeviceId, &type,
                                         nullptr, 0, &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(need, (std::string("root\\zemraworx\\virtual-nvme").size() + 1) * 2);
  // A property the device lacks is ERROR_NOT_FOUND, with no size reported.
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_PDOName, &type, nullptr, 0,
                                         &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
  EXPECT_EQ(iface.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> buf(need);
  auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  // The buffer is sized by the reported need, but cbSize is the fixed structure's size, not the
  // buffer's.
  d->cbSize = sizeof *d;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, d, need, nullptr, nullptr));
  EXPECT_EQ(utf16_to_utf8(d->DevicePath), kVnvmeInterfacePath);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Every setup-API structure carries the size the caller set; any other size
// is refused as Windows refuses it, and nothing is filled in.
TEST(SetupApi, WrongStructureSizeIsRefused) {
  json m = basic_machine();
  add_nvme_drive(m, 0, uint64_t{1} << 30);
  ScopedHost host(m);
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA good{};
  good.cbSize = sizeof good;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &good));
  // Sizes of 0, four bytes short and four bytes over must each be refused. The checks after each
  // call show the output structure was left unfilled.
  for (DWORD size : {DWORD{0}, DWORD{sizeof(SP_DEVINFO_DATA) - 4}, DWORD{sizeof(SP_DEVINFO_DATA) + 4}}) {
    SCOPED_TRACE(size);
    SP_DEVINFO_DATA info{};
    info.cbSize = size;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(info.DevInst, 0u);

    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = size;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &good, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(iface.Flags, 0u);

    // The driver list is built with the correctly sized device data, so the only wrong size in the
    // call below is the driver structure's.
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &good, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_W drv{};
    drv.cbSize = size;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDriverInfoW(set, &good, SPDIT_COMPATDRIVER, 0, &drv));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(drv.Description[0], 0);
  }
  SetupDiDestroyDriverInfoList(set, &good, SPDIT_COMPATDRIVER);
  // The right sizes are served: the NVMe controller lists its drivers.
  bool served = false;
  // Walks the devices until one lists a compatible driver with a description; the loop ends early
  // if the devices run out first.
  for (DWORD i = 0; !served; ++i) {
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiEnumDeviceInfo(set, i, &dev)) break;
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_W drv{};
    drv.cbSize = sizeof drv;
    served = SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, 0, &drv) && drv.Description[0] != 0;
    SetupDiDestroyDriverInfoList(set, &dev, SPDIT_COMPATDRIVER);
  }
  EXPECT_TRUE(served);
  SetupDiDestroyDeviceInfoList(set);
}

TEST(Win, PipeEndsAtLastWriterAndTextReplacement) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  CloseHandle(w);
  char buf[8];
  // Once the only write end is closed, the buffered bytes are still read. The next read fails with
  // ERROR_BROKEN_PIPE.
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(r);
  // An invalid UTF-8 byte becomes U+FFFD, and a lone high surrogate becomes U+FFFD's UTF-8 bytes
  // EF BF BD.
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// The tool replaces faults.json by a rename; a rewrite that lands within the
// same tick of the file clock must still be read.
TEST(Faults, RewriteWithTheSameTimeIsRead) {
  ScopedHost host;
  auto p = host.dir() / "faults.json";
  std::ofstream(p) << R"({"rules":[{"op":"WriteFile","target":"a","count":-1}]})";
  auto stamp = std::filesystem::last_write_time(p);
  EXPECT_TRUE(host->faults().check("WriteFile", "a"));
  {
    auto tmp = host.dir() / "faults.json.tmp";
    std::ofstream(tmp) << R"({"rules":[{"op":"WriteFile","target":"b","count":-1,"error":7}]})";
    // The replacement carries the old file's modification time, so a check that compared only
    // times would keep the old rules.
    std::filesystem::last_write_time(tmp, stamp);
    std::filesystem::rename(tmp, p);
  }
  EXPECT_FALSE(host->faults().check("WriteFile", "a"));
  auto r = host->faults().check("WriteFile", "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, 7u);
}

// Global, so that the forked child in the case below can call the current case's host through a
// plain function object.
std::function<void()> g_child_check;

// Every way of changing the rules file is seen by the next request, however
// many requests came between, and a child process's change as well as this
// one's; changes of other files of the folder change nothing.
TEST(Faults, EveryChangeOfTheRulesFileIsSeen) {
  const std::string a = R"({"rules":[{"op":"WriteFile","target":"a","count":-1}]})";
  const std::string b = R"({"rules":[{"op":"WriteFile","target":"b","count":-1}]})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool a_fails, b_fails;
  };
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  // Texts a and b differ in one letter, so the in-place rewrite keeps the file's size. Removing or
  // moving the file leaves no rules, and writing another file must keep rule a in force.
  const std::vector<Case> cases = {
      {"rewritten in place, same size", [&](auto& p) { write(p, b); }, false, true},
      {"replaced by a rename", [&](auto& p) {
         write(p.string() + ".new", b);
         std::filesystem::rename(p.string() + ".new", p);
       }, false, true},
      {"removed", [](auto& p) { std::filesystem::remove(p); }, false, false},
      {"moved away", [](auto& p) { std::filesystem::rename(p, p.string() + ".old"); }, false, false},
      {"rewritten by a child process that asks the host too", [&](auto& p) {
         // The child writes the new rules and then asks its own copy of the host. The parent must
         // still see the change on its next check.
         const pid_t pid = ::fork();
         if (pid == 0) {
           write(p, b);
           g_child_check();
           ::_exit(0);
         }
         int st = 0;
         ::waitpid(pid, &st, 0);
       }, false, true},
      {"another file of the folder written", [&](auto& p) { write(p.parent_path() / "other.json", b); }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHost host;
    // Set again for each case because each case makes a new ScopedHost, which the lambda captures
    // by reference.
    g_child_check = [&] { host->faults().check("WriteFile", "b"); };
    auto p = host.dir() / "faults.json";
    write(p, a);
    // Three matching checks with the old rules come first, so the old rules are in use well before
    // the change.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(host->faults().check("WriteFile", "a"));
    c.change(p);
    EXPECT_EQ(bool(host->faults().check("WriteFile", "a")), c.a_fails);
    EXPECT_EQ(bool(host->faults().check("WriteFile", "b")), c.b_fails);
  }
}

// Counts and skips are consumed exactly once each, whatever the threads.
TEST(Faults, CountAndSkipHoldUnderThreads) {
  ScopedHost host;
  // Eight threads each send 100 requests of each kind. The added rule (error 31, count 50, skip
  // 10) must fail exactly 50. The file rule (count 30, skip 5) must fail exactly 30, and skipped
  // requests are not hits.
  host->faults().add({"DeviceIoControl", "0x", FaultMode::kImmediate, 31, 50, 10});
  std::ofstream(host.dir() / "faults.json")
      << R"({"rules":[{"op":"ReadFile","target":"x","count":30,"skip":5}]})";
  std::atomic<int> hits{0}, file_hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (host->faults().check("DeviceIoControl", "0x00042400 dev")) ++hits;
        if (host->faults().check("ReadFile", "/x")) ++file_hits;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits, 50);
  EXPECT_EQ(file_hits, 30);
}

TEST(Journal, DetailCannotHideTheEntryFields) {
  ScopedHost host;
  // The detail's op, seq and pid are overridden by the journal's own. The first entry gets seq 1
  // and this process's pid, while other keys such as k are kept.
  host->journal().record("Real", {{"op", "Fake"}, {"seq", 99}, {"pid", 1}, {"k", 1}});
  auto e = host->journal().entries("Real");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["seq"], 1);
  EXPECT_EQ(e[0]["pid"], static_cast<int>(::getpid()));
  EXPECT_EQ(e[0]["k"], 1);
}

// Each line is the entry exactly as the JSON library writes it, whatever
// the detail holds.
TEST(Journal, LinesAreTheEntriesAsJsonWritesThem) {
  ScopedHost host;
  // The details cover path escapes, quotes, control characters, valid and truncated UTF-8, a lone
  // invalid byte, extreme and fractional numbers, nested and empty containers, and non-ASCII keys.
  const json details[] = {
      {{"path", "\\\\?\\scsi#disk&ven_nvme"}, {"in_size", 4144u}, {"error", 0}, {"pending", false}},
      {{"quote", "a\"b"}, {"control", std::string("x\x01\n\t\x7f", 5)}, {"utf8", "caf\xC3\xA9"}},
      {{"cut", std::string("ab\xC3", 3)}, {"lone", std::string("\xFF")}},
      {{"numbers", {-1, 0, int64_t{INT64_MIN}, uint64_t{UINT64_MAX}, 1.5, -0.25, 1e300}}},
      {{"decoded", {{"property", 49}, {"nested", {{"z", nullptr}, {"a", true}}}}}, {"empty", json::object()},
       {"none", json::array()}},
      {{"\xC3\xA9key", 1}, {"k\"q", "v"}},
  };
  for (const json& d : details) host->journal().record("Line", d);
  std::ifstream f(host.dir() / "journal.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);)
    if (line.find("\"op\":\"Line\"") != std::string::npos) lines.push_back(line);
  const auto kept = host->journal().entries("Line");
  ASSERT_EQ(lines.size(), std::size(details));
  ASSERT_EQ(kept.size(), std::size(details));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], kept[i].dump(-1, ' ', false, json::error_handler_t::replace)) << i;

  // An entry from its fields is the line of the same entry as JSON: keys in
  // order, the later of two equal keys standing, the journal's own kept.
  const json decoded = {{"property", 49}, {"texts", {"caf\xC3\xA9", "a\"b"}}};
  // The chained fields set "error" twice, and the later 0 must stand. The seq and op given here
  // must lose to the journal's own values.
  JournalFields fields;
  fields.text("path", "\\\\?\\scsi#disk").number("in_size", 4144).flag("pending", false);
  fields.value("decoded", decoded).text("cut", std::string("ab\xC3", 3)).number("error", 5);
  fields.number("error", 0).number("seq", 99).text("op", "Fake");
  host->journal().record_fields("Fields", std::move(fields));
  host->journal().record("Json", {{"path", "\\\\?\\scsi#disk"}, {"in_size", 4144}, {"pending", false},
                                  {"decoded", decoded}, {"cut", std::string("ab\xC3", 3)}, {"error", 0}});
  std::ifstream again(host.dir() / "journal.jsonl");
  std::string from_fields, from_json;
  for (std::string line; std::getline(again, line);) {
    if (line.find("\"op\":\"Fields\"") != std::string::npos) from_fields = line;
    if (line.find("\"op\":\"Json\"") != std::string::npos) from_json = line;
  }
  const auto field_entry = host->journal().entries("Fields");
  ASSERT_EQ(field_entry.size(), 1u);
  EXPECT_EQ(from_fields, field_entry[0].dump(-1, ' ', false, json::error_handler_t::replace));
  json a = json::parse(from_fields), b = json::parse(from_json);
  // The two records are consecutive, so their seq differs by one. Once seq and op are removed, the
  // fields entry must equal the JSON entry.
  EXPECT_EQ(a["seq"].get<int>() + 1, b["seq"].get<int>());
  a.erase("seq"), b.erase("seq"), a.erase("op"), b.erase("op");
  EXPECT_EQ(a, b);
  EXPECT_EQ(field_entry[0]["op"], "Fields");
}

// The in-process copy is kept only when asked and is bounded by bytes, the
// newest kept; payloads are a short head unless whole ones are asked for;
// the file is bounded by rotation and read back whole across it.
TEST(Journal, CopyPayloadAndFileAreBounded) {
  ScopedHost host;
  // A Journal made directly on its own file keeps no in-process copy until keep_entries is called.
  Journal j(host.dir() / "bounded.jsonl");
  j.record("X", {{"i", -1}});
  EXPECT_TRUE(j.entries().empty());  // not kept unless asked
  j.keep_entries(20000);
  j.set_file_limit(1 << 20);
  const int n = 20000;
  for (int i = 0; i < n; ++i) j.record("X", {{"i", i}});
  auto e = j.entries();
  ASSERT_GT(e.size(), 100u);
  // The 20000-byte bound and lines of over 30 bytes allow at most 666 entries.
  EXPECT_LT(e.size(), 20000u / 30);  // each line is over 30 bytes
  EXPECT_EQ(e.back()["i"], n - 1);
  // The copy keeps a contiguous run of the newest entries, so the first kept i is n minus the
  // count kept.
  EXPECT_EQ(e.front()["i"], n - static_cast<int>(e.size()));

  std::vector<uint8_t> block(4096, 0xAB);
  // By default a payload is a short head of kDefaultPayloadBytes bytes as two hex digits each,
  // plus three more characters. With the limit lifted, 4096 bytes give 8192 characters.
  EXPECT_EQ(j.payload(block.data(), block.size()).size(), 2 * Journal::kDefaultPayloadBytes + 3);
  j.set_payload_limit(SIZE_MAX);
  EXPECT_EQ(j.payload(block.data(), block.size()).size(), 2 * block.size());

  // Rotated: the file and its older part stay near the limit, and what is
  // read back is in order with no gap at the rotation.
  for (int i = n; i < 4 * n; ++i) j.record("X", {{"i", i}});
  // The live file stays under the limit plus 128 KiB, and the older part sits in bounded.jsonl.1.
  EXPECT_LT(std::filesystem::file_size(host.dir() / "bounded.jsonl"), (1u << 20) + 128 * 1024);
  ASSERT_TRUE(std::filesystem::exists(host.dir() / "bounded.jsonl.1"));
  auto all = Journal::read_file(host.dir() / "bounded.jsonl");
  ASSERT_GT(all.size(), 1000u);
  ASSERT_LT(all.size(), static_cast<size_t>(4 * n));
  // Read back across the .1 file and the live one, i rises by one with no gap or repeat at the
  // rotation. Entries older than .1 are gone, hence fewer than 4n.
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i]["i"].get<int>(), all[i - 1]["i"].get<int>() + 1);
  EXPECT_EQ(all.back()["i"], 4 * n - 1);
}

// Several processes append to one journal at once: every line stays whole
// and each process's entries keep their order.
TEST(Journal, LinesOfConcurrentProcessesStayWhole) {
  ScopedHost host;
  constexpr int kPerProcess = 300;
  // The 500-byte pad makes each line long, so whole-line appends are tested with sizable writes.
  const std::string pad(500, 'p');  // lines longer than one small write
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child appends through its own Journal on the parent's file. Leaving by _exit runs none
    // of the test process's exit handlers or static destructors.
    if (pid == 0) {
      Journal j(host.dir() / "journal.jsonl");
      for (int i = 0; i < kPerProcess; ++i) j.record("Child", {{"i", i}, {"pad", pad}});
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kPerProcess; ++i) host->journal().record("Parent", {{"i", i}, {"pad", pad}});
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream f(host.dir() / "journal.jsonl");
  std::string line;
  size_t lines = 0;
  std::map<int, int> next_seq;
  while (std::getline(f, line)) {
    ++lines;
    // Per pid, seq starts at 1 and rises by one, and i is seq minus 1, so every process's entries
    // stay whole and in order.
    json e = json::parse(line);  // throws on a torn or mixed line
    int pid = e["pid"];
    EXPECT_EQ(e["seq"], ++next_seq[pid]);
    EXPECT_EQ(e["i"], next_seq[pid] - 1);
  }
  EXPECT_EQ(lines, 3u * kPerProcess);
  // There are three writers in all: the parent and two children.
  EXPECT_EQ(next_seq.size(), 3u);
}

TEST(Handles, TableHoldsUnderThreads) {
  size_t before = open_handle_count();
  std::atomic<int> double_closes{0};
  std::vector<std::thread> threads;
  // Every thread closes all 64 shared handles, starting at offset t*8, so the closes overlap.
  // Exactly one close of each handle succeeds, which makes 7×64 failures, and the handle count
  // returns to its start.
  std::vector<HANDLE> shared(64);
  for (auto& h : shared) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        // The event was created with manual reset FALSE, so one satisfied wait clears its signal.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto-reset
        EXPECT_TRUE(CloseHandle(e));
      }
      // Every thread closes every shared handle: one close of each succeeds.
      for (size_t k = 0; k < shared.size(); ++k)
        if (!CloseHandle(shared[(k + t * 8) % shared.size()])) ++double_closes;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(double_closes, 7 * 64);
  EXPECT_EQ(open_handle_count(), before);
  EXPECT_FALSE(CloseHandle(shared[0]));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A device-control request on the driver's main interface.
struct Driver {
  // Share mode 3 is read and write sharing together.
  explicit Driver(bool overlapped)
      : h(CreateFileA(kDriverInterfacePath, GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                      OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr)) {}
  ~Driver() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  BOOL call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
            DWORD* returned = nullptr) {
    DWORD n = 0;
    // When the caller passes no count pointer, a local one is used, since the call is given
    // somewhere to write the count.
    return DeviceIoControl(h, code, const_cast<void*>(in), in_size, out, out_size,
                           returned ? returned : &n, nullptr);
  }
  HANDLE h;
};

// The tests' control codes; kCpuNr is the code named by the fault target "0x0004244C" further
// down.
constexpr DWORD kAllocId = 0x4241C, kFreeId = 0x42420, kBlkCreate = 0x42424,
                kBlkDestroy = 0x42428, kBlkReset = 0x4242C, kCpuNr = 0x4244C;

TEST(Driver, InstancesStayDistinctUnderThreads) {
  ScopedHost host(basic_machine());
  Driver drv(false);
  ASSERT_NE(drv.h, INVALID_HANDLE_VALUE);
  size_t handles = open_handle_count();
  std::vector<std::vector<uint32_t>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        uint32_t id = 0;
        // Only successful allocations are recorded. There are 32 attempts, eight threads times
        // four.
        if (drv.call(kAllocId, nullptr, 0, &id, 4)) got[t].push_back(id);
      }
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (auto& g : got)
    for (uint32_t id : g) all.insert(id);
  EXPECT_EQ(all.size(), 32u);  // no id handed out twice, none lost
  uint32_t more = 0;
  EXPECT_FALSE(drv.call(kAllocId, nullptr, 0, &more, 4));  // 32 instances in all
  threads.clear();
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t id : got[t]) EXPECT_TRUE(drv.call(kFreeId, &id, 4, nullptr, 0));
    });
  for (auto& t : threads) t.join();
  // After every id is freed, the driver's saved state lists no instances and no handle is left
  // open.
  EXPECT_TRUE(host->load_state("driver")["instances"].empty());
  EXPECT_EQ(open_handle_count(), handles);
}

// A virtual drive's disk comes and goes with what the driver did: a refused
// start or stop changes no disk.
TEST(Driver, VirtualDriveDisksFollowOnlyAcceptedRequests) {
  constexpr DWORD kDgCreate = 0x42430, kDgDestroy = 0x42434, kVdCreate = 0x42438, kVdDestroy = 0x4243C;
  ScopedHost host(basic_machine());
  Driver drv(false);
  ASSERT_NE(drv.h, INVALID_HANDLE_VALUE);
  auto vdisks = [&] {
    std::vector<std::string> ids;
    for (const auto& d : section(*host->view(), "disks"))
      if (d.value("kind", std::string()) == "virtual") ids.push_back(d["id"].get<std::string>());
    return ids;
  };
  // Builds a 392-byte drive request: a block count of 256 at byte 8, the group at byte 16, the
  // drive id at byte 20 and NQN text at byte 68.
  auto vd = [](uint32_t dg, uint32_t id) {
    std::vector<uint8_t> in(392, 0);
    uint64_t blocks = 256;
    std::memcpy(in.data() + 8, &blocks, 8);
    std::memcpy(in.data() + 16, &dg, 4);
    std::memcpy(in.data() + 20, &id, 4);
    std::strcpy(reinterpret_cast<char*>(in.data() + 68), "nqn.2024-01.io.zemra:vd");
    return in;
  };
  uint8_t dg[16] = {};
  dg[0] = 0x10;
  ASSERT_TRUE(drv.call(kDgCreate, dg, 16, nullptr, 0));
  auto in = vd(0, 1);
  ASSERT_TRUE(drv.call(kVdCreate, in.data(), 392, nullptr, 0));
  // Only the accepted start adds a disk of kind "virtual", with id vdisk1, to the machine view.
  EXPECT_EQ(vdisks(), std::vector<std::string>{"vdisk1"});

  auto unknown_group = vd(7, 1);
  // Each of the following requests is refused: an unknown group 7, a repeated start, an unknown
  // drive key and an unknown group's destroy. The disk list stays as it was.
  EXPECT_FALSE(drv.call(kVdCreate, unknown_group.data(), 392, nullptr, 0));
  EXPECT_FALSE(drv.call(kVdCreate, in.data(), 392, nullptr, 0));  // started already
  uint32_t unknown_key = 0x70001;
  EXPECT_FALSE(drv.call(kVdDestroy, &unknown_key, 4, nullptr, 0));
  uint32_t unknown_dg = 7;
  EXPECT_FALSE(drv.call(kDgDestroy, &unknown_dg, 4, nullptr, 0));
  EXPECT_EQ(vdisks(), std::vector<std::string>{"vdisk1"});

  uint32_t group = 0;
  ASSERT_TRUE(drv.call(kDgDestroy, &group, 4, nullptr, 0));  // its drives go with it
  EXPECT_TRUE(vdisks().empty());
}

// A reset racing the destruction of its block device never brings the
// destroyed instance back.
TEST(Driver, ResetRacingDestroyLeavesNoInstance) {
  json m = basic_machine();
  m["devices"].push_back({{"instance_id", "SCSI\\DISK\\1"},
                          {"properties", {{"PDOName", "\\Device\\00000042"}}}});
  ScopedHost host(m);
  Driver drv(false);
  // The 776-byte request holds the PDO name as UTF-16 at byte 264, matching the device added
  // above. The reply's first four bytes are the new instance.
  std::vector<uint8_t> params(776, 0);
  const char16_t pdo[] = u"\\Device\\00000042";
  std::memcpy(params.data() + 264, pdo, sizeof pdo);
  for (int round = 0; round < 30; ++round) {
    std::vector<uint8_t> out(776);
    ASSERT_TRUE(drv.call(kBlkCreate, params.data(), 776, out.data(), 776));
    uint32_t inst = 0;
    std::memcpy(&inst, out.data(), 4);
    std::atomic<bool> stop{false};
    std::vector<std::thread> resetters;
    for (int t = 0; t < 4; ++t)
      resetters.emplace_back([&] {
        uint32_t req[2] = {0, inst};
        while (!stop) drv.call(kBlkReset, req, 8, nullptr, 0);
      });
    // The pauses let resets be in flight both before and after the destroy.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(drv.call(kBlkDestroy, &inst, 4, nullptr, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    for (auto& t : resetters) t.join();
    // Checked after every round, since any single round may miss the race.
    ASSERT_TRUE(host->load_state("driver")["instances"].empty()) << "round " << round;
  }
}

TEST(Driver, OverlappedCompletion) {
  ScopedHost host(basic_machine(6));
  Driver ovl(true), sync(false);
  // Before each case the event is signalled again at the end of the loop. The wait check on a
  // pending request then depends on the call resetting the event and signalling it again when
  // done.
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: must be reset
  struct Case {
    const char* name;
    Driver* drv;
    FaultMode mode;
    uint32_t error;
    bool pending;           // answers FALSE / ERROR_IO_PENDING
    BOOL result;            // of the request (after GetOverlappedResult when pending)
    DWORD result_error;
    DWORD transferred;
  } cases[] = {
      {"at once", &ovl, FaultMode::kPendingOk, 0, true, TRUE, 0, 4},
      {"pending then fails", &ovl, FaultMode::kPending, 1167, true, FALSE, 1167, 0},
      {"fails at once", &ovl, FaultMode::kImmediate, 21, false, FALSE, 21, 0},
      {"synchronous handle never pends", &sync, FaultMode::kPending, 1167, false, FALSE, 1167, 0},
      {"synchronous pending_ok", &sync, FaultMode::kPendingOk, 0, false, TRUE, 0, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-shot rule (count 1, skip 0) on the CPU-count request, naming its control code as the
    // target.
    host->faults().add({"DeviceIoControl", "0x0004244C", c.mode, c.error, 1, 0});
    OVERLAPPED ov{};
    ov.hEvent = ev;
    uint32_t cpus = 0;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(c.drv->h, kCpuNr, nullptr, 0, &cpus, 4, &n, &ov);
    DWORD e = ok ? 0 : GetLastError();
    if (c.pending) {
      ASSERT_FALSE(ok);
      ASSERT_EQ(e, ERROR_IO_PENDING);
      EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // completion signalled
      DWORD t = 99;
      // Waits for completion. The 99 preset shows whether the transferred count was written.
      ok = GetOverlappedResult(c.drv->h, &ov, &t, TRUE);
      e = ok ? 0 : GetLastError();
      EXPECT_EQ(t, c.transferred);
    } else if (ok) {
      EXPECT_EQ(n, c.transferred);
    }
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(e, c.result_error);
    if (c.result) {
      // basic_machine(6) builds a six-CPU machine, and every successful case must return that
      // count.
      EXPECT_EQ(cpus, 6u);
    }
    ResetEvent(ev);
    SetEvent(ev);  // every request starts by resetting it
  }
  CloseHandle(ev);
}

// A request the host itself cannot serve fails as a device error and does
// not unwind through the caller.
// The driver finds a controller by its NQN among those bound to it: the
// index answers what a scan of the machine in order answers, also when
// controllers share an NQN.
TEST(MachineIndex, BoundControllerByNqnIsTheFirstBoundOne) {
  // For each case the index must give the same controller as find_bound_controller's ordered scan.
  // Here a controller is bound when its driver is "zemra". Controller c is bound but has another
  // NQN, so it is never the answer for the shared one.
  const struct {
    const char* name;
    bool first_bound, second_bound;
    const char* want;  // id, or "" for none
  } cases[] = {{"second bound", false, true, "b"},
               {"both bound", true, true, "a"},
               {"none bound", false, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = basic_machine();
    const std::string nqn = "nqn.2024-01.io.zemra:shared";
    add_nvme_controller(m, {{"id", "a"}, {"subnqn", nqn}, {"driver", c.first_bound ? "zemra" : "stornvme"}});
    add_nvme_controller(m, {{"id", "b"}, {"subnqn", nqn}, {"driver", c.second_bound ? "zemra" : "stornvme"}});
    add_nvme_controller(m, {{"id", "c"}, {"subnqn", "nqn.2024-01.io.zemra:other"}, {"driver", "zemra"}});
    auto view = std::make_shared<const json>(m);
    MachineIndex index(view);
    const json* got = index.bound_controller(nqn);
    json scan = find_bound_controller(m, nqn);
    EXPECT_EQ(got ? (*got)["id"].get<std::string>() : "", c.want);
    EXPECT_EQ(scan.is_null() ? "" : scan["id"].get<std::string>(), c.want);
    ASSERT_NE(index.controller("c"), nullptr);
    EXPECT_TRUE(index.controller_bound(*index.controller("c")));
    EXPECT_EQ(index.bound_controller("nqn.2024-01.io.zemra:none"), nullptr);
  }
}

TEST(Driver, HostFailureIsAnErrorNotAnException) {
  ScopedHost host(basic_machine());
  Driver drv(false);
  // Replacing the state folder with a plain file means the driver cannot save state. The request
  // must then fail with ERROR_GEN_FAILURE, not throw.
  std::filesystem::remove_all(host.dir() / "state");
  std::ofstream(host.dir() / "state") << "not a folder";
  uint32_t id = 0;
  BOOL ok = TRUE;
  EXPECT_NO_THROW(ok = drv.call(kAllocId, nullptr, 0, &id, 4));
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST(Files, OwnerOnlyDescriptorCreatesMode0600) {
  ScopedHost host;
  struct Case {
    const char* name;
    const char* sddl;  // null: no security attributes
    bool existed;
    mode_t mode;
  } cases[] = {
      {"owner only, new", "D:P(A;;FA;;;OW)", false, 0600},
      {"owner only, replacing a readable file", "D:P(A;;FA;;;OW)", true, 0600},
      {"owner, system, admins", "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", false, 0600},
      {"everyone may read", "D:P(A;;FA;;;OW)(A;;FR;;;WD)", false, 0644},
      {"not protected", "D:(A;;FA;;;OW)", false, 0644},
      {"no descriptor", nullptr, false, 0644},
  };
  // With umask 022, modes are predictable: a protected owner-only DACL, including one that adds
  // only system and admins, gives 0600. Granting everyone read access, leaving the DACL
  // unprotected, or passing no descriptor gives 0644.
  mode_t old_mask = ::umask(022);
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = (host.dir() / ("f" + std::to_string(n++))).string();
    if (c.existed) {
      std::ofstream(p) << "old";
      ::chmod(p.c_str(), 0644);
    }
    SECURITY_ATTRIBUTES sa{};
    if (c.sddl) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
          c.sddl, SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr));
    }
    HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, c.sddl ? &sa : nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    if (sa.lpSecurityDescriptor) {
      // LocalFree returns null when it succeeds.
      EXPECT_EQ(LocalFree(sa.lpSecurityDescriptor), nullptr);
    }
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // CREATE_ALWAYS truncates, so even the replaced "old" file must end up empty.
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
  }
  ::umask(old_mask);
}

// MoveFileEx replaces an existing target only when asked to; refused, both
// files stay as they were.
TEST(Files, MoveFileExReplacesOnlyWhenAsked) {
  // Write-through alone does not allow replacing, so it fails like no flags with error 183. A
  // folder target is refused with access denied even when replacing is asked for.
  ScopedHost host;
  struct Case {
    const char* name;
    DWORD flags;
    bool target_exists;
    bool target_is_folder;
    DWORD error;
  } cases[] = {
      {"new target", 0, false, false, 0},
      {"existing target, no replace", 0, true, false, 183},
      {"existing target, write through only", MOVEFILE_WRITE_THROUGH, true, false, 183},
      {"existing target, replace", MOVEFILE_REPLACE_EXISTING, true, false, 0},
      {"folder target, replace", MOVEFILE_REPLACE_EXISTING, true, true, ERROR_ACCESS_DENIED},
  };
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = (host.dir() / ("from" + std::to_string(n))).string();
    const std::string to = (host.dir() / ("to" + std::to_string(n++))).string();
    std::ofstream(from) << "new";
    if (c.target_is_folder)
      std::filesystem::create_directory(to);
    else if (c.target_exists)
      std::ofstream(to) << "old";
    SetLastError(0);
    EXPECT_EQ(MoveFileExA(from.c_str(), to.c_str(), c.flags), c.error == 0 ? TRUE : FALSE);
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(read(from), "new");
      if (!c.target_is_folder) {
        EXPECT_EQ(read(to), "old");
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(from));
      EXPECT_EQ(read(to), "new");
    }
    // Every call, accepted or refused, journals a MoveFileEx entry whose error is 0 on success.
    auto entries = host->journal().entries("MoveFileEx");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["error"], c.error);
  }
}

}  // namespace
}  // namespace hostsim
