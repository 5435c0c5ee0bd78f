// String fields hold UTF-8: a parse that meets anything else fails and the
// protobuf library names the field; bytes fields are taken as they are.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "zemraapi.pb.h"
#include "zemraserver/common/test_hex.h"
#include "zemraapiv2.pb.h"

namespace {

using google::protobuf::Message;

using zemra::testing::unhex;

// Collects what the protobuf library logs while alive.
class ProtobufLog {
 public:
  // Installs `handle` as the library's process-wide log handler and empties the shared buffer, so
  // lines left from an earlier test cannot satisfy `has`.
  ProtobufLog() { old_ = google::protobuf::SetLogHandler(&ProtobufLog::handle); lines().clear(); }
  // Puts back whichever handler was installed before this object, so library messages after the
  // test go where they went before it.
  ~ProtobufLog() { google::protobuf::SetLogHandler(old_); }
  // The buffer is a function-local static because `handle` is a plain function pointer with no
  // object; every instance therefore shares this one list.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // Substring search over every collected line; the caller supplies any quoting needed to make the
  // match exact.
  static bool has(const std::string& needle) {
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  // Level, file and line are dropped; only the message text is kept for matching.
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& msg) {
    lines().push_back(msg);
  }
  google::protobuf::LogHandler* old_;
};

// One parameter: a factory for an empty message of the type under test, its wire bytes as hex, and
// the fully qualified field name expected in the log.
struct BadUtf8Case {
  std::function<std::unique_ptr<Message>()> make_empty;
  std::string hex;         // wire bytes with 0xFF inside a string
  const char* field_name;  // the name the library reports
};

// gtest calls this to show a parameter in failure output; without it the struct would be printed
// as raw bytes.
void PrintTo(const BadUtf8Case& c, std::ostream* os) { *os << c.field_name; }

// Returns the message as its `Message` base so one table can hold cases of many generated types;
// each call of the factory makes a fresh object.
template <typename T>
std::function<std::unique_ptr<Message>()> empty() {
  return [] { return std::unique_ptr<Message>(new T); };
}

// Worked example: "0a01ff" is tag 0x0a (field 1, wire type 2), length 1, then byte 0xFF. In "3205
// 0a01ff 120161" field 6 carries a five-byte map entry whose key (field 1) holds 0xFF. In the
// nested `ZemraConfig` cases the reported name is that of the innermost field, under its own
// message type.
const BadUtf8Case kBadUtf8[] = {
    {empty<zmapi::VersionReply>(), "0a01ff", "zmapi.VersionReply.server_version"},
    {empty<zmapi::EventInfo>(), "3205 0a01ff 120161", "zmapi.EventInfo.EventKeysEntry.key"},
    {empty<zmapi::EventInfo>(), "3205 0a0161 1201ff", "zmapi.EventInfo.EventKeysEntry.value"},
    {empty<zmapi::EventJsonEntity>(), "1201ff", "zmapi.EventJsonEntity.severity"},
    {empty<zmapi::EventJsonEntity>(), "1a05 0a01ff 120161", "zmapi.EventJsonEntity.MessagesEntry.key"},
    {empty<zmapi::EventJsonEntity>(), "1a05 0a0161 1201ff",
     "zmapi.EventJsonEntity.MessagesEntry.value"},
    {empty<zmapi::EventJsonReply>(), "0a03 0a01ff", "zmapi.EventJsonReply.EventjsonMapEntry.key"},
    {empty<zmapi::SedConfig>(), "0a03 0a01ff", "zmapi.SedConfig.KeyMapEntry.key"},
    {empty<zmapi::SedKey>(), "0a05 0800 1201ff", "zmapi.SedKey.RangeKeyEntry.value"},
    // A stored configuration with one bad GUID deep inside fails as a whole.
    {empty<zmapi::ZemraConfig>(), "5a07 0800 1203 1a01ff", "zmapi.PhysicalDriveConfig.guid"},
    {empty<zmapi::ZemraConfig>(), "4a0e 0a0c 0a0167 1207 0a05 0800 1201ff", "zmapi.SedKey.RangeKeyEntry.value"},
    {empty<zmapi::MDConfig>(), "0a07 0820 1203 1201ff", "zmapi.MDPhysicalDrive.guid"},
    {empty<zmapiv2::PhysicalDrive>(), "2a01ff", "zmapiv2.PhysicalDrive.guid"},
    // A truncated multi-byte sequence is as invalid as a stray byte.
    {empty<zmapi::PhysicalDriveCreateRequest>(), "0a01c3", "zmapi.PhysicalDriveCreateRequest.nvme_devs"},
};

class BadUtf8 : public ::testing::TestWithParam<BadUtf8Case> {};

TEST_P(BadUtf8, ParseFailsAndNamesTheField) {
  const BadUtf8Case& c = GetParam();
  // Installed before the parse so the library's complaint about the field is captured.
  ProtobufLog log;
  auto m = c.make_empty();
  EXPECT_FALSE(m->ParseFromString(unhex(c.hex)));
  // The quotes make the match exact, so a name cannot pass by being the prefix of a longer field
  // name.
  EXPECT_TRUE(ProtobufLog::has(std::string("'") + c.field_name + "'"))
      << "no log line names " << c.field_name;
}

// Names are built from the case index because gtest accepts only letters, digits and underscores
// in test names, and the field names contain dots.
INSTANTIATE_TEST_SUITE_P(Utf8, BadUtf8, ::testing::ValuesIn(kBadUtf8),
                         [](const ::testing::TestParamInfo<BadUtf8Case>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST(Utf8, ValidMultiByteTextParses) {
  zmapi::PhysicalDriveConfig pd;
  // Tag 0x1a is field 3, wire type 2; the two-byte sequence inside passes the check.
  ASSERT_TRUE(pd.ParseFromString(unhex("1a05 6e71c3a92e")));  // "nqé."
  EXPECT_EQ(pd.guid(), "nq\xc3\xa9.");
}

TEST(Utf8, BytesFieldIsNotChecked) {
  ProtobufLog log;
  zmapi::MDPhysicalDrive md;
  // Tag 0x3a is field 7, wire type 2; 0xFF, 0xFE and a zero byte are accepted unchanged.
  ASSERT_TRUE(md.ParseFromString(unhex("3a03 fffe00")));
  EXPECT_EQ(md.part_table(), std::string("\xff\xfe\x00", 3));
  // Nothing is logged for a bytes field, not even a warning.
  EXPECT_TRUE(ProtobufLog::lines().empty());
  std::string out;
  ASSERT_TRUE(md.SerializeToString(&out));
  EXPECT_EQ(out, unhex("3a03 fffe00"));
}

TEST(Utf8, SerializingBadTextLogsTheFieldAndWritesItAnyway) {
  ProtobufLog log;
  zmapi::VersionReply r;
  r.set_server_version("\xff");
  std::string out;
  // Serializing does not fail on bad text; the library only logs it.
  EXPECT_TRUE(r.SerializeToString(&out));
  EXPECT_EQ(out, unhex("0a01ff"));
  EXPECT_TRUE(ProtobufLog::has("'zmapi.VersionReply.server_version'"));
}

}  // namespace
