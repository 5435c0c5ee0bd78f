#include <gtest/gtest.h>

#include <fstream>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/win.h"
#include "hostsim/win_setupapi.h"

namespace hostsim {
namespace {

using namespace win;

TEST(Faults, SkipCountAndTarget) {
  ScopedHost host;
  host->faults().add({"WriteFile", "a.conf", FaultMode::kImmediate, 5, 2, 1});
  EXPECT_FALSE(host->faults().check("WriteFile", "/x/a.conf"));  // skipped
  EXPECT_FALSE(host->faults().check("WriteFile", "/x/b.conf"));  // other target
  EXPECT_FALSE(host->faults().check("ReadFile", "/x/a.conf"));   // other op
  EXPECT_TRUE(host->faults().check("WriteFile", "/x/a.conf"));
  EXPECT_TRUE(host->faults().check("WriteFile", "/x/a.conf.tmp"));
  EXPECT_FALSE(host->faults().check("WriteFile", "/x/a.conf"));  // used up
}

TEST(Faults, RulesFileIsReadWhenItChanges) {
  ScopedHost host;
  EXPECT_FALSE(host->faults().check("CreateProcess", "dmsetup"));
  std::ofstream(host.dir() / "faults.json")
      << R"({"rules":[{"op":"CreateProcess","target":"dmsetup","count":-1,"error":2}]})";
  for (int i = 0; i < 3; ++i) {
    auto r = host->faults().check("CreateProcess", "dmsetup create x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 2u);
  }
}

TEST(Journal, SharedByProcessesThroughTheFile) {
  ScopedHost host;
  host->journal().record("Test", {{"k", 1}});
  auto other = Host::open(host.dir());  // a second process's view
  other->journal().record("Test", {{"k", 2}});
  auto all = Journal::read_file(host.dir() / "journal.jsonl");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["k"], 2);
  EXPECT_EQ(host->journal().entries("Test").size(), 1u);
}

TEST(Host, OpenWithoutMachineFails) {
  ScopedHost host;
  EXPECT_THROW(Host::open(host.dir() / "nothing"), std::runtime_error);
}

TEST(Host, CreateMakesSparseBackingFiles) {
  json m = basic_machine();
  add_nvme_drive(m, 0, uint64_t{1} << 30);
  add_nvme_drive(m, 1, uint64_t{1} << 30);
  ScopedHost host(m);
  EXPECT_EQ(std::filesystem::file_size(host.dir() / "disks/nvme1.img"), uint64_t{1} << 30);
}

TEST(SetupApi, PropertiesAndDetail) {
  ScopedHost host(basic_machine());
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  DEVPROPTYPE type = 0;
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_MatchingDeviceId, &type,
                                         nullptr, 0, &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(need, (std::string("root\\zemraworx\\virtual-nvme").size() + 1) * 2);
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_PDOName, &type, nullptr, 0,
                                         &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  SP_DEVICE_INTERFACE_DATA iface{};
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
  EXPECT_EQ(iface.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> buf(need);
  auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  d->cbSize = sizeof *d;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, d, need, nullptr, nullptr));
  EXPECT_EQ(utf16_to_utf8(d->DevicePath), kVnvmeInterfacePath);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST(Win, PipeEndsAtLastWriterAndTextReplacement) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  CloseHandle(w);
  char buf[8];
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(r);
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace hostsim
