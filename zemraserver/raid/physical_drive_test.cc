/*
 * Exercises the physical-drive layer against a simulated host: first the pure state, size and GUID
 * rules, then fake, block-device, NVMe PCIe and NVMe-oF drives, then the on-drive configuration
 * copy and saves across several drives. Each drive test describes a machine as JSON, hands it to
 * DriveHost and builds drives with h.make, then checks the drive's fields, the IPC page, the event
 * recorder and the host journal. Failure and retry paths come from the host's fault list and the
 * fake clock's sleep counter. Save tests point ProgramFiles at a scratch directory and put the old
 * value back at the end.
 */
#include "zemraserver/raid/physical_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "zemraserver/raid/drive_test_env.h"
#include "zemraserver/raid/metadata_header.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/platform/nvme.h"
#include "zemraserver/raid/names.h"

namespace zemra {
namespace {

using namespace zmapi;
using json = nlohmann::json;
using testing_drives::DriveHost;

// ---------------------------------------------------------------------------
// Pure rules

TEST(DriveState, FlagsToStateFirstMatchWins) {
  // Rows run from the highest-priority match down, so a row with several flags shows which one
  // wins: DISABLED|USED|ERROR gives OFFLINE, not FAILED. The last row shows that DEGRADED, VWC_OFF
  // and DIRTY alone leave an unconfigured-good drive.
  struct Case {
    uint32_t flags;
    int32_t state;
  } cases[] = {
      {0, PDS_UNCONFIGURED_GOOD},
      {PDF_DISABLED | PDF_USED | PDF_ERROR, PDS_OFFLINE},
      {PDF_USED | PDF_ERROR | PDF_DEGRADED, PDS_FAILED},
      {PDF_USED | PDF_DEGRADED | PDF_HOTSPARE, PDS_REBUILD},
      {PDF_USED | PDF_HOTSPARE, PDS_ONLINE},
      {PDF_ERROR | PDF_HOTSPARE, PDS_UNCONFIGURED_BAD},
      {PDF_HOTSPARE, PDS_HOTSPARE},
      {PDF_DEGRADED | PDF_VWC_OFF | PDF_DIRTY, PDS_UNCONFIGURED_GOOD},
  };
  // Streams the flag word so a failing row names its input.
  for (const auto& c : cases) EXPECT_EQ(state_from_flags(c.flags), c.state) << c.flags;
}

// Equal states give 0. Entering ONLINE or REBUILD gives 2, even from MISSING. Leaving a serving
// state for MISSING or FAILED gives 3. Moving between two serving states (ONLINE to REBUILD), or
// between two non-serving ones, gives 1.
TEST(DriveState, ChangeCodes) {
  EXPECT_EQ(state_change_code(PDS_ONLINE, PDS_ONLINE), 0);
  EXPECT_EQ(state_change_code(PDS_UNCONFIGURED_GOOD, PDS_ONLINE), 2);
  EXPECT_EQ(state_change_code(PDS_MISSING, PDS_REBUILD), 2);
  EXPECT_EQ(state_change_code(PDS_ONLINE, PDS_MISSING), 3);
  EXPECT_EQ(state_change_code(PDS_REBUILD, PDS_FAILED), 3);
  EXPECT_EQ(state_change_code(PDS_ONLINE, PDS_REBUILD), 1);
  EXPECT_EQ(state_change_code(PDS_UNCONFIGURED_GOOD, PDS_HOTSPARE), 1);
}

// Worked numbers: 134217728 - 67108864 = 67108864 bytes, or 131072 sectors. With a 1 GiB drive the
// cap wins when it is smaller; 1001 rounds down to 1000. A cap of 2^40 is larger, so it is ignored
// and 1966080 sectors remain. Adding 4095 bytes gives 131079 sectors, which round down to 131072.
TEST(DriveSize, UsableSizeBoundaryAndCap) {
  EXPECT_EQ(usable_sectors(134217727, 0), 0u);
  EXPECT_EQ(usable_sectors(134217728, 0), 131072u);
  EXPECT_EQ(usable_sectors(1ull << 30, 1000), 1000u);   // cap, already a multiple of 8
  EXPECT_EQ(usable_sectors(1ull << 30, 1001), 1000u);   // cap rounded down
  EXPECT_EQ(usable_sectors(1ull << 30, 1ull << 40), ((1ull << 30) - (64ull << 20)) / 512);
  EXPECT_EQ(usable_sectors(134217728 + 4095, 0), 131072u);  // rounded to 8 sectors
}

// The inventory holds one subsystem with a pcie controller, one with a tcp controller, one with no
// namespace, and one eui disk that points at namespace 3 of the tcp subsystem.
TEST(DriveGuid, PrefixTable) {
  NvmeSubsysList inv;
  NvmeSubsys pci;
  pci.nqn = "nqn.2024-01.io.zemra:a";
  pci.namespaces[1].dev_path = "\\\\?\\ns-a";
  pci.controllers["c"].transport = "pcie";
  inv.subsystems[pci.nqn] = pci;
  NvmeSubsys fab;
  fab.nqn = "nqn.2024-01.io.zemra:b";
  fab.namespaces[3].dev_path = "\\\\?\\ns-b";
  fab.controllers["c"].transport = "tcp";
  inv.subsystems[fab.nqn] = fab;
  NvmeSubsys empty;
  empty.nqn = "nqn.2024-01.io.zemra:empty";
  inv.subsystems[empty.nqn] = empty;
  inv.disks["eui.0011"] = {fab.nqn, 3};
  struct Case {
    std::string guid;
    int rc;
    int32_t type;
    std::string path;
  } cases[] = {
      {"zemra.nvmeof:x", 0, PDT_NVME_FABRIC_NS, "unchanged"},
      {"zemra.fake:1", 0, PDT_FAKE, "zemradev:fake"},
      {"zemra.fake:", 0, PDT_FAKE, "zemradev:fake"},
      {"zemra.blk:\\\\?\\disk", 0, PDT_GENERIC_BLK, "\\\\?\\disk"},
      {"nqn.2024-01.io.zemra:a", 0, PDT_NVME_PCI, "\\\\?\\ns-a"},
      {"nqn.2024-01.io.zemra:b", 0, PDT_NVME_FABRIC, "\\\\?\\ns-b"},
      {"nqn.2024-01.io.zemra:empty", -2, PDT_UNKNOWN, "unchanged"},
      {"nqn.absent", -2, PDT_UNKNOWN, "unchanged"},
      {"eui.0011", 0, PDT_NVME_FABRIC, "\\\\?\\ns-b"},
      {"eui.9999", -2, PDT_UNKNOWN, "unchanged"},
      // Shorter than a prefix: never that prefix; an unknown WWID then.
      {"zemra.fak", -2, PDT_UNKNOWN, "unchanged"},
      {"zemra.bl", -2, PDT_UNKNOWN, "unchanged"},
  };
  // The path starts as "unchanged", so the pass-through and failure rows prove that
  // resolve_pd_guid leaves dev_path alone. The type is checked only on success.
  for (const auto& c : cases) {
    std::string path = "unchanged";
    int32_t type = PDT_UNKNOWN;
    EXPECT_EQ(resolve_pd_guid(c.guid, path, type, &inv), c.rc) << c.guid;
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type) << c.guid;
    }
    EXPECT_EQ(path, c.path) << c.guid;
  }
}

// ---------------------------------------------------------------------------
// Fake drives: state, markers, events, IPC words

json empty_machine() { return hostsim::basic_machine(); }

// The make arguments here are type, GUID, pd_id, flags, time-out and size in sectors. A size of 0,
// or one above 2147483648 sectors, comes out as 2147483648. dev_path appends pd_id to
// "zemradev:fake". Driver instances follow creation order, and creation already writes the state
// into the IPC page slot of instance 0.
TEST(FakeDriveTest, SizeRuleIdAndPath) {
  DriveHost h(empty_machine());
  auto a = h.make(PDT_FAKE, "zemra.fake:a", 3, 0, 0, 1000);
  auto b = h.make(PDT_FAKE, "zemra.fake:b", 4, 0, 0, 0);
  auto c = h.make(PDT_FAKE, "zemra.fake:c", 5, 0, 0, 3000000000ull);
  EXPECT_EQ(a->nr_sects, 1000u);
  EXPECT_EQ(b->nr_sects, 2147483648u);
  EXPECT_EQ(c->nr_sects, 2147483648u);
  EXPECT_EQ(a->dev_path, "zemradev:fake3");
  EXPECT_EQ(a->model, "ZEMRA_Fake_PD");
  EXPECT_EQ(a->driver_instance, 0);
  EXPECT_EQ(b->driver_instance, 1);
  EXPECT_EQ(a->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(h.page.pd_state[0], static_cast<uint32_t>(PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(a->internal_write("x", 0, 1), kNotSupported);
  EXPECT_EQ(a->hot_remove(), kNotSupported);
  EXPECT_EQ(a->dealloc(), 0);
  // Dropping the only reference destroys drive a, so the next fake drive gets instance 0 again.
  a.reset();  // gives its id back
  auto d = h.make(PDT_FAKE, "zemra.fake:d", 6);
  EXPECT_EQ(d->driver_instance, 0);
}

// The factory builds nothing for the NVMe-oF namespace type, PDT_UNKNOWN or an out-of-range 99.
TEST(FakeDriveTest, UnknownTypesGiveNone) {
  DriveHost h(empty_machine());
  EXPECT_EQ(h.make(PDT_NVME_FABRIC_NS, "zemra.nvmeof:x", 0), nullptr);
  EXPECT_EQ(h.make(PDT_UNKNOWN, "x", 0), nullptr);
  EXPECT_EQ(h.make(99, "x", 0), nullptr);
}

// Clears the creation events, so only the two transitions below remain. While the drive is
// missing, bind_dg, set_marker and rebuild_done all answer 0 and the state stays MISSING. The
// flags they changed (used, disabled) only take effect once update_state(1) lets the flags decide
// again.
TEST(FakeDriveTest, MissingHeldUntilBack) {
  DriveHost h(empty_machine());
  auto d = h.make(PDT_FAKE, "zemra.fake:a", 7);
  h.events->take();
  EXPECT_EQ(d->update_state(-1), 1);
  EXPECT_EQ(d->state, PDS_MISSING);
  EXPECT_EQ(d->bind_dg(0, false), 0);
  EXPECT_EQ(d->set_marker(PDM_OFFLINE), 0);
  EXPECT_EQ(d->rebuild_done(), 0);
  EXPECT_EQ(d->update_state(0), 0);
  EXPECT_EQ(d->state, PDS_MISSING);
  EXPECT_EQ(h.page.pd_state[d->driver_instance], static_cast<uint32_t>(PDS_MISSING));
  // Back: the flags decide (used and disabled: offline).
  EXPECT_EQ(d->update_state(1), 1);
  EXPECT_EQ(d->state, PDS_OFFLINE);
  // Exactly two events: the move out of UNCONFIGURED_GOOD into MISSING, then the return. The
  // silent changes made while missing recorded nothing.
  auto ev = h.events->take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, 10003);
  EXPECT_EQ(ev[0].second.at("st_old"), pd_state_name(PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(ev[0].second.at("pd_id"), "7");
  EXPECT_EQ(ev[1].first, 10002);
}

// Walks the marker results. A new marker gives its change code, a repeated one gives -1 and an
// unknown one gives -2. The rebuild position is published to the IPC page, and rebuild_done sets
// it to all ones.
TEST(FakeDriveTest, MarkersAndRebuild) {
  DriveHost h(empty_machine());
  auto d = h.make(PDT_FAKE, "zemra.fake:a", 1);
  EXPECT_EQ(d->bind_dg(2, false), 2);
  EXPECT_EQ(d->state, PDS_ONLINE);
  EXPECT_EQ(d->set_marker(PDM_BAD), 3);  // online member marked bad: also degraded
  EXPECT_EQ(d->state, PDS_FAILED);
  EXPECT_EQ(d->set_marker(PDM_BAD), -1);
  EXPECT_EQ(d->set_marker(PDM_GOOD), 2);
  EXPECT_EQ(d->state, PDS_REBUILD);
  d->update_rebuild_progress(4096);
  EXPECT_EQ(h.page.pd_rebuild_pos[d->driver_instance], 4096u);
  EXPECT_EQ(d->rebuild_done(), 1);
  EXPECT_EQ(d->state, PDS_ONLINE);
  EXPECT_EQ(h.page.pd_rebuild_pos[d->driver_instance], ~uint64_t{0});
  EXPECT_EQ(d->set_marker(PDM_ONLINE), -1);
  EXPECT_EQ(d->set_marker(PDM_OFFLINE), 3);
  EXPECT_EQ(d->set_marker(PDM_OFFLINE), -1);
  EXPECT_EQ(d->set_marker(99), -2);
  // unbind_dg answers 0 here because the drive was offline before and stays offline after.
  EXPECT_EQ(d->unbind_dg(), 0);  // still offline
  EXPECT_EQ(d->dg_id, -1);
  // Hot spare: a change without an event type still goes to the recorder as -1.
  auto s = h.make(PDT_FAKE, "zemra.fake:s", 2, PDF_HOTSPARE);
  EXPECT_EQ(s->state, PDS_HOTSPARE);
}

// Progress is ignored outside REBUILD. On a drive that is not serving,
// mark_degraded_unless_serving answers false, sets DEGRADED and leaves the state as it was.
TEST(FakeDriveTest, ProgressOutsideRebuildChangesNothing) {
  DriveHost h(empty_machine());
  auto d = h.make(PDT_FAKE, "zemra.fake:a", 1);
  d->update_rebuild_progress(77);
  EXPECT_EQ(d->rebuild_pos, 0u);
  EXPECT_FALSE(d->mark_degraded_unless_serving());
  EXPECT_TRUE(d->flags & PDF_DEGRADED);
  EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);  // not re-derived
}

// With the queue-pair table filled, reset_qps reports no changed index, either for instance 0 or
// after the instance is moved to 32.
TEST(FakeDriveTest, ResetQpsStaysInsideItsInstance) {
  DriveHost h(empty_machine());
  auto d = h.make(PDT_FAKE, "zemra.fake:a", 1);
  fill_nvme_qp_table();
  QpIndexSet changed;
  d->reset_qps(changed);  // no DMA space: nothing written
  EXPECT_TRUE(changed.empty());
  d->driver_instance = 32;
  d->reset_qps(changed);
  EXPECT_TRUE(changed.empty());
}

// ---------------------------------------------------------------------------
// Block devices

struct BlkMachine {
  json m = hostsim::basic_machine();
  std::vector<std::string> paths;
  // Adds n SCSI disks with ids blk0, blk1 and so on, each `size` bytes (1 GiB by default). Their
  // device paths are kept to build "zemra.blk:" GUIDs.
  explicit BlkMachine(int n, uint64_t size = 1ull << 30) {
    for (int i = 0; i < n; ++i) {
      auto& d = hostsim::add_scsi_disk(m, {{"id", "blk" + std::to_string(i)}, {"size", size}});
      paths.push_back(d["path"].get<std::string>());
    }
  }
};

// A 1 GiB disk gives (1073741824 - 67108864) / 512 = 1966080 usable sectors. nrq 65, qlen 9 and
// lba_shift 9 are the emulated queue values.
TEST(BlockDrive, BringUpAndSecondBringUpRefused) {
  BlkMachine bm(1);
  DriveHost h(bm.m);
  auto d = h.make(PDT_GENERIC_BLK, "zemra.blk:" + bm.paths[0], 2, 0, 3000);
  ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(d->nrq, 65u);
  EXPECT_EQ(d->qlen, 9u);
  EXPECT_EQ(d->lba_shift, 9u);
  EXPECT_EQ(d->model, "ZEMRA_Generic_Blk");
  EXPECT_EQ(d->nr_sects, ((1ull << 30) - (64ull << 20)) / 512);
  EXPECT_EQ(d->hot_plug(), -103);
  EXPECT_EQ(h.host().journal().entries("DeviceIoControl").size() > 0, true);
  // Counts journal entries carrying this control code. A hot_plug on a present drive answers -103
  // and must send no second one.
  int creates = 0;
  for (const auto& e : h.host().journal().entries("DeviceIoControl"))
    if (e.dump().find("0x00042424") != std::string::npos) ++creates;
  EXPECT_EQ(creates, 1);
  // hot_remove marks the drive missing and frees its instance. A second hot_remove is -103, and
  // hot_plug then brings it back unconfigured-good.
  EXPECT_EQ(d->hot_remove(), 0);
  EXPECT_EQ(d->state, PDS_MISSING);
  EXPECT_EQ(d->driver_instance, -1);
  EXPECT_EQ(d->hot_remove(), -103);
  EXPECT_EQ(d->hot_plug(), 0);
  EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  // The temporary from make_unique only serves as an out parameter. A block device has no
  // write-cache control.
  EXPECT_EQ(d->get_vwc(*std::make_unique<uint8_t>()), kNotSupported);
}

// 134217727 bytes is not larger than kMinDriveBytes, so the drive comes up missing. One more byte
// gives the 131072 sectors worked out above.
TEST(BlockDrive, SizeBoundary) {
  for (auto [size, ok] : {std::pair<uint64_t, bool>{134217727, false}, {134217728, true}}) {
    BlkMachine bm(1, size);
    DriveHost h(bm.m);
    auto d = h.make(PDT_GENERIC_BLK, "zemra.blk:" + bm.paths[0], 0, 0, 1000);
    EXPECT_EQ(d->state, ok ? PDS_UNCONFIGURED_GOOD : PDS_MISSING) << size;
    if (ok) {
      EXPECT_EQ(d->nr_sects, 131072u);
    }
  }
}

// A regular file is refused before any attempt, so there are no sleeps. An absent device path with
// a 5000 ms time-out sleeps five times before giving up, and a direct init_drive then answers -22.
TEST(BlockDrive, OnlyDevicePathsAndRetries) {
  BlkMachine bm(0);
  DriveHost h(bm.m);
  std::string file = (h.dir() / "machine.json").string();
  auto d = h.make(PDT_GENERIC_BLK, "zemra.blk:" + file, 0, 0, 5000);
  EXPECT_EQ(d->state, PDS_MISSING);
  EXPECT_EQ(h.clock.sleeps.load(), 0u);  // refused before any attempt
  auto absent = h.make(PDT_GENERIC_BLK, "zemra.blk:\\\\?\\scsi#disk&absent", 1, 0, 5000);
  EXPECT_EQ(absent->state, PDS_MISSING);
  EXPECT_EQ(h.clock.sleeps.load(), 5u);
  auto blk = std::static_pointer_cast<BlockDeviceDrive>(absent);
  EXPECT_EQ(blk->init_drive(0), -22);
}

TEST(BlockDrive, DevicePathTooLongForItsField) {
  // A disk whose interface path does not fit the 256-byte field of the
  // block-create request: refused, nothing sent to the driver.
  json m = hostsim::basic_machine();
  auto& d = hostsim::add_scsi_disk(m, {{"id", "long0"}});
  std::string old_path = d["path"];
  // Pads the path with 'x' to 300 bytes. Every interface entry gets the same new path, so the host
  // still lists the disk and the size query on it succeeds. Only the 256-byte field limit can then
  // refuse it.
  std::string long_path = old_path + std::string(300 - old_path.size(), 'x');
  d["path"] = long_path;
  for (auto& dev : m["devices"])
    for (auto& itf : dev["interfaces"])
      if (itf.value("path", std::string()) == old_path) itf["path"] = long_path;
  DriveHost h(m);
  uint64_t size = 0;
  ASSERT_EQ(get_dev_size_by_path(long_path, size), 0);
  auto p = h.make(PDT_GENERIC_BLK, "zemra.blk:" + long_path, 0, 0, 1000);
  EXPECT_EQ(p->state, PDS_MISSING);
  // No journal entry may carry the control code counted in the bring-up test.
  for (const auto& e : h.host().journal().entries("DeviceIoControl"))
    EXPECT_EQ(e.dump().find("0x00042424"), std::string::npos);
}

// ---------------------------------------------------------------------------
// NVMe PCIe

json nvme_machine(const json& query = json::object(), uint64_t size = 1ull << 30) {
  // A non-empty `query` replaces the first controller's query answer, so a test can push one field
  // past its limit.
  json m = hostsim::basic_machine();
  hostsim::add_nvme_drive(m, 0, size);
  if (!query.empty()) m["nvme_controllers"][0]["query"] = query;
  return m;
}
const char* kNqn0 = "nqn.2024-01.io.zemra:sim:nvme0";

// qdepth_log2 16 gives qlen 15. The time-out is 30000 ms whatever make was given, and ipc_param
// reports the query's 7. The held handle stays set, and a second plug is -103.
TEST(NvmePciDrive, BringUpAdoptsTheQuery) {
  DriveHost h(nvme_machine({{"qdepth_log2", 16}, {"ipc_param", 7}}));
  auto d = h.make(PDT_NVME_PCI, kNqn0, 4, 0, 5000);
  ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  auto* n = static_cast<NVMePCIDrive*>(d.get());
  EXPECT_EQ(d->qlen, 15u);
  EXPECT_EQ(d->nrq, 64u);
  EXPECT_EQ(d->lba_shift, 9u);
  EXPECT_EQ(d->timeout_ms, 30000u);
  EXPECT_EQ(d->ipc_param(), 7u);
  EXPECT_EQ(d->serial, "SIM00000000");
  EXPECT_EQ(d->nr_sects % 8, 0u);
  EXPECT_GT(d->nr_sects, 0u);
  EXPECT_EQ(d->doorbell_stride(), 4u);
  EXPECT_TRUE(n->held_handle);
  EXPECT_EQ(d->hot_plug(), -103);
}

// Model and serial come from the driver as fixed-width identify bytes; one
// cut inside a character is written out, so the drive's record and its
// listing stay valid UTF-8.
TEST(NvmePciDrive, ModelAndSerialCutInsideACharacter) {
  // The model is 41 bytes and the serial 22. The expected values keep 40 and 20 bytes, and the
  // last kept byte appears as four characters of escape text.
  json m = nvme_machine();
  m["nvme_controllers"][0]["model"] = std::string(39, 'M') + "\xC3\xA9";
  m["nvme_controllers"][0]["serial"] = std::string(19, 'S') + "\xE2\x82\xAC";
  DriveHost h(m);
  auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, 5000);
  ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(d->model, std::string(39, 'M') + "\\xC3");
  EXPECT_EQ(d->serial, std::string(19, 'S') + "\\xE2");
}

// An NVMe-oF namespace stored with its write cache off comes up with the
// cache off, and again after it was pulled and plugged back; one stored
// with the cache on keeps it.
TEST(NvmeFabricDrive, StoredWriteCacheOffHoldsAcrossHotPlug) {
  // Runs once with the setting stored off and once with it stored on. The stored flag, not the
  // controller's power-up default, decides the cache after each bring-up.
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "stored off" : "stored on");
    json m = hostsim::basic_machine();
    hostsim::add_nvme_controller(m, {{"id", "nvme0"}, {"size", 1 << 30}, {"vwc", 1}});
    DriveHost h(m);
    NvmeSubsysList list;
    ASSERT_EQ(get_nvme_subsys_list(list), 0);
    ASSERT_EQ(list.disks.size(), 1u);
    const std::string wwid = list.disks.begin()->first;
    auto d = h.make(PDT_NVME_FABRIC, wwid, 0, off ? PDF_VWC_OFF : 0, 1000);
    ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
    bool cache = !off;
    ASSERT_EQ(nvme_get_write_cache_by_path(d->dev_path, cache), 0);
    EXPECT_EQ(cache, !off);
    EXPECT_EQ((d->flags & PDF_VWC_OFF) != 0, off);

    // Pulled: the drive powers up with its cache on, and the plug-in puts
    // the stored setting back.
    ASSERT_EQ(d->hot_remove(), 0);
    // Turning the cache on by path stands for the drive powering up after the pull.
    ASSERT_EQ(nvme_set_write_cache_by_path(d->dev_path, true), 0);
    ASSERT_EQ(d->hot_plug(), 0);
    ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
    ASSERT_EQ(nvme_get_write_cache_by_path(d->dev_path, cache), 0);
    EXPECT_EQ(cache, !off);
  }
}

// Each row moves one query field across its limit: 31 to 32 MDTS pages, mpsmin 1, queue depth log2
// 7 to 8, queues 3 to 4, lba_shift 10 to 12. A refusal leaves the drive missing and unbinds the
// controller, and so does a row with two refusals.
TEST(NvmePciDrive, RefusalsInOrder) {
  struct Case {
    json query;
    bool ok;
  } cases[] = {
      {{{"mdts_pages", 31}}, false},
      {{{"mdts_pages", 32}}, true},
      {{{"mpsmin", 1}}, false},
      {{{"qdepth_log2", 7}}, false},
      {{{"qdepth_log2", 8}}, true},
      {{{"queues", 3}}, false},
      {{{"queues", 4}}, true},
      {{{"lba_shift", 10}}, false},
      {{{"lba_shift", 12}}, true},
      {{{"mdts_pages", 31}, {"mpsmin", 1}}, false},
  };
  for (const auto& c : cases) {
    DriveHost h(nvme_machine(c.query));
    auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, 1000);
    EXPECT_EQ(d->state, c.ok ? PDS_UNCONFIGURED_GOOD : PDS_MISSING) << c.query.dump();
    // A refused controller goes back to the standard driver.
    EXPECT_EQ(hostsim::controller_bound(h.host(), "nvme0"), c.ok) << c.query.dump();
  }
}

// max(20, ceil(ms / 1000)): 5000 gives 5, so 20; 60000 gives 60; 60001 gives 61. With every query
// failing (count -1), the journal shows exactly that many queries and the clock that many sleeps.
TEST(NvmePciDrive, QueryAttempts) {
  EXPECT_EQ(NVMePCIDrive::query_attempts(5000), 20u);
  EXPECT_EQ(NVMePCIDrive::query_attempts(60000), 60u);
  EXPECT_EQ(NVMePCIDrive::query_attempts(60001), 61u);
  for (auto [timeout, attempts] : {std::pair<uint32_t, uint32_t>{5000, 20}, {60000, 60}}) {
    DriveHost h(nvme_machine());
    h.host().faults().add({.op = "DeviceIoControl", .target = "0x00042410", .count = -1});
    auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, timeout);
    EXPECT_EQ(d->state, PDS_MISSING);
    size_t queries = 0;
    for (const auto& e : h.host().journal().entries("DeviceIoControl"))
      if (e.dump().find("0x00042410") != std::string::npos) ++queries;
    EXPECT_EQ(queries, attempts);
    EXPECT_EQ(h.clock.sleeps.load(), attempts);
  }
}

// A controller without a write cache reads as off (the 9 is overwritten with 0) and refuses a set
// without touching PDF_VWC_OFF. After a hot remove, a second remove is -103 and dealloc is -19.
TEST(NvmePciDrive, HotRemoveTwiceAndVwcAbsent) {
  json m = nvme_machine();
  m["nvme_controllers"][0]["vwc"] = 0;
  DriveHost h(m);
  auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, 1000);
  ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  uint8_t on = 9;
  EXPECT_EQ(d->get_vwc(on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(d->set_vwc(0), kNotSupported);
  EXPECT_FALSE(d->flags & PDF_VWC_OFF);
  EXPECT_EQ(d->hot_remove(), 0);
  EXPECT_EQ(d->driver_instance, -1);
  EXPECT_EQ(d->hot_remove(), -103);
  EXPECT_EQ(d->dealloc(), -19);
}

// Every driver I/O to nvme0 fails, so internal_write answers non-zero and io_failed is set.
TEST(NvmePciDrive, InternalIoFailureMarksTheDrive) {
  DriveHost h(nvme_machine());
  auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, 1000);
  ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  h.host().faults().add({.op = "DriverIo", .target = "nvme0", .count = -1});
  EXPECT_NE(d->internal_write("abcd", 0, 4), 0);
  EXPECT_EQ(d->io_failed, 1);
}

// A SMART read that does not come back: the worker's read blocks until the
// test lets it go.
struct HangingSmart {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // Installs a reader that signals it has started, then blocks until release and answers -5.
  HangingSmart() {
    set_smart_log_reader([this](const std::string&, uint8_t*) {
      std::unique_lock<std::mutex> l(mu);
      started = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return -5;
    });
  }
  void wait_started() {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return started; }));
  }
  void let_go() {
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
  }
  // Releases first, so a worker still blocked in the reader can return before the default reader
  // is put back for later tests.
  ~HangingSmart() {
    let_go();
    set_smart_log_reader({});
  }
};

// The hang starts at the fake clock's `start`. After 60 s check_smart still answers false and the
// state holds. At 61 s it answers true and the drive goes missing.
TEST(NvmePciDrive, SmartReadHangingSixtySecondsIsNoTimeoutSixtyOneIs) {
  DriveHost h(nvme_machine());
  HangingSmart hang;
  auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, 1000);
  ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  hang.wait_started();
  uint32_t start = h.clock.now.load();
  h.clock.now = start + 60;
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->state, PDS_UNCONFIGURED_GOOD);
  h.clock.now = start + 61;
  EXPECT_TRUE(d->check_smart());
  EXPECT_EQ(d->state, PDS_MISSING);
  hang.let_go();  // the worker must come back before the drive can go
}

// Polls for up to 200 x 20 ms = 4 s for the worker's first log. With smart_log and smart_valid
// cleared, check_smart then answers false, yet it takes the worker's log over and sets smart_valid
// again.
TEST(NvmePciDrive, SmartWorkerTakesOverALog) {
  DriveHost h(nvme_machine());
  auto d = h.make(PDT_NVME_PCI, kNqn0, 0, 0, 1000);
  auto* n = static_cast<NVMePCIDrive*>(d.get());
  for (int i = 0; i < 200 && !n->smart_has_new(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(n->smart_has_new());
  std::memset(d->smart_log, 0, sizeof(d->smart_log));
  d->smart_valid = 0;
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->smart_valid, 1);
}

// ---------------------------------------------------------------------------
// On-drive configuration copy

std::string read_file(const std::filesystem::path& p, uint64_t pos, size_t len) {
  std::string out(len, '\0');
  int fd = ::open(p.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(pos)), static_cast<ssize_t>(len));
  ::close(fd);
  return out;
}

void write_file(const std::filesystem::path& p, uint64_t pos, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(pos)),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Assembles a little-endian integer: bytes 01 00 00 00 at `off` give 1.
template <class T>
T le(const std::string& s, size_t off) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<uint8_t>(s[off + i])) << (8 * i);
  return v;
}

// zlib CRC-32 seeded with 0, the same check the header fields carry.
uint32_t zcrc(const std::string& s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

class MetadataTest : public ::testing::Test {
 protected:
  // One 1 GiB block drive backed by disks/blk0.img, and a config with epoch 5, uuid low 0x1111 and
  // uuid high 0x2222.
  MetadataTest() : bm_(1), h_(bm_.m) {
    drive_ = h_.make(PDT_GENERIC_BLK, "zemra.blk:" + bm_.paths[0], 0, 0, 1000);
    file_ = h_.dir() / "disks" / "blk0.img";
    cfg_.set_config_epoch(5);
    cfg_.set_uuid_low(0x1111);
    cfg_.set_uuid_high(0x2222);
    conf_ = cfg_.SerializeAsString();
  }
  // 1073741824 - 67108864 = 1006632960: the header sits at U, and the config one 4096-byte header
  // area later.
  uint64_t U() const { return ((1ull << 30) - (64ull << 20)); }
  // Writes the header area first, then the config area, as separate calls.
  void write_copy(const std::string& header, const std::string& conf) {
    ASSERT_EQ(drive_->write_metadata(kMetaAreaHeader, header.data(), header.size()), 0);
    ASSERT_EQ(drive_->write_metadata(kMetaAreaConfig, conf.data(), conf.size()), 0);
  }
  // 1234 lands in the u64 at offset 32, then uuid low at 40 and uuid high at 48.
  std::string header() const { return build_meta_header(1234, 0x1111, 0x2222, conf_); }

  BlkMachine bm_;
  DriveHost h_;
  std::shared_ptr<ZemraPhysicalDrive> drive_;
  std::filesystem::path file_;
  zmapi::ZemraConfig cfg_;
  std::string conf_;
};

TEST_F(MetadataTest, WrittenBytesDecodeIndependently) {
  ASSERT_EQ(drive_->nr_sects * 512, U());
  // What the restore reads: floor4096(size) - 64 MiB.
  EXPECT_EQ(((1ull << 30) / 4096 * 4096) - (64ull << 20), U());
  write_copy(header(), conf_);
  std::string hdr = read_file(file_, U(), 4096);
  // The magic is 16 bytes including its terminating NUL. A u32 0 at 16, version 1 at 24, the
  // length and CRC of the config at 56 and 60, and at 64 the CRC of the first 64 bytes.
  EXPECT_EQ(std::string(hdr.data(), 16), std::string("ZemraWorx Magic\0", 16));
  EXPECT_EQ(le<uint32_t>(hdr, 16), 0u);
  EXPECT_EQ(le<uint64_t>(hdr, 24), 1u);
  EXPECT_EQ(le<uint64_t>(hdr, 32), 1234u);
  EXPECT_EQ(le<uint64_t>(hdr, 40), 0x1111u);
  EXPECT_EQ(le<uint64_t>(hdr, 48), 0x2222u);
  EXPECT_EQ(le<uint32_t>(hdr, 56), conf_.size());
  EXPECT_EQ(le<uint32_t>(hdr, 60), zcrc(conf_));
  EXPECT_EQ(le<uint32_t>(hdr, 64), zcrc(hdr.substr(0, 64)));
  std::string conf = read_file(file_, U() + 4096, conf_.size());
  zmapi::ZemraConfig back;
  ASSERT_TRUE(back.ParseFromString(conf));
  EXPECT_EQ(back.config_epoch(), 5u);
  // check_metadata takes the epoch, then uuid high, then uuid low, the reverse of the header's
  // order.
  EXPECT_EQ(drive_->check_metadata(5, 0x2222, 0x1111), 0);
}

// A 2 MiB config fits area 1 exactly. One byte more, or a 4097-byte header, answers kTooLarge and
// leaves the earlier bytes whole.
TEST_F(MetadataTest, TwoMiBAcceptedOneMoreRefusedOldCopyWhole) {
  std::string big(kMetaConfigMax, 'z');
  write_copy(header(), big);
  std::string bigger(kMetaConfigMax + 1, 'y');
  EXPECT_EQ(drive_->write_metadata(kMetaAreaConfig, bigger.data(), bigger.size()), kTooLarge);
  EXPECT_EQ(read_file(file_, U() + 4096, kMetaConfigMax), big);
  std::string hdr2(4097, 'h');
  EXPECT_EQ(drive_->write_metadata(kMetaAreaHeader, hdr2.data(), hdr2.size()), kTooLarge);
  EXPECT_EQ(read_file(file_, U(), 4096), header());
}

TEST_F(MetadataTest, CheckMatrix) {
  auto patch = [](std::string h, size_t off, uint8_t v) {
    h[off] = static_cast<char>(v);
    return h;
  };
  // Recomputes the header CRC after a patch, so only the patched field is wrong.
  auto recrc = [](std::string h) {
    uint32_t c = zcrc(h.substr(0, 64));
    for (int i = 0; i < 4; ++i) h[64 + i] = static_cast<char>(c >> (8 * i));
    return h;
  };
  zmapi::ZemraConfig e4 = cfg_, e6 = cfg_;
  e4.set_config_epoch(4);
  e6.set_config_epoch(6);
  std::string c4 = e4.SerializeAsString(), c6 = e6.SerializeAsString();
  std::string bad_conf = conf_;
  bad_conf[0] ^= 0x55;
  // Bytes that fail to parse as a config even though their CRC matches.
  std::string junk = "\xff\xff\xff\xff\xff";
  struct Case {
    const char* name;
    std::string hdr, conf;
    int rc;
    bool offline;
  } cases[] = {
      {"valid", header(), conf_, 0, false},
      {"magic", patch(header(), 0, 'X'), conf_, -22, true},
      {"magic nul", patch(header(), 15, 'X'), conf_, -22, true},
      {"version", recrc(patch(header(), 24, 2)), conf_, -22, false},
      {"header crc", patch(header(), 64, header()[64] ^ 1), conf_, -22, false},
      {"uuid low", recrc(patch(header(), 40, 0x12)), conf_, -22, true},
      {"uuid high", recrc(patch(header(), 48, 0x23)), conf_, -22, true},
      {"config crc", header(), bad_conf, -22, false},
      {"parse", build_meta_header(1, 0x1111, 0x2222, junk), junk, -22, false},
      {"epoch <", build_meta_header(1, 0x1111, 0x2222, c4), c4, -22, false},
      {"epoch >", build_meta_header(1, 0x1111, 0x2222, c6), c6, -22, false},
      {"size beyond area",
       recrc(patch(patch(header(), 58, 0x40), 59, 0)), conf_, -22, true},
  };
  // Clears DISABLED and re-derives first, so an earlier row's offline marking does not carry into
  // this one. Bad magic, a foreign UUID or an oversized length take the drive offline. Version,
  // CRC, parse and epoch faults only answer -22.
  for (const auto& c : cases) {
    drive_->flags &= ~static_cast<uint32_t>(PDF_DISABLED);
    drive_->update_state(0);
    write_copy(c.hdr, c.conf);
    EXPECT_EQ(drive_->check_metadata(5, 0x2222, 0x1111), c.rc) << c.name;
    EXPECT_EQ(drive_->state == PDS_OFFLINE, c.offline) << c.name;
  }
}

TEST_F(MetadataTest, OldFormatReadsWithoutChecks) {
  // An old header has just the magic and the length at 16, with the version field 0.
  std::string hdr(4096, '\0');
  std::memcpy(hdr.data(), "ZemraWorx Magic", 16);
  uint32_t n = static_cast<uint32_t>(conf_.size());
  std::memcpy(hdr.data() + 16, &n, 4);
  write_copy(hdr, conf_);
  // Any UUID passes on this format, but the epoch must still equal 5. A mismatch answers -22
  // without taking the drive offline.
  EXPECT_EQ(drive_->check_metadata(5, 0x9, 0x9), 0);  // no UUID check either
  EXPECT_EQ(drive_->check_metadata(6, 0x9, 0x9), -22);
  EXPECT_EQ(drive_->state, PDS_UNCONFIGURED_GOOD);
}

TEST_F(MetadataTest, LegacyDriveAndWipe) {
  // With PDF_NO_METADATA, a write answers 0, a read -1 and a check 0.
  drive_->flags |= PDF_NO_METADATA;
  EXPECT_EQ(drive_->write_metadata(kMetaAreaHeader, "x", 1), 0);
  char b[16];
  EXPECT_EQ(drive_->read_metadata(kMetaAreaHeader, b, sizeof b), -1);
  EXPECT_EQ(drive_->check_metadata(5, 1, 1), 0);
  drive_->flags &= ~static_cast<uint32_t>(PDF_NO_METADATA);
  write_copy(header(), conf_);
  // While the drive is offline, wipe_metadata answers 0 with no disk write, and the header stays.
  // Once it is online again, the wipe zeroes 32768 bytes from U.
  EXPECT_EQ(drive_->set_marker(PDM_OFFLINE), 1);
  size_t writes = h_.host().journal().entries("DiskWrite").size();
  EXPECT_EQ(drive_->wipe_metadata(), 0);
  EXPECT_EQ(h_.host().journal().entries("DiskWrite").size(), writes);
  EXPECT_EQ(read_file(file_, U(), 4096), header());
  EXPECT_EQ(drive_->set_marker(PDM_ONLINE), 1);
  EXPECT_EQ(drive_->wipe_metadata(), 0);
  EXPECT_EQ(read_file(file_, U(), 32768), std::string(32768, '\0'));
}

TEST_F(MetadataTest, ShortConfigIsPaddedAndReadBack) {
  // The last sector of the area's first write is zero-padded on the drive.
  write_file(file_, U() + 4096, std::string(4096, 'q'));
  write_copy(header(), conf_);
  std::string sector = read_file(file_, U() + 4096, 4096);
  EXPECT_EQ(sector.substr(0, conf_.size()), conf_);
  EXPECT_EQ(sector.substr(conf_.size()), std::string(4096 - conf_.size(), '\0'));
  std::string back(conf_.size(), '\0');
  EXPECT_EQ(drive_->read_metadata(kMetaAreaConfig, back.data(), back.size()), 0);
  EXPECT_EQ(back, conf_);
}

}  // namespace
}  // namespace zemra

namespace zemra {
namespace {

// A save with four block-device drives: the file and four copies, each
// decodable from the raw disk as the restore reads it.
TEST(DriveSave, FourBlockDrivesTakeACopyEach) {
  BlkMachine bm(4);
  DriveHost h(bm.m);
  std::string pf = (h.dir() / "Program Files").string();
  const char* old = std::getenv("ProgramFiles");
  std::string old_pf = old ? old : "";
  ::setenv("ProgramFiles", pf.c_str(), 1);
  // Redirects ProgramFiles into the scratch directory and creates the conf folder. release then
  // load give a fresh config that no earlier test touched.
  std::filesystem::create_directories(std::filesystem::path(pf) / "Vazerazuro" / "conf");
  ZemraConfig::release();
  auto cfg = ZemraConfig::load();
  ASSERT_TRUE(cfg);
  std::vector<std::shared_ptr<ZemraPhysicalDrive>> drives;
  std::vector<ZemraConfig::MetadataTarget> targets;
  for (int i = 0; i < 4; ++i) {
    drives.push_back(h.make(PDT_GENERIC_BLK, "zemra.blk:" + bm.paths[i], i, 0, 1000));
    ASSERT_EQ(drives.back()->state, PDS_UNCONFIGURED_GOOD);
    targets.push_back(drives.back()->metadata_target());
  }
  ASSERT_EQ(ZemraConfig::save(*cfg, targets), 0);
  // floor4096(1 GiB) - 64 MiB, where the restore looks for each header.
  uint64_t at = (1ull << 30) / 4096 * 4096 - (64ull << 20);
  for (int i = 0; i < 4; ++i) {
    auto file = h.dir() / "disks" / ("blk" + std::to_string(i) + ".img");
    std::string hdr = read_file(file, at, 4096);
    ASSERT_EQ(std::string(hdr.data(), 15), "ZemraWorx Magic") << i;
    EXPECT_EQ(le<uint32_t>(hdr, 64), zcrc(hdr.substr(0, 64)));
    uint32_t n = le<uint32_t>(hdr, 56);
    // Reads the config rounded up to whole 4096-byte blocks, then cuts it to the header's length.
    std::string conf = read_file(file, at + 4096, (n + 4095) / 4096 * 4096).substr(0, n);
    EXPECT_EQ(zcrc(conf), le<uint32_t>(hdr, 60));
    zmapi::ZemraConfig back;
    ASSERT_TRUE(back.ParseFromString(conf));
    EXPECT_EQ(back.config_epoch(), cfg->config_epoch());
    EXPECT_EQ(drives[i]->check_metadata(cfg->config_epoch(), cfg->uuid_high(), cfg->uuid_low()), 0);
  }
  // One drive failing its write: the save reports it, the others are new.
  h.host().faults().add({.op = "WriteFile", .target = bm.paths[2], .count = -1});
  EXPECT_NE(ZemraConfig::save(*cfg, targets), 0);
  for (int i : {0, 1, 3})
    EXPECT_EQ(drives[i]->check_metadata(cfg->config_epoch(), cfg->uuid_high(), cfg->uuid_low()), 0)
        << i;
  EXPECT_EQ(drives[2]->check_metadata(cfg->config_epoch(), cfg->uuid_high(), cfg->uuid_low()), -22);
  EXPECT_EQ(drives[2]->state, PDS_UNCONFIGURED_GOOD);  // outdated, not taken offline
  ZemraConfig::release();
  // Puts ProgramFiles back, or removes it when it was unset, so later tests see the old
  // environment.
  if (old)
    ::setenv("ProgramFiles", old_pf.c_str(), 1);
  else
    ::unsetenv("ProgramFiles");
}

}  // namespace
}  // namespace zemra

namespace zemra {
namespace {

// Drives of every transport the host can describe save and check their
// copies; the restore's position floor4096(size) - 64 MiB is each one's U.
TEST(DriveSave, EveryTransportSavesAndChecks) {
  // 1073742336 bytes: floor4096 gives 1 GiB, so restore_at is 1006632960. The drive's own
  // (1073742336 - 67108864) / 512 = 1966081 sectors round down to 1966080, and 1966080 x 512 is
  // the same position.
  const uint64_t size = (1ull << 30) + 512;  // not a multiple of 4096
  json m = hostsim::basic_machine();
  hostsim::add_nvme_drive(m, 0, size);
  std::string scsi_path = hostsim::add_scsi_disk(m, {{"id", "scsi0"}, {"size", size}})["path"];
  std::string blk_path = hostsim::add_scsi_disk(m, {{"id", "blk0"}, {"size", size}})["path"];
  DriveHost h(m);
  std::string wwid, model;
  uint64_t bytes = 0;
  uint8_t rot = 0;
  // The SCSI drive's GUID is the WWID this query reports for its disk.
  ASSERT_EQ(scsi_get_dev_info(scsi_path, wwid, model, bytes, rot), 0);
  std::string pf = (h.dir() / "Program Files").string();
  const char* old = std::getenv("ProgramFiles");
  std::string old_pf = old ? old : "";
  ::setenv("ProgramFiles", pf.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(pf) / "Vazerazuro" / "conf");
  ZemraConfig::release();
  auto cfg = ZemraConfig::load();
  ASSERT_TRUE(cfg);
  std::vector<std::shared_ptr<ZemraPhysicalDrive>> drives = {
      h.make(PDT_NVME_PCI, kNqn0, 0, 0, 1000), h.make(PDT_SCSI, wwid, 1, 0, 1000),
      h.make(PDT_GENERIC_BLK, "zemra.blk:" + blk_path, 2, 0, 1000),
      h.make(PDT_FAKE, "zemra.fake:x", 3)};
  std::vector<ZemraConfig::MetadataTarget> targets;
  uint64_t restore_at = size / 4096 * 4096 - (64ull << 20);
  for (auto& d : drives) {
    ASSERT_EQ(d->state, PDS_UNCONFIGURED_GOOD) << d->guid;
    // The fake drive has no disk image, so it skips the position check and the file check below.
    // Its check_metadata must still answer 0.
    if (d->pd_type != PDT_FAKE) {
      EXPECT_EQ(d->nr_sects * 512, restore_at) << d->guid;
    }
    targets.push_back(d->metadata_target());
  }
  ASSERT_EQ(ZemraConfig::save(*cfg, targets), 0);
  for (const char* disk : {"nvme0", "scsi0", "blk0"}) {
    std::string hdr = read_file(h.dir() / "disks" / (std::string(disk) + ".img"), restore_at, 4096);
    EXPECT_EQ(std::string(hdr.data(), 15), "ZemraWorx Magic") << disk;
  }
  for (auto& d : drives)
    EXPECT_EQ(d->check_metadata(cfg->config_epoch(), cfg->uuid_high(), cfg->uuid_low()), 0) << d->guid;
  // Drops every drive before the config is released and ProgramFiles restored.
  drives.clear();
  ZemraConfig::release();
  if (old)
    ::setenv("ProgramFiles", old_pf.c_str(), 1);
  else
    ::unsetenv("ProgramFiles");
}

}  // namespace
}  // namespace zemra
