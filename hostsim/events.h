// The host's event channel: what Windows broadcasts (device-interface
// arrival and removal, the kernel driver's custom handle events, power
// events), in one order for every process of the host.
//
// Events are appended to state/events.jsonl, each with the next sequence
// number; the "events" counter of the shared state holds the last number, and
// a waiting reader sleeps on it (a futex on the mapped counter), so a reader
// wakes at once and costs nothing while idle. A reader keeps its place, so an
// event posted while it is busy waits for it: nothing is lost, the order is
// kept. Past 4 MiB the file is rotated to events.jsonl.1; a reader more than
// one rotation behind loses the events in between.
//
// Event fields: "seq", "kind" and by kind
//   "interface": "event" (0x8000 arrival, 0x8004 removal), "class" (GUID
//                text), "path" (interface path)
//   "handle":    "event" (0x8006), "path" (device path of the handle), "guid"
//                (event GUID text), "data" (hex of the event's data area)
//   "power":     "event" (PBT_* type), "data" (dword)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hostsim/host.h"

namespace hostsim {

// Appends one event and wakes the readers; answers its sequence number.
uint64_t post_event(Host& host, json event);

// Posts device-interface arrival (true) or removal of every active interface
// of a devices entry (`instance_id`).
void post_interface_events(Host& host, const json& device, bool arrival);

class EventReader {
 public:
  // Reads the events posted after this moment.
  explicit EventReader(Host& host);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  // The next event, waiting up to `timeout_ms` (-1: no limit); none when the
  // time ran out or wake() was called.
  std::optional<json> next(int timeout_ms);
  // Makes a waiting next() return (from another thread).
  void wake();
  uint64_t last_seq() const { return last_; }

 private:
  bool open_current();
  bool read_line(json& out);
  Host& host_;
  int fd_ = -1;
  uint64_t ino_ = 0;
  uint64_t last_ = 0;
  std::string buf_;
  std::atomic<bool> woken_{false};
};

}  // namespace hostsim
