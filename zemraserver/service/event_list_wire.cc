#include "zemraserver/service/event_list_wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <grpcpp/support/slice.h>

namespace zemra {

namespace {

// Blocks of this size hold the bytes; a row may run on into the next one.
constexpr size_t kBlockBytes = 256 * 1024;

// Field tags of zmapi.EventListReply and zmapi.EventInfo (wire type 0 for
// numbers, 2 for lengths).
constexpr char kTagEventList = (1 << 3) | 2;
constexpr char kTagId = (1 << 3) | 0;
constexpr char kTagEpoch = (2 << 3) | 0;
constexpr char kTagSeverity = (3 << 3) | 0;
constexpr char kTagMessageVersion = (4 << 3) | 0;
constexpr char kTagEventType = (5 << 3) | 0;
constexpr char kTagEventKeys = (6 << 3) | 2;
// Of a map entry.
constexpr char kTagKey = (1 << 3) | 2;
constexpr char kTagValue = (2 << 3) | 2;

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* put_varint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// A number field: nothing for 0, as proto3 leaves out defaults.
size_t number_size(uint64_t v) { return v ? 1 + varint_size(v) : 0; }
char* put_number(char* p, char tag, uint64_t v) {
  if (!v) return p;
  *p++ = tag;
  return put_varint(p, v);
}

size_t text_size(std::string_view s) { return 1 + varint_size(s.size()) + s.size(); }
char* put_text(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = put_varint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A map entry carries both its key and its value, even when empty.
size_t entry_body_size(std::string_view k, std::string_view v) { return text_size(k) + text_size(v); }

}  // namespace

EventListWire::~EventListWire() {
  for (const Block& b : blocks_) std::free(b.data);
}

char* EventListWire::room(size_t n) {
  if (blocks_.empty() || kBlockBytes - blocks_.back().used < n) return nullptr;
  return blocks_.back().data + blocks_.back().used;
}

void EventListWire::put(const char* p, size_t n) {
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().used == kBlockBytes) {
      char* data = static_cast<char*>(std::malloc(kBlockBytes));
      if (!data) throw std::bad_alloc();
      blocks_.push_back({data, 0});
    }
    Block& b = blocks_.back();
    const size_t k = std::min(n, kBlockBytes - b.used);
    std::memcpy(b.data + b.used, p, k);
    b.used += k;
    p += k;
    n -= k;
  }
}

void EventListWire::add(const EventRowView& row) {
  // Map entries by ascending name; stored keys mostly are already.
  std::span<const std::pair<std::string_view, std::string_view>> keys = row.keys;
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(keys.begin(), keys.end(), by_name) ||
      std::adjacent_find(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }) != keys.end()) {
    sorted_.assign(keys.begin(), keys.end());
    std::stable_sort(sorted_.begin(), sorted_.end(), by_name);
    // Of equal names the last one given stays.
    auto last = std::unique(sorted_.rbegin(), sorted_.rend(),
                            [](const auto& a, const auto& b) { return a.first == b.first; });
    sorted_.erase(sorted_.begin(), last.base());
    keys = sorted_;
  }

  // The same conversions as the message's setters: the severity is an
  // enumeration (a signed 32-bit number on the wire), the type a signed
  // number widened to 64 bits.
  const uint64_t severity = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(row.severity)));
  const uint64_t event_type = static_cast<uint64_t>(static_cast<int64_t>(row.event_type));
  size_t body = number_size(row.id) + number_size(row.epoch) + number_size(severity) +
                number_size(row.message_version) + number_size(event_type);
  for (const auto& [k, v] : keys) {
    const size_t entry = entry_body_size(k, v);
    body += 1 + varint_size(entry) + entry;
  }
  const size_t total = 1 + varint_size(body) + body;

  char* direct = room(total);
  char* p = direct;
  if (!p) {
    row_.resize(total);
    p = row_.data();
  }
  char* const start = p;
  *p++ = kTagEventList;
  p = put_varint(p, body);
  p = put_number(p, kTagId, row.id);
  p = put_number(p, kTagEpoch, row.epoch);
  p = put_number(p, kTagSeverity, severity);
  p = put_number(p, kTagMessageVersion, row.message_version);
  p = put_number(p, kTagEventType, event_type);
  for (const auto& [k, v] : keys) {
    *p++ = kTagEventKeys;
    p = put_varint(p, entry_body_size(k, v));
    p = put_text(p, kTagKey, k);
    p = put_text(p, kTagValue, v);
  }
  if (direct)
    blocks_.back().used += total;
  else
    put(start, total);
  size_ += total;
}

grpc::ByteBuffer EventListWire::release() {
  std::vector<grpc::Slice> slices;
  slices.reserve(blocks_.size());
  for (const Block& b : blocks_) {
    if (b.used == 0) {
      std::free(b.data);
      continue;
    }
    slices.emplace_back(b.data, b.used, &std::free);
  }
  blocks_.clear();
  size_ = 0;
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string EventListWire::str() const {
  std::string out;
  out.reserve(size_);
  for (const Block& b : blocks_) out.append(b.data, b.used);
  return out;
}

}  // namespace zemra
