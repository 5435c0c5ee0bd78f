// The scripted test server itself: answers in turn, failures, and the record
// of what it received.
#include "tests/client/client_fixture.h"

namespace zemractl_test {
namespace {

TEST_F(ClientTest, ScriptedAnswersAndRecordedRequests) {
  Script({{"Version",
           {{{"reply", {{"product_line", "P"}, {"server_version", "1"}, {"kmod_version", "k1"}}}},
            {{"code", 5}, {"message", "gone"}}}}});
  RunResult first = RunOnService({"version"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("zemra_server version:         P 1\n"), std::string::npos) << first.out;
  RunResult second = RunOnService({"version"});
  EXPECT_EQ(second.status, 5);
  EXPECT_EQ(second.err, "Zemractl version failed: gone\n");
  RunResult third = RunOnService({"version"});  // the last answer repeats
  EXPECT_EQ(third.status, 5);
  // Ping is not recorded; every other request is, in order.
  std::vector<nlohmann::json> got = TakeRequests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) EXPECT_EQ(g, (nlohmann::json{{"method", "Version"}, {"request", nlohmann::json::object()}}));
  EXPECT_TRUE(TakeRequests().empty());
  // A new script starts the turns again.
  Script({{"Version", {{{"code", 9}, {"message", "first"}}, {{"code", 5}, {"message", "second"}}}}});
  EXPECT_EQ(RunOnService({"version"}).status, 9);
}

}  // namespace
}  // namespace zemractl_test
