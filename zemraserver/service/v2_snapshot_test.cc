// The v2 snapshot: the builders' rules on small views, and what the service
// answers before it is initialised.
#include "zemraserver/service/v2_snapshot.h"

#include <memory>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/raid/drive_test_env.h"
#include "zemraserver/raid/physical_drive.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {
namespace {

// Groups 0 and 2 exist; 1 does not.
V2Groups two_groups() {
  // Groups 0 and 2 differ in uuid, state and sync_end_pos, so a wrong lookup shows up as a wrong
  // number.
  V2Groups g;
  g[0].dg_id = 0;
  g[0].uuid = 0xA0;
  g[0].state = zmapi::DriveGroupState(2);
  g[0].sync_end_pos = 5000;
  g[2].dg_id = 2;
  g[2].uuid = 0xA2;
  g[2].state = zmapi::DriveGroupState(3);
  g[2].sync_end_pos = 9000;
  return g;
}

// An online drive with uuid 0x100 + id; drive(3, 2) has uuid 0x103 and sits in group 2.
V2DriveView drive(int id, int dg) {
  V2DriveView d;
  d.pd_id = id;
  d.uuid = 0x100 + id;
  d.dg_id = dg;
  d.state = zmapi::PDS_ONLINE;
  return d;
}

// Each case feeds one drive through append_v2_physical_drives against two_groups and checks every
// field that depends on a group lookup.
TEST(V2Snapshot, PhysicalDriveCases) {
  struct Case {
    const char* name;
    V2DriveView d;
    int16_t background;
    // expected
    uint64_t dg_uuid;
    int32_t dg_id;
    int dg_state;
    uint64_t rebuild_end;
    uint64_t rebuilding_uuid;
    bool global;
    std::vector<uint64_t> spares;
  };
  // Only drives in PDS_REBUILD get a group's end position, so this helper moves a case into that
  // branch.
  auto rebuilding = [](V2DriveView d) {
    d.state = zmapi::PDS_REBUILD;
    return d;
  };
  auto spare = [](V2DriveView d, std::set<int> of) {
    d.spare_of = std::move(of);
    return d;
  };
  const uint64_t none = UINT64_MAX;
  // Reading the rows: 'rebuilding in its group' takes group 0's end 5000 and, with background 0,
  // uuid 0xA0. 'rebuilding without a group' still reports the background uuid 0xA0, but its end
  // stays none. 'background on a missing group' echoes id 1 with uuid 0.
  Case cases[] = {
      {"no group", drive(1, -1), -1, 0, -1, 0, none, 0, false, {}},
      {"missing group keeps its id", drive(2, 1), -1, 0, 1, 0, none, 0, false, {}},
      {"in a group", drive(3, 2), -1, 0xA2, 2, 3, none, 0, false, {}},
      {"rebuilding in its group", rebuilding(drive(4, 0)), 0, 0xA0, 0, 2, 5000, 0xA0, false, {}},
      {"rebuilding without a group", rebuilding(drive(5, 1)), 0, 0, 1, 0, none, 0xA0, false, {}},
      {"background on a missing group", drive(6, 0), 1, 0xA0, 0, 2, none, 0, false, {}},
      {"global spare", spare(drive(7, -1), {-1, 0}), -1, 0, -1, 0, none, 0, true, {}},
      {"dedicated spare of 0 and 2", spare(drive(8, -1), {2, 0}), -1, 0, -1, 0, none, 0, false,
       {0xA0, 0xA2}},
      {"spare of a group gone", spare(drive(9, -1), {1, 2}), -1, 0, -1, 0, none, 0, false, {0xA2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zmapiv2::ManagedResourcesInfo r;
    // two_groups() is built afresh for each case, so no case sees another's changes.
    append_v2_physical_drives({c.d}, two_groups(), c.background, &r);
    ASSERT_EQ(r.pds_size(), 1);
    const auto& p = r.pds(0);
    EXPECT_EQ(p.pd_id(), c.d.pd_id);
    EXPECT_EQ(p.uuid(), c.d.uuid);
    EXPECT_EQ(p.dg_uuid(), c.dg_uuid);
    EXPECT_EQ(p.dg_id(), c.dg_id);
    EXPECT_EQ(p.dg_state(), c.dg_state);
    EXPECT_EQ(p.rebuild_end_pos(), c.rebuild_end);
    // The background id is echoed as given, even for a group that does not exist.
    EXPECT_EQ(p.rebuilding_dg_id(), c.background);
    EXPECT_EQ(p.rebuilding_dg_uuid(), c.rebuilding_uuid);
    EXPECT_EQ(p.is_global_hotspare(), c.global);
    // hotspares follow the ascending order of spare_of, so {2, 0} yields 0xA0 before 0xA2.
    EXPECT_EQ(std::vector<uint64_t>(p.hotspares().begin(), p.hotspares().end()), c.spares);
  }
}

// Checks the plain copies and the UTF-8 repair of drive texts. With no groups, every lookup
// misses.
TEST(V2Snapshot, PhysicalDriveFieldsAndTexts) {
  V2DriveView d = drive(3, -1);
  d.guid = "guid-3";
  d.slot_id = 5;
  d.type = zmapi::PhysicalDriveType(1);
  // The length 10 makes the string hold exactly these bytes.
  d.model = std::string("Model \xff\xfe X", 10);  // not UTF-8 as the drive gave it
  d.serial = "S\xc3\xa9rie\xc3";                  // ends inside a sequence
  d.sectors = 123456;
  d.numa_node = 1;
  d.rebuild_pos = 77;
  d.dev_path = "/dev/nvme3n1";
  // PDF_LOCATING plus another bit: is_locating must test only its own bit.
  d.flags = static_cast<uint32_t>(zmapi::PDF_LOCATING) | 1;
  d.smart_critical_warning = 4;
  d.smart_percentage_used = 12;
  zmapiv2::ManagedResourcesInfo r;
  append_v2_physical_drives({d}, {}, -1, &r);
  const auto& p = r.pds(0);
  EXPECT_EQ(p.guid(), "guid-3");
  EXPECT_EQ(p.slot_id(), 5);
  EXPECT_EQ(p.type(), 1);
  // Each of the two bad bytes becomes its own U+FFFD.
  EXPECT_EQ(p.model(), "Model \xEF\xBF\xBD\xEF\xBF\xBD X");
  // The trailing lead byte with nothing after it is replaced, while the complete two-byte sequence
  // before it is kept.
  EXPECT_EQ(p.serial(), "S\xc3\xa9rie\xEF\xBF\xBD");
  EXPECT_EQ(p.sector_num(), 123456u);
  EXPECT_EQ(p.numa_node(), 1);
  EXPECT_EQ(p.rebuild_cur_pos(), 77u);
  EXPECT_EQ(p.dev_path(), "/dev/nvme3n1");
  EXPECT_TRUE(p.is_locating());
  EXPECT_EQ(p.critical_warning(), 4);
  EXPECT_EQ(p.wearout(), 12);
  // The answer survives the wire: its texts are valid UTF-8.
  zmapiv2::ManagedResourcesInfo back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.pds(0).model(), p.model());
}

// Valid text and NUL pass through. Bad runs are replaced byte by byte, so there is one U+FFFD per
// byte: two for the overlong pair, three for the surrogate.
TEST(V2Snapshot, Utf8Repair) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},                      // a whole sequence stays
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out);
}

// Group 0 carries non-default values in every field. Group 2 checks the fallbacks: an unlisted
// speed and an empty virtual-drive path.
TEST(V2Snapshot, DriveGroupsAndVirtualDrives) {
  V2Groups groups = two_groups();
  groups[0].rebuild_speed = zmapi::RBS_HIGH;
  // Deliberately unsorted, so the check below proves member order is kept.
  groups[0].member_uuids = {0x103, 0x101, 0x102};
  groups[0].cc_running = true;
  groups[0].cc_error = true;
  groups[0].block_num = 1000;
  groups[0].free_block_num = 600;
  groups[0].used_block_num = 400;
  groups[0].sync_pos = 17;
  groups[0].vds = {{0xB0, 0, 100, "/dev/mapper/dg0vd0", zmapi::DriveGroupState(2)},
                   {0xB1, 1, 300, "= Stripe Cache =", zmapi::DriveGroupState(4)}};
  groups[2].rebuild_speed = 3;  // no speed of the list
  groups[2].vds = {{0xB2, 0, 50, "", zmapi::DriveGroupState(3)}};
  zmapiv2::ManagedResourcesInfo r;
  append_v2_drive_groups(groups, &r);
  append_v2_virtual_drives(groups, &r);

  ASSERT_EQ(r.dgs_size(), 2);
  const auto& g0 = r.dgs(0);
  EXPECT_EQ(g0.dg_id(), 0);
  EXPECT_EQ(g0.uuid(), 0xA0u);
  EXPECT_EQ(std::vector<uint64_t>(g0.pd_uuids().begin(), g0.pd_uuids().end()),
            (std::vector<uint64_t>{0x103, 0x101, 0x102}));
  EXPECT_EQ(g0.vd_num(), 2);
  EXPECT_EQ(g0.block_num(), 1000u);
  EXPECT_EQ(g0.free_block_num(), 600u);
  EXPECT_EQ(g0.used_block_num(), 400u);
  EXPECT_EQ(g0.sync_cur_pos(), 17u);
  EXPECT_EQ(g0.sync_end_pos(), 5000u);
  EXPECT_TRUE(g0.cc_running());
  EXPECT_TRUE(g0.cc_error());
  EXPECT_TRUE(g0.cur_vwc());
  EXPECT_TRUE(g0.saved_vwc());
  std::map<std::string, std::string> want{
      {"rebuild_speed", "high"},    {"init_speed", "normal"},    {"cc_speed", "normal"},
      {"resync_speed", "normal"},   {"copyback_speed", "normal"}, {"transform_speed", "normal"},
      {"auto_failover", "DISABLE"}, {"spdk_bdev", "DISABLE"}};
  using Attrs = std::map<std::string, std::string>;
  // The whole attrs map is compared, so any extra or missing key fails.
  EXPECT_EQ(Attrs(g0.attrs().begin(), g0.attrs().end()), want);
  // The test expects rebuild_speed_name to give "(null)" for speed 3, passed on unchanged.
  EXPECT_EQ(r.dgs(1).attrs().at("rebuild_speed"), "(null)");
  EXPECT_FALSE(r.dgs(1).cc_running());

  ASSERT_EQ(r.vds_size(), 3);  // by group, then virtual-drive id
  EXPECT_EQ(r.vds(0).uuid(), 0xB0u);
  EXPECT_EQ(r.vds(0).dg_uuid(), 0xA0u);
  EXPECT_EQ(r.vds(0).dev_path(), "/dev/mapper/dg0vd0");
  EXPECT_EQ(r.vds(1).vd_id(), 1);
  EXPECT_EQ(r.vds(1).block_num(), 300u);
  EXPECT_EQ(r.vds(1).dev_path(), "= Stripe Cache =");
  EXPECT_EQ(r.vds(1).vd_state(), 4);
  EXPECT_EQ(r.vds(2).dg_id(), 2);
  EXPECT_EQ(r.vds(2).dg_uuid(), 0xA2u);
  EXPECT_EQ(r.vds(2).dev_path(), "");
}

// The exclusion and sub-task lists name group 1, which two_groups lacks, to show what each part
// does with a missing group.
TEST(V2Snapshot, ConsistencyCheckBlock) {
  V2CCView cc;
  cc.schedule_mode = zmapi::CCS_WEEKLY;
  cc.base_epoch = 1700000000;
  cc.policy = zmapi::CCP_AUTO_FIX;
  cc.next_schedule_epoch = 1700600000;
  cc.excluded = {2, 1, 0};  // 1 names no group
  cc.cur_task.set_running(true);
  cc.cur_task.set_started_epoch(11);
  cc.cur_task.set_end_epoch(22);
  cc.cur_task.set_policy(zmapi::CCP_STOP_ON_ERROR);
  cc.cur_task.set_cur_idx(1);
  for (uint32_t dg : {2u, 1u, 0u}) {  // the sub-task of group 1 is dropped
    auto* s = cc.cur_task.add_sub_tasks();
    s->set_dg_id(dg);
    s->set_cur_pos(10 + dg);
    s->set_end_pos(100 + dg);
    s->set_started_epoch(30 + dg);
    s->set_end_epoch(40 + dg);
    s->set_aborted(dg == 0);
    s->set_nr_cc_errors(dg + 5);
  }
  zmapiv2::ManagedResourcesInfo r;
  append_v2_cc_info(cc, two_groups(), &r);
  const auto& set = r.cc_info().setting();
  EXPECT_EQ(set.schedule_mode(), zmapi::CCS_WEEKLY);
  EXPECT_EQ(set.schedule_base_epoch(), 1700000000);
  EXPECT_EQ(set.cc_policy(), zmapi::CCP_AUTO_FIX);
  EXPECT_EQ(set.next_schedule_epoch(), 1700600000);
  // The ids come out ascending from the std::set, and 1 is kept although it has no group.
  EXPECT_EQ(std::vector<uint32_t>(set.excluded_dg_ids().begin(), set.excluded_dg_ids().end()),
            (std::vector<uint32_t>{0, 1, 2}));
  // Only existing groups get a uuid, so this list is one shorter than the ids.
  EXPECT_EQ(std::vector<uint64_t>(set.excluded_dg_uuids().begin(), set.excluded_dg_uuids().end()),
            (std::vector<uint64_t>{0xA0, 0xA2}));
  ASSERT_EQ(r.cc_info().cur_tasks_size(), 1);
  const auto& t = r.cc_info().cur_tasks().at(0);
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.started_epoch(), 11);
  EXPECT_EQ(t.end_epoch(), 22);
  EXPECT_EQ(t.policy(), zmapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(t.cur_idx(), 1);
  // Sub-tasks keep their input order, 2 then 0; the group 1 entry between them is dropped.
  ASSERT_EQ(t.sub_tasks_size(), 2);
  EXPECT_EQ(t.sub_tasks(0).dg_id(), 2u);
  EXPECT_EQ(t.sub_tasks(0).dg_uuid(), 0xA2u);
  // For dg 2 the inputs were 10 + 2 = 12, 100 + 2 = 102, 32, 42 and 2 + 5 = 7 errors.
  EXPECT_EQ(t.sub_tasks(0).cur_pos(), 12u);
  EXPECT_EQ(t.sub_tasks(0).end_pos(), 102u);
  EXPECT_EQ(t.sub_tasks(0).started_epoch(), 32);
  EXPECT_EQ(t.sub_tasks(0).end_epoch(), 42);
  EXPECT_EQ(t.sub_tasks(0).nr_cc_errors(), 7u);
  EXPECT_FALSE(t.sub_tasks(0).aborted());
  EXPECT_EQ(t.sub_tasks(1).dg_id(), 0u);
  EXPECT_EQ(t.sub_tasks(1).dg_uuid(), 0xA0u);
  EXPECT_TRUE(t.sub_tasks(1).aborted());
}

// A live drive object as the snapshot sees it.
TEST(V2Snapshot, DriveViewOfADriveObject) {
  // A drive object made on a simulated machine, so v2_drive_view reads real getters rather than a
  // hand-built view.
  testing_drives::DriveHost h(hostsim::basic_machine());
  auto d = h.make(zmapi::PDT_FAKE, "zemra.fake:v2", 3, 0, 0, 1000);
  ASSERT_TRUE(d);
  // Fields set directly to values unlike their defaults, so each copy can be told apart.
  d->uuid = 0xFEED;
  d->dg_id = 1;
  d->led_slot_id = 7;
  d->flags |= static_cast<uint32_t>(zmapi::PDF_LOCATING);
  d->rebuild_pos = 55;
  d->smart_log[0] = 2;
  d->smart_log[5] = 40;
  const V2DriveView v = v2_drive_view(*d);
  EXPECT_EQ(v.uuid, 0xFEEDu);
  EXPECT_EQ(v.pd_id, 3);
  EXPECT_EQ(v.dg_id, 1);
  EXPECT_EQ(v.guid, "zemra.fake:v2");
  EXPECT_EQ(v.slot_id, 7);
  // The new drive reports PDS_UNCONFIGURED_GOOD even though its dg_id was set to 1 by hand.
  EXPECT_EQ(v.state, zmapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(v.type, zmapi::PDT_FAKE);
  EXPECT_EQ(v.model, "ZEMRA_Fake_PD");
  EXPECT_EQ(v.sectors, 1000u);
  EXPECT_EQ(v.numa_node, -1);  // not an NVMe PCIe drive
  EXPECT_EQ(v.rebuild_pos, 55u);
  EXPECT_EQ(v.dev_path, "zemradev:fake3");
  EXPECT_NE(v.flags & static_cast<uint32_t>(zmapi::PDF_LOCATING), 0u);
  EXPECT_EQ(v.smart_critical_warning, 2);
  EXPECT_EQ(v.smart_percentage_used, 40);
}

// A null page gives -1 and false. On a real page, byte 5 of a slot decides, and ids outside the
// slots are refused.
TEST(V2Snapshot, IpcPageReads) {
  EXPECT_EQ(ipc_background_dg(nullptr), -1);
  EXPECT_FALSE(ipc_cc_running(nullptr, 0));
  // The next line zeroes the whole page, so only the values set below are non-zero.
  auto page = std::make_unique<IPCPage>();
  *page = IPCPage{};
  page->bg_dg_id = 2;
  page->dg_slot[1][5] = 4;  // a check runs on group 1 at speed 4
  EXPECT_EQ(ipc_background_dg(page.get()), 2);
  EXPECT_FALSE(ipc_cc_running(page.get(), 0));
  EXPECT_TRUE(ipc_cc_running(page.get(), 1));
  EXPECT_FALSE(ipc_cc_running(page.get(), 4));  // no slot: never read past the slots
  EXPECT_FALSE(ipc_cc_running(page.get(), -1));
}

// Before initialisation there is no IPC page and no consistency-check
// manager: the answer holds empty lists, default settings and the single
// empty task entry 0, and two calls agree.
TEST(V2Snapshot, ServiceBeforeInitialisation) {
  // A service constructed but never initialised: no IPC page and no consistency-check manager.
  ZemraService svc(nullptr, 8);
  zmapiv2::ManagedResourcesInfo a, b;
  // Called twice to show that the snapshot does not depend on anything a previous call left
  // behind.
  svc.get_managed_resources(&a);
  svc.get_managed_resources(&b);
  EXPECT_EQ(a.pds_size(), 0);
  EXPECT_EQ(a.dgs_size(), 0);
  EXPECT_EQ(a.vds_size(), 0);
  EXPECT_EQ(a.cxs_size() + a.ets_size() + a.rts_size(), 0);
  ASSERT_TRUE(a.has_cc_info());
  EXPECT_TRUE(a.cc_info().has_setting());
  EXPECT_EQ(a.cc_info().setting().schedule_mode(), zmapi::CCS_OFF);
  EXPECT_EQ(a.cc_info().setting().excluded_dg_ids_size(), 0);
  ASSERT_EQ(a.cc_info().cur_tasks_size(), 1);
  // Entry 0 exists because append_v2_cc_info creates it with operator[].
  ASSERT_EQ(a.cc_info().cur_tasks().count(0), 1u);
  EXPECT_FALSE(a.cc_info().cur_tasks().at(0).running());
  EXPECT_EQ(a.cc_info().cur_tasks().at(0).sub_tasks_size(), 0);
  // Compares the whole messages field by field, so any difference between the two calls fails.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, b));
}

}  // namespace
}  // namespace zemra
