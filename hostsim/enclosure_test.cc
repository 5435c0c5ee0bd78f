// Folder listings, WMI classes and the baseboard controller of the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostsim/enclosure.h"
#include "hostsim/handles.h"
#include "hostsim/machine.h"
#include "hostsim/testing.h"
#include "hostsim/win_find.h"
#include "hostsim/win_wmi.h"

namespace hostsim {
namespace {

using namespace win;

// Expects "." and ".." first, then byte order regardless of type: B (0x42) < _ (0x5F) < a (0x61) <
// b (0x62), so index 5 is the folder "b" and index 4 the file "a.yaml".
TEST(FindFiles, DotEntriesFirstThenByteOrder) {
  ScopedHost host;
  auto dir = host.dir() / "listing";
  std::filesystem::create_directories(dir / "b");
  for (const char* n : {"a.yaml", "B.yaml", "_x"}) std::ofstream(dir / n) << "x";
  // Taken before the search, so the comparison after FindClose shows the search handle was
  // released.
  size_t handles = open_handle_count();
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((dir.string() + "/*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  std::vector<bool> dirs;
  do {
    names.push_back(fd.cFileName);
    dirs.push_back(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  } while (FindNextFileA(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(open_handle_count(), handles);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B.yaml", "_x", "a.yaml", "b"}));
  EXPECT_TRUE(dirs[5]);
  EXPECT_FALSE(dirs[4]);

  // A missing folder inside a search pattern answers ERROR_PATH_NOT_FOUND, while the attributes of
  // the missing name itself answer ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(FindFirstFileA((dir.string() + "/none/*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA((dir / "none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Fails any FindFirstFile whose target contains "listing" with error 5 (ERROR_ACCESS_DENIED),
  // once only, since count is 1.
  host->faults().add({.op = "FindFirstFile", .target = "listing", .mode = FaultMode::kImmediate,
                      .error = 5, .count = 1});
  EXPECT_EQ(FindFirstFileA((dir.string() + "/*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The Manufacturer of every instance of a class, in order.
std::vector<std::string> manufacturers(const char16_t* cls, HRESULT* hr_out) {
  std::vector<std::string> out;
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &p),
            S_OK);
  auto* loc = static_cast<IWbemLocator*>(p);
  IWbemServices* svc = nullptr;
  BSTR ns = SysAllocString(u"ROOT\\CIMV2");
  EXPECT_EQ(loc->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &svc), S_OK);
  SysFreeString(ns);
  std::u16string q = std::u16string(u"SELECT * FROM ") + cls;
  BSTR lang = SysAllocString(u"WQL"), query = SysAllocString(q.c_str());
  IEnumWbemClassObject* en = nullptr;
  *hr_out = svc->ExecQuery(lang, query, 0, nullptr, &en);
  SysFreeString(lang);
  SysFreeString(query);
  // For an unknown class ExecQuery leaves no enumerator, so only the result code reaches the
  // caller and the list stays empty.
  if (en) {
    IWbemClassObject* o = nullptr;
    ULONG got = 0;
    while (SUCCEEDED(en->Next(WBEM_INFINITE, 1, &o, &got)) && got == 1) {
      VARIANT v;
      VariantInit(&v);
      // A value that is not text is recorded as its variant type in angle brackets; a null
      // Manufacturer has VT_NULL (1) and shows as "<1>".
      if (SUCCEEDED(o->Get(u"Manufacturer", 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR)
        out.push_back(utf16_to_utf8(v.bstrVal));
      else
        out.push_back("<" + std::to_string(v.vt) + ">");
      VariantClear(&v);
      o->Release();
    }
    en->Release();
  }
  svc->Release();
  loc->Release();
  // Balances CoInitializeEx; the Wmi test then expects COM to be uninitialized.
  CoUninitialize();
  return out;
}

TEST(Wmi, ClassesOfTheDescription) {
  json m = basic_machine();
  set_wmi_class(m, "ROOT\\CIMV2", "Win32_ComputerSystem",
                json::array({{{"Manufacturer", "First"}}, {{"Manufacturer", nullptr}}, {{"Manufacturer", "Last"}}}));
  ScopedHost host(m);
  HRESULT hr = E_FAIL;
  // The lower-case class name still finds the class, instances keep the order given, and the null
  // one appears as "<1>".
  EXPECT_EQ(manufacturers(u"win32_computersystem", &hr), (std::vector<std::string>{"First", "<1>", "Last"}));
  EXPECT_EQ(hr, S_OK);
  // Win32_BIOS was never set on this machine, so the query is refused as an invalid class.
  EXPECT_TRUE(manufacturers(u"Win32_BIOS", &hr).empty());
  EXPECT_EQ(hr, WBEM_E_INVALID_CLASS);
  // Every object manufacturers() obtained was released and its CoInitializeEx undone.
  EXPECT_EQ(wmi_com_depth(), 0);
  EXPECT_EQ(wmi_live_objects(), 0);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &p),
            CO_E_NOTINITIALIZED);
}

TEST(Bmc, AnswersAndRecords) {
  json m = basic_machine();
  add_bmc(m, {{"server_type", 0x31}, {"device_id", 0x21}});
  add_bmc_bay(m, "0000:5e:01.2", 3, 9);
  ScopedHost host(m);
  // The first response data byte is the device_id 0x21 given to add_bmc.
  EXPECT_EQ(bmc_request(*host, 0x06, 0x01, 0, 0x20, {}).data.at(0), 0x21);
  auto type = bmc_request(*host, 0x06, 0x59, 0, 0x20, {0, 0xDD, 2, 0});
  // Byte 10 of this answer carries the server_type 0x31 given to add_bmc.
  EXPECT_EQ(type.data.at(10), 0x31);
  // The last two bytes name drive 0000:5e:01.2 as bus 0x5e and device 1 with function 2 packed as
  // (1 << 3) | 2; answer bytes 7 and 8 return bay 3 and slot 9 from add_bmc_bay.
  auto bay = bmc_request(*host, 0x30, 0xD5, 0, 0x20, {1, 0x37, 6, 0, 0, 0, 0x5e, (1 << 3) | 2});
  EXPECT_EQ(bay.completion_code, 0);
  EXPECT_EQ(bay.data.at(7), 3);
  EXPECT_EQ(bay.data.at(8), 9);
  // The wrong type byte is refused.
  EXPECT_EQ(bmc_request(*host, 0x30, 0xD5, 0, 0x20, {1, 0x17, 6, 0, 0, 0, 0x5e, 0x0a}).completion_code, 0xC9);
  // Bytes 8 and 9 name bay 3 and slot 9, and byte 10 the state 0x0A that bmc_drive_state reads
  // back.
  std::vector<uint8_t> set(20, 0);
  set[1] = 0x34, set[2] = 0x0E, set[6] = 0x0E, set[8] = 3, set[9] = 9, set[10] = 0x0A;
  EXPECT_EQ(bmc_request(*host, 0x30, 0xD5, 0, 0x20, set).completion_code, 0);
  EXPECT_EQ(bmc_drive_state(*host, 3, 9), 0x0A);
  // Slot 8 of bay 3 was never set, so it reads as -1.
  EXPECT_EQ(bmc_drive_state(*host, 3, 8), -1);
  // All five requests are journalled, the refused one included.
  EXPECT_EQ(host->journal().entries("IpmiRequest").size(), 5u);
}

}  // namespace
}  // namespace hostsim
