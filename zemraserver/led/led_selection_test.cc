// Choosing the LED configuration files of this machine.
#include "zemraserver/led/led_selection.h"

#include <gtest/gtest.h>

#include "hostsim/testing.h"
#include "hostsim/win_wmi.h"
#include "zemraserver/common/log_capture.h"
#include "zemraserver/led/led_test_env.h"

namespace zemra {
namespace {

using hostsim::json;

// Each case builds a fresh simulated machine and opens a new handle on it against the shared
// install folder.
class LedSelection : public ::testing::Test {
 protected:
  // A `sku` below zero leaves the simulated SKU byte unset.
  void make_host(const std::string& manufacturer, const std::string& model,
                 const std::string& brand = "Simulated CPU @ 3.00GHz", int sku = -1) {
    json m = hostsim::basic_machine();
    hostsim::set_system_identity(m, manufacturer, model, "A01", "2.3.4");
    m["cpu"]["brand"] = brand;
    if (sku >= 0) hostsim::set_cpu_sku(m, static_cast<uint8_t>(sku));
    // The handle is dropped before the host that it was opened on.
    handle_.reset();
    host_.reset();  // the previous host stops being current first
    host_ = std::make_unique<hostsim::ScopedHost>(m);
    handle_ = open_zemra_interface();
  }
  // The product file, or the result when none.
  std::string product() {
    std::string path;
    int rc = find_led_config(handle_, &path, false);
    if (rc != 0) return std::to_string(rc);
    // The extra 1 skips the separator after the root.
    return path.substr(dir_.root().size() + 1);
  }

  ledtest::InstallDir dir_;
  std::unique_ptr<hostsim::ScopedHost> host_;
  std::shared_ptr<ZemraHandle> handle_;
};

TEST_F(LedSelection, ManufacturerAndVendorFolderMatchExactly) {
  dir_.write("vendor.yaml", "vendors:\n  Dell: [Dell Inc.]\n  acme: [ACME, ACME Corp]\n");
  dir_.write("Dell/default.yaml", "vendor: x\n");
  dir_.write("acme/default.yaml", "vendor: x\n");
  struct Case {
    const char* manufacturer;
    int rc;
  };
  // Only exact, case-sensitive entries in a vendor's list succeed; every other manufacturer gets
  // -2 and the info message.
  const Case cases[] = {{"ACME Corp", 0}, {"ACME", 0}, {"acme corp", -2}, {"ACME Corp ", -2},
                        {"Dell Inc.", 0}, {"DELL INC.", -2}};
  for (const auto& c : cases) {
    make_host(c.manufacturer, "R1");
    testing::LogCapture logs;
    std::string path;
    // `want_default` is true here, so the vendor folder only needs default.yaml.
    EXPECT_EQ(find_led_config(handle_, &path, true), c.rc) << c.manufacturer;
    if (c.rc != 0) {
      EXPECT_TRUE(logs.has(spdlog::level::info,
                           std::string("Not a LED supported vendor \"") + c.manufacturer + "\""));
    }
  }
  // A folder that differs from its key only in case is not found.
  dir_.write("vendor.yaml", "vendors:\n  ACME: [ACME Corp]\n");
  make_host("ACME Corp", "R1");
  std::string path;
  // The vendor key "ACME" has no folder "acme" to match, so the result is -2 and `path` stays
  // empty.
  EXPECT_EQ(find_led_config(handle_, &path, true), -2);
  EXPECT_EQ(path, "");
}

TEST_F(LedSelection, ProductFileByName) {
  dir_.write("vendor.yaml", "vendors:\n  v: [V]\n");
  dir_.write("v/default.yaml", "");
  dir_.write("v/R750.yaml", "");
  dir_.write("v/R7500.yaml", "");
  dir_.write("v/T40.yaml.old", "");
  dir_.write("v/notes.txt", "");
  // "T4" fails because the part "T40" does not occur in "T4"; notes.txt has no ".yaml" in its
  // name.
  const std::pair<const char*, const char*> cases[] = {
      {"PowerEdge R750", "v/R750.yaml"},
      {"PowerEdge R7500", "v/R750.yaml"},  // the name part is a substring
      {"T40", "v/T40.yaml.old"},
      {"T4", "-2"},
      {"notes", "-2"},
  };
  for (auto [model, want] : cases) {
    make_host("V", model);
    EXPECT_EQ(product(), want) << model;
  }
  // The empty part before ".yaml" occurs in any product name.
  dir_.write("v/.yaml", "");
  make_host("V", "anything");
  EXPECT_EQ(product(), "v/.yaml");
}

TEST_F(LedSelection, DefaultFileNeedsTheProductNameToo) {
  dir_.write("vendor.yaml", "vendors:\n  v: [V]\n");
  dir_.write("v/default.yaml", "");
  make_host("V", "R1");
  // The skip lets the manufacturer query through and fails the following product-name query, so
  // even the default lookup returns -1.
  host_->get()->faults().add({.op = "ExecQuery", .target = "Win32_ComputerSystem",
                              .mode = hostsim::FaultMode::kImmediate, .error = 0x80041003u,
                              .count = 1, .skip = 1});
  testing::LogCapture logs;
  std::string path;
  EXPECT_EQ(find_led_config(handle_, &path, true), -1);
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "Query for operating system name failed.. Error code = 0x80041003"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to get sysinfo product_name error: "));
  // The failed query still leaves COM uninitialized and no WMI objects alive.
  EXPECT_EQ(hostsim::wmi_com_depth(), 0);
  EXPECT_EQ(hostsim::wmi_live_objects(), 0);
  std::remove((dir_.root() + "/v/default.yaml").c_str());
  // The fault is used up, so now only the missing default.yaml gives -2.
  EXPECT_EQ(find_led_config(handle_, &path, true), -2);
}

TEST_F(LedSelection, EveryWmiStepFailureIsAFailedRead) {
  const std::pair<const char*, const char*> steps[] = {
      {"CoInitializeEx", "Failed to initialize COM library. Error code = 0x80041003"},
      {"CoInitializeSecurity", "Failed to initialize security. Error code = 0x80041003"},
      {"CoCreateInstance", "Failed to create IWbemLocator object. Error code = 0x80041003"},
      {"ConnectServer", "Could not connect. Error code = 0x80041003"},
      {"CoSetProxyBlanket", "Could not set proxy blanket. Error code = 0x80041003"},
      {"ExecQuery", "Query for operating system name failed.. Error code = 0x80041003"},
  };
  // Each COM or WMI step in turn fails once; every one gives -1, its own message and a fully
  // unwound session.
  for (auto [step, text] : steps) {
    make_host("V", "R1");
    host_->get()->faults().add({.op = step, .target = "", .mode = hostsim::FaultMode::kImmediate,
                                .error = 0x80041003u, .count = 1});
    testing::LogCapture logs;
    std::string v = "unchanged";
    EXPECT_EQ(get_sysinfo(&v, "bios_version"), -1) << step;
    // A failed read leaves the caller's string untouched.
    EXPECT_EQ(v, "unchanged");
    EXPECT_TRUE(logs.has(spdlog::level::err, text)) << step;
    EXPECT_EQ(hostsim::wmi_com_depth(), 0) << step;
    EXPECT_EQ(hostsim::wmi_live_objects(), 0) << step;
  }
}

TEST_F(LedSelection, IdentityAttributes) {
  make_host("V", "Model X");
  const std::pair<const char*, const char*> cases[] = {
      {"sys_vendor", "V"}, {"product_name", "Model X"}, {"product_version", "A01"},
      {"bios_version", "2.3.4"}, {"Name", "ZEMRA-SIM"}, {"NoSuchProperty", ""}};
  for (auto [attr, want] : cases) {
    std::string v;
    EXPECT_EQ(get_sysinfo(&v, attr), 0) << attr;
    EXPECT_EQ(v, want) << attr;
  }
}

TEST_F(LedSelection, SkuWords) {
  const std::pair<int, const char*> cases[] = {
      {0xC0, "xcc"}, {0x40, "mcc"}, {0xC1, "none"}, {0x00, "none"}, {0xFF, "none"}, {-1, "none"}};
  for (auto [sku, want] : cases) {
    make_host("V", "R", "cpu", sku);
    std::string w;
    EXPECT_EQ(get_cpu_sku(handle_, &w), 0);
    EXPECT_EQ(w, want) << sku;
  }
}

// Only the vendor list is shared; each test writes its own vendor folder.
class LedIndex : public LedSelection {
 protected:
  void SetUp() override {
    dir_.write("vendor.yaml", "vendors:\n  v: [V]\n");
  }
};

TEST_F(LedIndex, ConditionsPickTheEntry) {
  dir_.write("v/R7/index.yaml", R"(
index:
  first:
    sysinfo: {product_name: "R7"}
  second:
    sysinfo: {product_name: "R7.*", bios_version: "2\\..*"}
    cpu_sku: xcc
    cpu_gen: " ?Xeon.*Gold.*"
  third:
    cpu_sku: XCC
  fourth:
    other: 1
)");
  // "first" fails because "R7" must match all of "R7 Rack"; "second" holds with every condition.
  // With 0x40 it fails on the SKU, "third" never matches, and "fourth" has only an ignored key.
  make_host("V", "R7 Rack", "Xeon(R) Gold 6338", 0xC0);
  EXPECT_EQ(product(), "v/R7/second.yaml");
  make_host("V", "R7 Rack", "Xeon(R) Gold 6338", 0x40);
  EXPECT_EQ(product(), "v/R7/fourth.yaml");  // third never matches: words are lower case
  make_host("V", "R7 Rack", "  Xeon(R) Gold 6338", 0xC0);
  // " ?" allows one leading space, not two.
  EXPECT_EQ(product(), "v/R7/fourth.yaml");  // the brand must match whole
}

TEST_F(LedIndex, TheFirstMatchingFolderDecides) {
  dir_.mkdir("v/R7");
  dir_.write("v/R750.yaml", "");
  // "R750" contains the folder name "R7", and the test expects that folder to decide, so a missing
  // index gives -2 instead of falling back to R750.yaml.
  make_host("V", "R750");
  testing::LogCapture logs;
  EXPECT_EQ(product(), "-2");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Missing index.yaml in "));
  dir_.write("v/R7/index.yaml", "index:\n  a: {sysinfo: {product_name: nothing}}\n");
  EXPECT_EQ(product(), "-2");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "No matched LED config in "));
}

TEST_F(LedIndex, DotEntriesTakeNoPart) {
  // The vendor folder's own index would match everything through ".".
  dir_.write("v/index.yaml", "index:\n  any: {other: 1}\n");
  // No remaining entry name occurs in "R7.5", so the result is -2.
  make_host("V", "R7.5");
  EXPECT_EQ(product(), "-2");
}

TEST_F(LedIndex, MalformedIndexes) {
  struct Case {
    const char* text;
    int rc;
    const char* log;
  };
  // An empty or null entry is an attribute error; "(" is an invalid pattern; a list where text is
  // expected and an unterminated flow map throw, giving -5.
  const Case cases[] = {
      {"other: 1\n", -22, "Invalid index.yaml header format in "},
      {"index: [a, b]\n", -22, "Invalid index.yaml index format in "},
      {"index:\n  a: {}\n  b: {other: 1}\n", -22, "Invalid index.yaml attribute format in "},
      {"index:\n  a:\n  b: {other: 1}\n", -22, "Invalid index.yaml attribute format in "},
      {"index:\n  a: {cpu_gen: \"(\"}\n", -5, "Failed to parse "},
      {"index:\n  a: {sysinfo: {product_name: [x]}}\n", -5, "Failed to parse "},
      {"index: {a: [\n", -5, "Failed to parse "},
  };
  make_host("V", "R7");
  for (const auto& c : cases) {
    dir_.write("v/R7/index.yaml", c.text);
    testing::LogCapture logs;
    EXPECT_EQ(product(), std::to_string(c.rc)) << c.text;
    EXPECT_TRUE(logs.has(c.log)) << c.text;
  }
}

TEST_F(LedIndex, AnUnreadableAttributeIsMalformed) {
  dir_.write("v/R7/index.yaml", "index:\n  a: {sysinfo: {bios_version: \".*\"}}\n");
  make_host("V", "R7");
  // Manufacturer and model are read first; the BIOS query fails.
  host_->get()->faults().add({.op = "ExecQuery", .target = "Win32_BIOS",
                              .mode = hostsim::FaultMode::kImmediate, .error = 0x80041001u,
                              .count = 1});
  testing::LogCapture logs;
  // The unreadable BIOS attribute makes the whole index malformed, -22.
  EXPECT_EQ(product(), "-22");
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Failed to get sysinfo attr bios_version, "));
}

TEST_F(LedSelection, UnreadableFoldersAndFiles) {
  // A list under "vendors" cannot become a map, so the result is -5.
  dir_.write("vendor.yaml", "vendors: [a]\n");
  make_host("V", "R");
  testing::LogCapture logs;
  std::string path;
  EXPECT_EQ(find_led_config(handle_, &path, true), -5);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to parse "));

  dir_.write("vendor.yaml", "vendors:\n  v: [V]\n");
  dir_.write("v/R.yaml", "");
  host_->get()->faults().add({.op = "FindFirstFile", .target = "/v/", .mode = hostsim::FaultMode::kImmediate,
                              .error = 5, .count = 1});
  // Listing the vendor folder fails with error 5, which is returned as -5.
  EXPECT_EQ(find_led_config(handle_, &path, false), -5);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "/v: 5"));
  host_->get()->faults().add({.op = "GetFileAttributes", .target = "/v/R.yaml",
                              .mode = hostsim::FaultMode::kImmediate, .error = 5, .count = 1});
  // The only product file cannot be stat'ed and is skipped, leaving -2.
  EXPECT_EQ(find_led_config(handle_, &path, false), -2);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Failed to stat "));

  std::filesystem::remove_all(dir_.root());
  // With the root gone, the missing vendor list gives -2.
  EXPECT_EQ(find_led_config(handle_, &path, true), -2);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Missing vendor list in "));
}

}  // namespace
}  // namespace zemra
