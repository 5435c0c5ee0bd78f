// Golden wire bytes of the encodings that peers and stored files rely on.
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "zemraapi.pb.h"
#include "zemraserver/common/test_hex.h"
#include "zemraapiv2.pb.h"

namespace {

using google::protobuf::Message;

using zemra::testing::unhex;

// Lowercase hex with two digits per byte and no blanks, for example byte 0x0a gives "0a". Results
// are compared as hex strings so a gtest failure shows readable text instead of raw bytes.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned so a byte such as 0xFF shifts to index 15 instead of a negative value.
  for (unsigned char b : bytes) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

// Deterministic mode makes the library write map entries sorted by key, so golden bytes for map
// fields do not depend on hash order.
std::string serialize(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream sos(&out);
  google::protobuf::io::CodedOutputStream cos(&sos);
  cos.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&cos);
  // `StringOutputStream` grows the string ahead of what is written. `Trim` gives back the unused
  // tail, so `out` is exact before it is returned, not only once `cos` is destroyed after the
  // return value is built.
  cos.Trim();
  return out;
}

// A negative int32 or int64 is sign-extended to 64 bits: nine bytes carry seven bits each with the
// continuation bit set, and 0x01 carries the last bit. `UINT64_MAX` encodes to the same ten bytes.
constexpr const char* kMinus1 = "ffffffffffffffffff01";  // -1 as a ten-byte varint

// `hex` is the expected encoding; blanks in it only group bytes for reading.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string hex;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// `fill` is captured by value so the returned factory owns it; each call builds a fresh T.
template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// A tag is the field number shifted left three bits, ORed with the wire type. For example, 2047
// with varint type gives 16376, which takes two varint bytes, f8 7f. Field 2045 with type 2 gives
// ea 7f.
const GoldenCase kGolden[] = {
    {"PhysicalDriveAbstract serial/numa_node/uuid at 2045/2046/2047",
     make<zmapi::PhysicalDriveAbstract>([](auto& m) {
       m.set_serial("S1");
       m.set_numa_node(-1);
       m.set_uuid(5);
     }),
     std::string("ea7f025331") + "f07f" + kMinus1 + "f87f05"},
    {"PhysicalDriveInfo empty smart_log at 2046, numa_node at 2047",
     make<zmapi::PhysicalDriveInfo>([](auto& m) {
       // Asking for the mutable sub-message marks it present, so it is written as tag f2 7f with
       // length 0 even though it holds nothing.
       m.mutable_smart_log();
       m.set_numa_node(3);
     }),
     "f27f00 f87f03"},
    {"PhysicalDriveCreateRequest pd_ids [-1], uuid 2046, no_metadata 2047",
     make<zmapi::PhysicalDriveCreateRequest>([](auto& m) {
       // Tag 0x22 is field 4, packed; its length is 0x0a because the single -1 takes ten bytes.
       m.add_pd_ids(-1);
       m.set_uuid(7);
       m.set_no_metadata(true);
     }),
     std::string("220a") + kMinus1 + "f07f07 f87f01"},
    {"NVMeDrive numa_node -1 at 2047",
     make<zmapi::NVMeDrive>([](auto& m) {
       // Tag 0x50 is field 10, varint.
       m.set_nsid(1);
       m.set_numa_node(-1);
     }),
     std::string("5001 f87f") + kMinus1},
    {"VirtualDriveDescribeRequest vd_id is field 1, dg_id field 2",
     make<zmapi::VirtualDriveDescribeRequest>([](auto& m) {
       m.set_vd_id(1);
       m.set_dg_id(2);
     }),
     "0801 1002"},
    {"DriveGroupCreateRequest pd_ids packed",
     make<zmapi::DriveGroupCreateRequest>([](auto& m) {
       // Inside a packed list 0 is still written. The length is 4 because 300 takes two varint
       // bytes, ac 02.
       m.add_pd_ids(0);
       m.add_pd_ids(1);
       m.add_pd_ids(300);
     }),
     "1204 00 01 ac02"},
    {"ControllerInfo prefer_dg_ids packed",
     make<zmapi::ControllerInfo>([](auto& m) {
       m.add_prefer_dg_ids(0);
       m.add_prefer_dg_ids(1);
     }),
     "5a02 0001"},
    {"GdevStatus throttle_reasons packed, undeclared number kept",
     make<zmapi::GdevStatus>([](auto& m) {
       m.add_throttle_reasons(zmapi::GDEV_THROTTLE_APPLICATION_CLOCK_SETTING);
       // The enum is open: 99 has no declared name but is kept and written as 0x63.
       m.add_throttle_reasons(static_cast<zmapi::ThrottleReason>(99));
     }),
     "1a02 01 63"},
    {"DriveGroupInfo attrs map<string,string> entry",
     make<zmapi::DriveGroupInfo>([](auto& m) { (*m.mutable_attrs())["rebuild_speed"] = "high"; }),
     "4a15 0a0d 72656275696c64 5f7370656564 1204 68696768"},
    {"ZemraConfig hotspares entry with key -1",
     make<zmapi::ZemraConfig>([](auto& m) { (*m.mutable_hotspares())[-1].add_pd_guids("g"); }),
     std::string("2a10 08") + kMinus1 + "1203 0a0167"},
    {"CCConfig dg_cc_error entry holding false keeps key and value",
     make<zmapi::CCConfig>([](auto& m) { (*m.mutable_dg_cc_error())[0] = false; }),
     "3204 0800 1000"},
    {"ConfigEditRequest oneof led_conf set to an empty LedConfig",
     make<zmapi::ConfigEditRequest>([](auto& m) { m.mutable_led_conf(); }), "1200"},
    {"ConfigDeleteRequest CT_SED with empty sed_req",
     make<zmapi::ConfigDeleteRequest>([](auto& m) {
       // The golden bytes fix `CT_SED` at value 1 (0801), and the empty request at field 2 (1200).
       m.set_type(zmapi::CT_SED);
       m.mutable_sed_req();
     }),
     "0801 1200"},
    {"ConfigDescribeReply oneof sed_reply set to an empty reply",
     make<zmapi::ConfigDescribeReply>([](auto& m) { m.mutable_sed_reply(); }), "1200"},
    {"ControllerDescribeReply present but empty gdev_status",
     make<zmapi::ControllerDescribeReply>([](auto& m) { m.mutable_gdev_status(); }), "1200"},
    {"DriveGroupConfig RBS_HIGH is 16, sync_pos all ones, uuid at 29",
     make<zmapi::DriveGroupConfig>([](auto& m) {
       // Tag 0x58 is field 11 with value 16. Field 12 (0x60) gets the ten bytes of all ones. Field
       // 29 gives 232, that is e8 01.
       m.set_rebuild_speed(zmapi::RBS_HIGH);
       m.set_sync_pos(UINT64_MAX);
       m.set_uuid(1);
     }),
     std::string("5810 60") + kMinus1 + "e80101"},
    {"DriveGroupInfo is_rescue_mode_enabled 36, is_readonly_mode_enabled 43",
     make<zmapi::DriveGroupInfo>([](auto& m) {
       // Field 36 gives tag 288, that is a0 02; field 43 gives 344, that is d8 02.
       m.set_is_rescue_mode_enabled(true);
       m.set_is_readonly_mode_enabled(true);
     }),
     "a00201 d80201"},
    {"DriveGroupAbstract uuid at 17", make<zmapi::DriveGroupAbstract>([](auto& m) { m.set_uuid(1); }),
     "880101"},
    {"VirtualDriveConfig cache_dg_vd_id -1, uuid at 19",
     make<zmapi::VirtualDriveConfig>([](auto& m) {
       // Tag 0x70 is field 14; field 19 gives 152, that is 98 01.
       m.set_cache_dg_vd_id(-1);
       m.set_uuid(2);
     }),
     std::string("70") + kMinus1 + "9801 02"},
    {"VirtualDriveAbstract uuid at 10", make<zmapi::VirtualDriveAbstract>([](auto& m) { m.set_uuid(2); }),
     "5002"},
    {"EventInfo EVS_FATAL is 50",
     make<zmapi::EventInfo>([](auto& m) { m.set_severity(zmapi::EVS_FATAL); }), "1832"},
    {"RemoteTargetConnectReply only field is 2",
     make<zmapi::RemoteTargetConnectReply>([](auto& m) { m.set_target_id(7); }), "1007"},
    {"FailedIDStatus id 0 is not written",
     make<zmapi::FailedIDStatus>([](auto& m) {
       // With `id` left at 0 nothing is written for it, so the bytes begin at field 2.
       m.set_code(9);
       m.set_error_message("x");
     }),
     "1009 1a0178"},
    {"LedConfig special_pattern 16 and reset_pattern_before_set 19",
     make<zmapi::LedConfig>([](auto& m) {
       (*m.mutable_special_pattern())[1];
       // The entry made by `operator[]` above is written as 82 01 (field 16), length 4: key 08 01
       // and an empty value message 12 00. Field 19 follows as 9a 01.
       m.set_reset_pattern_before_set("N");
     }),
     "820104 0801 1200 9a01 014e"},
    {"CCSubTask dg_uuid at 10", make<zmapi::CCSubTask>([](auto& m) { m.set_dg_uuid(1); }), "5001"},
    {"VersionReply product_line at 6",
     make<zmapi::VersionReply>([](auto& m) { m.set_product_line("V"); }), "320156"},
    {"PingRequest seed 0 is empty", make<zmapi::PingRequest>([](auto& m) { m.set_seed(0); }), ""},
    {"ServiceStatusReply controller_available at 3",
     make<zmapi::ServiceStatusReply>([](auto& m) { m.set_controller_available(true); }), "1801"},
    {"ResourceChangeInfo types packed",
     make<zmapiv2::ResourceChangeInfo>([](auto& m) {
       // Packed enum values; the first one, 0, is still written inside the list.
       m.add_types(zmapiv2::ZEMRA_PD);
       m.add_types(zmapiv2::ZEMRA_CC);
       m.add_types(zmapiv2::SERVICE_STATUS);
     }),
     "0a03 00080a"},
    {"v2 ControllerInfo pcie_link at 14 same bytes as inside GdevStatus",
     make<zmapiv2::ControllerInfo>([](auto& m) { m.mutable_pcie_link()->set_max_gen(4); }),
     "7202 0804"},
    {"GdevStatus pcie_link at 8",
     make<zmapi::GdevStatus>([](auto& m) { m.mutable_pcie_link()->set_max_gen(4); }), "4202 0804"},
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, SerializesToAndParsesFromGoldenBytes) {
  const GoldenCase& c = GetParam();
  // One round trip: the built message must serialize to the golden bytes. Parsing those bytes must
  // give an equal message, which must serialize back to the same bytes.
  auto built = c.build();
  const std::string want = unhex(c.hex);
  EXPECT_EQ(hex(serialize(*built)), hex(want));

  // `New` gives an empty message of the same concrete type as `built`, owned by the caller.
  std::unique_ptr<Message> parsed(built->New());
  ASSERT_TRUE(parsed->ParseFromString(want));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built))
      << parsed->DebugString();
  // Reserializing the parsed copy shows that nothing read from the wire is lost, for example the
  // undeclared enum value 99.
  EXPECT_EQ(hex(serialize(*parsed)), hex(want));
}

INSTANTIATE_TEST_SUITE_P(Wire, Golden, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<GoldenCase>& i) {
                           return "case" + std::to_string(i.index);
                         });

// Writers always pack; readers must accept unpacked elements too (and a mix,
// which appends in order).
struct UnpackedCase {
  // Identifies the case in failure output, through `PrintTo` below.
  const char* name;
  std::function<std::unique_ptr<Message>()> make_empty;
  // Each element has its own tag with wire type 0.
  std::string unpacked_hex;
  // The same elements as one length-delimited record, as written back by the test below.
  std::string packed_hex;
};

void PrintTo(const UnpackedCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::function<std::unique_ptr<Message>()> empty() {
  return [] { return std::unique_ptr<Message>(new T); };
}

// Worked example: "1000 1001 10ac02" repeats tag 0x10 (field 2, varint) three times. Written back,
// they become tag 0x12 (field 2, type 2), length 4. In the mixed case, packed 00 01 followed by an
// unpacked 05 becomes one packed list 00 01 05 of length 3.
const UnpackedCase kUnpacked[] = {
    {"DriveGroupCreateRequest.pd_ids", empty<zmapi::DriveGroupCreateRequest>(), "1000 1001 10ac02",
     "1204 0001ac02"},
    {"DriveGroupCreateRequest.pd_ids packed then unpacked", empty<zmapi::DriveGroupCreateRequest>(),
     "12020001 1005", "1203 000105"},
    {"DriveGroupInfo.pd_ids", empty<zmapi::DriveGroupInfo>(), "3802 3803", "3a02 0203"},
    {"ControllerInfo.running_dg_ids", empty<zmapi::ControllerInfo>(), "6005 6006", "6202 0506"},
    {"GdevStatus.throttle_reasons with undeclared 99", empty<zmapi::GdevStatus>(), "1801 1863",
     "1a02 0163"},
    {"PhysicalDriveCreateRequest.pd_ids -1", empty<zmapi::PhysicalDriveCreateRequest>(),
     std::string("20") + kMinus1, std::string("220a") + kMinus1},
    {"CCConfig.excluded_dgs", empty<zmapi::CCConfig>(), "2001 2003", "2202 0103"},
    {"LedConfig.led_bdf", empty<zmapi::LedConfig>(), "3001 3002", "3202 0102"},
    {"RemoteTargetDisconnectRequest.target_ids", empty<zmapi::RemoteTargetDisconnectRequest>(),
     "0807", "0a01 07"},
    {"zmapiv2.DriveGroup.pd_uuids", empty<zmapiv2::DriveGroup>(), "4001 4002", "4202 0102"},
};

class Unpacked : public ::testing::TestWithParam<UnpackedCase> {};

// Parsing must accept the unpacked form, and serializing must give exactly the packed bytes.
TEST_P(Unpacked, ParsesUnpackedAndWritesPacked) {
  const UnpackedCase& c = GetParam();
  auto m = c.make_empty();
  ASSERT_TRUE(m->ParseFromString(unhex(c.unpacked_hex)));
  EXPECT_EQ(hex(serialize(*m)), hex(unhex(c.packed_hex)));
}

INSTANTIATE_TEST_SUITE_P(Wire, Unpacked, ::testing::ValuesIn(kUnpacked),
                         [](const ::testing::TestParamInfo<UnpackedCase>& i) {
                           return "case" + std::to_string(i.index);
                         });

// Field 1 is not declared on this reply, so the varint 5 is not taken as `target_id`. It is kept
// as an unknown field. Known fields are written first and unknown ones after, so the output is
// 1007 then 0805.
TEST(Wire, FieldOneOfReplyIsCarriedAsUnknownNotTakenForTheId) {
  zmapi::RemoteTargetConnectReply r;
  ASSERT_TRUE(r.ParseFromString(unhex("0805 1007")));
  EXPECT_EQ(r.target_id(), 7);
  const auto& unknown = r.GetReflection()->GetUnknownFields(r);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 5u);
  EXPECT_EQ(hex(serialize(r)), "10070805");
}

// A field-1 varint alone leaves `iface_ip` absent. `ParseFromString` clears the message first, and
// then 1200 (field 2, length 0) makes it present though empty.
TEST(Wire, AbsentSubMessageStaysAbsentAndEmptyOneIsPresent) {
  zmapi::ExportedTarget t;
  ASSERT_TRUE(t.ParseFromString(unhex("0801")));
  EXPECT_FALSE(t.has_iface_ip());
  ASSERT_TRUE(t.ParseFromString(unhex("1200")));
  EXPECT_TRUE(t.has_iface_ip());

  zmapi::ConfigEditRequest e;
  ASSERT_TRUE(e.ParseFromString(unhex("1200")));
  EXPECT_EQ(e.value_case(), zmapi::ConfigEditRequest::kLedConf);
  // `type()` reads `CT_LED` although only field 2 was on the wire.
  EXPECT_EQ(e.type(), zmapi::CT_LED);
}

// Setting `sed_conf` clears `led_conf` together with its vendor, so only 1a00 (field 3, empty) is
// written.
TEST(Wire, OneofMembersReplaceEachOther) {
  zmapi::ConfigEditRequest e;
  e.mutable_led_conf()->set_vendor("v");
  e.mutable_sed_conf();
  EXPECT_FALSE(e.has_led_conf());
  EXPECT_EQ(hex(serialize(e)), "1a00");
  // On the wire the last member seen wins.
  ASSERT_TRUE(e.ParseFromString(unhex("1a00 1203 120176")));
  EXPECT_EQ(e.value_case(), zmapi::ConfigEditRequest::kLedConf);
  EXPECT_EQ(e.led_conf().vendor(), "v");
}

// Entry 3200 has neither key nor value and reads as key 0 with value false. Entry 3202 0803 has
// only key 3, and its value reads as false.
TEST(Wire, MapEntryWithMissingKeyOrValueReadsAsZero) {
  zmapi::CCConfig c;
  ASSERT_TRUE(c.ParseFromString(unhex("3200 3202 0803")));
  ASSERT_EQ(c.dg_cc_error_size(), 2);
  EXPECT_FALSE(c.dg_cc_error().at(0));
  EXPECT_FALSE(c.dg_cc_error().at(3));
}

}  // namespace
