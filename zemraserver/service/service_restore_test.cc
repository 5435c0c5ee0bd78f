// A restart brings back what the store holds; a stop takes it down in order.
#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;

TEST(ServiceRestore, StoredGroupComesBack) {
  ServiceHostOptions o;
  o.blk = 2;
  ServiceEnv env(o);
  ASSERT_EQ(env.store_pd(env.blk_guid(0), zmapi::PDT_GENERIC_BLK), 0);
  ASSERT_EQ(env.store_pd(env.blk_guid(1), zmapi::PDT_GENERIC_BLK), 1);
  auto dg = env.store_dg(zmapi::DGM_RAID1, {env.blk_guid(0), env.blk_guid(1)});
  ASSERT_TRUE(env.store_vd(dg.dg_id(), 1024));
  ASSERT_TRUE(env.store_vd(dg.dg_id(), 1024));
  ASSERT_EQ(env.save_store(), 0);
  testing::LogCapture logs;
  int rc = env.initialize();
  for (auto& l : logs.lines()) if (l.level >= spdlog::level::warn) printf("%s\n", l.text.c_str());
  ASSERT_EQ(rc, 0);
  auto& s = env.service();
  ASSERT_EQ(s.dg_map_.size(), 1u);
  EXPECT_EQ(s.dg_map_.at(0)->vds.size(), 2u);
  EXPECT_EQ(s.pd_map_.size(), 2u);
  EXPECT_TRUE(env.stop());
}

}  // namespace
}  // namespace zemra
