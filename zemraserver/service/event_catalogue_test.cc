#include "zemraserver/service/event_catalogue.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zemra {
namespace {

std::string shipped_path() {
  const char* src = std::getenv("ZEMRA_SOURCE_DIR");
  return std::string(src && *src ? src : ZEMRA_TEST_SOURCE_DIR) + "/l10n/en-us.json";
}

// l10n/en-us.json ships the built-in catalogue, so that the client prints the
// same texts the service logs. Run with ZEMRA_UPDATE_L10N=1 to regenerate it.
TEST(EventCatalogue, ShippedLocalisationFileIsTheBuiltInText) {
  if (const char* u = std::getenv("ZEMRA_UPDATE_L10N"); u && std::string(u) == "1") {
    std::ofstream(shipped_path(), std::ios::binary | std::ios::trunc) << builtin_event_catalogue();
  }
  std::ifstream f(shipped_path(), std::ios::binary);
  ASSERT_TRUE(f) << shipped_path();
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_TRUE(ss.str() == builtin_event_catalogue())
      << "l10n/en-us.json differs from the built-in catalogue; regenerate it with "
         "ZEMRA_UPDATE_L10N=1 zemra_service_tests --gtest_filter='EventCatalogue.*'";
}

TEST(EventCatalogue, BuiltInTypes) {
  auto doc = nlohmann::json::parse(builtin_event_catalogue());
  ASSERT_EQ(doc.size(), static_cast<size_t>(kBuiltinEventTypes));
  std::set<uint64_t> codes;
  const std::set<std::string> severities = {"info", "warning", "error", "critical", "fatal"};
  const std::set<std::string> families = {"legacy", "pd", "dg", "vd", "ctlr"};
  for (auto& [key, e] : doc.items()) {
    ASSERT_EQ(key.rfind("ov.raid.", 0), 0u) << key;
    std::string family = key.substr(8, key.find('.', 8) - 8);
    EXPECT_TRUE(families.count(family)) << key;
    EXPECT_TRUE(codes.insert(e.at("code").get<uint64_t>()).second) << key;
    EXPECT_TRUE(severities.count(e.at("severity").get<std::string>())) << key;
    ASSERT_EQ(e.at("messages").size(), 1u) << key;
    EXPECT_TRUE(e.at("messages").contains("0")) << key;
  }
  // Code ranges of the families.
  for (uint64_t c : codes)
    EXPECT_TRUE(c == 0 || (c >= 10000 && c <= 10019) || (c >= 20000 && c <= 20030) || c == 20035 ||
                c == 20036 || (c >= 30000 && c <= 30007) || (c >= 40001 && c <= 40012))
        << c;
  EXPECT_EQ(doc.at("ov.raid.pd.state_unconfigured_bad").at("messages").at("0"),
            "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad.");
  EXPECT_EQ(doc.at("ov.raid.vd.1_2_x_inconsist_found").at("messages").at("0"),
            "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}");
  EXPECT_EQ(doc.at("ov.raid.legacy").at("messages").at("0"), "");
  EXPECT_EQ(doc.at("ov.raid.dg.state_failed").at("severity"), "fatal");
  EXPECT_TRUE(doc.at("ov.raid.pd.smart_wearout_critical").value("once_event", false));
}

}  // namespace
}  // namespace zemra
