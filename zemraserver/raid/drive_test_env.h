// Test fixture pieces for drive objects: a simulated host with the kernel
// driver open, a fake clock and an event recorder that keeps what it gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "zemraserver/gpu/ipc_page.h"
#include "zemraserver/raid/drive_env.h"
#include "zemraserver/raid/physical_drive.h"

namespace zemra::testing_drives {

// Shared between the recorder callback installed by DriveHost and the test, so both sides lock mu
// before touching events.
struct RecordedEvents {
  std::mutex mu;
  std::vector<std::pair<int64_t, RaidEventKeys>> events;
  // Drains under the lock: the test gets every pair recorded so far and the vector is left empty,
  // so later events show up only in the next take().
  std::vector<std::pair<int64_t, RaidEventKeys>> take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(events, {});
  }
};

// A fake clock: sleeps count and advance the monotonic seconds.
struct FakeClock {
  // Starts at 1000 so a reading of zero is never the start time; each sleep of s seconds adds s to
  // now and 1 to sleeps.
  std::atomic<uint32_t> now{1000};
  std::atomic<uint32_t> sleeps{0};
  void install() {
    // The installed callbacks capture this, so the FakeClock must outlive every drive call that
    // sleeps or reads the clock; the destructor resets the global clock.
    set_drive_clock({[this](uint32_t s) {
                       sleeps += 1;
                       now += s;
                     },
                     [this] { return now.load(); }, std::chrono::milliseconds(2)});
  }
  ~FakeClock() { set_drive_clock({}); }
};

class DriveHost {
 public:
  // Opens the kernel interface first because make() hands that handle to every drive, then
  // installs the recorder, clears the IPC page and installs the fake clock.
  explicit DriveHost(const nlohmann::json& machine) : host_(machine) {
    kernel = open_zemra_interface();
    events = std::make_shared<RecordedEvents>();
    // The callback holds its own copy of the shared pointer, so the recorder stays alive for as
    // long as the global callback does.
    auto ev = events;
    set_raid_event_recorder([ev](int64_t type, const RaidEventKeys& keys) {
      std::lock_guard<std::mutex> g(ev->mu);
      ev->events.emplace_back(type, keys);
      // Every event is recorded; negative types are also answered with -2, non-negative ones with
      // 0.
      return type < 0 ? -2 : 0;
    });
    clear_ipc_page(page);
    clock.install();
  }
  // The body runs before the members are destroyed, so the recorder is cleared first and the clock
  // member's destructor then clears the clock.
  ~DriveHost() { set_raid_event_recorder({}); }

  // Builds a config with no drive group (dg_id -1) and passes null DMA, GPU and LED objects, so
  // the drives are made without those parts.
  std::shared_ptr<ZemraPhysicalDrive> make(int32_t type, const std::string& guid, int32_t pd_id,
                                           uint32_t flags = 0, uint32_t timeout_ms = 0,
                                           uint64_t restricted = 0) {
    zmapi::PhysicalDriveConfig r;
    r.set_pd_type(static_cast<zmapi::PhysicalDriveType>(type));
    r.set_guid(guid);
    r.set_pd_id(pd_id);
    r.set_dg_id(-1);
    r.set_flags(flags);
    r.set_timeout_ms(timeout_ms);
    r.set_restricted_nr_sects(restricted);
    return ZemraPhysicalDrive::create(kernel, nullptr, nullptr, nullptr, &page, r);
  }

  hostsim::Host& host() { return *host_; }
  std::filesystem::path dir() const { return host_.dir(); }

  hostsim::ScopedHost host_;
  std::shared_ptr<ZemraHandle> kernel;
  std::shared_ptr<RecordedEvents> events;
  // Drives keep a pointer to this page, so the DriveHost must outlive every drive made by make().
  IPCPage page{};
  FakeClock clock;
};

}  // namespace zemra::testing_drives
