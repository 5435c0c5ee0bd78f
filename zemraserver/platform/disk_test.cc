/*
 * Tests the disk layer two ways: against hand-built byte answers and against a simulated Windows
 * host. The pure parsers receive StorageDeviceIdProperty answers assembled by IdAnswer. The
 * DiskHost fixture starts a hostsim host with one NVMe controller, one SCSI disk and one virtual
 * disk. Tests then read that host's journal, fault rules and disk image files to see which
 * requests the code made and where bytes landed. Fault rules stay in force until cleared.
 * System-disk identifiers are cached, so tests that touch them reset the cache.
 */
#include "zemraserver/platform/disk.h"

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"

namespace zemra {
namespace {

using hostsim::json;

// A StorageDeviceIdProperty answer built identifier by identifier.
struct IdAnswer {
  // Twelve zeroed bytes reserve the answer header. done() fills in its version, total size and
  // count, and add() appends identifiers after it.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(12, 0);
  uint32_t count = 0;

  // Values are copied in host byte order at byte offset `at`.
  void put32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  void put16(size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }
  // next: 0 ends the chain, -1 points just past this identifier.
  IdAnswer& add(uint32_t type, const std::string& id, uint32_t assoc = 0, int next = -1,
                int size = -1) {
    // Each identifier is a 16-byte header followed by its bytes, padded to a multiple of four. A
    // 13-byte t10 text takes (16 + 13 + 3) & ~3 = 32 bytes, and an 8-byte NAA takes 24.
    size_t at = bytes.size();
    size_t total = (16 + id.size() + 3) & ~size_t{3};
    bytes.resize(at + total, 0);
    // The first word is 2 for every identifier. Only type, size, next offset and association vary
    // between cases.
    put32(at, 2);
    put32(at + 4, type);
    // A `size` override lets a case claim more bytes than the identifier holds, as the overrun
    // cases do. By default the real length is stored.
    put16(at + 8, static_cast<uint16_t>(size < 0 ? id.size() : size_t(size)));
    // By default the next offset is this identifier's padded length, so the walk continues at the
    // following one. An explicit 0 makes the parser stop here.
    put16(at + 10, static_cast<uint16_t>(next < 0 ? total : size_t(next)));
    put32(at + 12, assoc);
    std::memcpy(bytes.data() + at + 16, id.data(), id.size());
    ++count;
    return *this;
  }
  // A nonzero `claimed` replaces the identifier count in the header, so a case can claim more
  // identifiers than were added. 0 keeps the real count.
  std::vector<uint8_t> done(uint32_t claimed = 0) {
    put32(0, 16);
    put32(4, static_cast<uint32_t>(bytes.size()));
    put32(8, claimed ? claimed : count);
    return bytes;
  }
};

// Raw bytes as a string, so identifiers can hold NUL and bytes above 0x7F.
std::string bin(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// By the expected texts, type 1 yields a "t10." prefix, 2 "eui.", 3 "naa." and 8 the bare name.
// The cases fix which one is kept when several appear. They also show that a 10-byte eui and a
// 12-byte naa are ignored, while an 8-byte eui and 8- or 16-byte naa count.
TEST(Wwid, PrecedenceTable) {
  const std::string naa16 = bin({0x60, 0x05, 0x07, 0x68, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                 0x08, 0x09, 0x0A, 0x0B, 0xFF});
  const std::string naa8 = bin({0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4});
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    int rc;
    std::string wwid;
  };
  std::vector<Case> cases = {
      {"t10 then naa16", IdAnswer().add(1, "ATA     DISK1").add(3, naa16).done(), 0,
       "naa.600507680102030405060708090A0BFF"},
      {"naa then eui keeps naa", IdAnswer().add(3, naa8).add(2, "0011223344556677").done(), 0,
       "naa.5000C500A1B2C3D4"},
      {"t10 then eui", IdAnswer().add(1, "NVMe    X").add(2, "ABCDEFGH").done(), 0, "eui.ABCDEFGH"},
      {"eui then t10 keeps eui", IdAnswer().add(2, "ABCDEFGH").add(1, "VEND    X").done(), 0,
       "eui.ABCDEFGH"},
      {"eui of 10 bytes does not count", IdAnswer().add(1, "VEND    X").add(2, "0123456789").done(), 0,
       "t10.VEND    X"},
      {"naa of 12 bytes does not count", IdAnswer().add(1, "VEND    X").add(3, "0123456789AB").done(),
       0, "t10.VEND    X"},
      {"later t10 replaces t10", IdAnswer().add(1, "VEND    A").add(1, "VEND    B").done(), 0,
       "t10.VEND    B"},
      {"name string always wins", IdAnswer().add(3, naa8).add(8, "iqn.2001-04.com.example:d").done(),
       0, "iqn.2001-04.com.example:d"},
      {"eui after name string", IdAnswer().add(8, "name").add(2, "ABCDEFGH").done(), 0, "eui.ABCDEFGH"},
      {"other associations do not count",
       IdAnswer().add(1, "VEND    X").add(3, naa8, 1).add(8, "port", 2).done(), 0, "t10.VEND    X"},
      {"text ends at its NUL", IdAnswer().add(2, bin({'A', 'B', 0, 'C', 'D', 'E', 'F', 'G'})).done(), 0,
       "eui.AB"},
      // The WWID becomes a stored text: bytes outside UTF-8 are written out,
      // so two drives whose binary EUI-64 differs keep different names.
      {"binary eui", IdAnswer().add(2, bin({0x80, 'B', 0xFF, 'D', 'E', 'F', 'G', 'H'})).done(), 0,
       "eui.\\x80B\\xFFDEFGH"},
      {"binary eui one byte apart",
       IdAnswer().add(2, bin({0x81, 'B', 0xFF, 'D', 'E', 'F', 'G', 'H'})).done(), 0,
       "eui.\\x81B\\xFFDEFGH"},
      {"eui holding a UTF-8 sequence",
       IdAnswer().add(2, bin({0xC3, 0xA9, 'C', 'D', 'E', 'F', 'G', 'H'})).done(), 0,
       "eui.\xC3\xA9" "CDEFGH"},
      {"t10 in a local code page", IdAnswer().add(1, "VEND    Caf\xE9").done(), 0,
       "t10.VEND    Caf\\xE9"},
      {"zero next offset ends the walk",
       IdAnswer().add(1, "VEND    X", 0, 0).add(3, naa8).done(), 0, "t10.VEND    X"},
      {"looping chain stops at the zero next offset",
       IdAnswer().add(1, "VEND    X", 0, 0).done(50), 0, "t10.VEND    X"},
      {"count beyond the identifiers", IdAnswer().add(1, "VEND    X").done(5), -22, ""},
      {"identifier size past the answer", IdAnswer().add(3, naa8, 0, -1, 900).done(), -22, ""},
      {"no identifiers", IdAnswer().done(), -2, ""},
      {"only unknown kinds", IdAnswer().add(4, "xyz").add(3, "short").done(), -2, ""},
  };
  // Byte 0 holds the header version, which must be 16; 15 is refused.
  auto bad_version = IdAnswer().add(1, "VEND    X").done();
  bad_version[0] = 15;
  cases.push_back({"version not 16", bad_version, -22, ""});
  // Five bytes cannot hold the 12-byte header.
  cases.push_back({"shorter than its header", std::vector<uint8_t>{16, 0, 0, 0, 0}, -22, ""});
  for (auto& tc : cases) {
    // Pre-filled so that a success which never wrote the text would show. On failure the text is
    // not checked.
    std::string wwid = "unchanged";
    int rc = parse_device_id_descriptor(tc.answer.data(), tc.answer.size(), wwid);
    EXPECT_EQ(rc, tc.rc) << tc.name;
    if (rc == 0) {
      EXPECT_EQ(wwid, tc.wwid) << tc.name;
    }
  }
}

TEST(Wwid, TruncatedAnswerNeverReadsPastItsBuffer) {
  auto full = IdAnswer().add(1, "VEND    X").add(3, bin({1, 2, 3, 4, 5, 6, 7, 8})).done();
  // Every prefix of a valid answer is refused or parsed without overrun
  // (the sanitizer build checks the "without overrun").
  for (size_t len = 0; len < full.size(); ++len) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + long(len));
    std::string wwid;
    int rc = parse_device_id_descriptor(cut.data(), cut.size(), wwid);
    EXPECT_TRUE(rc == -22 || rc == -2) << len;
  }
}

TEST(Wwid, LongTextIsCutTo255Bytes) {
  std::string name(300, 'n');
  // A 300-byte name fits the 16-bit size field, so the cut to 255 is made by the parser, not by
  // the builder.
  auto a = IdAnswer().add(8, name).done();
  std::string wwid;
  ASSERT_EQ(parse_device_id_descriptor(a.data(), a.size(), wwid), 0);
  EXPECT_EQ(wwid, std::string(255, 'n'));
}

// The rows pin how texts shorter than the 12-character "t10.ZEMRA   " prefix, and empty texts,
// compare. A change to the prefix or first-character handling shows up here.
TEST(Wwid, EqualTable) {
  struct Case {
    const char* disk;
    const char* wanted;
    bool equal;
  };
  const Case cases[] = {
      {"nqn.x:vd0", "nqn.x:vd0", true},
      {"iqn.x:vd0", "nqn.x:vd0", true},     // differs only in the first character
      {"iqn.x:vd0", "nqn.x:vd1", false},
      {"t10.ZEMRA   nqn.x:vd0", "nqn.x:vd0", true},
      {"t10.ZEMRA   nqn.x:vd0", "nqn.x:vd1", false},
      {"short", "other", false},            // shorter than 12 characters
      {"i", "", false},
      {"", "", true},
      {"", "x", false},
      {"i", "x", true},                     // both lose their only character
      {"abcdefghijkl", "", true},           // exactly 12: the rest is empty
  };
  for (const auto& tc : cases) EXPECT_EQ(wwid_equal(tc.disk, tc.wanted), tc.equal) << tc.disk;
}

// Own disks match "zemra" at the start, in the upper and lower case shown. NVMe paths match
// "ven_nvme" in all lower or all upper case but not mixed. Interface paths start with "\\?\" and
// physical-drive paths do not.
TEST(DiskKind, NamesAndPaths) {
  EXPECT_TRUE(is_own_disk_name("ZEMRA Virtual Drive"));
  EXPECT_TRUE(is_own_disk_name("zemra"));
  EXPECT_FALSE(is_own_disk_name("Zem Virtual Drive"));
  EXPECT_FALSE(is_own_disk_name("NVMe Zemra"));
  EXPECT_TRUE(is_nvme_disk_path("\\\\?\\scsi#disk&ven_nvme&prod_x#1"));
  EXPECT_TRUE(is_nvme_disk_path("\\\\?\\SCSI#DISK&VEN_NVME&PROD_X#1"));
  EXPECT_FALSE(is_nvme_disk_path("\\\\?\\scsi#disk&Ven_Nvme&prod_x#1"));
  EXPECT_TRUE(is_interface_path("\\\\?\\scsi#disk"));
  EXPECT_FALSE(is_interface_path("\\\\.\\PHYSICALDRIVE0"));
}

// A host with one disk of every kind.
class DiskHost : public ::testing::Test {
 protected:
  // Sizes are in bytes: a 64 MiB NVMe controller and a 1 MiB SCSI disk. The virtual disk is later
  // found by its NQN.
  static json machine() {
    json m = hostsim::basic_machine();
    hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 64 << 20}});
    hostsim::add_scsi_disk(m, {{"id", "sata0"}, {"size", 1 << 20}});
    hostsim::add_virtual_disk(m, {{"id", "vd0"}, {"nqn", "nqn.2023-04.io.zemra:vd:0"}});
    return m;
  }
  DiskHost() : host_(machine()) {}
  // Each disk's interface path is read from the simulated machine description rather than built by
  // hand.
  std::string path(const std::string& id) {
    return hostsim::find_disk(host_->machine(), id)["path"].get<std::string>();
  }
  // The disk's image file, so writes can be checked byte by byte where they landed.
  std::vector<uint8_t> backing(const std::string& id) {
    std::ifstream f(host_.dir() / "disks" / (id + ".img"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  hostsim::ScopedHost host_;
};

// Each listing must name exactly its one disk, keeping NVMe, plain SCSI and own disks apart.
TEST_F(DiskHost, ListsDisksByKind) {
  std::set<std::string> nvme, scsi, own;
  ASSERT_EQ(list_disks(nvme, false, true), 0);
  ASSERT_EQ(list_scsi_disks(scsi), 0);
  ASSERT_EQ(list_disks(own, true, false), 0);
  EXPECT_EQ(nvme, std::set<std::string>{path("nvme0")});
  EXPECT_EQ(scsi, std::set<std::string>{path("sata0")});
  EXPECT_EQ(own, std::set<std::string>{path("vd0")});

  std::string id;
  int type = 0;
  ASSERT_EQ(get_dev_type_by_path(path("nvme0"), id, type), 0);
  EXPECT_EQ(type, kPdtNvmePci);
  EXPECT_EQ(id, hostsim::controller_nqn(hostsim::find_controller(host_->machine(), "nvme0")));
  ASSERT_EQ(get_dev_type_by_path(path("sata0"), id, type), 0);
  EXPECT_EQ(type, kPdtScsi);
  EXPECT_EQ(id.rfind("naa.5000C500", 0), 0u) << id;
  // The own virtual disk gets -22 instead of a type.
  EXPECT_EQ(get_dev_type_by_path(path("vd0"), id, type), -22);
}

TEST_F(DiskHost, IdentityAndLookups) {
  std::string wwid, model;
  uint64_t size = 0;
  // 9 is not a flag value, so reading 0 afterwards shows the call cleared it.
  uint8_t rotational = 9;
  ASSERT_EQ(scsi_get_dev_info(path("sata0"), wwid, model, size, rotational), 0);
  EXPECT_EQ(model, "Zemra Sim SATA");
  EXPECT_EQ(size, 1u << 20);
  EXPECT_EQ(rotational, 0);
  std::string found;
  ASSERT_EQ(scsi_get_devpath_by_wwid(wwid, found), 0);
  EXPECT_EQ(found, path("sata0"));
  // A WWID that no disk carries answers -2.
  EXPECT_EQ(scsi_get_devpath_by_wwid(wwid + "x", found), -2);

  std::string vd;
  // A miss still writes "N/A" into the path.
  EXPECT_LT(get_vd_disk_path_by_wwid("nqn.2023-04.io.zemra:vd:9", vd), 0);
  EXPECT_EQ(vd, "N/A");
  ASSERT_EQ(get_vd_disk_path_by_wwid("nqn.2023-04.io.zemra:vd:0", vd), 0);
  auto number = hostsim::find_disk(host_->machine(), "vd0")["device_number"].get<uint32_t>();
  EXPECT_EQ(vd, "\\\\.\\PHYSICALDRIVE" + std::to_string(number));

  uint64_t bytes = 0;
  EXPECT_EQ(get_dev_size_by_path(vd, bytes), 0);
  EXPECT_EQ(bytes, 1u << 30);
  // A path no disk has fails to open and answers -13.
  EXPECT_EQ(get_dev_size_by_path("\\\\?\\scsi#nothing", bytes), -13);
}

// The device number comes only from a whole answer: a failed request or one
// that answers too few bytes to hold the number gives none.
TEST_F(DiskHost, DeviceNumberNeedsAWholeAnswer) {
  const uint32_t number = hostsim::find_disk(host_->machine(), "vd0")["device_number"].get<uint32_t>();
  struct Case {
    const char* name;
    std::optional<hostsim::FaultRule> fault;
    bool ok;
    win::DWORD error;
  };
  // The target joins the IOCTL_STORAGE_GET_DEVICE_NUMBER code with the disk path, so only that
  // request on vd0 is faulted.
  const std::string target = "0x002D1080 " + path("vd0");
  // A failed request passes its error through unchanged. A partial answer carries no error of its
  // own, so get_device_number must set ERROR_INVALID_PARAMETER itself.
  const std::vector<Case> cases = {
      {"answered", std::nullopt, true, 0},
      {"request fails", hostsim::FaultRule{.op = "DeviceIoControl", .target = target, .error = 1117},
       false, 1117},
      {"short answer", hostsim::FaultRule{.op = "DeviceIoControl", .target = target,
                                          .mode = hostsim::FaultMode::kPartial, .error = 0},
       false, win::ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules persist across iterations, so each case starts from none.
    host_->faults().clear();
    if (c.fault) host_->faults().add(*c.fault);
    win::HANDLE h = win::CreateFileA(path("vd0").c_str(), win::GENERIC_READ,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                     win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    // 12345 is a sentinel: a failed call must leave the number untouched.
    uint32_t got = 12345;
    EXPECT_EQ(get_device_number(h, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, number);
      EXPECT_EQ(physical_drive_path(got), "\\\\.\\PHYSICALDRIVE" + std::to_string(number));
    } else {
      EXPECT_EQ(got, 12345u);
      EXPECT_EQ(win::GetLastError(), c.error);
    }
    win::CloseHandle(h);
  }
}

// A sector is 4096 bytes on this simulated disk, as the second journal entry shows.
TEST_F(DiskHost, PartialSectorWriteKeepsItsNeighbours) {
  std::string p = path("sata0");
  std::vector<uint8_t> pattern(8192, 0xAB);
  // 8192 bytes of 0xAB fill the first two sectors, so any overwrite of a neighbour is visible.
  ASSERT_EQ(dev_rw(p, pattern.data(), 0, pattern.size(), false), 0);
  std::vector<uint8_t> small(512, 0x11);
  // 512 bytes at 0 are a partial sector: sector 0 is read, its first 512 bytes patched and all
  // 4096 written back.
  ASSERT_EQ(dev_rw(p, small.data(), 0, small.size(), false), 0);
  auto img = backing("sata0");
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(img[i], 0x11) << i;
  for (size_t i = 512; i < 8192; ++i) ASSERT_EQ(img[i], 0xAB) << i;
  // One write of a whole bounce buffer, after one read of it.
  auto writes = host_->journal().entries("DiskWrite");
  // Entry 0 is the aligned 8192-byte write; entry 1 is the patched sector.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1]["size"], 4096);

  // Any length: 5000 bytes at 4096 cover two sectors, the rest is kept.
  std::vector<uint8_t> odd(5000, 0x22);
  // Bytes 4096 to 9095 change. The sectors at 4096 and 8192 are read, patched and written, so byte
  // 9096 onward keeps its old value.
  ASSERT_EQ(dev_rw(p, odd.data(), 4096, odd.size(), false), 0);
  img = backing("sata0");
  EXPECT_EQ(img[4096 + 4999], 0x22);
  EXPECT_EQ(img[4096 + 5000], 0x00);  // beyond the first pattern, still zero
  EXPECT_EQ(img[4095], 0xAB);

  std::vector<uint8_t> back(700, 0);
  // 700 bytes at 300 span offsets 300 to 999. The first 212 of them (300 to 511) come from the
  // 0x11 write; from offset 512 on they come from the 0xAB pattern.
  ASSERT_EQ(dev_rw(p, back.data(), 300, back.size(), true), 0);
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(back[211], 0x11);
  EXPECT_EQ(back[212], 0xAB);
}

// Each failure maps to its code: a short or failed transfer -5, an open failure -13, an
// overflowing range -22.
TEST_F(DiskHost, ShortOrFailedTransfersAreErrors) {
  std::string p = path("sata0");
  std::vector<uint8_t> buf(4096, 1);
  // A partial write without an error is a short transfer and still fails. The log names the offset
  // and length.
  host_->faults().add({.op = "WriteFile", .target = p, .mode = hostsim::FaultMode::kPartial,
                       .error = 0});
  testing::LogCapture logs;
  EXPECT_EQ(dev_rw(p, buf.data(), 0, buf.size(), false), -5);
  EXPECT_TRUE(logs.has("Failed to write offset(0)-(4096)bytes"));
  // The write rule stays in force; this read rule fails reads as well.
  host_->faults().add({.op = "ReadFile", .target = p});
  EXPECT_EQ(dev_rw(p, buf.data(), 0, buf.size(), true), -5);
  // Past the end of the disk.
  EXPECT_EQ(dev_rw(p, buf.data(), (1u << 20) - 512, 512, true), -5);
  EXPECT_EQ(dev_rw("\\\\?\\scsi#nothing", buf.data(), 0, 512, true), -13);
  // UINT64_MAX - 100 plus 512 bytes overflows 64 bits.
  EXPECT_EQ(dev_rw(p, buf.data(), UINT64_MAX - 100, 512, true), -22);
}

// Taking a disk offline sets read-only (mask 2) before offline (mask 1), leaving attributes 3.
// Bringing it online clears both.
TEST_F(DiskHost, OfflineWithoutVolumesSetsReadOnlyThenOffline) {
  std::string p = path("sata0");
  ASSERT_EQ(set_disk_offline(p, true), 0);
  EXPECT_EQ(hostsim::disk_attributes(*host_, "sata0"), 3u);
  std::vector<uint64_t> masks;
  // 0x0007C0F4 is IOCTL_DISK_SET_DISK_ATTRIBUTES; each request's mask is collected in order.
  for (auto& e : host_->journal().entries("DeviceIoControl"))
    if (e["code"] == "0x0007C0F4") masks.push_back(e["decoded"]["mask"].get<uint64_t>());
  EXPECT_EQ(masks, (std::vector<uint64_t>{2, 1}));
  ASSERT_EQ(set_disk_offline(p, false), 0);
  EXPECT_EQ(hostsim::disk_attributes(*host_, "sata0"), 0u);
  ASSERT_EQ(set_disk_readonly(p, true), 0);
  EXPECT_EQ(hostsim::disk_attributes(*host_, "sata0"), 2u);
  // A disk that cannot be opened answers -11 from both setters.
  EXPECT_EQ(set_disk_offline("\\\\?\\scsi#nothing", true), -11);
  EXPECT_EQ(set_disk_readonly("\\\\?\\scsi#nothing", true), -11);
}

// Every attribute request here fails. set_disk_offline still tries the offline step after the
// read-only step failed, and logs both.
TEST_F(DiskHost, FailedAttributeChangeAnswersMinusFive) {
  host_->faults().add({.op = "DeviceIoControl", .target = "0x0007C0F4", .count = -1});
  testing::LogCapture logs;
  EXPECT_EQ(set_disk_offline(path("sata0"), true), -5);
  EXPECT_TRUE(logs.has(spdlog::level::err, "readonly failed. last error = 0x0000001F"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "offline failed. last error = 0x0000001F"));
  EXPECT_EQ(set_disk_readonly(path("sata0"), false), -5);
}

// The simulated disk serves a descriptor whose one NAA identifier claims more bytes than the
// answer holds.
TEST(DiskIdentity, DeviceAnswerThatOverrunsIsRefused) {
  // One NAA identifier that claims 900 bytes in a 44-byte answer.
  auto answer = IdAnswer().add(3, bin({1, 2, 3, 4, 5, 6, 7, 8}), 0, -1, 900).done();
  std::string hex;
  // The simulator takes the answer as uppercase hex, two digits per byte.
  for (uint8_t b : answer) hex += fmt::format("{:02X}", b);
  json m = hostsim::basic_machine();
  hostsim::add_scsi_disk(m, {{"id", "sata0"}, {"size", 1 << 20}, {"id_descriptor_hex", hex}});
  hostsim::ScopedHost host(m);
  testing::LogCapture logs;
  std::string wwid = "none", model;
  uint64_t size = 0;
  uint8_t rot = 0;
  // The lookup still answers 0. The WWID failure is only warned about, wwid keeps its old text,
  // and size is still filled.
  EXPECT_EQ(scsi_get_dev_info(hostsim::find_disk(m, "sata0")["path"], wwid, model, size, rot), 0);
  EXPECT_EQ(wwid, "none");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Faid to get WWID of"));
  EXPECT_EQ(size, 1u << 20);
}

// The volume refuses every lock. set_disk_readonly tries five times, logs once, dismounts anyway
// and still answers 0.
TEST(DiskVolumes, LockRefusedFiveTimesThenDismounts) {
  json m = hostsim::basic_machine();
  hostsim::add_scsi_disk(m, {{"id", "sata0"}, {"size", 32 << 20}});
  hostsim::add_volume(m, {{"mount", "E:\\"}, {"disks", {"sata0"}}, {"refuse_lock", true}});
  hostsim::ScopedHost host(m);
  std::string p = hostsim::find_disk(m, "sata0")["path"];
  EXPECT_TRUE(disk_has_volume(p));
  testing::LogCapture logs;
  ASSERT_EQ(set_disk_readonly(p, true), 0);
  int locks = 0, dismounts = 0;
  for (auto& e : host->journal().entries("DeviceIoControl")) {
    // 0x00090018 is FSCTL_LOCK_VOLUME and 0x00090020 is FSCTL_DISMOUNT_VOLUME.
    if (e["code"] == "0x00090018") ++locks;
    if (e["code"] == "0x00090020") ++dismounts;
  }
  EXPECT_EQ(locks, 5);
  EXPECT_EQ(dismounts, 1);
  EXPECT_EQ(logs.find("lock volume failed").size(), 1u);
  // Across disk_has_volume and the read-only change, the journal shows a single GetLogicalDrives
  // call.
  EXPECT_EQ(host->journal().entries("GetLogicalDrives").size(), 1u);
}

// The system disk's identifiers are its controller NQN and its WWID, and only that disk has a
// volume here.
TEST(DiskVolumes, SystemDiskIdentifiers) {
  json m = hostsim::basic_machine();
  hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 64 << 20}});
  hostsim::add_scsi_disk(m, {{"id", "sata0"}, {"size", 32 << 20}});
  hostsim::set_system_disk(m, "nvme0");
  hostsim::ScopedHost host(m);
  // The identifiers are cached. They are reset before reading this host's and again afterwards, so
  // the next test reads its own.
  reset_rootfs_disk_ids();
  auto ids = get_rootfs_disk_ids();
  std::string nqn = hostsim::controller_nqn(hostsim::find_controller(m, "nvme0"));
  EXPECT_TRUE(ids.count(nqn));
  EXPECT_EQ(ids.size(), 2u);  // the NQN and the disk's WWID
  EXPECT_TRUE(disk_has_volume(hostsim::find_disk(m, "nvme0")["path"]));
  EXPECT_FALSE(disk_has_volume(hostsim::find_disk(m, "sata0")["path"]));
  EXPECT_TRUE(disk_has_volume("\\\\?\\scsi#nothing"));  // cannot be checked: in use
  reset_rootfs_disk_ids();
}

}  // namespace
}  // namespace zemra
