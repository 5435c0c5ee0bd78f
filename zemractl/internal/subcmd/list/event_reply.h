// The reply of an event listing (zmapi.EventListReply) read from its wire
// bytes in place: each row's numbers and its keys as views into the bytes,
// with no message objects and no copy of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zemractl::list {

struct EventRowView {
  uint64_t id = 0, epoch = 0;
  int32_t severity = 0;
  uint64_t message_version = 0, event_type = 0;
  // The row's keys: entries [keys_begin, keys_begin + keys_count) of
  // EventListView::keys, in the order sent.
  uint32_t keys_begin = 0, keys_count = 0;
};

struct EventListView {
  std::vector<EventRowView> rows;
  std::vector<std::pair<std::string_view, std::string_view>> keys;

  // The value of a row's key; a name sent twice has its last value.
  std::optional<std::string_view> Find(const EventRowView& row, std::string_view name) const {
    for (uint32_t i = row.keys_count; i-- > 0;) {
      const auto& kv = keys[row.keys_begin + i];
      if (kv.first == name) return kv.second;
    }
    return std::nullopt;
  }
};

// Reads the bytes of an EventListReply into *out (views into `wire`, which
// must outlive them). Accepts and refuses what the generated parser does:
// fields of other numbers or wire types are skipped, a repeated field keeps
// its last value, a row's key or value missing is empty; bytes cut short, a
// bad tag or length, an unmatched group or a key or value that is not UTF-8
// refuse the whole reply (false).
bool ReadEventList(std::string_view wire, EventListView* out);

}  // namespace zemractl::list
