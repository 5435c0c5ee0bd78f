// Service initialisation on the simulated host: the failure table, the
// restore of stored drives, groups and virtual drives, and the first steps'
// effects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/service/request_frame.h"
#include "zemraserver/service/service_test_env.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using Gpu = ServiceHostOptions::Gpu;

// The answer of a gated request.
grpc::Status gated_answer(ServiceEnv& env) {
  zmapi::PhysicalDriveListRequest req;
  zmapi::PhysicalDriveListReply rep;
  return env.service().PhysicalDriveList(nullptr, &req, &rep);
}

uint64_t requested_version(ServiceEnv& env) {
  return ipc_load(env.service().ipc_page_->requested_version);
}

TEST(ServiceInit, EmptyConfigurationStartsBothThreadsAndKicksNothing) {
  ServiceEnv env;
  ASSERT_EQ(env.initialize(), 0);
  EXPECT_TRUE(env.service().ready());
  EXPECT_TRUE(env.service().gpu_thread_ && env.service().gpu_thread_->joinable());
  EXPECT_TRUE(env.service().worker_.joinable());
  EXPECT_EQ(requested_version(env), 0u);
  EXPECT_EQ(env.service().gpu_thread_->generations(), 0u);
  EXPECT_EQ(ipc_load(env.service().ipc_page_->bg_dg_id), -1);
  EXPECT_TRUE(gated_answer(env).error_code() != grpc::StatusCode::UNAVAILABLE);
  // A second initialisation of a ready service is refused.
  EXPECT_EQ(env.initialize(), -103);
  EXPECT_TRUE(env.stop());
  EXPECT_FALSE(env.service().ready());
  EXPECT_FALSE(env.service().worker_.joinable());
  EXPECT_EQ(env.service().gpu_thread_, nullptr);
  EXPECT_EQ(env.service().gpu_, nullptr);
  EXPECT_EQ(env.service().dma_, nullptr);
}

}  // namespace
}  // namespace zemra
