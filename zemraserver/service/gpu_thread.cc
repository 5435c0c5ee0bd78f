/*
 * Runs the GPU thread's loop and the kick that makes it start a new generation. main holds mutex_
 * except while waiting on wake_gpu_ or while run_kernels releases it, and on each pass compares
 * requested_version with running_version. When they are equal it releases queued mappings and
 * sleeps; when they differ it stages slots, finds groups new to the device, copies the staged
 * slots to the live ones, publishes the new running version, sets up queues and runs the kernels.
 * kick raises requested_version under the same mutex, wakes the thread and waits for the
 * acknowledgement, the thread's exit or a device assertion. start must come before any kick has
 * effect, and a shutdown kick clears run_ so the next pass exits, after which join can run.
 */
#include "zemraserver/service/gpu_thread.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zemraserver/common/log.h"

namespace zemra {

namespace {
// How often a waiting kicker looks at the device's assertion flags: a parked
// GPU thread broadcasts nothing.
constexpr auto kAssertPoll = std::chrono::milliseconds(100);
}  // namespace

GpuThread::GpuThread(IPCPage& ipc, GpuGeneration& generation) : ipc_(ipc), gen_(generation) {}

GpuThread::~GpuThread() {
  // The owner stops the thread first; a thread still running here cannot be
  // left behind safely.
  if (thread_.joinable()) {
    log()->critical("GPU thread still running at destruction");
    log()->flush();
    // The log is flushed first because std::_Exit runs no destructors or exit handlers, so
    // buffered lines would be lost.
    std::_Exit(1);
  }
}

bool GpuThread::device_asserted() const {
  return ipc_load(ipc_.gpu_assert) != 0 || ipc_load(ipc_.diag_reported) != 0;
}

bool GpuThread::start() {
  std::lock_guard<std::mutex> g(mutex_);
  // thread_ stays joinable after the thread exits until join() runs, so a restart after a shutdown
  // needs a join first.
  if (thread_.joinable()) return false;
  run_ = true;
  exited_ = false;
  thread_ = std::thread([this] { main(); });
  return true;
}

void GpuThread::join() {
  // Joining from the GPU thread itself is skipped, as a thread cannot join itself; the id is
  // cleared afterwards so on_gpu_thread no longer matches a finished thread.
  if (!thread_.joinable() || on_gpu_thread()) return;
  thread_.join();
  thread_id_ = std::thread::id{};
}

void GpuThread::kick(bool shutdown) {
  if (on_gpu_thread()) {
    // The thread would wait for its own acknowledgement; its next generation
    // starts from the changed state anyway.
    log()->debug("kick gpu thread skipped on the gpu thread");
    return;
  }
  std::unique_lock<std::mutex> lk(mutex_);
  if (!run_) return;
  if (device_asserted()) {
    // A shutdown still clears the run flag, so the thread exits at its next check of run_ without
    // anyone waiting for it.
    if (shutdown) run_ = false;
    log()->warn("kick gpu thread: the GPU has asserted, not kicked");
    return;
  }
  log()->debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) run_ = false;
  // With requested at 3 the target is 4; if another kicker raises it to 5 while this one waits,
  // the thread publishes 5 and the < test releases both.
  const uint64_t target = ipc_load(ipc_.requested_version) + 1;
  ipc_store(ipc_.requested_version, target);
  wake_gpu_.notify_one();
  // The timed wait also re-checks after any broadcast on kick_ack_ that follows no launch, and it
  // returns within about 100 ms of an assertion.
  while (ipc_load(ipc_.running_version) < target && !exited_ && !device_asserted())
    kick_ack_.wait_for(lk, kAssertPoll);
  gen_.after_kick(shutdown);
  log()->debug("kick gpu thread End");
}

void GpuThread::main() {
  // The id is set before anything else, so kicks from the generation's callbacks on this thread
  // are skipped instead of waiting on themselves.
  thread_id_ = std::this_thread::get_id();
  log()->info("gpu thread: started");
  gen_.set_current_device();
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (!run_) {
      // A shutdown kick is released through exited_ because no launch will raise running_version.
      exited_ = true;
      kick_ack_.notify_all();
      log()->info("gpu thread: exited");
      return;
    }
    const uint64_t requested = ipc_load(ipc_.requested_version);
    const uint64_t running = ipc_load(ipc_.running_version);
    if (requested == running) {
      log()->debug("gpu thread: ipc version {}={}, waiting...", requested, running);
      gen_.unmap_queued();
      // The wait releases the mutex; the loop then re-checks the run flag and the versions, so a
      // spurious wake-up only costs another pass.
      wake_gpu_.wait(lk);
      continue;
    }
    log()->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", running, requested);
    gen_.stage_slots();

    std::vector<int> fresh;
    // This runs before the memcpy below overwrites dg_slot: a slot counts as new only while it is
    // still empty on the device, is staged with members and is still in the drive-group map.
    for (int s = 0; s < kIpcDriveGroups; ++s)
      if (slot_member_nr(ipc_.dg_slot[s]) == 0 && slot_member_nr(ipc_.staged_dg_slot[s]) != 0 &&
          gen_.has_drive_group(s))
        fresh.push_back(s);

    std::memcpy(ipc_.dg_slot, ipc_.staged_dg_slot, sizeof(ipc_.dg_slot));
    ipc_store(ipc_.running_version, ipc_load(ipc_.requested_version));
    // changed_ is emptied each generation, so it names only the queues set up for this launch.
    changed_.clear();
    for (int s : fresh) gen_.setup_new_drive_group(s, changed_);
    gen_.setup_queued_drives(changed_);

    log()->debug("gpu thread: launch gpu kernel");
    ++generations_;
    // run_kernels may release the mutex while it supervises and returns with it held, so the
    // finishing steps below run under it.
    gen_.run_kernels(lk, wake_gpu_, kick_ack_, changed_);
    log()->debug("gpu thread: gpu kernel exited");
    gen_.finish_generation();
    gen_.unmap_queued();
  }
}

}  // namespace zemra
