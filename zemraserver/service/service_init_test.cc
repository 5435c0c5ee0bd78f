// Service initialisation on the simulated host.
#include <gtest/gtest.h>

#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;

TEST(ServiceInit, EmptyConfigurationBecomesReady) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  EXPECT_TRUE(env.service().ready());
  EXPECT_TRUE(env.service().gpu_thread_ && env.service().gpu_thread_->joinable());
  EXPECT_TRUE(env.service().worker_.joinable());
  EXPECT_EQ(env.initialize(), -103);
  EXPECT_TRUE(env.stop());
  EXPECT_FALSE(env.service().ready());
}

}  // namespace
}  // namespace zemra
