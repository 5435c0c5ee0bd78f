// The stored configuration (zemra.conf and the copy on every drive) and the
// client's md file must survive a parse and a serialization unchanged: a
// newer writer's fields and enumeration numbers included.
#include <cstdint>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "zemraapi.pb.h"
#include "zemraserver/common/test_hex.h"

namespace {

using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;

using zemra::testing::unhex;

// Map order follows hashing unless serialization is deterministic; byte for
// byte comparisons need the sorted form.
std::string stable_bytes(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream sos(&out);
  google::protobuf::io::CodedOutputStream cos(&sos);
  // Deterministic mode writes map entries sorted by key, so equal messages always give equal
  // bytes.
  cos.SetSerializationDeterministic(true);
  // EXPECT rather than ASSERT: the ASSERT macros return from the enclosing function, which works
  // only in one that returns void.
  EXPECT_TRUE(m.SerializeToCodedStream(&cos));
  // Trim shrinks `out` to the bytes written so far; before it, the string can still hold the
  // stream's unused buffer space.
  cos.Trim();
  return out;
}

// Mutable access through reflection works for any message type, so a test can plant fields that
// the schema does not declare.
UnknownFieldSet* unknown(Message& m) { return m.GetReflection()->MutableUnknownFields(&m); }
const UnknownFieldSet& unknown_of(const Message& m) { return m.GetReflection()->GetUnknownFields(m); }

zmapi::PhysicalDriveConfig drive(int id, const std::string& guid) {
  zmapi::PhysicalDriveConfig pd;
  pd.set_pd_id(id);
  // dg_id is 0 for drive 0 and -1 for any other drive.
  pd.set_dg_id(id == 0 ? 0 : -1);
  pd.set_guid(guid);
  pd.set_flags(zmapi::PDF_USED | zmapi::PDF_NO_METADATA);
  // UINT64_MAX is the largest value a varint holds, ten bytes on the wire, so it exercises the
  // longest encoding.
  pd.set_rebuild_pos(UINT64_MAX);
  pd.set_backup_slot_bdf(0x030000);
  pd.set_pd_type(zmapi::PDT_NVME_PCI);
  pd.set_timeout_ms(20000);
  pd.set_restricted_nr_sects(2048);
  pd.set_backup_slot_domain(1);
  pd.set_uuid(0x1234500);
  return pd;
}

// A configuration holding every record kind that the stored form nests.
zmapi::ZemraConfig full_config() {
  zmapi::ZemraConfig c;
  (*c.mutable_pd_map())["nqn.old"] = drive(7, "nqn.old");
  (*c.mutable_pd_id_map())[7] = "nqn.old";
  (*c.mutable_pd_map_v3())[0] = drive(0, "nqn.2014.08.org.nvmexpress:a");
  (*c.mutable_pd_map_v3())[31] = drive(31, "zemra.fake:x");

  // operator[] inserts an empty value under key 0 and returns it, so the record is filled in
  // place.
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(zmapi::DGM_RAID5);
  dg.set_block_num(375000);
  // Three flags combined by OR into a single word, DGF_READONLY among them.
  dg.set_flags(zmapi::DGF_SKIP_HEAD_STRIPE | zmapi::DGF_INIT | zmapi::DGF_READONLY);
  (*dg.mutable_physical_drives_map())[0] = "nqn.2014.08.org.nvmexpress:a";
  (*dg.mutable_physical_drives_map())[1] = "t10.b";
  dg.set_rebuild_speed(zmapi::RBS_HIGH);
  dg.set_sync_pos(UINT64_MAX);
  dg.set_init_type(zmapi::DGIT_BACKGROUND);
  dg.set_uuid(0x4000001);
  // The virtual drive is nested inside the drive group's own map, one level deeper than the
  // top-level maps.
  auto& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_dg_id(0);
  vd.set_vd_id(0);
  vd.set_nqn("nqn.2020-05.com.example:SER00010123456789ABCDEF");
  vd.set_model("SER0001");
  vd.set_serial("0123456789ABCDEF");
  vd.set_fw_rev("0.01");
  vd.set_block_num(1000);
  vd.set_block_offset(3);
  vd.set_cache_dg_vd_id(-1);
  vd.set_uuid(0x4000002);

  auto& tgt = (*c.mutable_target_map())[2];
  tgt.set_target_id(2);
  tgt.set_trans_type("tcp");
  tgt.set_trans_addr("127.0.0.1");
  tgt.set_addr_fam("ipv4");
  tgt.set_srvc_id("4420");
  tgt.set_uuid(9);

  (*c.mutable_hotspares())[-1].add_pd_guids("zemra.fake:x");
  (*c.mutable_hotspares())[0].add_pd_guids("t10.b");

  auto* led = c.mutable_led_conf();
  led->set_auto_import(true);
  led->set_vendor("Vendor");
  led->set_product("Product");
  led->set_enabled_cmd("0x30 0x01");
  led->set_init_all_led(true);
  led->add_led_bdf(0x030000);
  led->add_led_domain(0);
  led->mutable_pwr_reg()->set_addr(1);
  led->mutable_attn_reg()->set_mask(0xC0);
  (*led->mutable_pwr_state())[zmapi::LS_ON] = 1;
  (*led->mutable_attn_state())[zmapi::LS_BLINK] = 0x80;
  led->set_slot_id_offset(4);
  led->set_use_conf_addr(true);
  // These maps are keyed by enumeration values; in deterministic mode their entries come out
  // sorted by number.
  auto& pair = (*led->mutable_pattern())[zmapi::LP_FAILURE];
  pair.set_pwr(zmapi::LS_ON);
  pair.set_attn(zmapi::LS_BLINK);
  led->set_use_conf_pattern(true);
  // operator[] creates the LP_LOCATE entry, and the step is appended to its repeated list.
  auto* step = (*led->mutable_special_pattern())[zmapi::LP_LOCATE].add_pattern_steps();
  step->set_type(zmapi::LT_ATTN);
  step->set_stat(zmapi::LS_ON);
  step->set_ms(250);
  led->set_reset_pattern_before_set("normal");

  c.set_config_ver(4);
  (*(*c.mutable_sed_conf()->mutable_key_map())["t10.b"].mutable_range_key())[0] = "scrambled";
  c.set_config_epoch(17);

  auto& et = (*c.mutable_exported_map())[1];
  et.set_port_id(1);
  et.mutable_iface_ip()->set_interface("eth0");
  et.mutable_iface_ip()->set_ip("127.0.0.1");
  et.set_trans_type("tcp");
  et.set_addr_fam("ipv4");
  et.set_srvc_id("4420");
  auto& sub = (*et.mutable_subsystems())["s"];
  sub.set_target_name("t");
  sub.set_dg_id(0);
  sub.set_vd_id(0);
  sub.set_enable(true);
  sub.set_dev_path("p");

  auto* cc = c.mutable_cc_conf();
  cc->set_schedule_mode(zmapi::CCS_WEEKLY);
  cc->set_base_epoch(1700000000);
  cc->set_policy(zmapi::CCP_AUTO_FIX);
  cc->add_excluded_dgs(1);
  cc->add_excluded_dgs(3);
  auto* task = cc->mutable_cur_task();
  task->set_running(true);
  task->set_started_epoch(1700000100);
  task->set_policy(zmapi::CCP_AUTO_FIX);
  task->set_cur_idx(0);
  auto* st = task->add_sub_tasks();
  st->set_dg_id(0);
  st->set_cur_pos(4096);
  st->set_end_pos(1000000);
  st->set_started_epoch(1700000100);
  st->set_nr_cc_errors(2);
  (*cc->mutable_dg_cc_error())[0] = false;
  (*cc->mutable_dg_cc_error())[2] = true;

  c.set_uuid_low(0x2000000000000001ULL);
  c.set_uuid_high(0x3000000000000002ULL);
  // The four shifted parts do not overlap: 1<<40 | 2<<32 | 3<<16 | 4 is 0x0000010200030004.
  c.set_zemra_ver((1ULL << 40) | (2ULL << 32) | (3ULL << 16) | 4);
  return c;
}

TEST(StoredConfig, RoundTripsByteForByteWithNewerFieldsAndEnumNumbers) {
  zmapi::ZemraConfig c = full_config();
  // What a newer writer may have put in: fields this release does not know,
  // at the top and deep inside map values, and enumeration numbers it does
  // not declare.
  unknown(c)->AddLengthDelimited(7, "future");  // 7 is a gap of ZemraConfig
  auto& dg = (*c.mutable_dg_map())[0];
  // Unknown fields are planted inside map values and inside a repeated element, and each must come
  // back at that same depth, not dropped or moved to the top.
  unknown(dg)->AddVarint(30, 1);
  unknown((*dg.mutable_virtual_drives_map())[0])->AddFixed64(16, 0xfeedULL);
  unknown(*c.mutable_cc_conf()->mutable_cur_task()->mutable_sub_tasks(0))->AddVarint(8, 3);
  unknown(*c.mutable_led_conf())->AddFixed32(17, 5);
  // Proto3 enumerations are open, so an undeclared number is kept as it is and read back as the
  // same integer.
  dg.set_rebuild_speed(static_cast<zmapi::RebuildSpeed>(2));  // RebuildSpeed has no 2
  dg.set_mode(static_cast<zmapi::DriveGroupMode>(42));
  (*c.mutable_pd_map_v3())[31].set_pd_type(static_cast<zmapi::PhysicalDriveType>(77));
  c.mutable_cc_conf()->set_policy(static_cast<zmapi::CCPolicy>(9));
  (*c.mutable_led_conf()->mutable_special_pattern())[zmapi::LP_LOCATE]
      .mutable_pattern_steps(0)
      ->set_type(static_cast<zmapi::LedType>(5));

  // All later comparisons are made against this one deterministic encoding.
  const std::string stored = stable_bytes(c);

  zmapi::ZemraConfig loaded;
  ASSERT_TRUE(loaded.ParseFromString(stored));
  // The parsed message must re-serialize to exactly the stored bytes, undeclared numbers and
  // unknown fields included.
  EXPECT_EQ(stable_bytes(loaded), stored);

  const auto& ldg = loaded.dg_map().at(0);
  EXPECT_EQ(static_cast<int>(ldg.rebuild_speed()), 2);
  EXPECT_EQ(static_cast<int>(ldg.mode()), 42);
  EXPECT_EQ(static_cast<int>(loaded.pd_map_v3().at(31).pd_type()), 77);
  EXPECT_EQ(static_cast<int>(loaded.cc_conf().policy()), 9);
  EXPECT_EQ(static_cast<int>(
                loaded.led_conf().special_pattern().at(zmapi::LP_LOCATE).pattern_steps(0).type()),
            5);
  // Exactly one unknown field at the top level: the one planted as number 7.
  ASSERT_EQ(unknown_of(loaded).field_count(), 1);
  EXPECT_EQ(unknown_of(loaded).field(0).length_delimited(), "future");
  EXPECT_EQ(unknown_of(ldg).field_count(), 1);
  EXPECT_EQ(unknown_of(ldg.virtual_drives_map().at(0)).field(0).fixed64(), 0xfeedULL);
  EXPECT_EQ(unknown_of(loaded.cc_conf().cur_task().sub_tasks(0)).field(0).number(), 8);
  EXPECT_EQ(unknown_of(loaded.led_conf()).field(0).fixed32(), 5u);

  // The plain (hash-ordered) serialization loses nothing either.
  std::string plain;
  ASSERT_TRUE(loaded.SerializeToString(&plain));
  // Hash order moves map entries around but does not change their bytes, so the two sizes must
  // agree.
  EXPECT_EQ(plain.size(), stored.size());
  zmapi::ZemraConfig again;
  ASSERT_TRUE(again.ParseFromString(plain));
  // Parsing the hash-ordered bytes and sorting again must land on the stored form.
  EXPECT_EQ(stable_bytes(again), stored);

  // A copy (the service keeps working copies of sub-records) keeps them too.
  zmapi::ZemraConfig copy(loaded);
  // The copy constructor carries the unknown fields along with the known ones.
  EXPECT_EQ(stable_bytes(copy), stored);
}

TEST(StoredConfig, HandWrittenRecordOfANewerWriterIsWrittenBackUnchanged) {
  // dg_map {1: {dg_id 1, mode 9 (undeclared), rebuild_speed 2 (undeclared),
  // field 30 = 1}}, config_ver 4, then field 7 = "x".
  const std::string bytes = unhex("1a0d 0801 1209 0801 1809 5802 f00101 4004 3a0178");
  zmapi::ZemraConfig c;
  ASSERT_TRUE(c.ParseFromString(bytes));
  EXPECT_EQ(c.config_ver(), 4u);
  ASSERT_EQ(c.dg_map().count(1), 1u);
  EXPECT_EQ(static_cast<int>(c.dg_map().at(1).mode()), 9);
  EXPECT_EQ(static_cast<int>(c.dg_map().at(1).rebuild_speed()), 2);
  std::string out;
  ASSERT_TRUE(c.SerializeToString(&out));
  // Byte equality holds only if the parse keeps the undeclared numbers and the unknown field, and
  // writing puts every field back in the order the hand-written record used.
  EXPECT_EQ(out, bytes);
}

TEST(StoredConfig, DefaultsOfAnEmptyRecord) {
  // A stored record of drive 0 carries no field 1; "no rebuild" must be
  // written explicitly as all ones, a missing position reads as 0.
  zmapi::ZemraConfig c;
  ASSERT_TRUE(c.ParseFromString(unhex("5a04 0800 1200")));
  const auto& pd = c.pd_map_v3().at(0);
  EXPECT_EQ(pd.pd_id(), 0);
  // dg_id reads 0 here, not the -1 that drive() writes for other drives: an absent field takes
  // proto3's zero default.
  EXPECT_EQ(pd.dg_id(), 0);
  EXPECT_EQ(pd.rebuild_pos(), 0u);
  // has_ reports whether the field was present, so absent sub-messages read as false.
  EXPECT_FALSE(c.has_led_conf());
  EXPECT_FALSE(c.has_cc_conf());
  EXPECT_FALSE(c.has_sed_conf());
}

TEST(MdConfig, RoundTripsWithRawPartitionTableAndNewerFields) {
  zmapi::MDConfig md;
  auto& pd = (*md.mutable_pd_map())[32];
  pd.set_id(32);
  pd.set_guid("nqn.md");
  pd.set_dg_id(4);
  pd.set_model("M  ");
  pd.set_slot_id("slot 3");
  pd.set_capacity(1ULL << 40);
  // The length argument keeps the leading zero byte; a bytes field keeps every byte, high ones
  // included.
  pd.set_part_table(std::string("\x00\xff\x80\x01", 4));
  (*pd.mutable_md_part_map())["p1"] = 1;
  (*md.mutable_pd_map())[33].set_id(33);
  (*md.mutable_pd_map())[33].set_dg_id(-1);
  auto& g = (*md.mutable_dg_map())[4];
  g.set_id(4);
  g.set_mode("raid1");
  (*g.mutable_pds())[32] = " nqn.md ";
  auto& v = (*g.mutable_vds())[0];
  v.set_id(0);
  v.set_md_uuid("0a1b2c3d:00000000:00000000:00000001");
  v.set_dg_id(4);
  v.set_capacity(1ULL << 39);
  g.set_capacity(1ULL << 40);
  // Unknown fields at the top of the file and inside a map value.
  unknown(md)->AddVarint(3, 1);
  unknown(g)->AddLengthDelimited(6, "z");

  const std::string file = stable_bytes(md);
  zmapi::MDConfig loaded;
  ASSERT_TRUE(loaded.ParseFromString(file));
  EXPECT_EQ(stable_bytes(loaded), file);
  EXPECT_EQ(loaded.pd_map().at(32).part_table(), std::string("\x00\xff\x80\x01", 4));
  EXPECT_EQ(loaded.pd_map().at(33).dg_id(), -1);

  // Deleting a group rewrites the rest unchanged.
  loaded.mutable_dg_map()->erase(4);
  // Erasing the group and its drive removes the group's unknown field along with the group, while
  // drive 33 and the top-level unknown field remain.
  loaded.mutable_pd_map()->erase(32);
  zmapi::MDConfig rest;
  ASSERT_TRUE(rest.ParseFromString(stable_bytes(loaded)));
  EXPECT_EQ(rest.pd_map().size(), 1u);
  EXPECT_EQ(rest.pd_map().at(33).id(), 33);
  // Only the unknown field planted on the top-level message is still there.
  EXPECT_EQ(unknown_of(rest).field_count(), 1);
}

}  // namespace
