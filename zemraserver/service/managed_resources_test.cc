// The v2 snapshot of a service that holds drives, drive groups with virtual
// drives, hot spares, an IPC page and a consistency-check manager.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/raid/drive_test_env.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {
namespace {

class SnapshotService : public ZemraService {
 public:
  explicit SnapshotService(std::shared_ptr<zmapi::ZemraConfig> store)
      : ZemraService(nullptr, 8, nullptr, store) {}

  void add_drive(const std::shared_ptr<ZemraPhysicalDrive>& pd) { pd_map_[pd->guid] = pd; }
  void add_group(const std::shared_ptr<ZemraDriveGroup>& dg) { dg_map_[dg->dg_id] = dg; }
  HotspareManager& spares() { return hotspares_; }
  void set_page(IPCPage* page) { ipc_page_ = page; }
  void set_cc(std::shared_ptr<CCManager> cc) { cc_ = std::move(cc); }
};

TEST(ManagedResources, SnapshotOfAServiceWithDrivesAndGroups) {
  testing_drives::DriveHost h(hostsim::basic_machine());
  auto store = std::make_shared<zmapi::ZemraConfig>();
  SnapshotService svc(store);

  // Drive ids in an order other than their GUIDs' order.
  auto d0 = h.make(zmapi::PDT_FAKE, "zemra.fake:c", 0, 0, 0, 8000);
  auto d1 = h.make(zmapi::PDT_FAKE, "zemra.fake:b", 1, 0, 0, 8000);
  auto d2 = h.make(zmapi::PDT_FAKE, "zemra.fake:a", 2, 0, 0, 8000);
  auto d3 = h.make(zmapi::PDT_FAKE, "zemra.fake:d", 3, 0, 0, 8000);
  ASSERT_TRUE(d0 && d1 && d2 && d3);
  d0->uuid = 0x100;
  d1->uuid = 0x101;
  d2->uuid = 0x102;
  d3->uuid = 0x103;
  d0->dg_id = 1;
  d1->dg_id = 1;
  d1->state = zmapi::PDS_REBUILD;
  d1->rebuild_pos = 77;
  for (auto& d : {d0, d1, d2, d3}) svc.add_drive(d);

  auto g1 = std::make_shared<ZemraDriveGroup>(1, zmapi::DGM_RAID1, 1000,
                                              ZemraDriveGroup::Members{d0, d1}, nullptr, nullptr,
                                              0, 0xD1, 40, zmapi::RBS_HIGH);
  g1->state = zmapi::DGS_DEGRADED;
  zmapi::VirtualDriveConfig r;
  r.set_dg_id(1);
  r.set_uuid(0xE1);
  r.set_block_offset(0);
  r.set_block_num(300);
  for (int vd_id : {2, 0}) {
    r.set_vd_id(vd_id);
    auto [it, added] = g1->vds.emplace(vd_id, ZemraVirtualDrive(g1.get(), r, nullptr));
    it->second.dev_path = "zemradev:vd" + std::to_string(vd_id);
  }
  svc.add_group(g1);

  // d2 spares group 1 and a group that no longer exists; d3 is global.
  svc.spares().add(d2, {1, 5});
  svc.spares().add(d3, {-1});

  IPCPage page{};
  clear_ipc_page(page);
  page.bg_dg_id = 1;
  page.dg_slot[1][5] = 3;  // a check runs on group 1
  svc.set_page(&page);

  auto cc = std::make_shared<CCManager>(store->mutable_cc_conf(), nullptr, nullptr,
                                        [] { return int64_t{1'700'000'000}; });
  cc->set_excluded_dgs({0, 1});
  cc->set_dg_cc_error(1);
  svc.set_cc(cc);

  zmapiv2::ManagedResourcesInfo info;
  svc.get_managed_resources(&info);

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
  ASSERT_EQ(info.cc_info().cur_tasks().count(0), 1u);

  // Without the page the background group is -1 and no check runs.
  svc.set_page(nullptr);
  info.Clear();
  svc.get_managed_resources(&info);
  EXPECT_EQ(info.pds(0).rebuilding_dg_id(), -1);
  EXPECT_FALSE(info.dgs(0).cc_running());
}

}  // namespace
}  // namespace zemra
