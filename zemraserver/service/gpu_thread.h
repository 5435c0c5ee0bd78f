// The GPU thread and its kick: the one thread that launches the persistent
// device kernels, and the handshake by which other threads make it stop the
// running kernels, bring the IPC page in line with the service's state and
// launch again.
//
// The handshake runs over the IPC page's version counters: a kick raises
// requested_version and waits until the GPU thread has set running_version to
// at least that value (which it does under the GPU-thread mutex in the same
// hold that launches the kernels and broadcasts the acknowledgement), until
// the thread has exited, or until the device has asserted. A wake-up for any
// other reason does not release the kicker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zemraserver/gpu/ipc_page.h"

namespace zemra {

// The service-side work of a generation. Every call is made with the
// GPU-thread mutex held; the kicker that caused the generation holds the
// service mutex meanwhile.
class GpuGeneration {
 public:
  // On the GPU thread at its start (the thread goes on whatever it answers).
  virtual void set_current_device() = 0;
  // Mappings queued for removal are released (while waiting and after a
  // generation).
  virtual void unmap_queued() = 0;
  // Every drive group writes its staged slot and is stored; the configuration
  // is persisted (without kicking: this runs on the GPU thread).
  virtual void stage_slots() = 0;
  // True when the drive-group map holds the group of slot `slot`.
  virtual bool has_drive_group(int slot) = 0;
  // A group new to the device: reset in the driver, its queues set up and
  // their table indices added to `changed`.
  virtual void setup_new_drive_group(int slot, QpIndexSet& changed) = 0;
  // The queue set-up list: every drive's queues rebuilt, indices added to
  // `changed`; the list emptied.
  virtual void setup_queued_drives(QpIndexSet& changed) = 0;
  // One generation of kernels (run_gpu_kernels); it broadcasts `kick_ack`
  // once the kernels run or could not be started.
  virtual void run_kernels(std::unique_lock<std::mutex>& lock, std::condition_variable& wake_gpu,
                           std::condition_variable& kick_ack, const QpIndexSet& changed) = 0;
  // After the kernels stopped: volatile write caches flushed, the offline
  // list's doorbells torn down and the list emptied.
  virtual void finish_generation() = 0;
  // On the kicker, after the acknowledgement and still under the GPU-thread
  // mutex: the driver's pending drive-group destructions, and for a restart
  // the virtual drives resumed, started or stopped and stripe caches attached.
  virtual void after_kick(bool shutdown) = 0;

 protected:
  ~GpuGeneration() = default;
};

class GpuThread {
 public:
  GpuThread(IPCPage& ipc, GpuGeneration& generation);
  ~GpuThread();
  GpuThread(const GpuThread&) = delete;
  GpuThread& operator=(const GpuThread&) = delete;

  // Sets the run flag and starts the thread. False when it already runs.
  bool start();
  // Called with the service mutex held. Does nothing when the run flag is
  // clear, on the GPU thread itself, or after the device asserted.
  void kick(bool shutdown);
  // Joins the thread (after a shutdown kick).
  void join();

  bool run_flag() const { return run_.load(); }
  bool exited() const { return exited_.load(); }
  bool joinable() const { return thread_.joinable(); }
  // True on the GPU thread (a persist there must not kick).
  bool on_gpu_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  // Counters for tests and status.
  uint64_t generations() const { return generations_.load(); }

 private:
  void main();
  bool device_asserted() const;

  IPCPage& ipc_;
  GpuGeneration& gen_;
  std::mutex mutex_;
  std::condition_variable wake_gpu_;  // A
  std::condition_variable kick_ack_;  // B
  std::atomic<bool> run_{false};
  std::atomic<bool> exited_{false};
  std::atomic<uint64_t> generations_{0};
  std::atomic<std::thread::id> thread_id_{};
  QpIndexSet changed_;
  std::thread thread_;
};

}  // namespace zemra
