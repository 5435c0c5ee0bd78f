// Physical-drive requests on a running service over a simulated host.
#include <gtest/gtest.h>

#include <fstream>

#include "hostsim/storage.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/platform/disk.h"
#include "zemraserver/raid/names.h"
#include "zemraserver/service/pd_requests.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using json = hostsim::json;

// One gibibyte, used as the size of every added NVMe controller and SCSI disk.
constexpr uint64_t kGiB = 1ull << 30;
const char* kSn0 = "nqn.2024-02.io.zemra:test:sn0";
const char* kSn1 = "nqn.2024-02.io.zemra:test:sn1";

// Four plain disks blk0..blk3, two NVMe controllers on the standard driver
// (sn0, sn1), a system disk "sys" and a disk "vol" that holds a volume.
json pd_machine(ServiceHostOptions& o) {
  // Must be set before service_machine builds the description, which reads the options to decide
  // how many plain block disks blk0..blk3 it adds.
  o.blk = 4;
  json m = testing_service::service_machine(o);
  hostsim::add_nvme_controller(m, {{"id", "sn0"}, {"size", kGiB}, {"subnqn", kSn0}});
  hostsim::add_nvme_controller(m, {{"id", "sn1"}, {"size", kGiB}, {"subnqn", kSn1}});
  hostsim::add_scsi_disk(m, {{"id", "sys"}, {"size", kGiB}, {"product", "System Disk"}});
  // Marking "sys" as the system disk is what later makes creation refuse it, in both its WWID and
  // "zemra.blk:" forms, with "is used by rootfs".
  hostsim::set_system_disk(m, "sys");
  // Because a mounted volume spans "vol", creation refuses it with "is busy", even when the client
  // sets the replace flag.
  hostsim::add_scsi_disk(m, {{"id", "vol"}, {"size", kGiB}, {"product", "Data Disk"}});
  hostsim::add_volume(m, {{"name", "\\\\?\\Volume{00000000-0000-0000-0000-00000000d474}\\"},
                          {"mount", "D:\\"},
                          {"disks", {"vol"}}});
  return m;
}

// Fixture giving each test a freshly initialized service over the machine above, plus helpers that
// call the request handlers directly with a null server context and read the service's maps, store
// and event database.
class PdRequests : public ::testing::Test {
 protected:
  // opts_ is declared before env_, so it is constructed first; pd_machine then writes into it
  // before env_ is built from the same options.
  PdRequests() : env_(opts_, pd_machine(opts_)) {}
  // A non-zero result from initialize aborts the test before any request is sent to a half-started
  // service.
  void SetUp() override { ASSERT_EQ(env_.initialize(), 0); }

  testing_service::TestService& svc() { return env_.service(); }
  std::string disk_path(const std::string& id) {
    // Looks the disk up in the host description by its id; an unknown id or a disk without a
    // "path" yields an empty string.
    return hostsim::find_disk(env_.host().description(), id).value("path", std::string());
  }
  std::string wwid(const std::string& id) {
    std::string w, model;
    uint64_t size = 0;
    uint8_t rot = 0;
    // scsi_get_dev_info returns 0 on success and fills the WWID along with model, size and
    // rotation, which this helper discards; a failure is recorded against the disk id and the WWID
    // comes back empty.
    EXPECT_EQ(scsi_get_dev_info(disk_path(id), w, model, size, rot), 0) << id;
    return w;
  }
  // GUID the test environment assigned to plain block disk i.
  std::string blk(int i) { return env_.blk_guid(i); }

  // Sends one create request whose entries follow the order of names; per-entry outcomes come back
  // in reply.pds, so only a whole-request refusal such as a service that is not ready changes the
  // gRPC status checked against want.
  zmapi::PhysicalDriveCreateReply create(const std::vector<std::string>& names,
                                         const std::vector<int32_t>& ids = {},
                                         grpc::StatusCode want = grpc::StatusCode::OK) {
    zmapi::PhysicalDriveCreateRequest req;
    for (const auto& n : names) req.add_nvme_devs(n);
    // Ids pair with names by position; names beyond the end of ids carry no id and get the lowest
    // free one.
    for (int32_t id : ids) req.add_pd_ids(id);
    zmapi::PhysicalDriveCreateReply reply;
    grpc::Status s = svc().PhysicalDriveCreate(nullptr, &req, &reply);
    EXPECT_EQ(s.error_code(), want) << s.error_message();
    return reply;
  }
  // Creates one drive and answers its id.
  int32_t create_one(const std::string& name) {
    auto r = create({name});
    EXPECT_EQ(r.pds_size(), 1);
    // Returns -1 when the reply does not hold exactly one entry, so a caller comparing against an
    // expected id fails instead of reading pds(0) out of range.
    if (r.pds_size() != 1) return -1;
    EXPECT_EQ(r.pds(0).code(), 0) << r.pds(0).error_message();
    return r.pds(0).pd_id();
  }
  grpc::Status edit(int32_t id, const std::string& attr, const std::string& val) {
    zmapi::PhysicalDriveEditRequest req;
    req.set_pd_id(id);
    req.set_attr(attr);
    req.set_val(val);
    zmapi::PhysicalDriveEditReply reply;
    // The status alone is returned; the reply is not examined by any caller.
    return svc().PhysicalDriveEdit(nullptr, &req, &reply);
  }
  zmapi::PhysicalDriveDeleteReply del(const std::vector<uint32_t>& ids, bool replace = false) {
    zmapi::PhysicalDriveDeleteRequest req;
    for (uint32_t id : ids) req.add_pd_ids(id);
    req.set_replace(replace);
    zmapi::PhysicalDriveDeleteReply reply;
    // Deletion reports failures per id in failed_pds, so the call's own status is expected to be
    // OK even when every id is refused.
    EXPECT_TRUE(svc().PhysicalDriveDelete(nullptr, &req, &reply).ok());
    return reply;
  }
  std::vector<EventRecord> events(int32_t type) {
    std::vector<EventRecord> all, out;
    EXPECT_TRUE(svc().event_db_);
    // Fetches every stored event with the widest bounds and keeps those of the given type, in the
    // order list_events gives them.
    if (svc().event_db_) svc().event_db_->list_events(0, UINT64_MAX, 0, all);
    for (auto& e : all)
      if (e.event_type == type) out.push_back(e);
    return out;
  }
  std::shared_ptr<ZemraPhysicalDrive> drive(int32_t id) {
    // pd_map_ is keyed by GUID, so finding a drive by its numeric id needs a linear scan; nullptr
    // means no drive has that id.
    for (auto& [g, pd] : svc().pd_map_)
      if (static_cast<int32_t>(pd->pd_id) == id) return pd;
    return nullptr;
  }

  ServiceHostOptions opts_;
  ServiceEnv env_;
};

// --- Creation -------------------------------------------------------------

TEST_F(PdRequests, EveryNameFormCreatesItsDrive) {
  const std::string blk_wwid = wwid("blk1");
  // One name in each accepted form: a subsystem NQN, the device path of the NVMe controller sn1, a
  // SCSI WWID, a block GUID and a fake name. Each entry resolves to the GUID and drive type listed
  // in want.
  auto r = create({kSn0, disk_path("sn1"), blk_wwid, blk(2), "zemra.fake:one"});
  ASSERT_EQ(r.pds_size(), 5);
  struct Want {
    std::string guid;
    int32_t type;
  } want[] = {{kSn0, zmapi::PDT_NVME_PCI},
              {kSn1, zmapi::PDT_NVME_PCI},
              {blk_wwid, zmapi::PDT_SCSI},
              {blk(2), zmapi::PDT_GENERIC_BLK},
              {"zemra.fake:one", zmapi::PDT_FAKE}};
  // Collecting ids in a set checks that the five drives received ids 0..4 with no repeats,
  // whatever order they were handed out in.
  std::set<int32_t> ids;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(r.pds(i).reqname());
    EXPECT_EQ(r.pds(i).code(), 0) << r.pds(i).error_message();
    EXPECT_EQ(r.pds(i).guid(), want[i].guid);
    ids.insert(r.pds(i).pd_id());
    ASSERT_TRUE(svc().pd_map_.count(want[i].guid));
    const auto& rec = svc().store_->pd_map_v3().at(r.pds(i).pd_id());
    EXPECT_EQ(rec.guid(), want[i].guid);
    EXPECT_EQ(rec.pd_type(), want[i].type);
    // The store's 20 s stands until a drive reports its own time-out.
    EXPECT_EQ(rec.timeout_ms(), want[i].type == zmapi::PDT_NVME_PCI ? drive(rec.pd_id())->timeout_ms
                                                                   : 20000u);
    // No uuid was requested, so the service generates one; zero is never returned, and the stored
    // record keeps the same value.
    EXPECT_NE(r.pds(i).pd_uuid(), 0u);
    EXPECT_EQ(rec.uuid(), r.pds(i).pd_uuid());
  }
  EXPECT_EQ(ids, (std::set<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.pds(0).reqname(), kSn0);
  // reqname echoes the name exactly as the client sent it, while guid holds the resolved name; for
  // sn1 these differ.
  EXPECT_EQ(r.pds(1).reqname(), disk_path("sn1"));
  // The NVMe controllers now belong to the service's driver.
  EXPECT_TRUE(hostsim::controller_bound(env_.host(), "sn0"));
  EXPECT_TRUE(hostsim::controller_bound(env_.host(), "sn1"));
  // One "ov.raid.pd.created" per drive, keyed by its id.
  auto ev = events(10007);
  ASSERT_EQ(ev.size(), 5u);
  std::set<std::string> keyed;
  for (auto& e : ev) keyed.insert(e.keys.at("pd_id"));
  EXPECT_EQ(keyed, (std::set<std::string>{"0", "1", "2", "3", "4"}));
  // Persisted: a new load of zemra.conf holds the five records.
  zmapi::ZemraConfig saved;
  std::ifstream f(env_.conf_file(), std::ios::binary);
  ASSERT_TRUE(saved.ParseFromIstream(&f));
  // Parsing the file rather than the in-memory store shows the records reached disk.
  EXPECT_EQ(saved.pd_map_v3_size(), 5);
}

TEST_F(PdRequests, PerEntryCodes) {
  const std::string sys = wwid("sys");
  const std::string vol = wwid("vol");
  // blk0 is created first so that a later entry naming it can hit the "already created" path with
  // id 0.
  ASSERT_EQ(create_one(blk(0)), 0);
  struct Case {
    std::string name;
    int code;
    std::string text;
    std::string guid;
  };
  // Expected reqname, code, message and GUID for each entry, in request order. Names that cannot
  // be resolved leave the GUID empty, and an entry that resolves to a GUID handled earlier in the
  // same request gets code 9 with "duplicated operation".
  std::vector<Case> cases = {
      {kSn0, 0, "", kSn0},
      {disk_path("sn0"), 9, std::string("Device ") + kSn0 + " is being created (duplicated operation).", kSn0},
      {"bogus-name", 5, "Invalid GUID bogus-name: no such device", ""},
      {"\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 5,
       "Invalid device path \\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", ""},
      {sys, 9, "Device " + sys + " is used by rootfs.", sys},
      {"zemra.blk:" + disk_path("sys"), 9,
       "Device zemra.blk:" + disk_path("sys") + " is used by rootfs.", "zemra.blk:" + disk_path("sys")},
      {vol, 9, "Device " + vol + " is busy", vol},
      {"zemra.blk:" + disk_path("vol"), 9, "Device zemra.blk:" + disk_path("vol") + " is busy",
       "zemra.blk:" + disk_path("vol")},
      {"zemra.blk:/etc/passwd", 5, "Invalid GUID zemra.blk:/etc/passwd: no such device", ""},
      {blk(0), 6, "Device " + blk(0) + " has already been created: already PD0", blk(0)},
      {"zemra.nvmeof:nothing", 9, "Failed to create PD with \"zemra.nvmeof:nothing\"",
       "zemra.nvmeof:nothing"},
  };
  std::vector<std::string> names;
  for (auto& c : cases) names.push_back(c.name);
  // The capture must start before the request so that the warnings logged for refused entries can
  // be checked below.
  testing::LogCapture logs;
  auto r = create(names);
  ASSERT_EQ(r.pds_size(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(r.pds(i).reqname(), cases[i].name);
    EXPECT_EQ(r.pds(i).code(), cases[i].code);
    EXPECT_EQ(r.pds(i).error_message(), cases[i].text);
    EXPECT_EQ(r.pds(i).guid(), cases[i].guid);
    // Every refused entry carries pd_id -1 and is logged at warn level with a "PDCreate: " prefix
    // followed by its exact reply text.
    if (cases[i].code != 0) {
      EXPECT_EQ(r.pds(i).pd_id(), -1);
      EXPECT_TRUE(logs.has(spdlog::level::warn, "PDCreate: " + cases[i].text));
    }
  }
  // Only blk0 and sn0 are drives; no record was left by a refused entry.
  EXPECT_EQ(svc().pd_map_.size(), 2u);
  // The store has the same count as the in-memory map, so a refused entry left neither a half-made
  // drive nor a record behind.
  EXPECT_EQ(svc().store_->pd_map_v3_size(), 2);

  // sn0's controller is the service's now, so the system no longer lists it:
  // named again, it is the drive already made, not an invalid name.
  const int32_t sn0_id = r.pds(0).pd_id();
  auto again = create({kSn0});
  ASSERT_EQ(again.pds_size(), 1);
  // Code 6 with the existing id in the message, as for blk0 above, rather than code 5 for an
  // unknown name.
  EXPECT_EQ(again.pds(0).code(), 6);
  EXPECT_EQ(again.pds(0).error_message(),
            std::string("Device ") + kSn0 + " has already been created: already PD" + std::to_string(sn0_id));
  EXPECT_EQ(again.pds(0).guid(), kSn0);
  EXPECT_EQ(svc().pd_map_.size(), 2u);
}

TEST_F(PdRequests, RequestedIdsAreHonouredAndNeverOverwrite) {
  // A missing id entry takes the lowest free id; an explicit one is kept;
  // one outside 0..31 answers 8 and one already stored 6.
  auto r = create({blk(0), blk(1), blk(2), blk(3)}, {7, 7, 40});
  ASSERT_EQ(r.pds_size(), 4);
  EXPECT_EQ(r.pds(0).code(), 0);
  EXPECT_EQ(r.pds(0).pd_id(), 7);
  EXPECT_EQ(r.pds(1).code(), 6);
  EXPECT_EQ(r.pds(1).error_message(), "PD7 already exists");
  EXPECT_EQ(r.pds(2).code(), 8);
  EXPECT_EQ(r.pds(2).error_message(), "PD40 is out of range 0..31");
  EXPECT_EQ(r.pds(3).code(), 0);
  EXPECT_EQ(r.pds(3).pd_id(), 0);
  // The store is keyed by drive id, so the record at 7 must name blk0: the refused duplicate did
  // not overwrite it.
  EXPECT_EQ(svc().store_->pd_map_v3().at(7).guid(), blk(0));
  // The refused devices may be created later.
  EXPECT_EQ(create_one(blk(1)), 1);
}

TEST_F(PdRequests, The33rdDriveIsRefused) {
  std::vector<std::string> names;
  // Fake devices need no disk, so 33 distinct names are enough to go past the limit of 32 drives.
  for (int i = 0; i < 33; ++i) names.push_back("zemra.fake:f" + std::to_string(i));
  auto r = create(names);
  ASSERT_EQ(r.pds_size(), 33);
  // The first 32 entries fill ids 0..31; entry 32 finds no free id and gets code 8 with the limit
  // in its message.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.pds(i).code(), 0) << i << r.pds(i).error_message();
  EXPECT_EQ(r.pds(32).code(), 8);
  EXPECT_EQ(r.pds(32).error_message(), "Exceed max PD number: 32");
  EXPECT_EQ(r.pds(32).pd_id(), -1);
  EXPECT_EQ(svc().store_->pd_map_v3_size(), 32);
}

TEST_F(PdRequests, EmptyRequestAndRefusedGate) {
  // An empty request is not an error; it yields an empty reply.
  EXPECT_EQ(create({}).pds_size(), 0);
  // While the service is not ready, the whole call is refused with UNAVAILABLE and no entry is
  // processed.
  svc().set_ready(false);
  create({blk(0)}, {}, grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(svc().pd_map_.empty());
  // Restores readiness so the fixture's teardown sees a normal service.
  svc().set_ready(true);
}

TEST_F(PdRequests, ReplaceFlagOfAClientDoesNotSkipTheBusyCheck) {
  zmapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(wwid("vol"));
  // The replace flag is set by the client here, yet the volume disk is still refused with code 9
  // and no drive is made.
  req.set_replace(true);
  zmapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(svc().PhysicalDriveCreate(nullptr, &req, &reply).ok());
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 9);
  EXPECT_TRUE(svc().pd_map_.empty());
}

TEST_F(PdRequests, FlagsRestrictedSizeAndUuidAreStored) {
  zmapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(kSn0);
  req.set_door_bell_forward(true);
  req.set_no_metadata(true);
  // The size is in bytes and becomes whole 512-byte sectors: 512 * 1000 + 100 = 512100 bytes,
  // 512100 / 512 = 1000 with remainder 100, so 1000 sectors are stored and the partial sector is
  // dropped.
  req.set_restricted_size(512 * 1000 + 100);
  // An explicit uuid replaces the generated one, both in the stored record and in the reply.
  req.set_uuid(0x1234);
  zmapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(svc().PhysicalDriveCreate(nullptr, &req, &reply).ok());
  ASSERT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  const auto& rec = svc().store_->pd_map_v3().at(0);
  EXPECT_EQ(rec.flags() & (zmapi::PDF_DBLFWD | zmapi::PDF_NO_METADATA),
            uint32_t{zmapi::PDF_DBLFWD | zmapi::PDF_NO_METADATA});
  EXPECT_EQ(rec.restricted_nr_sects(), 1000u);
  EXPECT_EQ(rec.uuid(), 0x1234u);
  EXPECT_EQ(reply.pds(0).pd_uuid(), 0x1234u);
}

TEST_F(PdRequests, ListingsLeaveOutOrMarkManagedDrives) {
  // Set of subsystem NQNs that the NVMe listing currently reports.
  auto nvme_guids = [&] {
    zmapi::NVMeDriveListRequest req;
    zmapi::NVMeDriveListReply reply;
    EXPECT_TRUE(svc().NVMeDriveList(nullptr, &req, &reply).ok());
    std::set<std::string> out;
    for (auto& d : reply.nvme_drives()) out.insert(d.nqn());
    return out;
  };
  // Map from WWID to the listing's "binded" flag, which marks a disk already managed by the
  // service.
  auto scsi = [&] {
    zmapi::SCSIDriveListRequest req;
    zmapi::SCSIDriveListReply reply;
    EXPECT_TRUE(svc().SCSIDriveList(nullptr, &req, &reply).ok());
    std::map<std::string, bool> out;
    for (auto& d : reply.scsi_drives()) out[d.wwid()] = d.binded();
    return out;
  };
  EXPECT_TRUE(nvme_guids().count(kSn0));
  const std::string w = wwid("blk1");
  ASSERT_TRUE(scsi().count(w));
  EXPECT_FALSE(scsi().at(w));
  // The system disk never appears in the SCSI listing.
  EXPECT_FALSE(scsi().count(wwid("sys")));
  create({kSn0, w});
  // Once sn0's controller belongs to the service, it drops out of the NVMe listing, while the
  // unmanaged sn1 stays listed.
  EXPECT_FALSE(nvme_guids().count(kSn0));
  EXPECT_TRUE(nvme_guids().count(kSn1));
  // A managed SCSI disk stays in its listing but is now flagged.
  EXPECT_TRUE(scsi().at(w));
}

// --- List, describe -----------------------------------------------------------

TEST_F(PdRequests, ListSelection) {
  auto r = create({blk(0), blk(1)});
  ASSERT_EQ(r.pds(1).code(), 0);
  // Drive 1 joins a group of id 0 (only its drive-group id matters here).
  drive(1)->dg_id = 0;
  // Lists drives with the given filters and returns their ids. An unknown group gives NOT_FOUND
  // with "DG<n> not found" and an empty id set.
  auto list = [&](int32_t dg, bool all, bool free, grpc::StatusCode code = grpc::StatusCode::OK) {
    zmapi::PhysicalDriveListRequest req;
    req.set_dg_id(dg);
    req.set_all(all);
    req.set_free(free);
    zmapi::PhysicalDriveListReply reply;
    grpc::Status s = svc().PhysicalDriveList(nullptr, &req, &reply);
    EXPECT_EQ(s.error_code(), code);
    if (!s.ok()) {
      EXPECT_EQ(s.error_message(), "DG" + std::to_string(dg) + " not found");
    }
    std::set<uint32_t> ids;
    for (auto& d : reply.physical_drives()) ids.insert(d.pd_id());
    return ids;
  };
  // With all set, every drive is listed whatever its group.
  EXPECT_EQ(list(0, true, false), (std::set<uint32_t>{0, 1}));
  // With dg -1 and free, only drives outside any group are listed: drive 1 has group 0, so only 0
  // remains.
  EXPECT_EQ(list(-1, false, true), (std::set<uint32_t>{0}));
  // Group 0 together with free returns the group's member 1 and the free drive 0.
  EXPECT_EQ(list(0, false, true), (std::set<uint32_t>{0, 1}));
  EXPECT_EQ(list(3, false, false, grpc::StatusCode::NOT_FOUND), (std::set<uint32_t>{}));
  // Returns drive 1 to no group, undoing the direct change made above.
  drive(1)->dg_id = -1;

  zmapi::PhysicalDriveListIDRequest req;
  zmapi::PhysicalDriveListIDReply reply;
  ASSERT_TRUE(svc().PhysicalDriveListID(nullptr, &req, &reply).ok());
  // The id listing has no filters in this request and reports both drives.
  EXPECT_EQ(reply.pd_ids_size(), 2);
}

TEST_F(PdRequests, DescribeReportsAttributes) {
  ASSERT_EQ(create_one(blk(0)), 0);
  zmapi::PhysicalDriveDescribeRequest req;
  zmapi::PhysicalDriveDescribeReply reply;
  req.set_pd_id(5);
  grpc::Status s = svc().PhysicalDriveDescribe(nullptr, &req, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  // Describing an id with no drive fails with NOT_FOUND, naming the id.
  EXPECT_EQ(s.error_message(), "PD5 not found");

  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  // These edits are made first so that attrs has entries to report; locating "start" is reported
  // as "true".
  ASSERT_TRUE(edit(0, "locating", "start").ok());
  req.set_pd_id(0);
  ASSERT_TRUE(svc().PhysicalDriveDescribe(nullptr, &req, &reply).ok());
  const auto& d = reply.physical_drive();
  EXPECT_EQ(d.guid(), blk(0));
  EXPECT_EQ(d.devpath(), disk_path("blk0"));
  // A drive outside any group reports group -1 and state DGS_UNKNOWN.
  EXPECT_EQ(d.dg_id(), -1);
  EXPECT_EQ(d.dg_state(), zmapi::DGS_UNKNOWN);
  // A drive that is not syncing reports all bits set as its sync end position.
  EXPECT_EQ(d.sync_end_pos(), ~uint64_t{0});
  EXPECT_EQ(d.sector_num(), drive(0)->nr_sects);
  EXPECT_EQ(d.uuid(), drive(0)->uuid);
  EXPECT_EQ(d.attrs().at("hotspare"), "global");
  EXPECT_EQ(d.attrs().at("locating"), "true");
  EXPECT_EQ(d.smart_log().critical_warning(), 0u);
  // A live drive always carries a SMART log, even with nothing set; here its critical warning is
  // zero.
  EXPECT_TRUE(d.has_smart_log());
}

// The last log read before the drive went away is not shown as its health.
TEST_F(PdRequests, DescribeLeavesOutTheLogOfADriveThatIsGone) {
  ASSERT_EQ(create_one(blk(0)), 0);
  drive(0)->smart_log[3] = 100;  // available spare
  drive(0)->smart_valid = 1;
  drive(0)->temperature = 35;
  zmapi::PhysicalDriveDescribeRequest req;
  req.set_pd_id(0);
  zmapi::PhysicalDriveDescribeReply live;
  ASSERT_TRUE(svc().PhysicalDriveDescribe(nullptr, &req, &live).ok());
  ASSERT_TRUE(live.physical_drive().has_smart_log());
  EXPECT_EQ(live.physical_drive().smart_log().available_spare(), 100u);
  EXPECT_EQ(live.physical_drive().smart_log().temperature(), 35u);

  // Only the state changes; the SMART values set above stay on the drive, yet the reply no longer
  // has a log.
  drive(0)->state = zmapi::PDS_MISSING;
  zmapi::PhysicalDriveDescribeReply gone;
  ASSERT_TRUE(svc().PhysicalDriveDescribe(nullptr, &req, &gone).ok());
  EXPECT_EQ(gone.physical_drive().state(), zmapi::PDS_MISSING);
  EXPECT_FALSE(gone.physical_drive().has_smart_log());
}

TEST(SmartLogDecode, FieldsComeFromTheirOffsets) {
  // A 512-byte log buffer, zeroed so any field the decoder reads from a wrong offset shows up as
  // zero.
  uint8_t log[512] = {};
  log[0] = 0x05;
  log[3] = 97;
  log[4] = 10;
  log[5] = 3;
  log[6] = 0x02;
  // Ten 16-byte counters start at offset 32, each a little-endian low 8 bytes followed by a high 8
  // bytes. Counter k gets low k+1 with its top byte 0x80, and high 0x10+k. Counter 0 reads as
  // 0x8000000000000001/0x10; counter 3, host writes, reads 0x8000000000000004; counter 6, power-on
  // hours, has high 0x16; counter 9, error log entries, reads 0x800000000000000A/0x19.
  for (int k = 0; k < 10; ++k) {
    log[32 + 16 * k] = static_cast<uint8_t>(k + 1);        // low half, least byte
    log[32 + 16 * k + 7] = 0x80;                           // low half, top byte
    log[32 + 16 * k + 8] = static_cast<uint8_t>(0x10 + k); // high half
  }
  log[192] = 0x11;
  log[196] = 0x22;
  log[216] = 0x33;
  log[220] = 0x44;
  log[224] = 0x55;
  log[228] = 0x66;
  // Byte 231 is the top byte of the 4-byte field at 228, so that field reads 0x01000066, which
  // shows all four bytes are taken little-endian.
  log[231] = 0x01;
  zmapi::NVMeSMARTLog out;
  // The temperature is passed in apart from the log, so 41 shows up in the output whatever the
  // buffer holds.
  decode_smart_log(log, 41, &out);
  EXPECT_EQ(out.critical_warning(), 5u);
  EXPECT_EQ(out.temperature(), 41u);
  EXPECT_EQ(out.available_spare(), 97u);
  EXPECT_EQ(out.spare_thresh(), 10u);
  EXPECT_EQ(out.percent_used(), 3u);
  EXPECT_EQ(out.endurance_group_critical_warning_summary(), 2u);
  EXPECT_EQ(out.data_units_read_low(), 0x8000000000000001u);
  EXPECT_EQ(out.data_units_read_high(), 0x10u);
  EXPECT_EQ(out.host_writes_low(), 0x8000000000000004u);
  EXPECT_EQ(out.power_on_hours_high(), 0x16u);
  EXPECT_EQ(out.number_of_error_log_entries_low(), 0x800000000000000Au);
  EXPECT_EQ(out.number_of_error_log_entries_high(), 0x19u);
  EXPECT_EQ(out.warning_composite_temperature_time(), 0x11u);
  EXPECT_EQ(out.critical_composite_temperature_time(), 0x22u);
  EXPECT_EQ(out.thermal_temperature_1_transition_count(), 0x33u);
  EXPECT_EQ(out.thermal_temperature_2_transition_count(), 0x44u);
  EXPECT_EQ(out.thermal_temperature_1_total_time(), 0x55u);
  EXPECT_EQ(out.thermal_temperature_2_total_time(), 0x01000066u);
}

TEST(WholeNumbers, PiecesMustParseWhole) {
  long v = 0;
  // A "0x" prefix reads as hex, so "0x10" gives 16; a leading 0 reads as octal, so "010" gives 8.
  EXPECT_TRUE(parse_whole_int("0x10", v));
  EXPECT_EQ(v, 16);
  EXPECT_TRUE(parse_whole_int("010", v));
  EXPECT_EQ(v, 8);
  EXPECT_TRUE(parse_whole_int("3", v));
  // "08" fails because 8 is not an octal digit. "1a" fails on its trailing letter, the empty
  // string has no digits, and a value beyond long's range is refused rather than clamped.
  EXPECT_FALSE(parse_whole_int("08", v));
  EXPECT_FALSE(parse_whole_int("1a", v));
  EXPECT_FALSE(parse_whole_int("", v));
  EXPECT_FALSE(parse_whole_int("99999999999999999999999", v));
}

// --- Delete -------------------------------------------------------------------

TEST_F(PdRequests, DeleteCodesWipeUnbindAndEvent) {
  ASSERT_EQ(create_one(kSn0), 0);
  // Without a virtual drive anywhere, a drive with fewer queues lowers the
  // queue pairs per drive; its deletion raises them again.
  const int nvme_queues = static_cast<int>(drive(0)->nrq);
  // The check below needs the NVMe drive's queue count to sit under 65, the value with no limiting
  // drive, so that the drop is visible.
  ASSERT_LT(nvme_queues, 65);
  EXPECT_EQ(svc().qp_per_drive_, nvme_queues);
  ASSERT_EQ(create_one(blk(0)), 1);
  ASSERT_EQ(create_one(blk(1)), 2);
  // Adding plain block drives leaves the per-drive queue pairs at the NVMe drive's value.
  EXPECT_EQ(svc().qp_per_drive_, nvme_queues);
  // Marks drive 2 as used by group 0 without building a group, so its deletion is refused with
  // code 9.
  drive(2)->flags |= zmapi::PDF_USED;
  drive(2)->dg_id = 0;
  ASSERT_TRUE(edit(1, "hotspare", "global").ok());
  // The metadata copy of blk0 sits in the last 64 MiB of the disk.
  auto tail_has_data = [&](const std::string& disk) {
    const json d = hostsim::find_disk(env_.host().description(), disk);
    std::ifstream f(env_.host().dir() / d.value("file", std::string()), std::ios::binary);
    const uint64_t size = d.value("size", uint64_t{0});
    std::vector<char> buf(64 << 20);
    f.seekg(static_cast<std::streamoff>(size - buf.size()));
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (char c : buf)
      if (c) return true;
    return false;
  };
  ASSERT_TRUE(tail_has_data("blk0"));

  testing::LogCapture logs;
  // Ids are handled in request order. The first 1 is deleted along with its hot-spare role, so the
  // repeated 1 is no longer in the configuration (code 5). Id 2 is in use (code 9), 9 never
  // existed (code 5), and 0 is deleted.
  auto r = del({1, 1, 2, 9, 0});
  ASSERT_EQ(r.failed_pds_size(), 3);
  struct Want {
    uint32_t id;
    uint32_t code;
    std::string text;
  } want[] = {{1, 5, "PD1 not in zemra config"},
              {2, 9, "PD2 is still used by DG0"},
              {9, 5, "PD9 not in zemra config"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.failed_pds(i).id(), want[i].id);
    EXPECT_EQ(r.failed_pds(i).code(), want[i].code);
    EXPECT_EQ(r.failed_pds(i).error_message(), want[i].text);
    EXPECT_TRUE(logs.has(spdlog::level::warn, "DeletePD: " + want[i].text));
  }
  EXPECT_FALSE(svc().pd_map_.count(blk(0)));
  EXPECT_FALSE(svc().pd_map_.count(kSn0));
  EXPECT_TRUE(svc().pd_map_.count(blk(1)));
  EXPECT_FALSE(svc().store_->pd_map_v3().count(0));
  EXPECT_FALSE(svc().store_->pd_map_v3().count(1));
  // Deleting the hot spare also cleared it from the live spare table and from the stored spare
  // lists.
  EXPECT_TRUE(svc().hotspares_.spares().empty());
  EXPECT_TRUE(svc().store_->hotspares().empty() ||
              svc().store_->hotspares().begin()->second.pd_guids_size() == 0);
  // Deletion zeroed blk0's metadata copy at the end of the disk.
  EXPECT_FALSE(tail_has_data("blk0"));
  // The NVMe controller went back to the standard driver.
  EXPECT_FALSE(hostsim::controller_bound(env_.host(), "sn0"));
  // With no NVMe drive left, the queue pairs per drive go back to 65.
  EXPECT_EQ(svc().qp_per_drive_, 65);
  auto ev = events(10008);
  // Only the two deletions that succeeded raised events, in the order they ran: 1, then 0.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].keys.at("pd_id"), "1");
  EXPECT_EQ(ev[1].keys.at("pd_id"), "0");
  // The freed id is taken by the next creation.
  EXPECT_EQ(create_one(blk(0)), 0);
  // Clears the used flag set earlier in this test on the drive that is still present.
  drive(2)->flags &= ~static_cast<uint32_t>(zmapi::PDF_USED);
}

// --- Edit ---------------------------------------------------------------------

TEST_F(PdRequests, EditRefusals) {
  ASSERT_EQ(create_one(blk(0)), 0);
  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  // The drive's current state name is taken before the loop, since the "online" refusal message
  // embeds it.
  const std::string state = pd_state_name(drive(0)->state);
  struct Case {
    int32_t id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {4, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD4 not found"},
      {0, "color", "red", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: color"},
      {0, "Marker", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
      {0, "marker", "sideways", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {0, "marker", "online", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: " + state},
      {0, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {0, "hotspare", "0, 08", grpc::StatusCode::INVALID_ARGUMENT, "Invalid DG ID for hotspare: 08"},
      {0, "hotspare", "9", grpc::StatusCode::NOT_FOUND, "DG9 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr + " " + c.val);
    grpc::Status s = edit(c.id, c.attr, c.val);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
  }
  // None of the refused hot-spare edits took the drive's spare role away.
  std::set<int32_t> dgs;
  // The global spare role is stored as group -1, and it is still the only entry after the
  // refusals.
  svc().hotspares_.get_dgs(blk(0), dgs);
  EXPECT_EQ(dgs, (std::set<int32_t>{-1}));
}

TEST_F(PdRequests, EditMarkerHotspareLocating) {
  ASSERT_EQ(create_one(blk(0)), 0);
  auto pd = drive(0);
  // Taking the drive offline sets PDF_DISABLED both on the live drive and in its stored record.
  ASSERT_TRUE(edit(0, "marker", "OFFLINE").ok());
  EXPECT_TRUE(pd->flags & zmapi::PDF_DISABLED);
  EXPECT_TRUE(svc().store_->pd_map_v3().at(0).flags() & zmapi::PDF_DISABLED);
  // Marking a drive offline a second time fails with FAILED_PRECONDITION.
  EXPECT_EQ(edit(0, "marker", "offline").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // An offline drive may not become a hot spare.
  EXPECT_EQ(edit(0, "hotspare", "global").error_message(),
            "PD0 not in valid state: " + pd_state_name(pd->state));
  ASSERT_TRUE(edit(0, "marker", "online").ok());
  EXPECT_FALSE(pd->flags & zmapi::PDF_DISABLED);

  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  std::set<int32_t> dgs;
  svc().hotspares_.get_dgs(blk(0), dgs);
  EXPECT_EQ(dgs, (std::set<int32_t>{-1}));
  // "none" removes every spare role, leaving no group for the drive.
  ASSERT_TRUE(edit(0, "hotspare", "none").ok());
  dgs.clear();
  svc().hotspares_.get_dgs(blk(0), dgs);
  EXPECT_TRUE(dgs.empty());

  ASSERT_TRUE(edit(0, "locating", "start").ok());
  EXPECT_TRUE(svc().store_->pd_map_v3().at(0).flags() & zmapi::PDF_LOCATING);
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  EXPECT_FALSE(svc().store_->pd_map_v3().at(0).flags() & zmapi::PDF_LOCATING);
}

}  // namespace
}  // namespace zemra

// --- Replacement --------------------------------------------------------------

namespace zemra {
namespace {

// A RAID5 of blk0..blk2 (PD0..PD2), started from the stored configuration;
// blk3 is free, "small" is a disk too small for the group.
class PdReplace : public ::testing::Test {
 protected:
  // Same base machine as PdRequests, with four block disks and no NVMe controllers, plus a 512 MiB
  // disk that is too small to replace a group member.
  static json machine(ServiceHostOptions& o) {
    o.blk = 4;
    json m = testing_service::service_machine(o);
    hostsim::add_scsi_disk(m, {{"id", "small"}, {"size", 512ull << 20}, {"product", "Small"}});
    return m;
  }
  PdReplace() : env_(opts_, machine(opts_)) {}
  // Drives and group are written to the stored configuration before initialize, so the service
  // builds them on start-up instead of through requests.
  void SetUp() override {
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(env_.store_pd(env_.blk_guid(i), zmapi::PDT_GENERIC_BLK), i);
    env_.store_dg(zmapi::DGM_RAID5, {env_.blk_guid(0), env_.blk_guid(1), env_.blk_guid(2)});
    ASSERT_EQ(env_.initialize(), 0);
    ASSERT_EQ(svc().dg_map_.size(), 1u);
    // The disks carried no configuration copy, so start-up took them
    // offline; bring them back and let the group come up.
    for (int i = 0; i < 3; ++i) {
      // Only drives that start-up left offline are marked online; marking an online drive online
      // again would fail.
      if (svc().pd_map_.at(env_.blk_guid(i))->state != zmapi::PDS_OFFLINE) continue;
      ASSERT_TRUE(edit(i, "marker", "online").ok());
    }
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pd_state_serves_io(svc().pd_map_.at(env_.blk_guid(i))->state)) << i;
    // The group's state is recomputed now that its members serve I/O, so it can be checked as
    // active.
    dg().update_state();
    ASSERT_TRUE(dg_state_is_active(dg().state)) << dg_state_name(dg().state);
  }
  testing_service::TestService& svc() { return env_.service(); }
  // The single group stored in SetUp has id 0.
  ZemraDriveGroup& dg() { return *svc().dg_map_.at(0); }
  grpc::Status replace(int32_t old_pd, const std::string& dev) {
    zmapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_pd);
    req.set_new_dev_id(dev);
    zmapi::PhysicalDriveReplaceReply reply;
    return svc().PhysicalDriveReplace(nullptr, &req, &reply);
  }
  grpc::Status edit(int32_t pd_id, const std::string& attr, const std::string& val) {
    zmapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    zmapi::PhysicalDriveEditReply reply;
    return svc().PhysicalDriveEdit(nullptr, &req, &reply);
  }
  // Replacement needs the old drive in a failed, offline or missing state, so tests take it
  // offline first.
  grpc::Status take_offline(int32_t pd_id) { return edit(pd_id, "marker", "offline"); }
  std::vector<EventRecord> events(int32_t type) {
    std::vector<EventRecord> all, out;
    svc().event_db_->list_events(0, UINT64_MAX, 0, all);
    for (auto& e : all)
      if (e.event_type == type) out.push_back(e);
    return out;
  }

  ServiceHostOptions opts_;
  ServiceEnv env_;
};

TEST_F(PdReplace, KeepsIdUuidAndSlotAndRebuilds) {
  const std::string old_guid = env_.blk_guid(2);
  const std::string new_guid = env_.blk_guid(3);
  const uint64_t old_uuid = svc().pd_map_.at(old_guid)->uuid;
  ASSERT_NE(old_uuid, 0u);
  // PD2 must be offline before it can be replaced; Refusals shows the error for an online drive.
  ASSERT_TRUE(take_offline(2).ok());
  ASSERT_EQ(svc().pd_map_.at(old_guid)->state, zmapi::PDS_OFFLINE);

  // Blanks around the name are not part of it.
  grpc::Status s = replace(2, "  " + new_guid + "\t\r\n");
  ASSERT_TRUE(s.ok()) << s.error_message();

  EXPECT_FALSE(svc().pd_map_.count(old_guid));
  ASSERT_TRUE(svc().pd_map_.count(new_guid));
  auto pd = svc().pd_map_.at(new_guid);
  // The new device inherits the old drive's id, uuid and group slot 2, and it is marked used.
  EXPECT_EQ(pd->pd_id, 2u);
  EXPECT_EQ(pd->uuid, old_uuid);
  ASSERT_EQ(dg().members.size(), 3u);
  EXPECT_EQ(dg().members[2], pd);
  EXPECT_EQ(pd->dg_id, 0);
  EXPECT_TRUE(pd->flags & zmapi::PDF_USED);
  // The new member starts in rebuild, which puts the group into recovery.
  EXPECT_EQ(pd->state, zmapi::PDS_REBUILD);
  EXPECT_EQ(dg().update_state(), zmapi::DGS_RECOVERY);
  const auto& rec = svc().store_->pd_map_v3().at(2);
  EXPECT_EQ(rec.guid(), new_guid);
  EXPECT_EQ(rec.uuid(), old_uuid);
  EXPECT_EQ(svc().store_->dg_map().at(0).physical_drives_map().at(2), new_guid);
  // A replacement records one deletion and one creation event, both keyed by the shared id 2.
  ASSERT_EQ(events(10008).size(), 1u);
  EXPECT_EQ(events(10008)[0].keys.at("pd_id"), "2");
  ASSERT_EQ(events(10007).size(), 1u);
  EXPECT_EQ(events(10007)[0].keys.at("pd_id"), "2");
}

TEST_F(PdReplace, FailedCreationRestoresTheOldDrive) {
  const std::string old_guid = env_.blk_guid(2);
  const uint64_t old_uuid = svc().pd_map_.at(old_guid)->uuid;
  ASSERT_TRUE(take_offline(2).ok());
  // The kernel driver refuses the new drive's block device once.
  env_.host().faults().add({.op = "DeviceIoControl", .target = "0x00042424", .count = 1});
  testing::LogCapture logs;
  grpc::Status s = replace(2, env_.blk_guid(3));
  // The failure is reported as FAILED_PRECONDITION, and an error is logged saying the old drive is
  // being restored.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "Failed to create PD with \"" + env_.blk_guid(3) + "\"");
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "PDReplace: Replace failed, trying to recover previous PD " + old_guid));
  EXPECT_FALSE(svc().pd_map_.count(env_.blk_guid(3)));
  ASSERT_TRUE(svc().pd_map_.count(old_guid));
  // The restored drive keeps id 2, the old uuid and the same group slot, both in memory and in the
  // store.
  auto back = svc().pd_map_.at(old_guid);
  EXPECT_EQ(back->pd_id, 2u);
  EXPECT_EQ(back->uuid, old_uuid);
  ASSERT_EQ(dg().members.size(), 3u);
  EXPECT_EQ(dg().members[2], back);
  const auto& rec = svc().store_->pd_map_v3().at(2);
  EXPECT_EQ(rec.guid(), old_guid);
  EXPECT_EQ(rec.uuid(), old_uuid);
  // Persisted: zemra.conf names the old drive again.
  zmapi::ZemraConfig saved;
  std::ifstream f(env_.conf_file(), std::ios::binary);
  ASSERT_TRUE(saved.ParseFromIstream(&f));
  // The rollback was written to zemra.conf as well, in both the drive records and the group's
  // member map.
  EXPECT_EQ(saved.pd_map_v3().at(2).guid(), old_guid);
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(2), old_guid);
}

TEST_F(PdReplace, Refusals) {
  const std::string small = "zemra.blk:" +
      hostsim::find_disk(env_.host().description(), "small").value("path", std::string());
  // Only PD2 is offline; the first case uses the online PD1 to hit the state check.
  ASSERT_TRUE(take_offline(2).ok());
  struct Case {
    int32_t old_pd;
    std::string dev;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {1, env_.blk_guid(3), grpc::StatusCode::FAILED_PRECONDITION,
       "PD1 not in FAILED|OFFLINE|MISSING state"},
      {7, env_.blk_guid(3), grpc::StatusCode::NOT_FOUND, "PD7 not found"},
      {2, "nothing-here", grpc::StatusCode::NOT_FOUND, "Not found device guid nothing-here"},
      {2, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
       grpc::StatusCode::NOT_FOUND,
       "Not found device path \\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {2, "zemra.fake:x", grpc::StatusCode::UNAVAILABLE,
       "New device zemradev:fake type FAKE not match PD2 type GENERIC_BLK"},
      {2, env_.blk_guid(0), grpc::StatusCode::ALREADY_EXISTS,
       "New device " + env_.blk_guid(0) + " has already created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    grpc::Status s = replace(c.old_pd, c.dev);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
  }
  grpc::Status s = replace(2, small);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // rfind with position 0 checks only the prefix, since the sizes in the rest of the message are
  // not fixed by this test.
  EXPECT_EQ(s.error_message().rfind(small + " is too small (", 0), 0u) << s.error_message();
  // Nothing changed: the group still holds its three drives.
  ASSERT_EQ(dg().members.size(), 3u);
  EXPECT_EQ(dg().members[2]->guid, env_.blk_guid(2));
  EXPECT_EQ(svc().pd_map_.size(), 3u);
  // No refused replacement removed a drive, so no deletion event was recorded.
  EXPECT_TRUE(events(10008).empty());
}

}  // namespace
}  // namespace zemra
