/*
 * Tests the configuration store behind ZemraConfig. It covers loading the on-disk protobuf file
 * and upgrading it from layouts 0 to 3 up to layout 4, raising the stored service version, and
 * saving to the file and to each drive's metadata areas. It also covers editing drive, group and
 * virtual-drive entries, scrambled SED keys, UUID text and version packing. The fixture points
 * ProgramFiles at a simulated host's folder, so load and save touch only a private zemra.conf. It
 * releases the process-wide store before and after each test, because load keeps handing out one
 * shared object until release. Faults on the host make file opens and writes fail on demand, and
 * fake metadata targets record every drive write.
 */
#include "zemraserver/raid/config_store.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/paths.h"
#include "zemraserver/raid/metadata_header.h"

namespace zemra {
namespace {

namespace fs = std::filesystem;
namespace ZC = ZemraConfig;
using google::protobuf::util::MessageDifferencer;

// A fresh host with its own Program Files folder, and no store loaded.
class StoreTest : public ::testing::Test {
 protected:
  // Any store left by an earlier test is released first, and the finder is cleared so the
  // running-version upgrade falls back to the system lookup. ProgramFiles is replaced before
  // config_file_path() is called, and its old value is kept so TearDown can put it back. The
  // folder is created so tests that write the file before calling load have somewhere to put it.
  void SetUp() override {
    ZC::release();
    ZC::set_nvme_guid_finder(nullptr);
    // getenv returns null for an unset variable, so had_program_files_ tells "unset" apart from
    // "set to an empty string", and TearDown can then unset rather than set an empty value.
    const char* old = std::getenv("ProgramFiles");
    if (old) old_program_files_ = old;
    had_program_files_ = old != nullptr;
    program_files_ = host_.dir() / "Program Files";
    ::setenv("ProgramFiles", program_files_.c_str(), 1);
    path_ = fs::path(config_file_path());
    fs::create_directories(path_.parent_path());
  }
  // Mirrors SetUp so that a loaded store or a custom finder cannot leak into later tests,
  // including the fixture-less RunningVersionUpgrade and StoreEntries tests that share the same
  // process-wide state.
  void TearDown() override {
    ZC::release();
    ZC::set_nvme_guid_finder(nullptr);
    if (had_program_files_)
      ::setenv("ProgramFiles", old_program_files_.c_str(), 1);
    else
      ::unsetenv("ProgramFiles");
  }

  // Returns the file as raw bytes; when the file is missing, nothing is streamed and the result is
  // an empty string, which lets tests compare bytes before and after a load or save.
  std::string file_bytes() const {
    std::ifstream f(path_, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Truncates and replaces the file with exactly these bytes, so tests can plant an empty,
  // unparsable or old-layout file.
  void write_bytes(const std::string& bytes) const {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  // Serializes straight to disk, bypassing save, so the planted message gets no raised epoch, no
  // stamps and no key scrubbing.
  void write_config(const zmapi::ZemraConfig& cfg) const { write_bytes(cfg.SerializeAsString()); }
  // The parse is checked with EXPECT rather than ASSERT, so a bad file marks the test failed but
  // the helper still returns whatever was parsed.
  zmapi::ZemraConfig file_config() const {
    zmapi::ZemraConfig cfg;
    EXPECT_TRUE(cfg.ParseFromString(file_bytes()));
    return cfg;
  }
  // Tests compare this list with a lone zemra.conf to show that a failed or refused save left no
  // temporary file behind.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  // The simulated host supplies dir(), under which Program Files is made, and faults(), whose
  // entries make named file operations fail with a chosen error.
  hostsim::ScopedHost host_;
  fs::path program_files_;
  fs::path path_;
  std::string old_program_files_;
  bool had_program_files_ = false;
};

// Store-made UUID halves lie between 2^61 and 2^62 inclusive, so a planted half such as 5 falls
// outside, and the check tells a regenerated half from a kept one.
bool in_uuid_range(uint64_t half) { return half >= (uint64_t{1} << 61) && half <= (uint64_t{1} << 62); }

// ---------------------------------------------------------------------------
// Load.

TEST_F(StoreTest, MissingFileCreatesVersion4AtEpoch1) {
  testing::LogCapture logs;
  // With no file at all, load builds a layout-4 config stamped with the running version, saves it
  // once (epoch 1) and logs its UUID text.
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->config_ver(), 4u);
  EXPECT_EQ(cfg->config_epoch(), 1u);
  // zemra_ver is unsigned while running_version() is signed, because it can return -1 for an
  // unparsable string; hence the cast.
  EXPECT_EQ(static_cast<int64_t>(cfg->zemra_ver()), ZC::running_version());
  EXPECT_TRUE(in_uuid_range(cfg->uuid_low()));
  EXPECT_TRUE(in_uuid_range(cfg->uuid_high()));

  ASSERT_TRUE(fs::exists(path_));
  // Reading the file back shows the UUID was saved, not only made in memory.
  auto disk = file_config();
  EXPECT_EQ(disk.config_ver(), 4u);
  EXPECT_EQ(disk.config_epoch(), 1u);
  EXPECT_EQ(disk.uuid_low(), cfg->uuid_low());
  EXPECT_EQ(disk.uuid_high(), cfg->uuid_high());
  EXPECT_TRUE(logs.has(spdlog::level::info, "Config UUID: " + ZC::uuid_string(*cfg)));

  // Later calls hand out the same object and do not touch the file.
  EXPECT_EQ(ZC::load().get(), cfg.get());
  // The epoch is still 1, so the second load neither saved again nor rebuilt the config.
  EXPECT_EQ(file_config().config_epoch(), 1u);
}

TEST_F(StoreTest, EmptyFileBehavesAsMissing) {
  // A zero-length file gets the same treatment as no file: a fresh layout-4 config is written over
  // it at epoch 1.
  write_bytes("");
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->config_ver(), 4u);
  EXPECT_EQ(file_config().config_epoch(), 1u);
}

// Layout 0 gets its virtual drives laid back to back in id order: sizes 10, 20 and 30 give offsets
// 0, 10 and 30, and the stored 999 is thrown away. Cache links become -1, a UUID is made, and
// every group and drive gets a stamp whose low six bits name its kind.
TEST_F(StoreTest, Version0GetsOffsetsCacheLinksUuidAndStamps) {
  zmapi::ZemraConfig old;
  old.set_config_ver(0);
  // Version 1.0.0-1 is older than the running 1.2.5-85, so a second save for the running-version
  // step follows the layout upgrade.
  old.set_zemra_ver(ZC::pack_version(1, 0, 0, 1));
  auto& dg = (*old.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(zmapi::DGM_RAID0);
  const uint64_t sizes[] = {10, 20, 30};
  for (int32_t i = 0; i < 3; ++i) {
    auto& vd = (*dg.mutable_virtual_drives_map())[i];
    vd.set_vd_id(i);
    vd.set_block_num(sizes[i]);
    vd.set_block_offset(999);
    vd.set_cache_dg_vd_id(7);
  }
  write_config(old);

  testing::LogCapture logs;
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(logs.has(spdlog::level::info, "ZEMRA config upgrade done"));

  auto disk = file_config();
  EXPECT_EQ(disk.config_ver(), 4u);
  // One save for the layout upgrade, one for the running version.
  EXPECT_EQ(disk.config_epoch(), 2u);
  EXPECT_TRUE(in_uuid_range(disk.uuid_low()));
  EXPECT_TRUE(in_uuid_range(disk.uuid_high()));
  const auto& vds = disk.dg_map().at(0).virtual_drives_map();
  EXPECT_EQ(vds.at(0).block_offset(), 0u);
  EXPECT_EQ(vds.at(1).block_offset(), 10u);
  EXPECT_EQ(vds.at(2).block_offset(), 30u);
  for (const auto& [id, vd] : vds) {
    EXPECT_EQ(vd.cache_dg_vd_id(), -1) << id;
    EXPECT_NE(vd.uuid(), 0u) << id;
    // The low six bits of a stamp carry the kind tag, so a drive stamp and a group stamp can never
    // be mistaken for one another.
    EXPECT_EQ(vd.uuid() & 0x3F, kStampTagVd) << id;
  }
  EXPECT_EQ(disk.dg_map().at(0).uuid() & 0x3F, kStampTagDg);
  EXPECT_NE(disk.dg_map().at(0).uuid(), 0u);
}

// Layout 2 builds pd_map_v3 by walking pd_id_map (id to GUID) and taking each GUID's record from
// pd_map. An id whose GUID has no record is dropped with a warning, and group init types are
// recomputed.
TEST_F(StoreTest, Version2BuildsPdMapV3AndKeepsOldMaps) {
  zmapi::ZemraConfig old;
  old.set_config_ver(2);
  old.set_zemra_ver(ZC::pack_version(1, 2, 5, 85));  // no running-version step
  // 0x2000000000000001 is 2^61 + 1, inside the store's UUID range, so this UUID is not
  // regenerated.
  old.set_uuid_low(0x2000000000000001);
  old.set_uuid_high(0x2000000000000002);
  (*old.mutable_pd_id_map())[3] = "nqn.old-drive";
  (*old.mutable_pd_id_map())[5] = "nqn.no-record";
  (*old.mutable_pd_id_map())[7] = "nqn.no-id";
  (*old.mutable_pd_map())["nqn.no-id"].set_flags(zmapi::PDF_USED);  // stored without its pd_id
  // This record shows the conversion rules: PDF_NO_METADATA is added to its flags, timeout 5
  // becomes 120000, the SCSI type becomes NVMe PCI, and rebuild_pos 77 and dg_id 1 carry over.
  auto& rec = (*old.mutable_pd_map())["nqn.old-drive"];
  rec.set_pd_id(3);
  rec.set_dg_id(1);
  rec.set_flags(zmapi::PDF_USED);
  rec.set_rebuild_pos(77);
  rec.set_timeout_ms(5);
  rec.set_pd_type(zmapi::PDT_SCSI);
  // Init type follows the flags: DGF_INIT with sync_pos 42 becomes background, DGF_INIT at
  // sync_pos 0 becomes default, and group 2, which lacks DGF_INIT, has its stored FOREGROUND
  // replaced by default.
  auto& init_bg = (*old.mutable_dg_map())[0];
  init_bg.set_flags(zmapi::DGF_INIT);
  init_bg.set_sync_pos(42);
  auto& init_start = (*old.mutable_dg_map())[1];
  init_start.set_flags(zmapi::DGF_INIT);
  init_start.set_sync_pos(0);
  auto& plain = (*old.mutable_dg_map())[2];
  plain.set_sync_pos(42);
  plain.set_init_type(zmapi::DGIT_FOREGROUND);
  (*plain.mutable_virtual_drives_map())[0].set_block_num(8);
  write_config(old);

  testing::LogCapture logs;
  ASSERT_TRUE(ZC::load());
  auto disk = file_config();
  EXPECT_EQ(disk.config_ver(), 4u);
  // Only one save happens here, because zemra_ver already equals the running version.
  EXPECT_EQ(disk.config_epoch(), 1u);
  // Layout 2 already has a UUID: it is kept.
  EXPECT_EQ(disk.uuid_low(), 0x2000000000000001u);
  EXPECT_EQ(disk.uuid_high(), 0x2000000000000002u);

  // Ids 3 and 7 get records; id 5 has a GUID in pd_id_map but no pd_map record, so it is left out.
  ASSERT_EQ(disk.pd_map_v3().size(), 2u);
  EXPECT_EQ(disk.pd_map_v3().at(7).pd_id(), 7) << "the record takes the id it is stored under";
  EXPECT_EQ(disk.pd_map_v3().at(7).guid(), "nqn.no-id");
  const auto& v3 = disk.pd_map_v3().at(3);
  EXPECT_EQ(v3.guid(), "nqn.old-drive");
  EXPECT_EQ(v3.pd_id(), 3);
  EXPECT_EQ(v3.dg_id(), 1);
  EXPECT_EQ(v3.flags(), zmapi::PDF_USED | zmapi::PDF_NO_METADATA);
  EXPECT_EQ(v3.rebuild_pos(), 77u);
  EXPECT_EQ(v3.timeout_ms(), 120000u);
  EXPECT_EQ(v3.pd_type(), zmapi::PDT_NVME_PCI);
  EXPECT_NE(v3.uuid(), 0u);
  EXPECT_EQ(v3.uuid() & 0x3F, kStampTagPd);
  // A GUID without a record is left out, and said so.
  EXPECT_TRUE(logs.has(spdlog::level::warn, "nqn.no-record"));

  // Every record gets a stamp of its kind.
  std::set<uint64_t> stamps;
  for (const auto& [id, rec] : disk.pd_map_v3()) {
    EXPECT_EQ(rec.uuid() & 0x3F, kStampTagPd) << id;
    stamps.insert(rec.uuid());
  }
  for (const auto& [id, dg] : disk.dg_map()) {
    // Bits above bit 21 must be set, so the stamp is more than a bare kind tag.
    EXPECT_NE(dg.uuid() >> 22, 0u) << id;
    EXPECT_EQ(dg.uuid() & 0x3F, kStampTagDg) << id;
    stamps.insert(dg.uuid());
  }
  const auto& vd = disk.dg_map().at(2).virtual_drives_map().at(0);
  EXPECT_EQ(vd.uuid() & 0x3F, kStampTagVd);
  stamps.insert(vd.uuid());
  // Six stamps in all (two drive records, three groups, one virtual drive); a set of size 6 proves
  // they are pairwise distinct.
  EXPECT_EQ(stamps.size(), 6u) << "no two records share a stamp";

  EXPECT_EQ(disk.dg_map().at(0).init_type(), zmapi::DGIT_BACKGROUND);
  EXPECT_EQ(disk.dg_map().at(1).init_type(), zmapi::DGIT_DEFAULT);
  EXPECT_EQ(disk.dg_map().at(2).init_type(), zmapi::DGIT_DEFAULT);

  // The old maps are never erased.
  EXPECT_EQ(disk.pd_id_map().size(), 3u);
  // pd_map keeps its entry under the GUID key, although pd_map_v3 now holds the same drive.
  EXPECT_EQ(disk.pd_map().count("nqn.old-drive"), 1u);
}

// Layout 1 already places its virtual drives: the offsets stay as stored.
// It still lacks the cache links, the UUID, the drive records of layout 3
// and the stamps.
TEST_F(StoreTest, Version1KeepsOffsetsAndGetsTheLaterSteps) {
  zmapi::ZemraConfig old;
  old.set_config_ver(1);
  old.set_zemra_ver(ZC::pack_version(1, 2, 5, 85));  // no running-version step
  // 5 and 6 are below 2^61, and the test later finds both halves in range, so a layout-1 UUID is
  // regenerated, unlike a layout-2 one.
  old.set_uuid_low(5);
  old.set_uuid_high(6);
  (*old.mutable_pd_id_map())[2] = "nqn.v1-drive";
  (*old.mutable_pd_map())["nqn.v1-drive"].set_flags(zmapi::PDF_USED);
  auto& dg = (*old.mutable_dg_map())[0];
  dg.set_flags(zmapi::DGF_INIT);
  dg.set_sync_pos(9);
  dg.set_init_type(zmapi::DGIT_FOREGROUND);
  const uint64_t offsets[] = {500, 40};  // not back to back, not in id order
  for (int32_t i = 0; i < 2; ++i) {
    // Each drive gets cache link 7, which the upgrade must reset to -1.
    auto& vd = (*dg.mutable_virtual_drives_map())[i];
    vd.set_vd_id(i);
    vd.set_block_num(10);
    vd.set_block_offset(offsets[i]);
    vd.set_cache_dg_vd_id(7);
  }
  write_config(old);

  ASSERT_TRUE(ZC::load());
  auto disk = file_config();
  EXPECT_EQ(disk.config_ver(), 4u);
  EXPECT_EQ(disk.config_epoch(), 1u);
  const auto& vds = disk.dg_map().at(0).virtual_drives_map();
  EXPECT_EQ(vds.at(0).block_offset(), 500u) << "layout 1 is never re-laid as layout 0";
  EXPECT_EQ(vds.at(1).block_offset(), 40u);
  for (const auto& [id, vd] : vds) {
    EXPECT_EQ(vd.cache_dg_vd_id(), -1) << id;
    EXPECT_EQ(vd.uuid() & 0x3F, kStampTagVd) << id;
    EXPECT_NE(vd.uuid() >> 22, 0u) << id;
  }
  // Both halves now lie in the store's range, so the planted 5 and 6 were replaced.
  EXPECT_TRUE(in_uuid_range(disk.uuid_low()));
  EXPECT_TRUE(in_uuid_range(disk.uuid_high()));
  ASSERT_EQ(disk.pd_map_v3().size(), 1u);
  EXPECT_EQ(disk.pd_map_v3().at(2).guid(), "nqn.v1-drive");
  // The layout-1 drive gets the same PDF_NO_METADATA flag as in the layout-2 conversion.
  EXPECT_EQ(disk.pd_map_v3().at(2).flags(), zmapi::PDF_USED | zmapi::PDF_NO_METADATA);
  EXPECT_EQ(disk.pd_map_v3().at(2).uuid() & 0x3F, kStampTagPd);
  // FOREGROUND with DGF_INIT at sync_pos 9 becomes background, the same rule as in layout 2.
  EXPECT_EQ(disk.dg_map().at(0).init_type(), zmapi::DGIT_BACKGROUND);
  EXPECT_EQ(disk.dg_map().at(0).uuid() & 0x3F, kStampTagDg);
}

// Layout 3 lacks only the stamps: everything else stays as stored, also the
// old drive maps, which are not turned into records again.
TEST_F(StoreTest, Version3GetsOnlyTheStamps) {
  // Layout 3 already has pd_map_v3, so the stale pd_map entry for nqn.old-only must stay in place
  // and must not become a second record.
  zmapi::ZemraConfig old;
  old.set_config_ver(3);
  old.set_zemra_ver(ZC::pack_version(1, 2, 5, 85));
  old.set_uuid_low(0x2000000000000011);
  old.set_uuid_high(0x2000000000000012);
  (*old.mutable_pd_id_map())[4] = "nqn.old-only";
  (*old.mutable_pd_map())["nqn.old-only"].set_flags(zmapi::PDF_USED);
  auto& rec = (*old.mutable_pd_map_v3())[1];
  rec.set_pd_id(1);
  rec.set_guid("nqn.v3-drive");
  rec.set_flags(zmapi::PDF_USED);
  // The timeout 5 and the SCSI type survive here, whereas the layout-2 conversion replaced both.
  rec.set_timeout_ms(5);
  rec.set_pd_type(zmapi::PDT_SCSI);
  auto& dg = (*old.mutable_dg_map())[3];
  dg.set_dg_id(3);
  dg.set_flags(zmapi::DGF_INIT);
  dg.set_sync_pos(9);
  dg.set_init_type(zmapi::DGIT_FOREGROUND);
  auto& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_block_num(10);
  vd.set_block_offset(70);
  // Cache link 7 survives, while layouts 0 and 1 had the same value reset to -1.
  vd.set_cache_dg_vd_id(7);
  write_config(old);

  ASSERT_TRUE(ZC::load());
  auto disk = file_config();
  EXPECT_EQ(disk.config_ver(), 4u);
  // Stamping alone costs one save, so the epoch is 1.
  EXPECT_EQ(disk.config_epoch(), 1u);
  EXPECT_EQ(disk.uuid_low(), 0x2000000000000011u);
  EXPECT_EQ(disk.uuid_high(), 0x2000000000000012u);
  ASSERT_EQ(disk.pd_map_v3().size(), 1u) << "the old maps are not read again";
  const auto& v3 = disk.pd_map_v3().at(1);
  EXPECT_EQ(v3.flags(), zmapi::PDF_USED);
  EXPECT_EQ(v3.timeout_ms(), 5u);
  EXPECT_EQ(v3.pd_type(), zmapi::PDT_SCSI);
  EXPECT_EQ(v3.uuid() & 0x3F, kStampTagPd);
  EXPECT_NE(v3.uuid() >> 22, 0u);
  const auto& dg4 = disk.dg_map().at(3);
  EXPECT_EQ(dg4.init_type(), zmapi::DGIT_FOREGROUND);
  EXPECT_EQ(dg4.uuid() & 0x3F, kStampTagDg);
  EXPECT_NE(dg4.uuid() >> 22, 0u);
  const auto& vd4 = dg4.virtual_drives_map().at(0);
  EXPECT_EQ(vd4.block_offset(), 70u);
  EXPECT_EQ(vd4.cache_dg_vd_id(), 7);
  EXPECT_EQ(vd4.uuid() & 0x3F, kStampTagVd);
  EXPECT_EQ(disk.pd_map().count("nqn.old-only"), 1u);
}

// A missing folder is a missing file: a new configuration, not an error.
TEST_F(StoreTest, MissingFolderBehavesAsMissingFile) {
  // Removing the whole folder must still give a new layout-4 config, and no open error may be
  // logged for it.
  fs::remove_all(path_.parent_path());
  testing::LogCapture logs;
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->config_ver(), 4u);
  EXPECT_FALSE(logs.has(spdlog::level::err, "Failed to open config file"));
}

TEST_F(StoreTest, NewerLayoutIsRefusedAndLeftUntouched) {
  zmapi::ZemraConfig newer;
  // Layout 5 is newer than the 4 this store writes; epoch 9 is planted to show nothing renumbers
  // it.
  newer.set_config_ver(5);
  newer.set_config_epoch(9);
  write_config(newer);
  const std::string before = file_bytes();
  // The modification time is kept as well, because a rewrite with identical bytes would still
  // change it.
  const auto before_time = fs::last_write_time(path_);

  testing::LogCapture logs;
  EXPECT_FALSE(ZC::load());
  EXPECT_TRUE(logs.has(spdlog::level::err, "Detected config of newer version; abort..."));
  EXPECT_FALSE(ZC::load()) << "no half-made object is kept";
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(fs::last_write_time(path_), before_time);
  // No side file, backup or temporary copy is made next to the refused file.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"zemra.conf"});
}

// Bytes that do not parse make load fail every time, and the file is never overwritten by a fresh
// config.
TEST_F(StoreTest, UnparsableFileIsRefusedAndNeverReplaced) {
  const std::string garbage = "\xff\xff\xff\xff this is no configuration";
  write_bytes(garbage);
  testing::LogCapture logs;
  EXPECT_FALSE(ZC::load());
  EXPECT_TRUE(logs.has(spdlog::level::err, "Invalid Zemra config file: " + path_.string()));
  EXPECT_FALSE(ZC::load());
  EXPECT_EQ(file_bytes(), garbage);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"zemra.conf"});
}

TEST_F(StoreTest, UnreadableFileIsNotTreatedAsMissing) {
  zmapi::ZemraConfig cur;
  cur.set_config_ver(4);
  cur.set_config_epoch(7);
  write_config(cur);
  const std::string before = file_bytes();
  // Failing CreateFile with error 5 makes the open fail for a reason other than absence, so load
  // must refuse rather than start a new config that would overwrite the real one.
  host_->faults().add({.op = "CreateFile", .target = "zemra.conf", .error = 5});
  testing::LogCapture logs;
  EXPECT_FALSE(ZC::load());
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to open config file " + path_.string()));
  // The existing layout-4 file, epoch 7, is still there byte for byte.
  EXPECT_EQ(file_bytes(), before);
}

// Both halves are zero at layout 4: a UUID is made in memory, but the file is not touched until an
// explicit save, which raises the epoch from 3 to 4.
TEST_F(StoreTest, ZeroUuidAtVersion4IsMadeInMemoryOnly) {
  zmapi::ZemraConfig cur;
  cur.set_config_ver(4);
  cur.set_config_epoch(3);
  // zemra_ver equals the running version, so no running-version save hides the in-memory-only
  // behavior.
  cur.set_zemra_ver(static_cast<uint64_t>(ZC::running_version()));
  write_config(cur);
  const std::string before = file_bytes();
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(in_uuid_range(cfg->uuid_low()));
  EXPECT_TRUE(in_uuid_range(cfg->uuid_high()));
  EXPECT_EQ(file_bytes(), before);
  ASSERT_EQ(ZC::save(*cfg), 0);
  EXPECT_EQ(file_config().uuid_low(), cfg->uuid_low());
  EXPECT_EQ(file_config().config_epoch(), 4u);
}

// A UUID is regenerated only when both halves are zero; here high is 12345, so low stays 0.
TEST_F(StoreTest, OneZeroUuidHalfIsKept) {
  zmapi::ZemraConfig cur;
  cur.set_config_ver(4);
  cur.set_uuid_high(12345);
  cur.set_zemra_ver(static_cast<uint64_t>(ZC::running_version()));
  write_config(cur);
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->uuid_low(), 0u);
  EXPECT_EQ(cfg->uuid_high(), 12345u);
}

// 1.2.4-3 is older than the running 1.2.5-85, so the version is raised, both steps are logged, and
// one save takes the epoch from 10 to 11.
TEST_F(StoreTest, OlderServiceVersionIsRaisedAndSaved) {
  zmapi::ZemraConfig cur;
  cur.set_config_ver(4);
  cur.set_config_epoch(10);
  // uuid_low is nonzero, so no UUID is made and the only save comes from the version raise.
  cur.set_uuid_low(1);
  cur.set_zemra_ver(ZC::pack_version(1, 2, 4, 3));
  write_config(cur);
  testing::LogCapture logs;
  ASSERT_TRUE(ZC::load());
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Detected old Zemra version 1.2.4-3; upgrade Zemra version to v1.2.5-85..."));
  EXPECT_TRUE(logs.has(spdlog::level::info, "ZEMRA running version upgrade done"));
  auto disk = file_config();
  EXPECT_EQ(static_cast<int64_t>(disk.zemra_ver()), ZC::running_version());
  EXPECT_EQ(disk.config_epoch(), 11u);
}

// 2.0.0-0 is newer than the running version, so it is kept as stored and the file is not
// rewritten.
TEST_F(StoreTest, NewerServiceVersionIsKept) {
  zmapi::ZemraConfig cur;
  cur.set_config_ver(4);
  cur.set_config_epoch(10);
  cur.set_uuid_low(1);
  cur.set_zemra_ver(ZC::pack_version(2, 0, 0, 0));
  write_config(cur);
  const std::string before = file_bytes();
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->zemra_ver(), ZC::pack_version(2, 0, 0, 0));
  EXPECT_EQ(file_bytes(), before);
}

// ---------------------------------------------------------------------------
// Running-version upgrade of drive groups.

TEST(RunningVersionUpgrade, MarksConsistentGroupsDirtyOnlyUpTo122) {
  // pack_version puts major at bit 40, minor at 32, patch at 16 and build at 0: 1099511627776 +
  // 8589934592 + 131072 + 65535 = 1108101758975. 1.2.3-0 is exactly one more, so the boundary of
  // the upgrade sits between the two.
  const uint64_t v122 = ZC::pack_version(1, 2, 2, 65535);
  const uint64_t v123 = ZC::pack_version(1, 2, 3, 0);
  EXPECT_EQ(v122, 1108101758975u);
  EXPECT_EQ(v123, 1108101758976u);

  // Each case sets one group with two members, nqn.a always clean and nqn.b carrying pd_flags,
  // plus what the finder answers, and then the flags and sync_pos expected afterwards.
  struct Case {
    const char* name;
    uint64_t zemra_ver;
    int32_t mode;
    uint32_t dg_flags;
    uint64_t sync_pos;
    uint32_t pd_flags;
    bool found;
    uint32_t want_flags;
    uint64_t want_sync_pos;
  };
  const uint32_t I = zmapi::DGF_INIT, D = zmapi::DGF_DIRTY;
  // Only a clean RAID1 group at version 1.2.2 or below whose members are all present and healthy
  // gains DGF_DIRTY. Groups in init or resync keep their flags but restart at sync_pos 0. RAID0,
  // inconsistent, rescue and zero-init groups, or groups with an errored, degraded or missing
  // member, stay as they are.
  const std::vector<Case> cases = {
      {"clean raid1 at 1.2.2", v122, zmapi::DGM_RAID1, 0, 50, 0, true, D, 50},
      {"clean raid1 at 1.2.3", v123, zmapi::DGM_RAID1, 0, 50, 0, true, 0, 50},
      {"raid0 untouched", v122, zmapi::DGM_RAID0, 0, 50, 0, true, 0, 50},
      {"init restarts sweep", v122, zmapi::DGM_RAID5, I, 50, 0, true, I, 0},
      {"resync restarts sweep", v122, zmapi::DGM_RAID5, zmapi::DGF_RESYNC, 50, 0, true,
       zmapi::DGF_RESYNC, 0},
      {"inconsistent untouched", v122, zmapi::DGM_RAID5, zmapi::DGF_INCONSISTENT | I, 50, 0, true,
       zmapi::DGF_INCONSISTENT | I, 50},
      {"rescue untouched", v122, zmapi::DGM_RAID1, zmapi::DGF_RESCUE, 50, 0, true, zmapi::DGF_RESCUE, 50},
      {"zero-init untouched", v122, zmapi::DGM_RAID1, zmapi::DGF_ZERO_INIT, 50, 0, true,
       zmapi::DGF_ZERO_INIT, 50},
      {"member in error", v122, zmapi::DGM_RAID1, 0, 50, zmapi::PDF_ERROR, true, 0, 50},
      {"member degraded", v122, zmapi::DGM_RAID1, 0, 50, zmapi::PDF_DEGRADED, true, 0, 50},
      {"member not on system", v122, zmapi::DGM_RAID1, 0, 50, 0, false, 0, 50},
  };
  for (const auto& c : cases) {
    zmapi::ZemraConfig cfg;
    cfg.set_zemra_ver(c.zemra_ver);
    auto& dg = (*cfg.mutable_dg_map())[0];
    dg.set_mode(static_cast<zmapi::DriveGroupMode>(c.mode));
    dg.set_flags(c.dg_flags);
    dg.set_sync_pos(c.sync_pos);
    (*dg.mutable_physical_drives_map())[0] = "nqn.a";
    (*dg.mutable_physical_drives_map())[1] = "nqn.b";
    (*cfg.mutable_pd_map())["nqn.a"].set_flags(0);
    (*cfg.mutable_pd_map())["nqn.b"].set_flags(c.pd_flags);
    const bool found = c.found;
    // The finder answers the same for every GUID. found is captured by copy, so the finder holds
    // no reference into the loop's case.
    ZC::set_nvme_guid_finder([found](const std::string&) { return found; });
    testing::LogCapture logs;
    EXPECT_TRUE(ZC::upgrade_running_version(cfg));
    EXPECT_EQ(cfg.dg_map().at(0).flags(), c.want_flags) << c.name;
    EXPECT_EQ(cfg.dg_map().at(0).sync_pos(), c.want_sync_pos) << c.name;
    if (!c.found) {
      // The warning names nqn.a, the first member slot.
      EXPECT_TRUE(logs.has(spdlog::level::warn, "Not found guid: nqn.a")) << c.name;
    }
  }
  // Cleared so tests after this one use the system lookup again.
  ZC::set_nvme_guid_finder(nullptr);
}

// Without a finder of its own the upgrade asks the system: a controller of
// the kernel driver and one of the standard NVMe driver both count.
TEST(RunningVersionUpgrade, DefaultLookupListsTheSystemsControllers) {
  // One controller carries a driver field and the other has none, so the lookup is checked against
  // both kinds.
  hostsim::json m = hostsim::basic_machine();
  hostsim::add_nvme_controller(m, {{"id", "nvme1"}, {"size", 8 << 20}, {"subnqn", "nqn.own"},
                                   {"driver", "zemra"}});
  hostsim::add_nvme_controller(m, {{"id", "nvme7"}, {"size", 8 << 20}, {"subnqn", "nqn.std"}});
  hostsim::ScopedHost host(m);
  // A null finder means the upgrade lists the simulated machine's NVMe controllers itself.
  ZC::set_nvme_guid_finder(nullptr);
  const std::string own = "nqn.own";

  struct Case {
    std::vector<std::string> members;
    uint32_t want_flags;
  };
  // Any mix of the two present subsystem NQNs marks the group dirty; one absent GUID keeps its
  // flags at 0 and logs a warning naming it.
  const Case cases[] = {
      {{own, "nqn.std"}, zmapi::DGF_DIRTY},
      {{own}, zmapi::DGF_DIRTY},
      {{"nqn.std"}, zmapi::DGF_DIRTY},
      {{own, "nqn.absent"}, 0},
  };
  for (const auto& c : cases) {
    zmapi::ZemraConfig cfg;
    // 1.2.2-7 is at or below the 1.2.2 boundary, so the dirty rule applies.
    cfg.set_zemra_ver(ZC::pack_version(1, 2, 2, 7));
    auto& dg = (*cfg.mutable_dg_map())[0];
    dg.set_mode(zmapi::DGM_RAID1);
    for (size_t i = 0; i < c.members.size(); ++i) {
      (*dg.mutable_physical_drives_map())[static_cast<int32_t>(i)] = c.members[i];
      (*cfg.mutable_pd_map())[c.members[i]];
    }
    testing::LogCapture logs;
    ZC::upgrade_running_version(cfg);
    // The failure message shows each case's last member, which identifies the case.
    EXPECT_EQ(cfg.dg_map().at(0).flags(), c.want_flags) << c.members.back();
    EXPECT_EQ(logs.has(spdlog::level::warn, "Not found guid: nqn.absent"), c.want_flags == 0);
  }
}

// Layout 4 keeps members in pd_map_v3, so the upgrade must match group GUIDs against the guid
// field of those records.
TEST(RunningVersionUpgrade, MembersOfLayout4AreFoundInPdMapV3) {
  zmapi::ZemraConfig cfg;
  cfg.set_zemra_ver(ZC::pack_version(1, 2, 0, 1));
  auto& dg = (*cfg.mutable_dg_map())[0];
  dg.set_mode(zmapi::DGM_RAID1);
  (*dg.mutable_physical_drives_map())[0] = "nqn.a";
  (*dg.mutable_physical_drives_map())[1] = "nqn.b";
  (*cfg.mutable_pd_map_v3())[0].set_guid("nqn.a");
  auto& b = (*cfg.mutable_pd_map_v3())[1];
  b.set_guid("nqn.b");
  // A member flagged PDF_DISABLED keeps the upgrade from touching the group.
  b.set_flags(zmapi::PDF_DISABLED);
  ZC::set_nvme_guid_finder([](const std::string&) { return true; });
  ZC::upgrade_running_version(cfg);
  EXPECT_EQ(cfg.dg_map().at(0).flags(), 0u) << "a disabled member keeps the group as it is";
  // The lookup must not create pd_map entries as a side effect, for example by indexing with
  // operator[].
  EXPECT_TRUE(cfg.pd_map().empty()) << "the lookup adds nothing to the old map";
  // b refers into pd_map_v3, so clearing its flags changes the record the next upgrade sees.
  b.set_flags(0);
  ZC::upgrade_running_version(cfg);
  EXPECT_EQ(cfg.dg_map().at(0).flags(), static_cast<uint32_t>(zmapi::DGF_DIRTY));
  ZC::set_nvme_guid_finder(nullptr);
}

// ---------------------------------------------------------------------------
// Save.

TEST_F(StoreTest, FailedWriteLeavesPreviousFileWhole) {
  // The epochs run as follows: load writes 1, the first save 2, the failed save 3 (kept in
  // memory), and the retry 4.
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  // The arguments are GUID, type, flags, pd_id (-1 asks for the lowest free id), timeout,
  // restricted sectors and uuid (0 asks for a stamp); the result is the id taken, here 0.
  ASSERT_EQ(ZC::add_pd(*cfg, "nqn.first", zmapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 0);
  ASSERT_EQ(ZC::save(*cfg), 0);
  const std::string good = file_bytes();

  ASSERT_EQ(ZC::add_pd(*cfg, "nqn.second", zmapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 1);
  // kPartial lets part of the data reach disk before failing with 112, which save reports negated
  // as -112.
  host_->faults().add({.op = "WriteFile", .target = "zemra.conf", .mode = hostsim::FaultMode::kPartial,
                       .error = 112});
  testing::LogCapture logs;
  EXPECT_EQ(ZC::save(*cfg), -112);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to write config to file " + path_.string()));
  // The file still holds the earlier good bytes, so the failed save did not overwrite zemra.conf
  // in place.
  EXPECT_EQ(file_bytes(), good);
  EXPECT_EQ(file_config().pd_map_v3().size(), 1u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"zemra.conf"}) << "no temporary file is left";
  EXPECT_EQ(cfg->config_epoch(), 3u) << "the raised epoch is kept in memory";

  // The next save goes through.
  ASSERT_EQ(ZC::save(*cfg), 0);
  EXPECT_EQ(file_config().pd_map_v3().size(), 2u);
  EXPECT_EQ(file_config().config_epoch(), 4u);
}

// Saves one drive whose key sits in the key store and in its pd_map_v3 record, and a legacy pd_map
// record holding the same key in clear.
TEST_F(StoreTest, FileIsOwnerOnlyAndHoldsNoClearKey) {
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  const std::string key = "SECRET-KEY-0123456789";
  ASSERT_EQ(ZC::set_sed_key(*cfg, "nqn.sed-drive", 0, key), 0);
  ASSERT_EQ(ZC::add_pd(*cfg, "nqn.sed-drive", zmapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 0);
  ASSERT_EQ(cfg->pd_map_v3().at(0).sed_key(), key) << "the in-memory copy for bring-up";
  (*cfg->mutable_pd_map())["nqn.legacy"].set_sed_key(key);
  // The key store also gets this key for the legacy GUID, so its clear copy may be dropped on
  // save.
  ASSERT_EQ(ZC::set_sed_key(*cfg, "nqn.legacy", 0, key), 0);
  testing::LogCapture logs;
  ASSERT_EQ(ZC::save(*cfg), 0);

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read or write: the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string bytes = file_bytes();
  // The plain key must not appear anywhere in the raw bytes, not only in the fields that are
  // checked below.
  EXPECT_EQ(bytes.find(key), std::string::npos);
  auto disk = file_config();
  // On disk both sed_key fields are empty; only the scrambled form in the key store remains.
  EXPECT_TRUE(disk.pd_map_v3().at(0).sed_key().empty());
  EXPECT_TRUE(disk.pd_map().at("nqn.legacy").sed_key().empty());
  // The key store keeps the key, scrambled.
  EXPECT_EQ(ZC::get_sed_key(disk, "nqn.sed-drive", 0), key);
  // In memory the records keep their copies.
  EXPECT_EQ(cfg->pd_map_v3().at(0).sed_key(), key);
  EXPECT_EQ(cfg->pd_map().at("nqn.legacy").sed_key(), key);
  // No captured log line may contain the key.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
}

// Upgrading from layout 2 moves a key found in pd_map into the key store under range 0, and the
// saved file no longer contains it in clear.
TEST_F(StoreTest, LegacyKeyMovesToKeyStoreOnUpgrade) {
  zmapi::ZemraConfig old;
  old.set_config_ver(2);
  old.set_uuid_low(1);
  old.set_zemra_ver(ZC::pack_version(1, 2, 5, 85));
  (*old.mutable_pd_id_map())[0] = "nqn.k";
  (*old.mutable_pd_map())["nqn.k"].set_sed_key("legacy-key");
  write_config(old);
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(ZC::get_sed_key(*cfg, "nqn.k", 0), "legacy-key");
  EXPECT_EQ(file_bytes().find("legacy-key"), std::string::npos);
  EXPECT_EQ(ZC::get_sed_key(file_config(), "nqn.k", 0), "legacy-key");
}

// A key of an old-layout record that the key store cannot take (its
// scrambled form is no valid UTF-8) is the only copy there is: it stays in
// the old record, and the file stays readable.
TEST_F(StoreTest, LegacyKeyThatCannotMoveStaysInOldRecord) {
  // This multi-byte key scrambles into bytes that are not valid UTF-8, so the key store cannot
  // take it.
  const std::string key = "p\xc3\xa4ssw\xc3\xb6rd";
  zmapi::ZemraConfig old;
  old.set_config_ver(2);
  old.set_uuid_low(1);
  old.set_zemra_ver(ZC::pack_version(1, 2, 5, 85));
  (*old.mutable_pd_id_map())[0] = "nqn.x";
  (*old.mutable_pd_map())["nqn.x"].set_sed_key(key);
  write_config(old);

  testing::LogCapture logs;
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "PD0: the SED key of nqn.x cannot be moved to the key store; it stays in the old drive record"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
  // The key store has no entry, so the old record is the key's only copy.
  EXPECT_FALSE(ZC::has_sed_key(*cfg, "nqn.x", 0));
  ASSERT_EQ(ZC::save(*cfg), 0);
  // Save clears the pd_map_v3 copy but keeps this pd_map copy, since dropping it would lose the
  // key.
  EXPECT_EQ(file_config().pd_map().at("nqn.x").sed_key(), key);
  EXPECT_TRUE(file_config().pd_map_v3().at(0).sed_key().empty());

  // The next start reads the file and still finds the key.
  ZC::release();
  // After release, load reads the file from disk, and the key must come through that round trip as
  // well.
  cfg = ZC::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(ZC::save(*cfg), 0);
  EXPECT_EQ(file_config().pd_map().at("nqn.x").sed_key(), key);

  // Once the key store holds a key for the drive, the old copy is dropped.
  ASSERT_EQ(ZC::set_sed_key(*cfg, "nqn.x", 0, "replacement-key"), 0);
  ASSERT_EQ(ZC::save(*cfg), 0);
  EXPECT_TRUE(file_config().pd_map().at("nqn.x").sed_key().empty());
  EXPECT_EQ(file_bytes().find(key), std::string::npos);
}

// Records every metadata write as an (area, bytes) pair. fail_area picks one area whose write
// returns fail_rc; -1 matches no area. mu guards writes against concurrent calls.
struct FakeDrive {
  ZC::MetadataTarget target;
  std::mutex mu;
  std::vector<std::pair<int, std::string>> writes;
  int fail_area = -1;
  int fail_rc = -5;
};

// The write callback captures d by reference, so the FakeDrive must outlive every use of the
// target. A write to d.fail_area returns d.fail_rc, and every other write returns 0.
ZC::MetadataTarget make_target(FakeDrive& d, int32_t pd_id, int32_t type, int32_t state, uint32_t flags) {
  ZC::MetadataTarget t;
  t.pd_id = pd_id;
  t.pd_type = type;
  t.state = state;
  t.flags = flags;
  t.write_metadata = [&d](int area, const void* data, size_t len) {
    std::lock_guard<std::mutex> g(d.mu);
    d.writes.emplace_back(area, std::string(static_cast<const char*>(data), len));
    return area == d.fail_area ? d.fail_rc : 0;
  };
  return t;
}

// A fake drive type, an offline drive and a drive flagged PDF_NO_METADATA each get no write, yet
// the file save still goes through (epoch 2).
TEST_F(StoreTest, SaveSkipsIneligibleDrives) {
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  FakeDrive fake, offline, legacy;
  std::vector<ZC::MetadataTarget> drives = {
      make_target(fake, 0, zmapi::PDT_FAKE, zmapi::PDS_ONLINE, 0),
      make_target(offline, 1, zmapi::PDT_NVME_PCI, zmapi::PDS_OFFLINE, 0),
      make_target(legacy, 2, zmapi::PDT_NVME_PCI, zmapi::PDS_ONLINE, zmapi::PDF_NO_METADATA),
  };
  EXPECT_EQ(ZC::save(*cfg, drives), 0);
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_TRUE(offline.writes.empty());
  EXPECT_TRUE(legacy.writes.empty());
  EXPECT_EQ(file_config().config_epoch(), 2u);
}

// Each of the four usable states (online, hot spare, rebuild, unconfigured good) receives the
// header first and then a config copy equal to the file.
TEST_F(StoreTest, SaveWritesHeaderThenConfigToEveryUsableDrive) {
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  const int32_t usable[] = {zmapi::PDS_ONLINE, zmapi::PDS_HOTSPARE, zmapi::PDS_REBUILD,
                            zmapi::PDS_UNCONFIGURED_GOOD};
  // FakeDrive holds a mutex and cannot move, and each target's callback refers to its address, so
  // unique_ptr keeps every drive in place while the vector grows.
  std::vector<std::unique_ptr<FakeDrive>> fakes;
  std::vector<ZC::MetadataTarget> drives;
  for (int32_t i = 0; i < 4; ++i) {
    fakes.push_back(std::make_unique<FakeDrive>());
    drives.push_back(make_target(*fakes.back(), i, zmapi::PDT_NVME_PCI, usable[i], 0));
  }
  ASSERT_EQ(ZC::save(*cfg, drives), 0);
  const std::string file = file_bytes();
  for (auto& f : fakes) {
    ASSERT_EQ(f->writes.size(), 2u);
    EXPECT_EQ(f->writes[0].first, kMetaAreaHeader);
    EXPECT_EQ(f->writes[1].first, kMetaAreaConfig);
    EXPECT_EQ(f->writes[1].second, file) << "the copy is the file's bytes";
    const std::string& h = f->writes[0].second;
    ASSERT_EQ(h.size(), kMetaHeaderSize);
    // The header starts with a fixed 16-byte magic that ends in a NUL; the length constructor
    // keeps that NUL in the comparison.
    EXPECT_EQ(h.substr(0, 16), std::string("ZemraWorx Magic\0", 16));
    uint64_t low = 0;
    // Bytes 40 to 47 of the header hold uuid_low little-endian: byte b is shifted left by 8*b.
    for (int b = 0; b < 8; ++b) low |= uint64_t{static_cast<unsigned char>(h[40 + b])} << (8 * b);
    EXPECT_EQ(low, cfg->uuid_low());
  }
}

// Drive a fails its header with -5 and drive c fails its config with -132; save returns -132, the
// last failure, and still writes every drive in between.
TEST_F(StoreTest, SaveReportsLastFailingDrive) {
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  FakeDrive a, b, c;
  a.fail_area = kMetaAreaHeader;
  a.fail_rc = -5;
  c.fail_area = kMetaAreaConfig;
  c.fail_rc = -132;
  std::vector<ZC::MetadataTarget> drives = {
      make_target(a, 0, zmapi::PDT_NVME_PCI, zmapi::PDS_ONLINE, 0),
      make_target(b, 1, zmapi::PDT_SCSI, zmapi::PDS_ONLINE, 0),
      make_target(c, 2, zmapi::PDT_GENERIC_BLK, zmapi::PDS_ONLINE, 0),
  };
  testing::LogCapture logs;
  EXPECT_EQ(ZC::save(*cfg, drives), -132);
  EXPECT_EQ(a.writes.size(), 1u) << "a failed header stops that drive's copy";
  EXPECT_EQ(b.writes.size(), 2u);
  EXPECT_EQ(c.writes.size(), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to write meta header to PD0 "));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to write config to PD2 "));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "PD1: metadata updated successfully"));
  // A summary error is logged once after the per-drive errors.
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to write config to metadata"));
}

// A full disk under zemra.conf does not keep the drives, which have room of
// their own, from the newest state; the caller learns the file's part.
TEST_F(StoreTest, FailedFileWriteStillWritesTheDrives) {
  // A full disk on the file (error 112) must not stop drive copies; the overall result and file_rc
  // both report -112.
  auto cfg = ZC::load();
  ASSERT_TRUE(cfg);
  FakeDrive a;
  std::vector<ZC::MetadataTarget> drives = {make_target(a, 0, zmapi::PDT_NVME_PCI, zmapi::PDS_ONLINE, 0)};
  host_->faults().add({.op = "WriteFile", .target = "zemra.conf", .error = 112});
  int file_rc = 0;
  EXPECT_EQ(ZC::save(*cfg, drives, &file_rc), -112);
  EXPECT_EQ(file_rc, -112);
  EXPECT_EQ(a.writes.size(), 2u);
  // With room again the file's part is 0.
  EXPECT_EQ(ZC::save(*cfg, drives, &file_rc), 0);
  EXPECT_EQ(file_rc, 0);
}

// A text that is not UTF-8 anywhere in the configuration (nested records,
// map keys and values, repeated texts) would serialize into bytes that no
// longer parse: the save is refused, and neither the file nor any drive's
// copy is replaced.
TEST_F(StoreTest, ConfigurationThatWouldNotLoadAgainReplacesNothing) {
  using Mutation = std::function<void(zmapi::ZemraConfig&)>;
  const struct {
    const char* field;
    Mutation bad;
  } cases[] = {
      {"zmapi.LedConfig.product", [](auto& c) { c.mutable_led_conf()->set_product("ZS\xE8-4000"); }},
      {"zmapi.PhysicalDriveConfig.guid",
       [](auto& c) { (*c.mutable_pd_map_v3())[0].set_guid(std::string(255, 'n') + "\xC3"); }},
      {"zmapi.VirtualDriveConfig.serial",
       [](auto& c) { (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_serial("\xFF"); }},
      {"zmapi.DriveGroupConfig.PhysicalDrivesMapEntry.value",
       [](auto& c) { (*(*c.mutable_dg_map())[1].mutable_physical_drives_map())[0] = "eui.\x80"; }},
      {"zmapi.ZemraConfig.PdMapEntry.key",
       [](auto& c) { (*c.mutable_pd_map())["t10.\xE9"].set_flags(1); }},
      {"zmapi.HotsparePDs.pd_guids", [](auto& c) { (*c.mutable_hotspares())[-1].add_pd_guids("\xC0\xAF"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case starts from scratch: the store is released and the file removed, so load makes a
    // fresh config.
    ZC::release();
    fs::remove(path_);
    auto cfg = ZC::load();
    ASSERT_TRUE(cfg);
    // The known product "good" lets the final check prove the file was not replaced by the bad
    // configuration.
    cfg->mutable_led_conf()->set_product("good");
    FakeDrive d;
    std::vector<ZC::MetadataTarget> drives = {make_target(d, 0, zmapi::PDT_NVME_PCI, zmapi::PDS_ONLINE, 0)};
    ASSERT_EQ(ZC::save(*cfg, drives), 0);
    const std::string good = file_bytes();
    ASSERT_EQ(d.writes.size(), 2u);
    // Clearing the recorded writes means the empty check below covers only the refused save.
    d.writes.clear();

    c.bad(*cfg);
    testing::LogCapture logs;
    // Invalid UTF-8 makes both forms of save return -5 before anything is written, with or without
    // drives.
    EXPECT_EQ(ZC::save(*cfg, drives), -5);
    EXPECT_EQ(ZC::save(*cfg), -5);
    EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to serialize config"));
    // The error names the offending field by its fully qualified proto name, including map entry
    // key or value.
    EXPECT_TRUE(logs.has(spdlog::level::err, std::string("Config field ") + c.field + " is not valid UTF-8"));
    EXPECT_EQ(file_bytes(), good);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(file_config().led_conf().product(), "good");
  }
}

// ---------------------------------------------------------------------------
// Entries.

TEST(StoreEntries, AddPdPicksLowestFreeIdAndRefusesBadIds) {
  zmapi::ZemraConfig cfg;
  // Explicit ids 0, 1, 2 and 4 are taken as given; the later call with -1 then gets 3, the lowest
  // gap.
  for (int32_t id : {0, 1, 2, 4}) ASSERT_EQ(ZC::add_pd(cfg, "g" + std::to_string(id), 1, 0, id, 1, 0, 0), id);
  EXPECT_EQ(ZC::add_pd(cfg, "g3", zmapi::PDT_SCSI, zmapi::PDF_USED, -1, 20000, 2048, 0), 3);
  const auto& rec = cfg.pd_map_v3().at(3);
  EXPECT_EQ(rec.pd_id(), 3);
  EXPECT_EQ(rec.dg_id(), -1);
  EXPECT_EQ(rec.guid(), "g3");
  EXPECT_EQ(rec.flags(), static_cast<uint32_t>(zmapi::PDF_USED));
  // A new record starts with rebuild_pos at all ones.
  EXPECT_EQ(rec.rebuild_pos(), ~uint64_t{0});
  EXPECT_EQ(rec.pd_type(), zmapi::PDT_SCSI);
  EXPECT_EQ(rec.timeout_ms(), 20000u);
  EXPECT_EQ(rec.restricted_nr_sects(), 2048u);
  EXPECT_EQ(rec.uuid() & 0x3F, kStampTagPd);
  EXPECT_NE(rec.uuid() >> 22, 0u);

  // A nonzero uuid argument is stored as given instead of making a stamp.
  EXPECT_EQ(ZC::add_pd(cfg, "keep", 1, 0, 5, 1, 0, 0xABCDEF00), 5);
  EXPECT_EQ(cfg.pd_map_v3().at(5).uuid(), 0xABCDEF00u);

  // Ids already stored or outside 0..31 are refused and nothing changes.
  EXPECT_EQ(ZC::add_pd(cfg, "intruder", 1, 0, 3, 1, 0, 0), -17);
  EXPECT_EQ(cfg.pd_map_v3().at(3).guid(), "g3");
  EXPECT_EQ(ZC::add_pd(cfg, "big", 1, 0, 32, 1, 0, 0), -22);
  EXPECT_EQ(ZC::add_pd(cfg, "neg", 1, 0, -2, 1, 0, 0), -22);
  // Six records remain, ids 0 to 5; every refused call left the map as it was.
  EXPECT_EQ(cfg.pd_map_v3().size(), 6u);

  // Filling the remaining gaps in ascending order gives each call the lowest free id, which equals
  // the loop's id.
  for (int32_t id = 0; id <= 31; ++id)
    if (!cfg.pd_map_v3().contains(id)) {
      ASSERT_EQ(ZC::add_pd(cfg, "f", 1, 0, -1, 1, 0, 0), id);
    }
  // With all 32 ids in use, the next call returns -28 and adds nothing.
  EXPECT_EQ(ZC::add_pd(cfg, "full", 1, 0, -1, 1, 0, 0), -28);
  EXPECT_EQ(cfg.pd_map_v3().size(), 32u);
}

// add_pd copies only the range-0 key into the in-memory record; a key set for range 1 is not
// copied.
TEST(StoreEntries, AddPdCopiesRange0KeyInMemory) {
  zmapi::ZemraConfig cfg;
  ZC::set_sed_key(cfg, "nqn.s", 1, "range-one");
  ASSERT_EQ(ZC::add_pd(cfg, "nqn.s", 1, 0, -1, 1, 0, 0), 0);
  EXPECT_TRUE(cfg.pd_map_v3().at(0).sed_key().empty());
  // Erasing frees id 0, so the next add_pd gets id 0 again.
  ZC::erase_pd(cfg, 0);
  ZC::set_sed_key(cfg, "nqn.s", 0, "range-zero");
  ASSERT_EQ(ZC::add_pd(cfg, "nqn.s", 1, 0, -1, 1, 0, 0), 0);
  EXPECT_EQ(cfg.pd_map_v3().at(0).sed_key(), "range-zero");
}

TEST(StoreEntries, UpdatePdAndSlot) {
  zmapi::ZemraConfig cfg;
  ASSERT_EQ(ZC::add_pd(cfg, "g", 1, 0, 7, 1, 0, 0), 7);
  // Fields left out of the designated initializer take their defaults in the update.
  ASSERT_EQ(ZC::update_pd(cfg, {.pd_id = 7, .dg_id = 2, .flags = 9, .rebuild_pos = 100, .timeout_ms = 30}), 0);
  const auto& rec = cfg.pd_map_v3().at(7);
  EXPECT_EQ(rec.dg_id(), 2);
  EXPECT_EQ(rec.flags(), 9u);
  EXPECT_EQ(rec.rebuild_pos(), 100u);
  EXPECT_EQ(rec.timeout_ms(), 30u);
  // The slot value is split: the top 8 bits, 0x1A, become the domain, and the low 24 bits,
  // 0x0B1C2D, become the bdf.
  ASSERT_EQ(ZC::update_pd_slot(cfg, 7, 0x1A0B1C2Du), 0);
  EXPECT_EQ(rec.backup_slot_domain(), 0x1Au);
  EXPECT_EQ(rec.backup_slot_bdf(), 0x0B1C2Du);

  // No record: nothing is made up.
  EXPECT_EQ(ZC::update_pd(cfg, {.pd_id = 8, .dg_id = 0}), -2);
  // No record exists for id 8, so the call returns -2 and creates none.
  EXPECT_EQ(ZC::update_pd_slot(cfg, 8, 1), -2);
  EXPECT_EQ(cfg.pd_map_v3().size(), 1u);

  std::string guid;
  EXPECT_EQ(ZC::find_pd_guid(cfg, 7, guid), 0);
  EXPECT_EQ(guid, "g");
  EXPECT_EQ(ZC::find_pd_guid(cfg, 8, guid), -2);
  ZC::erase_pd(cfg, 7);
  // A second erase of an absent id does nothing.
  ZC::erase_pd(cfg, 7);
  EXPECT_TRUE(cfg.pd_map_v3().empty());
}

TEST(StoreEntries, AddDgSizesFlagsAndMembers) {
  // Each case gives a mode, an init type, member sizes in sectors and an optional rotational
  // member, together with the block count, flags, sync_pos and rebuild speed expected from add_dg.
  struct Case {
    const char* name;
    int32_t mode;
    int32_t init_type;
    std::vector<uint64_t> sectors;
    int rotational_member;  // -1: none
    uint64_t want_blocks;
    uint32_t want_flags;
    uint64_t want_sync;
    int32_t want_speed;
  };
  const uint32_t S = zmapi::DGF_SKIP_HEAD_STRIPE, I = zmapi::DGF_INIT;
  // All ones marks a group that gets no init sweep, as for RAID0 or force-clean.
  const uint64_t none = ~uint64_t{0};
  // DGF_SKIP_HEAD_STRIPE is set in every case. DGF_INIT and sync_pos 0 come with every init type
  // except force-clean, and RAID0 never gets them. Any rotational member, in any position, lowers
  // the rebuild speed to RBS_LOW. A RAID6 with one member gives 0 blocks.
  const std::vector<Case> cases = {
      {"raid5", zmapi::DGM_RAID5, zmapi::DGIT_DEFAULT, {1000, 800, 900}, -1, 200, S | I, 0, zmapi::RBS_HIGH},
      {"raid5 rotational first", zmapi::DGM_RAID5, zmapi::DGIT_DEFAULT, {800, 1000, 1000}, 0, 200, S | I, 0,
       zmapi::RBS_LOW},
      {"raid10", zmapi::DGM_RAID10, zmapi::DGIT_DEFAULT, {1000, 1000, 1000, 1000}, -1, 248, S | I, 0,
       zmapi::RBS_HIGH},
      {"raid0", zmapi::DGM_RAID0, zmapi::DGIT_DEFAULT, {800, 1600}, -1, 200, S, none, zmapi::RBS_HIGH},
      {"raid1 rotational", zmapi::DGM_RAID1, zmapi::DGIT_BACKGROUND, {1000, 1007}, 1, 125, S | I, 0,
       zmapi::RBS_LOW},
      {"raid6 force clean", zmapi::DGM_RAID6, zmapi::DGIT_FORCE_CLEAN, {80, 80, 80, 80}, -1, 20, S, none,
       zmapi::RBS_HIGH},
      {"raid6 too few members", zmapi::DGM_RAID6, zmapi::DGIT_DEFAULT, {80}, -1, 0, S | I, 0,
       zmapi::RBS_HIGH},
  };
  for (const auto& c : cases) {
    zmapi::ZemraConfig cfg;
    std::vector<ZC::MemberDrive> members;
    for (size_t i = 0; i < c.sectors.size(); ++i) {
      const int32_t pd_id = static_cast<int32_t>(i);
      // Records are made first, since add_dg writes each member's state into its existing record.
      ZC::add_pd(cfg, "m" + std::to_string(i), 1, 0, pd_id, 1, 0, 0);
      // The member state carries flags 1, rebuild_pos 5 and timeout 9, which must appear in the
      // record afterwards.
      members.push_back({.guid = "m" + std::to_string(i),
                         .state = {.pd_id = pd_id, .dg_id = -1, .flags = 1, .rebuild_pos = 5, .timeout_ms = 9},
                         .usable_sectors = c.sectors[i],
                         .rotational = static_cast<int>(i) == c.rotational_member});
    }
    const auto dg = ZC::add_dg(cfg, c.mode, c.init_type, members);
    EXPECT_EQ(dg.dg_id(), 0) << c.name;
    EXPECT_EQ(dg.block_num(), c.want_blocks) << c.name;
    EXPECT_EQ(dg.flags(), c.want_flags) << c.name;
    EXPECT_EQ(dg.sync_pos(), c.want_sync) << c.name;
    EXPECT_EQ(dg.rebuild_speed(), c.want_speed) << c.name;
    EXPECT_EQ(dg.init_type(), c.init_type) << c.name;
    EXPECT_EQ(dg.uuid() & 0x3F, kStampTagDg) << c.name;
    ASSERT_EQ(dg.physical_drives_map().size(), c.sectors.size()) << c.name;
    for (size_t i = 0; i < c.sectors.size(); ++i) {
      EXPECT_EQ(dg.physical_drives_map().at(static_cast<int32_t>(i)), "m" + std::to_string(i));
      const auto& rec = cfg.pd_map_v3().at(static_cast<int32_t>(i));
      EXPECT_EQ(rec.flags(), 1u);
      EXPECT_EQ(rec.rebuild_pos(), 5u);
      EXPECT_EQ(rec.timeout_ms(), 9u);
    }
    // The returned group equals the one stored in dg_map.
    EXPECT_TRUE(MessageDifferencer::Equals(cfg.dg_map().at(0), dg)) << c.name;
  }
}

TEST(StoreEntries, AddDgTakesLowestFreeId) {
  zmapi::ZemraConfig cfg;
  (*cfg.mutable_dg_map())[0];
  (*cfg.mutable_dg_map())[2];
  // Ids 0 and 2 are used, so the first call gets 1 and the second gets 3.
  EXPECT_EQ(ZC::add_dg(cfg, zmapi::DGM_RAID1, 0, {}).dg_id(), 1);
  EXPECT_EQ(ZC::add_dg(cfg, zmapi::DGM_RAID1, 0, {}).dg_id(), 3);
}

TEST(StoreEntries, UpdateDgKeepsHigherSlots) {
  zmapi::ZemraConfig cfg;
  ZC::add_pd(cfg, "a", 1, 0, 0, 1, 0, 0);
  auto& dg = (*cfg.mutable_dg_map())[1];
  (*dg.mutable_physical_drives_map())[0] = "old0";
  (*dg.mutable_physical_drives_map())[1] = "old1";
  (*dg.mutable_physical_drives_map())[2] = "old2";
  // The two members overwrite slots 0 and 1; slot 2 is not named, so old2 stays in it.
  ZC::update_dg(cfg, {.dg_id = 1,
                      .rebuild_speed = zmapi::RBS_NORMAL,
                      .sync_pos = 64,
                      .flags = zmapi::DGF_RESYNC,
                      .members = {{.guid = "a", .state = {.pd_id = 0, .dg_id = 1, .flags = 3}},
                                  {.guid = "b", .state = {.pd_id = 9, .dg_id = 1}}}});
  const auto& got = cfg.dg_map().at(1);
  EXPECT_EQ(got.rebuild_speed(), zmapi::RBS_NORMAL);
  EXPECT_EQ(got.sync_pos(), 64u);
  EXPECT_EQ(got.flags(), static_cast<uint32_t>(zmapi::DGF_RESYNC));
  EXPECT_EQ(got.physical_drives_map().at(0), "a");
  EXPECT_EQ(got.physical_drives_map().at(1), "b");
  EXPECT_EQ(got.physical_drives_map().at(2), "old2");
  // Record 0 takes dg_id 1 and flags 3 from its member state.
  EXPECT_EQ(cfg.pd_map_v3().at(0).dg_id(), 1);
  EXPECT_EQ(cfg.pd_map_v3().at(0).flags(), 3u);
  EXPECT_FALSE(cfg.pd_map_v3().contains(9)) << "a member without record gets none made up";
  // A group without record gets one.
  ZC::update_dg(cfg, {.dg_id = 3, .flags = 8, .members = {}});
  EXPECT_EQ(cfg.dg_map().at(3).flags(), 8u);
  ZC::erase_dg(cfg, 3);
  EXPECT_FALSE(cfg.dg_map().contains(3));
}

TEST(StoreEntries, AddVdTakesLowestFreeIdAndFillsTexts) {
  zmapi::ZemraConfig cfg;
  auto& dg = (*cfg.mutable_dg_map())[2];
  (*dg.mutable_virtual_drives_map())[0];
  (*dg.mutable_virtual_drives_map())[2];
  // The callback gets the new vd id and its block count, and its result becomes the serial:
  // "S1-1000" here.
  auto vd = ZC::add_vd(cfg, 2, 500, 1000, [](int32_t vd_id, uint64_t blocks) {
    return "S" + std::to_string(vd_id) + "-" + std::to_string(blocks);
  });
  ASSERT_TRUE(vd);
  // Ids 0 and 2 are used, so the new drive gets 1.
  EXPECT_EQ(vd->vd_id(), 1);
  EXPECT_EQ(vd->dg_id(), 2);
  EXPECT_EQ(vd->block_offset(), 500u);
  EXPECT_EQ(vd->block_num(), 1000u);
  EXPECT_EQ(vd->serial(), "S1-1000");
  EXPECT_EQ(vd->model(), "SER0001");
  // The NQN is the 26-character prefix, then the model, then the serial.
  EXPECT_EQ(vd->nqn(), std::string(ZC::vd_nqn_prefix()) + "SER0001S1-1000");
  EXPECT_EQ(ZC::vd_nqn_prefix().size(), 26u);
  EXPECT_EQ(vd->fw_rev(), "0.01");
  EXPECT_EQ(vd->cache_dg_vd_id(), -1);
  EXPECT_EQ(vd->uuid() & 0x3F, kStampTagVd);
  EXPECT_TRUE(MessageDifferencer::Equals(cfg.dg_map().at(2).virtual_drives_map().at(1), *vd));

  // An absent group gives null and no group is made; the null callback is never reached.
  EXPECT_FALSE(ZC::add_vd(cfg, 3, 0, 1, nullptr));
  EXPECT_FALSE(cfg.dg_map().contains(3));
}

TEST(StoreEntries, VdOperationsOnAbsentGroupChangeNothing) {
  zmapi::ZemraConfig cfg;
  (*(*cfg.mutable_dg_map())[0].mutable_virtual_drives_map())[1].set_block_num(10);
  // A full copy lets the whole message be compared after the calls on group 5.
  const zmapi::ZemraConfig before = cfg;
  ZC::erase_vd(cfg, 5, 1);
  EXPECT_EQ(ZC::update_vd(cfg, 5, 1, -1, true), -2);
  EXPECT_TRUE(MessageDifferencer::Equals(cfg, before));
  EXPECT_FALSE(cfg.dg_map().contains(5));

  // The value 1 << 16 | 3 is stored as given, and block_num 10 is left untouched.
  EXPECT_EQ(ZC::update_vd(cfg, 0, 1, 1 << 16 | 3, true), 0);
  const auto& vd = cfg.dg_map().at(0).virtual_drives_map().at(1);
  EXPECT_EQ(vd.cache_dg_vd_id(), 1 << 16 | 3);
  EXPECT_TRUE(vd.exported());
  EXPECT_EQ(vd.block_num(), 10u);
  // A vd id missing from an existing group gets a new entry that carries its own id.
  EXPECT_EQ(ZC::update_vd(cfg, 0, 4, -1, false), 0);
  EXPECT_EQ(cfg.dg_map().at(0).virtual_drives_map().at(4).vd_id(), 4);
  ZC::erase_vd(cfg, 0, 1);
  // Erasing an absent vd does nothing, and the group itself stays.
  ZC::erase_vd(cfg, 0, 7);
  EXPECT_FALSE(cfg.dg_map().at(0).virtual_drives_map().contains(1));
  EXPECT_EQ(cfg.dg_map().size(), 1u);
}

TEST(StoreEntries, HotsparesAndLedConf) {
  zmapi::ZemraConfig cfg;
  (*cfg.mutable_hotspares())[3].add_pd_guids("stale");
  // The whole map is replaced, so the stale key 3 disappears; GUID lists are stored sorted, so
  // "z", "a" becomes "a", "z".
  ZC::set_hotspares(cfg, {{-1, {"z", "a"}}, {2, {}}});
  ASSERT_EQ(cfg.hotspares().size(), 2u);
  EXPECT_EQ(cfg.hotspares().at(-1).pd_guids_size(), 2);
  EXPECT_EQ(cfg.hotspares().at(-1).pd_guids(0), "a");
  EXPECT_EQ(cfg.hotspares().at(-1).pd_guids(1), "z");
  EXPECT_EQ(cfg.hotspares().at(2).pd_guids_size(), 0);

  zmapi::LedConfig led;
  led.set_auto_import(true);
  ZC::set_led_conf(cfg, led);
  EXPECT_TRUE(cfg.has_led_conf());
  EXPECT_TRUE(cfg.led_conf().auto_import());
}

// ---------------------------------------------------------------------------
// SED keys, UUID text, versions.

TEST(StoreSedKeys, ScrambledWithGuidFromItsLastCharacter) {
  // Byte i of the key is XORed with the GUID read backwards and cyclically: for "abc", bytes 0 to
  // 3 use c, b, a, c.
  zmapi::ZemraConfig cfg;
  ASSERT_EQ(ZC::set_sed_key(cfg, "abc", 0, "WXYZ"), 0);
  const std::string stored = cfg.sed_conf().key_map().at("abc").range_key().at(0);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0], 'W' ^ 'c');
  EXPECT_EQ(stored[1], 'X' ^ 'b');
  EXPECT_EQ(stored[2], 'Y' ^ 'a');
  EXPECT_EQ(stored[3], 'Z' ^ 'c');
  EXPECT_EQ(ZC::get_sed_key(cfg, "abc", 0), "WXYZ");
  EXPECT_TRUE(ZC::has_sed_key(cfg, "abc", 0));
  EXPECT_FALSE(ZC::has_sed_key(cfg, "abc", 1));
  EXPECT_EQ(ZC::get_sed_key(cfg, "abc", 1), "");
  EXPECT_EQ(ZC::get_sed_key(cfg, "abd", 0), "");

  // A long key with a one-character GUID, with control bytes.
  const std::string bin("\x00\x01\x1b key \x7f", 9);
  // With a one-character GUID every byte is XORed with q; the length constructor keeps the leading
  // NUL, which must survive.
  ASSERT_EQ(ZC::set_sed_key(cfg, "q", 2, bin), 0);
  EXPECT_EQ(ZC::get_sed_key(cfg, "q", 2), bin);

  // Replacing and erasing.
  ZC::set_sed_key(cfg, "abc", 0, "new");
  ZC::set_sed_key(cfg, "abc", 1, "other");
  EXPECT_EQ(ZC::get_sed_key(cfg, "abc", 0), "new");
  // Erasing range 0 leaves the GUID's entry while range 1 remains; erasing its last range removes
  // the entry.
  ZC::erase_sed_key(cfg, "abc", 0);
  EXPECT_TRUE(cfg.sed_conf().key_map().contains("abc"));
  ZC::erase_sed_key(cfg, "abc", 1);
  EXPECT_FALSE(cfg.sed_conf().key_map().contains("abc"));
  // Erasing an absent GUID does nothing.
  ZC::erase_sed_key(cfg, "absent", 0);
}

// The stored form is a proto3 string: a key whose scrambled form is not
// valid UTF-8 would make the whole stored configuration unparsable.
TEST(StoreSedKeys, KeyThatCannotBeStoredSafelyIsRefused) {
  struct Case {
    std::string key;
    int rc;
  };
  // ASCII and control bytes scramble into bytes that still store; multi-byte or broken UTF-8 keys
  // are refused with -22.
  const Case cases[] = {
      {"plain-ascii-key", 0},
      {"ctl\x01\x7f", 0},
      {"p\xc3\xa4ssw\xc3\xb6rd", -22},  // scrambling breaks the multi-byte sequences
      {std::string("\xff\xfe", 2), -22},
      {std::string("\xc3", 1), -22},  // truncated sequence
  };
  for (const auto& c : cases) {
    zmapi::ZemraConfig cfg;
    testing::LogCapture logs;
    const int rc = ZC::set_sed_key(cfg, "nqn.x", 0, c.key);
    EXPECT_EQ(rc, c.rc) << c.key;
    // A serialize and parse round trip shows the stored form comes back as the same key.
    if (rc == 0) {
      std::string bytes;
      ASSERT_TRUE(cfg.SerializeToString(&bytes));
      zmapi::ZemraConfig back;
      ASSERT_TRUE(back.ParseFromString(bytes)) << c.key;
      EXPECT_EQ(ZC::get_sed_key(back, "nqn.x", 0), c.key);
    } else {
      EXPECT_FALSE(ZC::has_sed_key(cfg, "nqn.x", 0));
      // A refused key leaves no entry and is never logged.
      for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find(c.key), std::string::npos);
    }
  }
}

TEST(StoreSedKeys, EmptyGuidIsRefused) {
  zmapi::ZemraConfig cfg;
  testing::LogCapture logs;
  // An empty GUID is refused with -22 and nothing enters the key map.
  EXPECT_EQ(ZC::set_sed_key(cfg, "", 0, "secret-value"), -22);
  EXPECT_FALSE(cfg.has_sed_conf() && !cfg.sed_conf().key_map().empty());
  EXPECT_EQ(ZC::get_sed_key(cfg, "", 0), "");
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("secret-value"), std::string::npos);
}

TEST(StoreText, UuidString) {
  zmapi::ZemraConfig cfg;
  // Each half prints in little-endian byte order: low 0x0011223344556677 gives 77665544-3322-1100,
  // then high gives ffee and ddccbbaa9988.
  cfg.set_uuid_low(0x0011223344556677ull);
  cfg.set_uuid_high(0x8899aabbccddeeffull);
  EXPECT_EQ(ZC::uuid_string(cfg), "77665544-3322-1100-ffee-ddccbbaa9988");
  cfg.set_uuid_low(1);
  cfg.set_uuid_high(0);
  // low 1 prints its least significant byte, 01, first.
  EXPECT_EQ(ZC::uuid_string(cfg), "01000000-0000-0000-0000-000000000000");
}

TEST(StoreVersion, RunningVersionOfBuildStrings) {
  EXPECT_EQ(ZC::build_string(), "1.2.5-85.gbf28c6f2.001");
  EXPECT_EQ(ZC::product_name(), "Vazerazuro");
  // 1.2.5-85 packs as 1 << 40 | 2 << 32 | 5 << 16 | 85.
  EXPECT_EQ(ZC::running_version(), static_cast<int64_t>(uint64_t{1} << 40 | uint64_t{2} << 32 | 5 << 16 | 85));
  EXPECT_EQ(ZC::version_text(static_cast<uint64_t>(ZC::running_version())), "1.2.5-85");

  testing::LogCapture logs;
  // Build 70000 exceeds the 16-bit limit, so it is capped at 65535 with a warning instead of
  // ending the process.
  EXPECT_EQ(ZC::running_version("3.4.5-rc1-70000.x"), static_cast<int64_t>(ZC::pack_version(3, 4, 5, 65535)));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Local build number 70000 detected; Build number set to 65535"));
  // Without a dash, or with a leading v, parsing fails and returns -1.
  EXPECT_EQ(ZC::running_version("1.2.5"), -1);
  EXPECT_EQ(ZC::running_version("v1.2.5-85"), -1);
  // The expected log text is matched exactly as the store emits it.
  EXPECT_TRUE(logs.has(spdlog::level::err, "Faile to parse Zemra version string: 1.2.5"));

  // The build number follows the last dash that a digit follows.
  struct Case {
    const char* text;
    int64_t want;
  };
  // In "1.2.5-85-x" the dash before x has no digit after it, so 85 is taken. In "10.20.30beta-7"
  // the text after the patch number is skipped. A dash followed by no digit, a trailing newline or
  // empty text gives -1.
  const Case cases[] = {
      {"1.2.5-rc-1-85.gabc.001", static_cast<int64_t>(ZC::pack_version(1, 2, 5, 85))},
      {"1.2.5-85-x", static_cast<int64_t>(ZC::pack_version(1, 2, 5, 85))},
      {"10.20.30beta-7", static_cast<int64_t>(ZC::pack_version(10, 20, 30, 7))},
      {"1.2.5-", -1},
      {"1.2.-5", -1},
      {"1.2.5-x", -1},
      {"1.2.5-85\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ZC::running_version(c.text), c.want) << c.text;
  // The debug line shows the version text only up to the end of the build number.
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Zemra running version: 1.2.5-rc-1-85"));
  // The widest values are 8-bit major and minor with 16-bit patch and build: 255.255.65535-65535.
  EXPECT_EQ(ZC::version_text(ZC::pack_version(255, 255, 65535, 65535)), "255.255.65535-65535");
}

TEST(StoreVersionDeathTest, OutOfRangeVersionEndsWithBugcheck) {
  // The threadsafe style runs the child in a freshly started test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 999 reaches the parent as 999 & 0xFF on this platform.
  EXPECT_EXIT(ZC::pack_version(256, 0, 0, 0), ::testing::ExitedWithCode(999 & 0xFF),
              "BUGCHECK FAILED: zemra_version : 35");
  // Each field has its own bugcheck code: major 35, minor 36, patch 37, build 38.
  EXPECT_EXIT(ZC::pack_version(1, 256, 0, 0), ::testing::ExitedWithCode(999 & 0xFF), "zemra_version : 36");
  EXPECT_EXIT(ZC::pack_version(1, 2, 65536, 0), ::testing::ExitedWithCode(999 & 0xFF), "zemra_version : 37");
  EXPECT_EXIT(ZC::pack_version(1, 2, 3, 65536), ::testing::ExitedWithCode(999 & 0xFF), "zemra_version : 38");
  // A build string's own build number is capped instead; an oversized major is not.
  EXPECT_EXIT(ZC::running_version("99999999999999999999999.0.0-1"), ::testing::ExitedWithCode(999 & 0xFF),
              "zemra_version : 35");
}

}  // namespace
}  // namespace zemra
