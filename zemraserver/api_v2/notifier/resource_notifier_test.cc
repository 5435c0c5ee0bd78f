// The notifier's fan-out and the reactor's merge of notices into one message.
#include "zemraserver/api_v2/notifier/resource_notifier.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zemraserver/common/log_capture.h"
#include "zemraserver/common/process.h"
#include "zemraserver/common/shutdown_cleaner.h"

namespace zemra {
namespace {

using zmapiv2::ResourceType;
using zmapiv2::ZEMRA_CC;
using zmapiv2::ZEMRA_DG;
using zmapiv2::ZEMRA_PD;
using zmapiv2::ZEMRA_VD;

// Records every message; a write can be made to fail.
class FakeWriter : public ResourceChangeWriter {
 public:
  void SendInitialMetadata() override {}
  bool Write(const zmapiv2::ResourceChangeInfo& msg, grpc::WriteOptions options) override {
    std::lock_guard<std::mutex> g(mu);
    last_options_flags = options.flags();
    if (fail) return false;
    std::vector<int> types(msg.types().begin(), msg.types().end());
    messages.push_back(types);
    return true;
  }
  std::vector<std::vector<int>> taken() {
    std::lock_guard<std::mutex> g(mu);
    return messages;
  }

  std::mutex mu;
  bool fail = false;
  uint32_t last_options_flags = 0;
  std::vector<std::vector<int>> messages;
};

using Messages = std::vector<std::vector<int>>;

TEST(ResourceUpdateReactor, NoticesOfOnePeriodLeaveAsOneAscendingMessage) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter w;
  ResourceUpdateReactor r(&w, notifier);
  notifier->Notify({ZEMRA_CC});
  notifier->Notify({ZEMRA_PD});
  notifier->Notify({ZEMRA_PD, ZEMRA_DG});
  EXPECT_TRUE(r.Flush());
  EXPECT_EQ(w.taken(), (Messages{{ZEMRA_PD, ZEMRA_DG, ZEMRA_CC}}));
  EXPECT_EQ(w.last_options_flags, 0u);  // default options: not the last message

  // Taken by the flush: a second one has nothing to write.
  EXPECT_TRUE(r.Flush());
  EXPECT_EQ(w.taken().size(), 1u);
  notifier->Notify({ZEMRA_VD});
  EXPECT_TRUE(r.Flush());
  EXPECT_EQ(w.taken(), (Messages{{ZEMRA_PD, ZEMRA_DG, ZEMRA_CC}, {ZEMRA_VD}}));
}

TEST(ResourceUpdateReactor, EmptyFlushWritesNothing) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter w;
  w.fail = true;  // a write would report failure
  ResourceUpdateReactor r(&w, notifier);
  EXPECT_TRUE(r.Flush());
  EXPECT_TRUE(w.taken().empty());
}

TEST(ResourceUpdateReactor, FailedWriteReportsFalseAndDropsTheKinds) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter w;
  ResourceUpdateReactor r(&w, notifier);
  notifier->Notify({ZEMRA_DG});
  w.fail = true;
  EXPECT_FALSE(r.Flush());
  w.fail = false;
  EXPECT_TRUE(r.Flush());  // nothing left pending
  EXPECT_TRUE(w.taken().empty());
}

TEST(ResourceUpdateReactor, UnknownKindThrowsAndIsNotWritten) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter w;
  ResourceUpdateReactor r(&w, notifier);
  notifier->Notify({ZEMRA_PD, static_cast<ResourceType>(9)});
  try {
    r.Flush();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown ResourceType.");
  }
  EXPECT_TRUE(w.taken().empty());
  EXPECT_TRUE(r.Flush());  // the taken kinds are gone
  EXPECT_TRUE(w.taken().empty());
}

TEST(ResourceUpdateNotifier, NoticeBeforeRegistrationIsLost) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  notifier->Notify({ZEMRA_PD});  // nobody listens: nothing is kept
  FakeWriter w;
  ResourceUpdateReactor r(&w, notifier);
  EXPECT_TRUE(r.Flush());
  EXPECT_TRUE(w.taken().empty());
  notifier->Notify({ZEMRA_DG});
  EXPECT_TRUE(r.Flush());
  EXPECT_EQ(w.taken(), (Messages{{ZEMRA_DG}}));
}

TEST(ResourceUpdateNotifier, TwoReactorsBothReceive) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter w1, w2;
  ResourceUpdateReactor r1(&w1, notifier);
  notifier->Notify({ZEMRA_CC});
  ResourceUpdateReactor r2(&w2, notifier);
  notifier->Notify({ZEMRA_PD});
  EXPECT_EQ(notifier->listener_count(), 2u);
  EXPECT_TRUE(r1.Flush());
  EXPECT_TRUE(r2.Flush());
  EXPECT_EQ(w1.taken(), (Messages{{ZEMRA_PD, ZEMRA_CC}}));
  EXPECT_EQ(w2.taken(), (Messages{{ZEMRA_PD}}));  // registered after the first notice
}

// Records the order in which listeners are called.
struct OrderListener : ResourceUpdateListener {
  explicit OrderListener(std::vector<const void*>* calls) : calls(calls) {}
  void OnResourceUpdate(ResourceTypes types) override {
    calls->push_back(this);
    seen.assign(types.begin(), types.end());
  }
  std::vector<const void*>* calls;
  std::vector<ResourceType> seen;
};

TEST(ResourceUpdateNotifier, RegistrationTextsAndAddressOrder) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  std::vector<const void*> calls;
  OrderListener ls[3] = {OrderListener(&calls), OrderListener(&calls), OrderListener(&calls)};
  testing::LogCapture log;
  notifier->AddListener(&ls[2]);
  notifier->AddListener(&ls[0]);
  notifier->AddListener(&ls[0]);  // once in the set, logged again
  notifier->AddListener(&ls[1]);
  EXPECT_EQ(notifier->listener_count(), 3u);
  EXPECT_EQ(log.find("[ResourceUpdateNotifier] Listener added.").size(), 4u);
  for (auto& l : log.lines()) EXPECT_EQ(l.level, spdlog::level::debug) << l.text;

  notifier->Notify({ZEMRA_VD, ZEMRA_PD});
  EXPECT_EQ(calls, (std::vector<const void*>{&ls[0], &ls[1], &ls[2]}));
  EXPECT_EQ(ls[1].seen, (std::vector<ResourceType>{ZEMRA_VD, ZEMRA_PD}));  // the list as given

  OrderListener stranger(&calls);
  notifier->RemoveListener(&stranger);  // never registered: logged, nothing changes
  notifier->RemoveListener(&ls[1]);
  EXPECT_EQ(notifier->listener_count(), 2u);
  EXPECT_EQ(log.find("[ResourceUpdateNotifier] Listener removed.").size(), 2u);
  calls.clear();
  notifier->Notify({ZEMRA_PD});
  EXPECT_EQ(calls, (std::vector<const void*>{&ls[0], &ls[2]}));
  notifier->RemoveListener(&ls[0]);
  notifier->RemoveListener(&ls[2]);
}

TEST(ResourceUpdateNotifier, DestructionDropsWhatIsLeftAndDisables) {
  std::vector<const void*> calls;
  OrderListener a(&calls), b(&calls);
  testing::LogCapture log;
  {
    ResourceUpdateNotifier n;
    n.AddListener(&a);
    n.AddListener(&b);
  }
  EXPECT_EQ(log.find("[ResourceUpdateNotifier] Listener removed.").size(), 2u);
  EXPECT_TRUE(calls.empty());
}

// A reactor unregisters while other threads keep notifying and flushing: no
// deadlock (its destructor never waits for the notifier with its own lock
// held) and no call after its removal (the sanitizer build sees a freed
// reactor being called).
TEST(ResourceUpdateReactor, DestroyedWhileNoticesArrive) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 3; ++i)
    notifiers.emplace_back([&, i] {
      while (!stop.load()) notifier->Notify({static_cast<ResourceType>(i), ZEMRA_CC});
    });
  FakeWriter w;
  for (int round = 0; round < 300; ++round) {
    auto r = std::make_unique<ResourceUpdateReactor>(&w, notifier);
    r->Flush();
    r.reset();
  }
  stop = true;
  for (auto& t : notifiers) t.join();
  EXPECT_EQ(notifier->listener_count(), 0u);
  for (auto& m : w.taken()) {
    ASSERT_FALSE(m.empty());
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end()));
  }
}

TEST(ResourceUpdateNotifier, InstanceIsOneAndItsReleaseIsFiled) {
  ShutdownCleaner cleaner;
  std::recursive_mutex lock;
  set_process_objects(&cleaner, &lock);
  std::weak_ptr<ResourceUpdateNotifier> weak;
  {
    auto a = ResourceUpdateNotifier::GetInstance();
    auto b = ResourceUpdateNotifier::GetInstance();
    EXPECT_EQ(a, b);
    weak = a;
  }
  EXPECT_EQ(cleaner.size(), 1u);
  EXPECT_FALSE(weak.expired());  // the slot holds it
  cleaner.run_all();
  EXPECT_TRUE(weak.expired());
  set_process_objects(nullptr, nullptr);
  // A later call makes a new one; without a clean-up list it lives on.
  EXPECT_NE(ResourceUpdateNotifier::GetInstance(), nullptr);
}

}  // namespace
}  // namespace zemra
