// The consistency-check, configuration and event requests, called on a ready
// service whose drive groups, CC manager, event database and stored
// configuration the test sets up.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/led/led_manager.h"
#include "zemraserver/raid/config_store.h"
#include "zemraserver/service/cc_manager.h"
#include "zemraserver/service/event_catalogue.h"
#include "zemraserver/service/event_db.h"
#include "zemraserver/service/service_paths.h"
#include "zemraserver/service/service_test_env.h"
#include "zemraserver/service/zemra_service.h"

namespace zemra {
namespace {

using testing_service::ServiceEnv;
using testing_service::ServiceHostOptions;
using testing_service::TestService;

// A service on the simulated host made ready by hand: the process's store,
// event database and CC manager, and drive groups put straight into its map
// (so that no worker or GPU thread moves a check on behind the test's back).
class RequestsTest : public ::testing::Test {
 protected:
  // The service is made ready by hand, without initialize: the event database and CC manager are
  // attached directly and the ready flag is set so the gate lets requests through. The store and
  // database handles are kept so tests can check what the requests wrote.
  void SetUp() override {
    env_ = std::make_unique<ServiceEnv>();
    TestService& svc = env_->service();
    svc.event_db_ = ZemraEventDB::instance();
    ASSERT_TRUE(svc.event_db_);
    svc.cc_ = CCManager::instance();
    ASSERT_TRUE(svc.cc_);
    svc.set_ready(true);
    store_ = env_->store_handle();
    db_ = svc.event_db_;
  }
  void TearDown() override {
    // Nothing was brought up that a stop would give back.
    env_->service().set_ready(false);
    // The test's own references are dropped before the environment that produced them.
    db_.reset();
    store_.reset();
    env_.reset();
  }

  TestService& svc() { return env_->service(); }
  // Builds a group with no members and the given uuid and state, and puts it straight into
  // dg_map_, replacing any group already under that id.
  std::shared_ptr<ZemraDriveGroup> add_group(int id, int32_t mode, uint64_t uuid,
                                             int32_t state = zmapi::DGS_OPTIMAL) {
    auto dg = std::make_shared<ZemraDriveGroup>(id, mode, 1000, ZemraDriveGroup::Members{},
                                                nullptr, nullptr, 0, uuid, ~uint64_t{0},
                                                zmapi::RBS_NORMAL);
    dg->state = state;
    svc().dg_map_[id] = dg;
    return dg;
  }

  // Runs SQL on the event database file directly.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    // Each call opens its own connection. The error text is copied before sqlite3_free so a failed
    // assertion can still show it.
    ASSERT_EQ(sqlite3_open(service_event_db_path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  // Adds a row with message_version 0, a type that defaults to 10004 and one key pd_id set to "1";
  // the table assigns the id.
  void insert_event(int64_t epoch, int severity, int type = 10004) {
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
        std::to_string(epoch) + ", " + std::to_string(severity) + ", 0, " + std::to_string(type) +
        ", '{\"pd_id\":\"1\"}')");
  }
  // Lists every event over the full epoch range with severity 0 and returns their types in the
  // order list_events gives.
  std::vector<uint64_t> event_types() {
    std::vector<EventRecord> out;
    EXPECT_EQ(db_->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
    std::vector<uint64_t> v;
    for (auto& r : out) v.push_back(static_cast<uint64_t>(r.event_type));
    return v;
  }

  zmapi::CCDescribeReply describe() {
    zmapi::Void none;
    zmapi::CCDescribeReply reply;
    EXPECT_TRUE(svc().CCDescribe(nullptr, &none, &reply).ok());
    return reply;
  }
  // An empty ids list names no group, which leaves the choice of groups to the CC manager.
  grpc::Status start_cc(std::vector<uint32_t> ids, zmapi::CCPolicy policy = zmapi::CCP_NONE) {
    zmapi::CCStartManualTaskRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    req.set_policy(policy);
    zmapi::Void reply;
    return svc().CCStartManualTask(nullptr, &req, &reply);
  }
  grpc::Status stop_cc() {
    zmapi::Void req, reply;
    return svc().CCStopCurrentTask(nullptr, &req, &reply);
  }

  std::unique_ptr<ServiceEnv> env_;
  std::shared_ptr<zmapi::ZemraConfig> store_;
  std::shared_ptr<ZemraEventDB> db_;
};

// True only for a captured line whose level and whole text both match exactly.
bool logged_at(testing::LogCapture& cap, spdlog::level::level_enum level, const std::string& text) {
  for (const auto& l : cap.lines())
    if (l.level == level && l.text == text) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Consistency checks

TEST_F(RequestsTest, ExcludedGroupsAreStoredOnceInAscendingOrder) {
  zmapi::CCSetExcludedDGsRequest req;
  // Ids 3, 1, 3 must be stored as {1, 3}: the duplicate is dropped and the list sorted.
  for (uint32_t id : {3u, 1u, 3u}) req.add_dg_ids(id);
  zmapi::Void reply;
  ASSERT_TRUE(svc().CCSetExcludedDGs(nullptr, &req, &reply).ok());
  EXPECT_EQ(std::vector<uint32_t>(store_->cc_conf().excluded_dgs().begin(),
                                  store_->cc_conf().excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  // The describe reports the same list, read back from the store.
  const auto d = describe();
  EXPECT_EQ(std::vector<uint32_t>(d.excluded_dgs().begin(), d.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
}

// The setters store any value unchecked; the describe reads them back.
TEST_F(RequestsTest, SettersStoreWhatTheyAreGiven) {
  zmapi::Void reply;
  zmapi::CCSetScheduleModeRequest mode;
  mode.set_mode(zmapi::CCS_DAILY);
  mode.set_base_epoch(1'600'000'000);
  ASSERT_TRUE(svc().CCSetScheduleMode(nullptr, &mode, &reply).ok());
  zmapi::CCSetPolicyRequest policy;
  policy.set_policy(zmapi::CCP_NONE);
  ASSERT_TRUE(svc().CCSetPolicy(nullptr, &policy, &reply).ok());
  EXPECT_EQ(store_->cc_conf().schedule_mode(), zmapi::CCS_DAILY);
  EXPECT_EQ(store_->cc_conf().base_epoch(), 1'600'000'000u);
  EXPECT_EQ(store_->cc_conf().policy(), zmapi::CCP_NONE);
  auto d = describe();
  EXPECT_EQ(d.schedule_mode(), zmapi::CCS_DAILY);
  EXPECT_EQ(d.schedule_base_epoch(), 1'600'000'000);
  EXPECT_EQ(d.cc_policy(), zmapi::CCP_NONE);
  // A daily schedule gives a positive next epoch; turning the schedule off below gives 0.
  EXPECT_GT(d.next_schedule_epoch(), 0);

  mode.set_mode(zmapi::CCS_OFF);
  ASSERT_TRUE(svc().CCSetScheduleMode(nullptr, &mode, &reply).ok());
  EXPECT_EQ(describe().next_schedule_epoch(), 0);

  // CCP_NONE stays CCP_NONE for a manual start.
  add_group(0, zmapi::DGM_RAID1, 0xA0);
  // The empty id list still finds the RAID1 group, so the start succeeds.
  ASSERT_TRUE(start_cc({}).ok());
  EXPECT_EQ(describe().cur_task().policy(), zmapi::CCP_NONE);
}

TEST_F(RequestsTest, ManualStartRefusals) {
  // One text serves as the status message and as the logged line for both refusals.
  const std::string no_group = "Failed to start manual CC: No suitable DGs for CC.";
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
  };
  add_group(0, zmapi::DGM_RAID0, 0xA0);
  add_group(1, zmapi::DGM_RAID5, 0xA1);
  // A lone RAID0 group and an id absent from dg_map_ are refused alike with NOT_FOUND, and no task
  // is left running.
  for (const Case& c : {Case{"only a RAID0 group", {0}}, Case{"a group that does not exist", {7}}}) {
    testing::LogCapture cap;
    grpc::Status s = start_cc(c.ids);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND) << c.name;
    EXPECT_EQ(s.error_message(), no_group) << c.name;
    EXPECT_TRUE(logged_at(cap, spdlog::level::err, no_group)) << c.name;
    EXPECT_FALSE(describe().cur_task().running()) << c.name;
  }

  // A task runs on group 1; a second start is refused and leaves it alone.
  ASSERT_TRUE(start_cc({1}).ok());
  // The running task is snapshotted and compared byte for byte after the refused start.
  const auto before = describe().cur_task();
  testing::LogCapture cap;
  // With a task running, any second start is refused with ALREADY_EXISTS.
  grpc::Status s = start_cc({});
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: Another CC task is running.");
  EXPECT_TRUE(logged_at(cap, spdlog::level::err,
                        "Failed to start manual CC: Another CC task is running."));
  EXPECT_EQ(describe().cur_task().SerializeAsString(), before.SerializeAsString());
}

// A manual start names groups to include (an excluded group that is named
// is checked); the describe fills each sub-task's group uuid while the
// stored task keeps 0. A stop ends the open sub-task with 20011.
TEST_F(RequestsTest, ManualStartDescribeAndStop) {
  add_group(0, zmapi::DGM_RAID1, 0xA0);
  add_group(2, zmapi::DGM_RAID5, 0xA2);
  // Group 2 is excluded, yet naming it in the start below still puts it in the task.
  svc().cc_->set_excluded_dgs({2});
  // Ids {2, 0, 2} give two sub-tasks, for group 0 and then group 2, one per group.
  ASSERT_TRUE(start_cc({2, 0, 2}, zmapi::CCP_AUTO_FIX).ok());

  auto task = describe().cur_task();
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.policy(), zmapi::CCP_AUTO_FIX);
  ASSERT_EQ(task.sub_tasks_size(), 2);
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), 0xA0u);
  EXPECT_EQ(task.sub_tasks(1).dg_uuid(), 0xA2u);
  ASSERT_EQ(store_->cc_conf().cur_task().sub_tasks_size(), 2);
  // Only the describe fills the uuid; the stored sub-task keeps 0.
  EXPECT_EQ(store_->cc_conf().cur_task().sub_tasks(0).dg_uuid(), 0u);
  EXPECT_TRUE(store_->cc_conf().cur_task().running());

  // A group that is gone keeps uuid 0 in the describe.
  svc().dg_map_.erase(2);
  EXPECT_EQ(describe().cur_task().sub_tasks(1).dg_uuid(), 0u);

  // After the stop, the describe shows no running task and no sub-tasks, the stored task is not
  // running, and the event log holds exactly 20027 followed by 20011.
  ASSERT_TRUE(stop_cc().ok());
  task = describe().cur_task();
  EXPECT_FALSE(task.running());
  EXPECT_EQ(task.sub_tasks_size(), 0);
  EXPECT_FALSE(store_->cc_conf().cur_task().running());
  EXPECT_EQ(event_types(), (std::vector<uint64_t>{20027, 20011}));

  // A second stop finds nothing to stop, answers NOT_FOUND and adds no event.
  testing::LogCapture cap;
  grpc::Status s = stop_cc();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to stop current CC: No running CC task.");
  EXPECT_TRUE(logged_at(cap, spdlog::level::err, "Failed to stop current CC: No running CC task."));
  EXPECT_EQ(event_types().size(), 2u);
}

// ---------------------------------------------------------------------------
// Configuration

struct SedStep {
  const char* name;
  zmapi::ConfigEditRequest edit;  // sent when its type is CT_SED
  bool edit_sent = false;
  zmapi::ConfigDeleteRequest del;
  bool del_sent = false;
  // The status code and message the step's request is expected to return.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  // Afterwards: the described GUIDs and the stored keys (GUID, range, key).
  std::vector<std::string> guids;
  std::vector<std::tuple<std::string, uint32_t, std::string>> keys;
};

// Builds a CT_SED edit from a GUID to range to key map; every pair becomes one range_key entry
// under its GUID.
SedStep sed_edit(const char* name, const std::map<std::string, std::map<uint32_t, std::string>>& m) {
  SedStep s;
  s.name = name;
  s.edit.set_type(zmapi::CT_SED);
  for (const auto& [guid, ranges] : m)
    for (const auto& [range, key] : ranges)
      (*(*s.edit.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = key;
  s.edit_sent = true;
  return s;
}

// Builds a CT_SED delete with the given flags, GUID and range; range defaults to 0.
SedStep sed_delete(const char* name, uint32_t flags, const std::string& guid, uint32_t range = 0) {
  SedStep s;
  s.name = name;
  s.del.set_type(zmapi::CT_SED);
  s.del.mutable_sed_req()->set_flags(flags);
  s.del.mutable_sed_req()->set_guid(guid);
  s.del.mutable_sed_req()->set_range(range);
  s.del_sent = true;
  return s;
}

// Edits, describes and deletes of SED keys in sequence. After each step the
// described GUIDs and the stored keys are as given, and no key appears in a
// reply, a log line or the stored configuration's bytes in the clear.
TEST_F(RequestsTest, SedKeyTable) {
  const std::string A = "nqn.2014-08.org.example:drive-a";
  const std::string B = "nqn.2014-08.org.example:drive-b";
  const std::vector<std::string> secrets = {"Secret-A0-1234", "Secret-A1-5678", "Secret-A1-bis",
                                            "Secret-B0-9999"};
  std::vector<SedStep> steps;
  // Each step records the GUIDs the describe must list afterwards and every key the store must
  // then hold.
  steps.push_back(sed_edit("two ranges of A", {{A, {{0, secrets[0]}, {1, secrets[1]}}}}));
  steps.back().guids = {A};
  steps.back().keys = {{A, 0, secrets[0]}, {A, 1, secrets[1]}};
  steps.push_back(sed_edit("range 1 of A replaced, B added", {{A, {{1, secrets[2]}}}, {B, {{0, secrets[3]}}}}));
  steps.back().guids = {A, B};
  steps.back().keys = {{A, 0, secrets[0]}, {A, 1, secrets[2]}, {B, 0, secrets[3]}};
  // The request names range 1, yet range 0 is what goes.
  steps.push_back(sed_delete("range 0 of A (the range field is not used)", 0, A, 1));
  steps.back().guids = {A, B};
  steps.back().keys = {{A, 1, secrets[2]}, {B, 0, secrets[3]}};
  // Range 0 of A is already gone, so this delete is NOT_FOUND even though A still holds range 1.
  steps.push_back(sed_delete("A has no range-0 key", 0, A));
  steps.back().code = grpc::StatusCode::NOT_FOUND;
  steps.back().message = A + " not found in SED key map";
  steps.back().guids = {A, B};
  steps.back().keys = {{A, 1, secrets[2]}, {B, 0, secrets[3]}};
  steps.push_back(sed_delete("unknown GUID", 0, "nqn.none"));
  steps.back().code = grpc::StatusCode::NOT_FOUND;
  steps.back().message = "nqn.none not found in SED key map";
  steps.back().guids = {A, B};
  steps.back().keys = {{A, 1, secrets[2]}, {B, 0, secrets[3]}};
  // B held only range 0, so deleting that key drops B from the describe as well.
  steps.push_back(sed_delete("range 0 of B drops B", 0, B));
  steps.back().guids = {A};
  steps.back().keys = {{A, 1, secrets[2]}};
  // B's key is valid but A's is refused, and the whole edit fails: B is not added and A's keys are
  // unchanged.
  steps.push_back(sed_edit("a key the store cannot keep changes nothing",
                           {{B, {{0, "ok-key"}}}, {A, {{0, "\xC3\xA9t\xC3\xA9"}}}}));
  steps.back().code = grpc::StatusCode::INVALID_ARGUMENT;
  steps.back().message = "The SED key of drive " + A + " range 0 cannot be stored";
  steps.back().guids = {A};
  steps.back().keys = {{A, 1, secrets[2]}};
  // Flags 1 with an empty GUID clears every key. With guids and keys empty, the describe must have
  // no value set and the store zero keys.
  steps.push_back(sed_delete("flags 1 without a GUID empties the store", 1, ""));

  // One capture spans all the steps, so every log line is searched for the keys at the end.
  testing::LogCapture cap;
  for (const SedStep& step : steps) {
    grpc::Status s;
    std::string answer;
    if (step.edit_sent) {
      zmapi::ConfigEditReply reply;
      s = svc().ConfigEdit(nullptr, &step.edit, &reply);
      answer = reply.SerializeAsString();
    } else {
      zmapi::ConfigDeleteReply reply;
      s = svc().ConfigDelete(nullptr, &step.del, &reply);
      answer = reply.SerializeAsString();
    }
    EXPECT_EQ(s.error_code(), step.code) << step.name << ": " << s.error_message();
    EXPECT_EQ(s.error_message(), step.message) << step.name;
    // answer gathers the reply bytes, the error message and the describe bytes, and none of them
    // may contain a key.
    answer += s.error_message();

    zmapi::ConfigDescribeRequest dreq;
    dreq.set_type(zmapi::CT_SED);
    zmapi::ConfigDescribeReply dreply;
    ASSERT_TRUE(svc().ConfigDescribe(nullptr, &dreq, &dreply).ok()) << step.name;
    answer += dreply.SerializeAsString();
    if (step.guids.empty()) {
      EXPECT_EQ(dreply.value_case(), zmapi::ConfigDescribeReply::VALUE_NOT_SET) << step.name;
    } else {
      ASSERT_TRUE(dreply.has_sed_reply()) << step.name;
      EXPECT_EQ(std::vector<std::string>(dreply.sed_reply().guids().begin(),
                                         dreply.sed_reply().guids().end()),
                step.guids)
          << step.name;
    }

    // Keys are counted over every GUID, so a leftover key not listed in the step is also caught.
    size_t stored = 0;
    for (const auto& [guid, ranges] : store_->sed_conf().key_map()) stored += ranges.range_key_size();
    EXPECT_EQ(stored, step.keys.size()) << step.name;
    for (const auto& [guid, range, key] : step.keys) {
      EXPECT_TRUE(ZemraConfig::has_sed_key(*store_, guid, range)) << step.name;
      EXPECT_EQ(ZemraConfig::get_sed_key(*store_, guid, range), key) << step.name;
    }

    // The serialized store must not contain any key, yet get_sed_key above returns each one plain,
    // so the store keeps them in a form only its accessors turn back into the key.
    const std::string stored_bytes = store_->SerializeAsString();
    for (const auto& secret : secrets) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << step.name;
      EXPECT_EQ(stored_bytes.find(secret), std::string::npos) << step.name;
    }
  }
  for (const auto& line : cap.lines())
    for (const auto& secret : secrets)
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
}

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// On an initialised service the SED keys reach zemra.conf through the
// store's save: owner-only, scrambled, and read back the same from the file.
TEST(RequestsOnRunningService, SedKeysInTheStoredFile) {
  ServiceEnv env;
  // Unlike the fixture, this environment runs the real initialize, so edits go through the store's
  // save to the file.
  ASSERT_EQ(env.initialize(), 0);
  const std::string guid = "nqn.2014-08.org.example:sed-drive";
  const std::string key = "Opal-Secret-0123456789";
  zmapi::ConfigEditRequest edit;
  edit.set_type(zmapi::CT_SED);
  (*(*edit.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = key;
  zmapi::ConfigEditReply reply;
  // The count taken before the edit; a higher count afterwards shows the save notified its
  // listeners.
  const size_t notices = env.notices.count();
  ASSERT_TRUE(env.service().ConfigEdit(nullptr, &edit, &reply).ok());
  EXPECT_GT(env.notices.count(), notices);  // persisted: the listeners heard of it

  const std::string bytes = file_bytes(env.conf_file());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(key), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(env.conf_file().c_str(), &st), 0);
  // No group or other permission bits may be set on the file.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // The save must leave no temporary file next to the configuration.
  EXPECT_FALSE(std::filesystem::exists(env.conf_file().string() + ".tmp"));
  zmapi::ZemraConfig stored;
  // The file parses as a ZemraConfig, and get_sed_key turns its stored key back into the plain
  // one.
  ASSERT_TRUE(stored.ParseFromString(bytes));
  EXPECT_EQ(ZemraConfig::get_sed_key(stored, guid, 0), key);

  zmapi::ConfigDeleteRequest del;
  del.set_type(zmapi::CT_SED);
  // Only the GUID is set, so flags and range are 0, and the delete of range 0 must also reach the
  // file.
  del.mutable_sed_req()->set_guid(guid);
  zmapi::ConfigDeleteReply dr;
  ASSERT_TRUE(env.service().ConfigDelete(nullptr, &del, &dr).ok());
  stored.Clear();
  ASSERT_TRUE(stored.ParseFromString(file_bytes(env.conf_file())));
  EXPECT_FALSE(ZemraConfig::has_sed_key(stored, guid, 0));
  EXPECT_TRUE(env.stop());
}

TEST_F(RequestsTest, UnknownConfigTypeChangesNothing) {
  // A key is put straight into the store so that an unwanted change to it would show in the byte
  // comparison at the end.
  ASSERT_EQ(ZemraConfig::set_sed_key(*store_, "g", 0, "k"), 0);
  const std::string before = store_->SerializeAsString();
  // Type 7 is handled by none of the three requests: each answers NOT_FOUND with the same text and
  // leaves the store bytes unchanged.
  const auto type = static_cast<zmapi::ConfigType>(7);
  const std::string text = "Unknown config type: 7";

  zmapi::ConfigEditRequest edit;
  edit.set_type(type);
  (*(*edit.mutable_sed_conf()->mutable_key_map())["g"].mutable_range_key())[0] = "other";
  zmapi::ConfigEditReply er;
  grpc::Status s = svc().ConfigEdit(nullptr, &edit, &er);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), text);

  zmapi::ConfigDescribeRequest desc;
  desc.set_type(type);
  zmapi::ConfigDescribeReply dr;
  s = svc().ConfigDescribe(nullptr, &desc, &dr);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), text);

  zmapi::ConfigDeleteRequest del;
  del.set_type(type);
  del.mutable_sed_req()->set_flags(1);
  zmapi::ConfigDeleteReply delr;
  s = svc().ConfigDelete(nullptr, &del, &delr);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), text);

  EXPECT_EQ(store_->SerializeAsString(), before);
}

// The LED settings go to the LED manager and the store; the describe answers
// only while the manager holds an applied configuration.
TEST_F(RequestsTest, LedEditDescribeDelete) {
  auto led = ZemraLedManager::instance(nullptr);
  auto describe_led = [&](zmapi::ConfigDescribeReply& reply) {
    zmapi::ConfigDescribeRequest req;
    req.set_type(zmapi::CT_LED);
    return svc().ConfigDescribe(nullptr, &req, &reply);
  };
  zmapi::ConfigDeleteRequest del;
  del.set_type(zmapi::CT_LED);
  zmapi::ConfigDeleteReply delr;
  // Deleting first starts the test with no applied LED configuration, whatever earlier tests left
  // behind.
  ASSERT_TRUE(svc().ConfigDelete(nullptr, &del, &delr).ok());
  EXPECT_FALSE(led->has_active_config());
  zmapi::ConfigDescribeReply reply;
  grpc::Status s = describe_led(reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "LED config does not exist");

  // Without a led_conf member: an empty configuration, applied and stored.
  zmapi::ConfigEditRequest edit;
  edit.set_type(zmapi::CT_LED);
  zmapi::ConfigEditReply er;
  ASSERT_TRUE(svc().ConfigEdit(nullptr, &edit, &er).ok());
  EXPECT_TRUE(led->has_active_config());
  EXPECT_TRUE(store_->has_led_conf());
  reply.Clear();
  ASSERT_TRUE(describe_led(reply).ok());
  EXPECT_TRUE(reply.has_led_conf());

  // An offset of 3 with the enable command "null" is accepted and described back.
  edit.mutable_led_conf()->set_slot_id_offset(3);
  edit.mutable_led_conf()->set_enabled_cmd("null");
  ASSERT_TRUE(svc().ConfigEdit(nullptr, &edit, &er).ok());
  reply.Clear();
  ASSERT_TRUE(describe_led(reply).ok());
  EXPECT_EQ(reply.led_conf().slot_id_offset(), 3u);

  // An enable command the LED files did not give is refused and not applied.
  zmapi::ConfigEditRequest bad = edit;
  bad.mutable_led_conf()->set_enabled_cmd("0x30 0x01 0xff");
  bad.mutable_led_conf()->set_slot_id_offset(9);
  s = svc().ConfigEdit(nullptr, &bad, &er);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The refused edit leaves the stored offset at 3, not 9.
  EXPECT_EQ(store_->led_conf().slot_id_offset(), 3u);

  // A delete clears both the manager's applied configuration and the store's copy.
  ASSERT_TRUE(svc().ConfigDelete(nullptr, &del, &delr).ok());
  EXPECT_FALSE(led->has_active_config());
  EXPECT_FALSE(store_->has_led_conf());
  reply.Clear();
  s = describe_led(reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "LED config does not exist");
}

// ---------------------------------------------------------------------------
// Events

TEST_F(RequestsTest, EventListFilters) {
  // id: epoch, severity
  insert_event(100, 10);  // 1
  insert_event(200, 20);  // 2
  insert_event(300, 30);  // 3
  insert_event(400, 40);  // 4
  insert_event(500, 50);  // 5
  insert_event(0, 10);    // 6
  struct Case {
    const char* name;
    uint64_t start, end;
    zmapi::EventSeverity severity;
    std::vector<uint64_t> ids;
  };
  const uint64_t all = std::numeric_limits<uint64_t>::max();
  for (const Case& c : {
           // Worked from the rows: WARN admits severities 20 to 50, and FATAL only 50. In 150 to
           // 450, ERROR keeps ids 3 and 4 but not 2, so ERROR admits 30 and up. Both bounds are
           // inclusive, end 0 matches epoch 0 alone, and start after end matches nothing.
           Case{"everything", 0, all, zmapi::EVS_ALL, {1, 2, 3, 4, 5, 6}},
           Case{"warning and above", 0, all, zmapi::EVS_WARN, {2, 3, 4, 5}},
           Case{"fatal only", 0, all, zmapi::EVS_FATAL, {5}},
           Case{"bounds are inclusive", 200, 400, zmapi::EVS_ALL, {2, 3, 4}},
           Case{"end 0: epoch 0 only", 0, 0, zmapi::EVS_ALL, {6}},
           Case{"bounds and severity", 150, 450, zmapi::EVS_ERROR, {3, 4}},
           Case{"start after end", 400, 200, zmapi::EVS_ALL, {}},
       }) {
    zmapi::EventListRequest req;
    req.set_starttime(c.start);
    req.set_endtime(c.end);
    req.set_severity(c.severity);
    zmapi::EventListReply reply;
    ASSERT_TRUE(svc().EventList(nullptr, &req, &reply).ok()) << c.name;
    std::vector<uint64_t> ids;
    for (const auto& e : reply.event_list()) ids.push_back(e.id());
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // With start left at 0, this request returns event 5 with its fields and the pd_id key set by
  // insert_event.
  zmapi::EventListRequest req;
  req.set_endtime(all);
  req.set_severity(zmapi::EVS_FATAL);
  zmapi::EventListReply reply;
  ASSERT_TRUE(svc().EventList(nullptr, &req, &reply).ok());
  ASSERT_EQ(reply.event_list_size(), 1);
  const auto& e = reply.event_list(0);
  EXPECT_EQ(e.epoch(), 500u);
  EXPECT_EQ(e.severity(), zmapi::EVS_FATAL);
  EXPECT_EQ(e.event_type(), 10004u);
  EXPECT_EQ(e.event_keys().at("pd_id"), "1");
}

TEST_F(RequestsTest, EventDeleteByDateAndCount) {
  struct Case {
    const char* name;
    int64_t epoch;
    int32_t entries;
    size_t events;  // of 1200 at epochs 1..1200
    uint64_t oldest;
  };
  for (const Case& c : {
           // Worked on epochs 1 to 1200: entries -1 keeps the newest 1000 (201 to 1200), 0 empties
           // the table and 5 keeps 1196 to 1200. Epoch 1100 drops rows older than 1100, leaving
           // 101 with 1100 itself kept. Epoch 300 leaves 901, within 1000. Epoch 1150 leaves 51,
           // then 10 keeps 1191 to 1200.
           Case{"keep the newest 1000", 0, -1, 1000, 201},
           Case{"empty the table", 0, 0, 0, 0},
           Case{"keep the newest 5", 0, 5, 5, 1196},
           Case{"older than 1100, then at most 1000", 1100, -1, 101, 1100},
           Case{"older than 300, then at most 1000", 300, -1, 901, 300},
           Case{"older than 1150, then 10", 1150, 10, 10, 1191},
       }) {
    // Each case empties the table and refills it with 1200 rows in a single INSERT.
    sql("DELETE FROM events_v2");
    std::string values;
    for (int i = 1; i <= 1200; ++i)
      values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) +
                ", 10, 0, 10004, '{}')";
    sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES " +
        values);
    zmapi::EventDeleteRequest req;
    req.set_epoch(c.epoch);
    req.set_entries(c.entries);
    zmapi::Void reply;
    ASSERT_TRUE(svc().EventDelete(nullptr, &req, &reply).ok()) << c.name;
    std::vector<EventRecord> out;
    ASSERT_EQ(db_->list_events(0, std::numeric_limits<uint64_t>::max(), 0, out), 0);
    EXPECT_EQ(out.size(), c.events) << c.name;
    if (!out.empty()) {
      EXPECT_EQ(out.front().epoch, c.oldest) << c.name;
    }
  }
}

TEST_F(RequestsTest, EventDatabaseFailuresAnswer13) {
  // A row whose event_keys is not JSON makes the whole list fail with INTERNAL.
  sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "VALUES (1, 10, 0, 10004, 'not json')");
  {
    testing::LogCapture cap;
    zmapi::EventListRequest req;
    req.set_endtime(std::numeric_limits<uint64_t>::max());
    zmapi::EventListReply reply;
    grpc::Status s = svc().EventList(nullptr, &req, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "Failed to retrieve events from Event DB");
    EXPECT_TRUE(logged_at(cap, spdlog::level::err, "Failed to retrieve events from Event DB"));
  }
  // With the table dropped, the purge fails with INTERNAL.
  sql("DROP TABLE events_v2");
  testing::LogCapture cap;
  zmapi::EventDeleteRequest req;
  req.set_entries(0);
  zmapi::Void reply;
  grpc::Status s = svc().EventDelete(nullptr, &req, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Failed to purge events from Event DB");
  EXPECT_TRUE(logged_at(cap, spdlog::level::err, "Failed to purge events from Event DB"));
}

// Through a server, as a client sees it: 100,000 events (a reply beyond the
// RPC library's default 4 MiB) arrive whole and equal to the stored rows;
// the gate and a database failure answer as in the process.
TEST_F(RequestsTest, EventListOverTheServer) {
  // Builds rows i = 1 to 100000 with epoch 1700000000 + i, severity 10 * (1 + i % 5), version i %
  // 3, and PD and SERIAL keys. The table is empty, so ids equal i.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "SELECT 1700000000 + i, 10 * (1 + i % 5), i % 3, 4097, "
      "'{\"PD\":\"' || (i % 32) || '\",\"SERIAL\":\"SIM' || (10000000 + i) || '\"}' FROM n");
  // This extra row has the lowest epoch but the highest id, 100001; it is last in the reply, so
  // the list follows id order, not epoch.
  sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "VALUES (5, 10, 0, 10004, '{\"z\": 5, \"a\": \"say \\\"hi\\\"\"}')");
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port, written to port once the server starts.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc());
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::ChannelArguments args;
  // -1 lifts the client's receive limit so a reply above 4 MiB can arrive.
  args.SetMaxReceiveMessageSize(-1);
  auto stub = zmapi::ZemraAPI::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  zmapi::EventListRequest req;
  req.set_endtime(std::numeric_limits<uint64_t>::max());
  auto call = [&](zmapi::EventListReply& reply) {
    grpc::ClientContext ctx;
    return stub->EventList(&ctx, req, &reply);
  };

  zmapi::EventListReply reply;
  ASSERT_TRUE(call(reply).ok());
  EXPECT_GT(reply.ByteSizeLong(), size_t{4} << 20);
  std::vector<EventRecord> stored;
  ASSERT_EQ(db_->list_events(0, std::numeric_limits<uint64_t>::max(), 0, stored), 0);
  ASSERT_EQ(stored.size(), 100001u);
  ASSERT_EQ(reply.event_list_size(), 100001);
  // Every field of every event must equal the stored row at the same position.
  for (size_t i = 0; i < stored.size(); ++i) {
    const zmapi::EventInfo& e = reply.event_list(static_cast<int>(i));
    const EventRecord& r = stored[i];
    ASSERT_EQ(e.id(), r.id) << i;
    ASSERT_EQ(e.epoch(), r.epoch) << i;
    ASSERT_EQ(static_cast<uint32_t>(e.severity()), r.severity) << i;
    ASSERT_EQ(e.message_version(), r.message_version) << i;
    ASSERT_EQ(e.event_type(), static_cast<uint64_t>(r.event_type)) << i;
    ASSERT_EQ(EventKeys(e.event_keys().begin(), e.event_keys().end()), r.keys) << i;
  }
  EXPECT_EQ(reply.event_list(100000).event_keys().at("a"), "say \\hi\\");
  // The numeric JSON value 5 arrives as the string "5".
  EXPECT_EQ(reply.event_list(100000).event_keys().at("z"), "5");

  req.set_severity(zmapi::EVS_FATAL);
  req.set_starttime(1700000010);
  req.set_endtime(1700000020);
  reply.Clear();
  ASSERT_TRUE(call(reply).ok());
  std::vector<uint64_t> ids;
  for (const auto& e : reply.event_list()) ids.push_back(e.id());
  // FATAL is severity 50, so i % 5 == 4 with i in 10 to 20: i = 14 and 19, which are also the ids.
  EXPECT_EQ(ids, (std::vector<uint64_t>{14, 19}));

  // The gate applies through the server just as in a direct call.
  svc().set_ready(false);
  grpc::Status s = call(reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
  svc().set_ready(true);

  // The bad row lies within the still-set filter range, so the list fails with INTERNAL.
  sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
      "VALUES (1700000015, 50, 0, 10004, 'not json')");
  s = call(reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Failed to retrieve events from Event DB");
  // The server is shut down while the service it was given still exists; TearDown resets the
  // environment afterwards.
  server->Shutdown();
}

// The catalogue is served before the service is ready; without an event
// database the answer is 14, not a crash.
TEST_F(RequestsTest, EventJsonIsUngated) {
  svc().set_ready(false);
  zmapi::EventJsonRequest req;
  zmapi::EventJsonReply reply;
  ASSERT_TRUE(svc().EventJson(nullptr, &req, &reply).ok());
  // The catalogue is served while not ready, with kBuiltinEventTypes entries.
  EXPECT_EQ(reply.eventjson_map_size(), kBuiltinEventTypes);
  const auto& e = reply.eventjson_map().at("ov.raid.pd.state_failed");
  EXPECT_EQ(e.severity(), "critical");
  EXPECT_GT(e.code(), 0u);
  EXPECT_FALSE(e.messages().empty());

  // Without an event database, EventJson answers with the gate's UNAVAILABLE and message.
  svc().event_db_.reset();
  reply.Clear();
  grpc::Status s = svc().EventJson(nullptr, &req, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
}

// Every gated request of this group answers 14 and changes nothing while
// the service is not ready.
TEST_F(RequestsTest, GatedWhileNotReady) {
  // A RAID1 group is present so that a refused CC start can only come from the gate, not from a
  // lack of groups.
  add_group(0, zmapi::DGM_RAID1, 0xA0);
  svc().set_ready(false);
  const std::string before = store_->SerializeAsString();
  zmapi::Void v;
  zmapi::CCDescribeReply ccd;
  zmapi::CCSetPolicyRequest pol;
  pol.set_policy(zmapi::CCP_AUTO_FIX);
  zmapi::ConfigEditRequest edit;
  edit.set_type(zmapi::CT_SED);
  (*(*edit.mutable_sed_conf()->mutable_key_map())["g"].mutable_range_key())[0] = "k";
  zmapi::ConfigEditReply er;
  zmapi::ConfigDescribeRequest dreq;
  zmapi::ConfigDescribeReply dr;
  zmapi::ConfigDeleteRequest del;
  zmapi::ConfigDeleteReply delr;
  zmapi::EventListRequest el;
  zmapi::EventListReply elr;
  zmapi::EventDeleteRequest ed;
  // Each request runs once while not ready, and every one must answer UNAVAILABLE.
  std::vector<std::pair<const char*, grpc::Status>> answers = {
      {"CCDescribe", svc().CCDescribe(nullptr, &v, &ccd)},
      {"CCSetPolicy", svc().CCSetPolicy(nullptr, &pol, &v)},
      {"CCStartManualTask", start_cc({})},
      {"CCStopCurrentTask", stop_cc()},
      {"ConfigEdit", svc().ConfigEdit(nullptr, &edit, &er)},
      {"ConfigDescribe", svc().ConfigDescribe(nullptr, &dreq, &dr)},
      {"ConfigDelete", svc().ConfigDelete(nullptr, &del, &delr)},
      {"EventList", svc().EventList(nullptr, &el, &elr)},
      {"EventDelete", svc().EventDelete(nullptr, &ed, &v)},
  };
  for (const auto& [name, s] : answers) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
    EXPECT_EQ(s.error_message(), "Service not activated") << name;
  }
  // None of the refused requests may have changed the store.
  EXPECT_EQ(store_->SerializeAsString(), before);
}

}  // namespace
}  // namespace zemra
