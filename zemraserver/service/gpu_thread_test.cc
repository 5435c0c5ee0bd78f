#include "zemraserver/service/gpu_thread.h"
#include "zemraserver/common/test_wait.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zemra {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// The service side of the thread, scripted. Like the real launcher it
// acknowledges a launch by broadcasting on B and then supervises: it waits on
// A, releasing the mutex, until the versions differ or the device asserted.
class FakeGeneration : public GpuGeneration {
 public:
  enum class Launch { kSupervise, kRefuse };

  explicit FakeGeneration(IPCPage& ipc) : ipc_(ipc) {}

  IPCPage& ipc_;
  GpuThread* thread = nullptr;
  Launch launch = Launch::kSupervise;
  std::array<uint8_t, kIpcDriveGroups> staged_members{};
  std::array<bool, kIpcDriveGroups> in_map{};
  bool kick_from_stage = false;    // a persist on the GPU thread that would kick
  bool assert_on_kick = false;     // the device asserts when the kernels are told to stop
  std::atomic<bool> hold_stop{false};  // the kernels do not stop until released
  std::atomic<bool> parked{false};
  std::atomic<bool> release_park{false};
  std::condition_variable* wake_gpu = nullptr;
  std::condition_variable* kick_ack = nullptr;

  std::vector<std::string> calls;
  std::vector<QpIndexSet> launched_with;

  void set_current_device() override { calls.push_back("set_current_device"); }
  void unmap_queued() override {}
  void stage_slots() override {
    calls.push_back("stage");
    for (int s = 0; s < kIpcDriveGroups; ++s)
      ipc_.staged_dg_slot[s][kSlotMemberNrOffset] = staged_members[s];
    if (kick_from_stage) thread->kick(false);
  }
  bool has_drive_group(int slot) override { return in_map[slot]; }
  void setup_new_drive_group(int slot, QpIndexSet& changed) override {
    calls.push_back("new_dg" + std::to_string(slot));
    changed.insert(kDgQpBase + slot * kDgQueuePairs);
  }
  void setup_queued_drives(QpIndexSet& changed) override {
    calls.push_back("queued_drives");
    changed.insert(1);
  }
  void run_kernels(std::unique_lock<std::mutex>& lock, std::condition_variable& a,
                   std::condition_variable& b, const QpIndexSet& changed) override {
    calls.push_back("run");
    launched_with.push_back(changed);
    wake_gpu = &a;
    kick_ack = &b;
    b.notify_all();
    if (launch == Launch::kRefuse) return;
    auto stop = [&] {
      return ipc_load(ipc_.requested_version) != ipc_load(ipc_.running_version) ||
             ipc_load(ipc_.gpu_assert) != 0;
    };
    for (;;) {
      a.wait_for(lock, 20ms);
      if (stop() && !hold_stop) break;
    }
    if (assert_on_kick && ipc_load(ipc_.gpu_assert) == 0) {
      ipc_store(ipc_.gpu_assert, 1);
      lock.unlock();
      parked = true;
      while (!release_park) std::this_thread::sleep_for(5ms);
      lock.lock();
    }
  }
  void finish_generation() override { calls.push_back("finish"); }
  void after_kick(bool shutdown) override { calls.push_back(shutdown ? "ack:shutdown" : "ack:restart"); }
};

class GpuThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_ipc_page(ipc_);
    gen_.thread = &thread_;
  }
  void TearDown() override {
    ipc_store(ipc_.gpu_assert, 0);
    gen_.release_park = true;
    gen_.hold_stop = false;
    thread_.kick(true);
    thread_.join();
  }
  uint64_t requested() { return ipc_load(ipc_.requested_version); }
  uint64_t running() { return ipc_load(ipc_.running_version); }
  size_t count(const std::string& call) {
    return static_cast<size_t>(std::count(gen_.calls.begin(), gen_.calls.end(), call));
  }

  IPCPage ipc_{};
  FakeGeneration gen_{ipc_};
  GpuThread thread_{ipc_, gen_};
};

TEST_F(GpuThreadTest, KickWithoutRunFlagLeavesTheVersionAlone) {
  thread_.kick(false);
  thread_.kick(true);
  EXPECT_EQ(requested(), 0u);
  EXPECT_TRUE(gen_.calls.empty());
}

TEST_F(GpuThreadTest, TwoRestartKicksRaiseTheVersionByTwo) {
  ASSERT_TRUE(thread_.start());
  EXPECT_FALSE(thread_.start());
  thread_.kick(false);
  EXPECT_EQ(requested(), 1u);
  EXPECT_EQ(running(), 1u);
  thread_.kick(false);
  EXPECT_EQ(requested(), 2u);
  EXPECT_EQ(running(), 2u);
  EXPECT_EQ(thread_.generations(), 2u);
  // Each kick is released after its own launch; the first generation was
  // finished before the second was prepared.
  EXPECT_EQ(gen_.calls,
            (std::vector<std::string>{"set_current_device", "stage", "queued_drives", "run",
                                      "ack:restart", "finish", "stage", "queued_drives", "run",
                                      "ack:restart"}));
}

TEST_F(GpuThreadTest, OnlyGroupsNewToTheDeviceAreResetAndSetUp) {
  gen_.staged_members = {2, 3, 0, 4};
  gen_.in_map = {true, false, true, true};  // slot 1 is staged but no longer in the map
  ASSERT_TRUE(thread_.start());
  thread_.kick(false);
  EXPECT_EQ(count("new_dg0"), 1u);
  EXPECT_EQ(count("new_dg1"), 0u);
  EXPECT_EQ(count("new_dg3"), 1u);
  ASSERT_EQ(gen_.launched_with.size(), 1u);
  EXPECT_EQ(gen_.launched_with[0],
            (QpIndexSet{1, kDgQpBase, kDgQpBase + 3 * kDgQueuePairs}));
  EXPECT_EQ(slot_member_nr(ipc_.dg_slot[3]), 4);

  // Already active on the device: not reset again, and the set starts empty.
  thread_.kick(false);
  EXPECT_EQ(count("new_dg0"), 1u);
  EXPECT_EQ(count("new_dg3"), 1u);
  ASSERT_EQ(gen_.launched_with.size(), 2u);
  EXPECT_EQ(gen_.launched_with[1], QpIndexSet{1});
}

TEST_F(GpuThreadTest, RefusedLaunchStillAcknowledges) {
  gen_.launch = FakeGeneration::Launch::kRefuse;  // "No active DGs"
  ASSERT_TRUE(thread_.start());
  thread_.kick(false);
  EXPECT_EQ(requested(), running());
  thread_.kick(false);
  EXPECT_EQ(running(), 2u);
  EXPECT_EQ(count("finish"), 2u);
}

TEST_F(GpuThreadTest, ShutdownKickWhileRunningEndsTheThread) {
  ASSERT_TRUE(thread_.start());
  thread_.kick(false);
  thread_.kick(true);
  EXPECT_TRUE(thread_.exited());
  EXPECT_FALSE(thread_.run_flag());
  EXPECT_EQ(gen_.calls.back(), "ack:shutdown");
  EXPECT_EQ(count("finish"), 1u);  // the running generation was finished
  thread_.join();
  EXPECT_FALSE(thread_.joinable());
  uint64_t v = requested();
  thread_.kick(false);
  EXPECT_EQ(requested(), v);
}

TEST_F(GpuThreadTest, ShutdownKickBeforeTheFirstLaunch) {
  ASSERT_TRUE(thread_.start());
  thread_.kick(true);
  EXPECT_TRUE(thread_.exited());
  EXPECT_EQ(thread_.generations(), 0u);
}

TEST_F(GpuThreadTest, WakeUpWithoutAcknowledgementDoesNotReleaseTheKicker) {
  ASSERT_TRUE(thread_.start());
  thread_.kick(false);
  gen_.hold_stop = true;
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    thread_.kick(false);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return requested() == 2; }));
  // Broadcasts on B that follow no launch.
  for (int i = 0; i < 5; ++i) {
    gen_.kick_ack->notify_all();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(done);
  gen_.hold_stop = false;
  kicker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(running(), 2u);
}

TEST_F(GpuThreadTest, KickReturnsWhenTheDeviceHasAsserted) {
  ASSERT_TRUE(thread_.start());
  thread_.kick(false);
  // The device asserts while the kernels are told to stop; the thread parks
  // without acknowledging, and the kicker still returns.
  gen_.assert_on_kick = true;
  thread_.kick(false);
  EXPECT_TRUE(eventually([&] { return gen_.parked.load(); }));
  EXPECT_LT(running(), requested());
  // Later kicks return at once and leave the version alone.
  uint64_t v = requested();
  thread_.kick(false);
  EXPECT_EQ(requested(), v);
  ipc_store(ipc_.gpu_assert, 0);
  ipc_store(ipc_.diag_reported, 1);
  thread_.kick(false);
  EXPECT_EQ(requested(), v);
  ipc_store(ipc_.diag_reported, 0);
}

TEST_F(GpuThreadTest, PersistOnTheGpuThreadDoesNotKickItself) {
  gen_.kick_from_stage = true;
  ASSERT_TRUE(thread_.start());
  thread_.kick(false);
  EXPECT_EQ(requested(), 1u);
  EXPECT_EQ(running(), 1u);
  EXPECT_FALSE(thread_.on_gpu_thread());
}

}  // namespace
}  // namespace zemra
