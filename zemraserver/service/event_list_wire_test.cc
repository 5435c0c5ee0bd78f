/*
 * Checks that EventListWire writes exactly the bytes the generated zmapi classes give for the same
 * rows when serialized with map entries ordered. Each case's rows take two paths: object_built
 * fills an EventListReply through its setters and serializes it, while write_rows hands the same
 * rows to the writer as views. The test then compares size(), str(), the slices given up by
 * release() joined back together, and a parse of those bytes against the built message. Last, it
 * checks that release() leaves the writer at size 0.
 */
#include "zemraserver/service/event_list_wire.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "zemraapi.pb.h"

namespace zemra {
namespace {

// A row with its keys owned by the test.
struct Row {
  uint64_t id = 0, epoch = 0;
  uint32_t severity = 0, message_version = 0;
  int32_t event_type = 0;
  std::vector<std::pair<std::string, std::string>> keys;
};

// The reply as the generated classes build it from the same rows (a name
// given twice keeps its last value), serialized with map entries ordered.
std::string object_built(const std::vector<Row>& rows, zmapi::EventListReply& reply) {
  for (const Row& r : rows) {
    zmapi::EventInfo* info = reply.add_event_list();
    info->set_id(r.id);
    info->set_epoch(r.epoch);
    // The unsigned severity is cast to the enumeration unchecked, so values outside it, such as
    // 0x80000000 in the negative-type case, reach the message as they are and test the writer's
    // own signed conversion.
    info->set_severity(static_cast<zmapi::EventSeverity>(r.severity));
    info->set_message_version(r.message_version);
    // A signed type is widened with its sign before the unsigned cast: -1 becomes all ones, a
    // ten-byte varint, which the writer must produce the same way.
    info->set_event_type(static_cast<uint64_t>(r.event_type));
    // Assigning through the map's operator[] overwrites a repeated name, so
    // {"b","1"},{"a","x"},{"b","2"} keeps b=2, matching what the writer keeps.
    for (const auto& [k, v] : r.keys) (*info->mutable_event_keys())[k] = v;
  }
  std::string out;
  google::protobuf::io::StringOutputStream s(&out);
  google::protobuf::io::CodedOutputStream c(&s);
  // Without deterministic serialization the map entries' order is unspecified, and the byte
  // comparison could fail on the order alone.
  c.SetSerializationDeterministic(true);
  EXPECT_TRUE(reply.SerializeToCodedStream(&c));
  // Trim gives back the unused room the stream had grown the string by, so out holds just the
  // serialized bytes.
  c.Trim();
  return out;
}

void write_rows(const std::vector<Row>& rows, EventListWire& wire) {
  for (const Row& r : rows) {
    // The views point into r.keys, and this vector lives only for this pass of the loop, so add
    // must have written the bytes before it returns.
    std::vector<std::pair<std::string_view, std::string_view>> keys(r.keys.begin(), r.keys.end());
    EventRowView v;
    v.id = r.id;
    v.epoch = r.epoch;
    v.severity = r.severity;
    v.message_version = r.message_version;
    v.event_type = r.event_type;
    v.keys = keys;
    wire.add(v);
  }
}

// Joining the dumped slices checks that rows running over a block boundary come out whole.
std::string joined(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Each row is about 50 bytes, so 20000 rows come to roughly a megabyte, spread over several 256
// KiB blocks.
std::vector<Row> many_rows(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({static_cast<uint64_t>(i + 1), 1700000000u + i, 10, 1, 4097,
                    {{"PD", std::to_string(i % 32)}, {"SERIAL", "SIM" + std::to_string(10000000 + i)}}});
  return rows;
}

TEST(EventListWireTest, BytesAreThoseOfTheGeneratedSerializer) {
  // 300 bytes need a two-byte length varint, as any length of 128 or more does.
  const std::string long_text(300, 'x');
  // Longer than a block of the writer: it runs on into the next ones.
  const std::string huge_text(700 * 1024, 'y');
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"one row, every field at its default", {Row{}}},
      {"one row", {{7, 1700000000, 20, 1, 4097, {{"dg_id", "1"}}}}},
      {"map entries out of order", {{1, 2, 30, 0, 10004, {{"vd_id", "3"}, {"dg_id", "1"}, {"pd_id", "2"}}}}},
      {"a name given twice keeps its last value", {{1, 2, 10, 0, 1, {{"b", "1"}, {"a", "x"}, {"b", "2"}}}}},
      {"empty name and empty value", {{1, 0, 0, 0, 0, {{"", ""}, {"k", ""}}}}},
      {"unicode", {{3, 4, 10, 0, 5, {{"n\xc3\xa4me", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x92\xbe"}}}}},
      {"long texts", {{1, 1, 10, 0, 1, {{long_text, long_text}}}, {2, 2, 10, 0, 1, {{"big", huge_text}}}}},
      {"largest numbers",
       {{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
         std::numeric_limits<int32_t>::max(), {}}}},
      {"a negative type and a severity out of the enumeration",
       {{1, 1, 0x80000000u, 0, -1, {}}, {2, 1, 55, 0, std::numeric_limits<int32_t>::min(), {}}}},
      {"many rows over several blocks", many_rows(20000)},
  };
  for (const Case& c : cases) {
    zmapi::EventListReply expected;
    const std::string want = object_built(c.rows, expected);
    EventListWire wire;
    write_rows(c.rows, wire);
    // The size is checked apart from the bytes, so a wrong count is reported even when the
    // contents match.
    EXPECT_EQ(wire.size(), want.size()) << c.name;
    EXPECT_TRUE(wire.str() == want) << c.name;
    // release() comes after str(), which reads the blocks that release() hands over.
    grpc::ByteBuffer buffer = wire.release();
    const std::string sent = joined(buffer);
    EXPECT_TRUE(sent == want) << c.name;
    zmapi::EventListReply back;
    ASSERT_TRUE(back.ParseFromString(sent)) << c.name;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, expected)) << c.name;
    EXPECT_EQ(wire.size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zemra
