#include "zemractl/internal/subcmd/list/event_reply.h"

#include <google/protobuf/stubs/common.h>

#include <cstring>

namespace zemractl::list {
namespace {

// The nesting the generated parser allows: every message and group inside
// the reply takes one level.
constexpr int kMaxDepth = 100;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kGroupStart = 3, kGroupEnd = 4, kFixed32 = 5 };

constexpr uint32_t Tag(uint32_t field, WireType type) { return field << 3 | type; }

// Plain ASCII, the usual key and value, is valid UTF-8 as it stands.
bool Ascii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<uint8_t>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

class Reader {
 public:
  Reader(const char* p, const char* end)
      : p_(reinterpret_cast<const uint8_t*>(p)), end_(reinterpret_cast<const uint8_t*>(end)) {}

  bool done() const { return p_ == end_; }

  // Up to `max_bytes` bytes of seven bits each; bits past 64 are dropped.
  bool varint(uint64_t* v, int max_bytes = 10) {
    if (p_ != end_ && *p_ < 0x80) {  // most numbers and lengths of a reply
      *v = *p_++;
      return true;
    }
    uint64_t r = 0;
    for (int i = 0; i < max_bytes && p_ != end_; ++i) {
      const uint8_t b = *p_++;
      r |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *v = r;
        return true;
      }
    }
    return false;
  }
  // A tag has at most five bytes and 32 bits; field number 0 is none.
  bool tag(uint32_t* t) {
    uint64_t v = 0;
    if (!varint(&v, 5)) return false;
    *t = static_cast<uint32_t>(v);
    return true;
  }
  // A length-delimited field's bytes: the length below 2 GiB and within
  // what is left.
  bool bytes(std::string_view* out) {
    uint64_t n = 0;
    if (!varint(&n, 5) || n >= (uint64_t{1} << 31) || n > static_cast<uint64_t>(end_ - p_)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool utf8(std::string_view* out) {
    return bytes(out) && (Ascii(*out) || google::protobuf::internal::IsStructurallyValidUTF8(
                                             out->data(), static_cast<int>(out->size())));
  }
  bool skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  // Passes over a field this reader does not take; `depth` is the levels
  // still allowed.
  bool skip_field(uint32_t t, int depth) {
    if (t >> 3 == 0) return false;
    uint64_t v;
    std::string_view s;
    switch (t & 7) {
      case kVarint: return varint(&v);
      case kFixed64: return skip(8);
      case kLen: return bytes(&s);
      case kFixed32: return skip(4);
      case kGroupStart: {
        if (--depth < 0) return false;
        for (;;) {
          uint32_t inner = 0;
          if (!tag(&inner)) return false;
          if (inner == (t & ~7u) + kGroupEnd) return true;
          if (inner == 0 || (inner & 7) == kGroupEnd || !skip_field(inner, depth)) return false;
        }
      }
      default: return false;  // an end of group outside one, or no wire type
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The fields of one message: `field` takes a tag it knows and answers
// whether it read it; any other is skipped. The message ends with its bytes.
template <typename F>
bool ReadFields(Reader& r, int depth, F field) {
  while (!r.done()) {
    uint32_t t = 0;
    if (!r.tag(&t)) return false;
    bool known = true;
    if (!field(t, &known)) return false;
    if (!known && !r.skip_field(t, depth)) return false;
  }
  return true;
}

bool ReadEntry(std::string_view bytes, int depth, EventListView* out) {
  if (--depth < 0) return false;
  Reader r(bytes.data(), bytes.data() + bytes.size());
  std::string_view key, value;
  if (!ReadFields(r, depth, [&](uint32_t t, bool* known) {
        if (t == Tag(1, kLen)) return r.utf8(&key);
        if (t == Tag(2, kLen)) return r.utf8(&value);
        *known = false;
        return true;
      }))
    return false;
  out->keys.emplace_back(key, value);
  return true;
}

bool ReadRow(std::string_view bytes, int depth, EventListView* out) {
  if (--depth < 0) return false;
  Reader r(bytes.data(), bytes.data() + bytes.size());
  EventRowView row;
  row.keys_begin = static_cast<uint32_t>(out->keys.size());
  uint64_t v = 0;
  std::string_view entry;
  if (!ReadFields(r, depth, [&](uint32_t t, bool* known) {
        switch (t) {
          case Tag(1, kVarint): return r.varint(&row.id);
          case Tag(2, kVarint): return r.varint(&row.epoch);
          case Tag(3, kVarint):
            if (!r.varint(&v)) return false;
            row.severity = static_cast<int32_t>(static_cast<uint32_t>(v));
            return true;
          case Tag(4, kVarint): return r.varint(&row.message_version);
          case Tag(5, kVarint): return r.varint(&row.event_type);
          case Tag(6, kLen): return r.bytes(&entry) && ReadEntry(entry, depth, out);
          default: *known = false; return true;
        }
      }))
    return false;
  row.keys_count = static_cast<uint32_t>(out->keys.size() - row.keys_begin);
  out->rows.push_back(row);
  return true;
}

}  // namespace

bool ReadEventList(std::string_view wire, EventListView* out) {
  out->rows.clear();
  out->keys.clear();
  // A stored event's entry takes some 50 bytes.
  out->rows.reserve(wire.size() / 48);
  out->keys.reserve(wire.size() / 24);
  Reader r(wire.data(), wire.data() + wire.size());
  std::string_view row;
  return ReadFields(r, kMaxDepth, [&](uint32_t t, bool* known) {
    if (t == Tag(1, kLen)) return r.bytes(&row) && ReadRow(row, kMaxDepth, out);
    *known = false;
    return true;
  });
}

}  // namespace zemractl::list
