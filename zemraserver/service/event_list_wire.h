// The reply of an event listing (zmapi.EventListReply) written straight as
// its wire bytes from the listed rows, without building the messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

#include "zemraserver/service/event_db.h"

namespace zemra {

// The bytes are those the generated serializer gives for the same rows when
// it orders map entries (deterministic serialization): one event_list entry
// a row, in the order added; a row's keys by ascending name, a name given
// twice with its last value. They are kept in blocks that become the slices
// of the byte buffer as they are, so the reply is never copied whole.
class EventListWire {
 public:
  EventListWire() = default;
  ~EventListWire();
  EventListWire(const EventListWire&) = delete;
  EventListWire& operator=(const EventListWire&) = delete;

  void add(const EventRowView& row);
  // Bytes written so far.
  size_t size() const { return size_; }
  // Hands the blocks over to a byte buffer; the writer is empty after it.
  grpc::ByteBuffer release();
  // The bytes in one string (for callers in the process).
  std::string str() const;

 private:
  struct Block {
    char* data;
    size_t used;
  };
  void put(const char* p, size_t n);
  char* room(size_t n);

  std::vector<Block> blocks_;
  size_t size_ = 0;
  std::vector<std::pair<std::string_view, std::string_view>> sorted_;
  std::string row_;
};

}  // namespace zemra
