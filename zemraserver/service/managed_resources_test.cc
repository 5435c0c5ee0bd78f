// The v2 snapshot of a service that holds drives, drive groups with virtual
// drives, hot spares, an IPC page and a consistency-check manager.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;

// A fake drive object on the fixture's host.
std::shared_ptr<ZemraPhysicalDrive> fake_drive(ServiceEnv& env, IPCPage* page,
                                               const std::string& guid, int32_t pd_id) {
  // Starts the drive outside any group (dg_id -1), so only drives the test moves into group 1
  // report a group uuid; drive 2's dg_uuid stays 0.
  zmapi::PhysicalDriveConfig r;
  r.set_pd_type(zmapi::PDT_FAKE);
  r.set_guid(guid);
  r.set_pd_id(pd_id);
  r.set_dg_id(-1);
  r.set_restricted_nr_sects(8000);
  return ZemraPhysicalDrive::create(env.kernel, nullptr, nullptr, nullptr, page, r);
}

// The service's maps filled by hand: the drive order, spares of a group that
// is gone, excluded groups without a group, the IPC page's reads.
TEST(ManagedResources, SnapshotOfAServiceWithDrivesAndGroups) {
  ServiceEnv env;
  TestService& svc = env.service();
  IPCPage page{};
  clear_ipc_page(page);

  // Drive ids in an order other than their GUIDs' order.
  auto d0 = fake_drive(env, &page, "zemra.fake:c", 0);
  auto d1 = fake_drive(env, &page, "zemra.fake:b", 1);
  auto d2 = fake_drive(env, &page, "zemra.fake:a", 2);
  auto d3 = fake_drive(env, &page, "zemra.fake:d", 3);
  ASSERT_TRUE(d0 && d1 && d2 && d3);
  // Known uuids let the group's pd_uuids be checked as 0x100 and 0x101, in member order.
  d0->uuid = 0x100;
  d1->uuid = 0x101;
  d2->uuid = 0x102;
  d3->uuid = 0x103;
  d0->dg_id = 1;
  d1->dg_id = 1;
  d1->state = zmapi::PDS_REBUILD;
  d1->rebuild_pos = 77;
  // The map is keyed by GUID, and the GUIDs c, b, a, d run against pd ids 0 to 3; pds(i).pd_id()
  // == i therefore holds only through the stable sort on pd_id in v2_drive_views.
  for (auto& d : {d0, d1, d2, d3}) svc.pd_map_[d->guid] = d;

  // Per the assertions below, 1000 becomes block_num, 0xD1 the group uuid, 40 sync_cur_pos and
  // RBS_HIGH the "rebuild_speed" attribute "high".
  auto g1 = std::make_shared<ZemraDriveGroup>(1, zmapi::DGM_RAID1, 1000,
                                              ZemraDriveGroup::Members{d0, d1}, nullptr, nullptr,
                                              0, 0xD1, 40, zmapi::RBS_HIGH);
  g1->state = zmapi::DGS_DEGRADED;
  // One config serves both virtual drives, only vd_id changing; id 2 is added before id 0, so
  // vds(0) being id 0 comes from the group's vds map, not insertion order.
  zmapi::VirtualDriveConfig r;
  r.set_dg_id(1);
  r.set_uuid(0xE1);
  r.set_block_offset(0);
  r.set_block_num(300);
  for (int vd_id : {2, 0}) {
    r.set_vd_id(vd_id);
    auto [it, added] = g1->vds.emplace(vd_id, ZemraVirtualDrive(g1.get(), r, nullptr));
    // display_dev_path(true) returns this text here, as the "zemradev:vd2" check shows.
    it->second.dev_path = "zemradev:vd" + std::to_string(vd_id);
  }
  svc.dg_map_[1] = g1;

  // d2 spares group 1 and a group that no longer exists; d3 is global.
  svc.hotspares_.add(d2, {1, 5});
  svc.hotspares_.add(d3, {-1});

  // bg_dg_id is read by ipc_background_dg, so p0 and its uuid report group 1 as the rebuilding
  // group.
  page.bg_dg_id = 1;
  page.dg_slot[1][5] = 3;  // a check runs on group 1
  svc.ipc_page_ = &page;

  // The clock is fixed, so no schedule depends on real time; excluding groups 0 and 1 yields two
  // excluded ids but one excluded uuid, and the error flag on group 1 surfaces as dg.cc_error.
  auto cc = std::make_shared<CCManager>(env.store().mutable_cc_conf(), nullptr, nullptr,
                                        [] { return int64_t{1'700'000'000}; });
  cc->set_excluded_dgs({0, 1});
  cc->set_dg_cc_error(1);
  svc.cc_ = cc;

  zmapiv2::ManagedResourcesInfo info;
  svc.get_managed_resources(&info);

  // The rebuilding drive d1 reports its rebuild_pos 77 and the group's sync_end_pos as end; d0,
  // not rebuilding, reports UINT64_MAX.
  ASSERT_EQ(info.pds_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info.pds(i).pd_id(), i);
  const auto& p0 = info.pds(0);
  EXPECT_EQ(p0.guid(), "zemra.fake:c");
  EXPECT_EQ(p0.dg_uuid(), 0xD1u);
  EXPECT_EQ(p0.dg_state(), zmapi::DGS_DEGRADED);
  EXPECT_EQ(p0.rebuild_end_pos(), UINT64_MAX);
  EXPECT_EQ(p0.rebuilding_dg_id(), 1);
  EXPECT_EQ(p0.rebuilding_dg_uuid(), 0xD1u);
  const auto& p1 = info.pds(1);
  EXPECT_EQ(p1.rebuild_cur_pos(), 77u);
  EXPECT_EQ(p1.rebuild_end_pos(), g1->sync_end_pos());
  const auto& p2 = info.pds(2);
  EXPECT_EQ(p2.dg_uuid(), 0u);
  EXPECT_FALSE(p2.is_global_hotspare());
  ASSERT_EQ(p2.hotspares_size(), 1);
  EXPECT_EQ(p2.hotspares(0), 0xD1u);
  EXPECT_TRUE(info.pds(3).is_global_hotspare());
  EXPECT_EQ(info.pds(3).hotspares_size(), 0);

  // vd_num counts both virtual drives; sync_end_pos comes from the group object, so it is compared
  // against g1 rather than a literal.
  ASSERT_EQ(info.dgs_size(), 1);
  const auto& dg = info.dgs(0);
  EXPECT_EQ(dg.uuid(), 0xD1u);
  EXPECT_EQ(dg.mode(), zmapi::DGM_RAID1);
  EXPECT_EQ(dg.block_num(), 1000u);
  ASSERT_EQ(dg.pd_uuids_size(), 2);
  EXPECT_EQ(dg.pd_uuids(0), 0x100u);
  EXPECT_EQ(dg.pd_uuids(1), 0x101u);
  EXPECT_EQ(dg.vd_num(), 2u);
  EXPECT_EQ(dg.sync_cur_pos(), 40u);
  EXPECT_EQ(dg.sync_end_pos(), g1->sync_end_pos());
  EXPECT_EQ(dg.attrs().at("rebuild_speed"), "high");
  EXPECT_TRUE(dg.cc_running());
  EXPECT_TRUE(dg.cc_error());

  ASSERT_EQ(info.vds_size(), 2);
  EXPECT_EQ(info.vds(0).vd_id(), 0);
  EXPECT_EQ(info.vds(1).vd_id(), 2);
  EXPECT_EQ(info.vds(1).dev_path(), "zemradev:vd2");
  EXPECT_EQ(info.vds(0).dg_uuid(), 0xD1u);
  EXPECT_EQ(info.vds(0).vd_state(), zmapi::DGS_DEGRADED);

  const auto& setting = info.cc_info().setting();
  EXPECT_EQ(setting.excluded_dg_ids_size(), 2);
  ASSERT_EQ(setting.excluded_dg_uuids_size(), 1);  // group 0 does not exist
  EXPECT_EQ(setting.excluded_dg_uuids(0), 0xD1u);
  EXPECT_EQ(setting.cc_policy(), zmapi::CCP_STOP_ON_ERROR);
  // The current-task map carries key 0 when a manager is present.
  ASSERT_EQ(info.cc_info().cur_tasks().count(0), 1u);

  // Without the page the background group is -1 and no check runs.
  svc.ipc_page_ = nullptr;
  info.Clear();
  svc.get_managed_resources(&info);
  EXPECT_EQ(info.pds(0).rebuilding_dg_id(), -1);
  EXPECT_FALSE(info.dgs(0).cc_running());
  // env, and so the service, outlives the stack page and the local drives built against it;
  // emptying the maps and dropping the manager leaves the service holding none of them afterwards.
  svc.dg_map_.clear();
  svc.pd_map_.clear();
  svc.cc_.reset();
}

// An initialised service: its drives, its group with a virtual drive, its
// global spare, from the stored configuration.
TEST(ManagedResources, SnapshotOfAnInitialisedService) {
  // Three block devices; each store_pd must return ids 0, 1 and 2 in call order, which the later
  // pd_id == i checks rely on.
  ServiceHostOptions o;
  o.blk = 3;
  ServiceEnv env(o);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(env.store_pd(env.blk_guid(i), zmapi::PDT_GENERIC_BLK, zmapi::PDF_NO_METADATA), i);
  auto dg = env.store_dg(zmapi::DGM_RAID1, {env.blk_guid(0), env.blk_guid(1)});
  // Fresh disks hold no on-drive copy to check.
  for (auto& [id, rec] : *env.store().mutable_pd_map_v3())
    rec.set_flags(rec.flags() | zmapi::PDF_NO_METADATA);
  auto vd = env.store_vd(dg.dg_id(), 1, 1024);  // after the skipped head stripe
  ASSERT_TRUE(vd);
  // The key -1 makes the third disk a global spare, which the is_global_hotspare check expects
  // after initialisation.
  ZemraConfig::set_hotspares(env.store(), {{-1, {env.blk_guid(2)}}});
  // Here initialisation builds the service's maps and its consistency-check manager from the
  // store, so the snapshot reflects the stored configuration.
  ASSERT_EQ(env.initialize(), 0);

  zmapiv2::ManagedResourcesInfo info;
  env.service().get_managed_resources(&info);
  ASSERT_EQ(info.pds_size(), 3);
  ASSERT_EQ(info.dgs_size(), 1);
  ASSERT_EQ(info.vds_size(), 1);
  const auto& stored = env.store().pd_map_v3();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(info.pds(i).pd_id(), i);
    EXPECT_EQ(info.pds(i).guid(), env.blk_guid(i));
    // uuids come from the stored records, not from values set by the test.
    EXPECT_EQ(info.pds(i).uuid(), stored.at(i).uuid());
    EXPECT_EQ(info.pds(i).rebuilding_dg_id(), -1);
  }
  EXPECT_EQ(info.pds(0).dg_uuid(), dg.uuid());
  EXPECT_EQ(info.pds(0).dg_id(), dg.dg_id());
  EXPECT_EQ(info.pds(2).dg_id(), -1);
  EXPECT_TRUE(info.pds(2).is_global_hotspare());
  EXPECT_FALSE(info.pds(0).is_global_hotspare());

  const auto& g = info.dgs(0);
  EXPECT_EQ(g.uuid(), dg.uuid());
  EXPECT_EQ(g.mode(), zmapi::DGM_RAID1);
  EXPECT_EQ(g.state(), zmapi::DGS_OPTIMAL);
  ASSERT_EQ(g.pd_uuids_size(), 2);
  EXPECT_EQ(g.pd_uuids(0), stored.at(0).uuid());
  EXPECT_EQ(g.pd_uuids(1), stored.at(1).uuid());
  EXPECT_EQ(g.vd_num(), 1u);
  EXPECT_EQ(g.attrs_size(), 8);
  EXPECT_FALSE(g.cc_running());

  EXPECT_EQ(info.vds(0).uuid(), vd->uuid());
  EXPECT_EQ(info.vds(0).dg_uuid(), dg.uuid());
  EXPECT_EQ(info.vds(0).block_num(), 1024u);
  // The expected path is read back from the service's own virtual drive, since its text depends on
  // the host.
  EXPECT_EQ(info.vds(0).dev_path(),
            env.service().dg_map_.at(dg.dg_id())->vds.at(0).display_dev_path(true));
  ASSERT_EQ(info.cc_info().cur_tasks().count(0), 1u);
  EXPECT_EQ(info.cc_info().setting().cc_policy(), zmapi::CCP_STOP_ON_ERROR);
  // stop returns true on a clean shutdown of the initialised service.
  EXPECT_TRUE(env.stop());
}

}  // namespace
}  // namespace zemra
