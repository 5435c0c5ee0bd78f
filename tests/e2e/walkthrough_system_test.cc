// The README's walk-through, run with the real zemractl against the real
// zemra_server on a simulated host with four NVMe drives: build a RAID5 with
// a hot spare and a virtual drive, look at every object as a table and as
// JSON, read the events, delete it all again; and the interactive creation
// answered line by line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostsim/enclosure.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "tests/server_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kDriveBytes = 2ull << 30;
// The kernel driver keeps 64 MiB of every drive for itself.
constexpr uint64_t kPdBytes = kDriveBytes - (64ull << 20);

std::string nqn(int i) { return "nqn.2024-01.io.zemra:sim:nvme" + std::to_string(i); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The cells of a box-drawn table, heading row first; border lines skipped.
std::vector<std::vector<std::string>> table_cells(const std::string& text) {
  static const std::string bar = "\xe2\x94\x82";  // the vertical line
  static const std::string rule = "\xe2\x94\x80";  // the horizontal line
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines_of(text)) {
    if (l.rfind(bar, 0) != 0 || l.find(rule) != std::string::npos) continue;
    std::vector<std::string> cells;
    size_t at = bar.size();
    for (size_t next; (next = l.find(bar, at)) != std::string::npos; at = next + bar.size())
      cells.push_back(trim(l.substr(at, next - at)));
    rows.push_back(cells);
  }
  return rows;
}

struct Outcome {
  int status = -1;  // the exit status as a shell sees it
  std::string out, err;
};

class Walkthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zemra_walk_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    json m = hostsim::basic_machine(4);
    for (int i = 0; i < 4; ++i) hostsim::add_nvme_drive(m, i, kDriveBytes);
    // The machine of `zemra-hostsim create --nvme 4`: drive-bay LEDs and the
    // system identity, a GPU in TCC mode with hardware scheduling on, the
    // kernel driver's DMA pool.
    hostsim::add_enclosure(m);
    m["gpus"] = json::array({{{"driver_model", "TCC"}}});
    m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 2;
    if (!m.contains("dma")) m["dma"] = {{"nodes", json::array({0})}};
    auto host = hostsim::Host::create(root_ / "host", m);
    // The install folder as scripts/run lays it out, with the LED
    // configuration of the simulated server's drive bays.
    const fs::path install = zemra_test::make_install_folder(root_);
    fs::create_directories(install / "led_conf");
    hostsim::write_led_conf_folder(host->machine(), install / "led_conf");
    fs::copy_file(fs::path(ZEMRA_SOURCE_DIR) / "l10n" / "en-us.json",
                  install / "l10n" / "en-us.json");
    port_ = zemra_test::free_port();
    server_ = zemra_test::start_server(root_, {"debug", "-p", std::to_string(port_)});
    // Until the service is ready the data requests answer 14.
    Outcome r;
    for (int i = 0; i < 300 && r.status != 0; ++i) {
      if (i) std::this_thread::sleep_for(100ms);
      r = ctl({"list", "dg"});
    }
    ASSERT_EQ(r.status, 0) << "service not ready: " << r.err
                           << slurp(install / "logs" / "zemra_server.log");
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }

  // zemractl with `args` and the service's port; standard input is `input`
  // (a file, so not a terminal), the local time zone UTC.
  Outcome ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), ZEMRACTL_BIN_PATH);
    args.push_back("--daemon-port");
    args.push_back(std::to_string(port_));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string in = (root_ / "ctl.in").string(), out = (root_ / "ctl.out").string(),
                      err = (root_ / "ctl.err").string();
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    const std::string pf = (root_ / "pf").string(), host = (root_ / "host").string();
    const std::string cwd = root_.string();
    zemra_test::Proc p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::setenv("ProgramFiles", pf.c_str(), 1);
      ::setenv("ZEMRA_HOST", host.c_str(), 1);
      ::setenv("TZ", "UTC", 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      const int fds[3] = {::open(in.c_str(), O_RDONLY),
                          ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                          ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
      for (int i = 0; i < 3; ++i) ::dup2(fds[i], i);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome r;
    r.status = p.wait(120s);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // The "Result" of a command's JSON record; the command must succeed.
  json result_of(std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    const Outcome r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    if (doc.is_discarded()) return json();
    EXPECT_EQ(doc["ErrorCode"], 0);
    EXPECT_EQ(doc["ErrorMessage"], "");
    return doc["Result"];
  }

  // Runs one creating command of the walk-through: exit 0, the summary line
  // and the object lines on standard error, at most progress dots on
  // standard output.
  void create(const std::vector<std::string>& args, const std::string& expected_err) {
    const Outcome r = ctl(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_EQ(r.err, expected_err);
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](char c) { return c == '.'; }))
        << r.out;
  }

  void build_raid5() {
    create({"create", "pd", nqn(0), nqn(1), nqn(2), nqn(3)},
           "Create physical drive successfully.\n"
           "Create physical drive PD0 (nqn.2024-01.io.zemra:sim:nvme0) successfully.\n"
           "Create physical drive PD1 (nqn.2024-01.io.zemra:sim:nvme1) successfully.\n"
           "Create physical drive PD2 (nqn.2024-01.io.zemra:sim:nvme2) successfully.\n"
           "Create physical drive PD3 (nqn.2024-01.io.zemra:sim:nvme3) successfully.\n");
    create({"create", "dg", "RAID5", "0", "1", "2"},
           "Create drive group successfully.\nCreate drive group DG0 successfully.\n");
  }

  fs::path root_;
  int port_ = 0;
  zemra_test::Proc server_;
};

TEST_F(Walkthrough, BuildListDescribeAndDeleteARaid5) {
  build_raid5();
  create({"edit", "pd", "3", "hotspare", "0"},
         "Edit physical drive successfully.\nEdit physical drive PD3 successfully.\n");
  create({"create", "vd", "0", "1GB"},
         "Create virtual drive successfully.\nCreate virtual drive DG0/VD0 successfully.\n");

  // Physical drives: three members online, the spare of DG0 in no group.
  const json pds = result_of({"list", "pd"});
  ASSERT_EQ(pds.size(), 4u) << pds.dump(2);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& d = pds[i];
    EXPECT_EQ(d["PdId"], i);
    EXPECT_EQ(d["Guid"], nqn(i));
    EXPECT_EQ(d["Capacity"], kPdBytes);
    EXPECT_EQ(d["SlotId"], std::to_string(i));
    EXPECT_EQ(d["DgId"], i < 3 ? "0" : "N/A");
    EXPECT_EQ(d["State"], i < 3 ? "ONLINE" : "HOTSPARE");
    EXPECT_EQ(d["Progress"], "");
  }
  Outcome r = ctl({"list", "pd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "List physical drive successfully.\n");
  auto cells = table_cells(r.out);
  ASSERT_EQ(cells.size(), 5u) << r.out;
  EXPECT_EQ(cells[0], (std::vector<std::string>{"PD ID (4)", "DG ID", "DEVICE PATH", "NQN/WWID",
                                                "MODEL", "CAPACITY", "SLOT ID", "NUMA NODE",
                                                "STATE"}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& row = cells[i + 1];
    ASSERT_EQ(row.size(), 9u);
    EXPECT_EQ(row[0], std::to_string(i));
    EXPECT_EQ(row[1], i < 3 ? "0" : "N/A");
    EXPECT_EQ(row[2], pds[i]["Devpath"].get<std::string>());
    EXPECT_EQ(row[3], nqn(i));
    EXPECT_EQ(row[5], "2.1 GB");
    EXPECT_EQ(row[8], i < 3 ? "ONLINE" : "HOTSPARE");
  }
  // The spare says whom it serves.
  const json spare = result_of({"describe", "pd", "3"});
  EXPECT_EQ(spare["GUID"], nqn(3));
  EXPECT_EQ(spare["State"], "HOTSPARE");
  EXPECT_EQ(spare["Attributes"]["hotspare"], "0");
  EXPECT_EQ(spare["SMARTLog"].size(), 22u);

  // The drive group: RAID5 of three, two drives of data, one virtual drive.
  const json dgs = result_of({"list", "dg"});
  ASSERT_EQ(dgs.size(), 1u) << dgs.dump(2);
  const json& dg = dgs[0];
  EXPECT_EQ(dg["DgId"], 0);
  EXPECT_EQ(dg["Mode"], "RAID5");
  EXPECT_EQ(dg["VdNum"], 1);
  EXPECT_EQ(dg["State"], "OPTIMAL");
  const uint64_t capacity = dg["Capacity"], free_bytes = dg["Free"], used = dg["Used"];
  EXPECT_EQ(capacity, 2 * kPdBytes);
  EXPECT_EQ(free_bytes + used, capacity);
  r = ctl({"list", "dg"});
  EXPECT_EQ(r.status, 0);
  cells = table_cells(r.out);
  ASSERT_EQ(cells.size(), 2u) << r.out;
  EXPECT_EQ(cells[0], (std::vector<std::string>{"DG ID", "MODE", "VD NUM", "CAPACITY", "FREE",
                                                "USED", "STATE"}));
  EXPECT_EQ(cells[1], (std::vector<std::string>{"0", "RAID5", "1", "4.2 GB", "3.2 GB", "1.0 GB",
                                                "OPTIMAL"}));

  const json desc = result_of({"describe", "dg", "0"});
  EXPECT_EQ(desc["DgId"], 0);
  EXPECT_EQ(desc["Mode"], "RAID5");
  EXPECT_EQ(desc["Capacity"], capacity);
  EXPECT_EQ(desc["Free"], free_bytes);
  EXPECT_EQ(desc["Used"], used);
  EXPECT_EQ(desc["State"], "OPTIMAL");
  EXPECT_EQ(desc["PdIds"], json::array({0, 1, 2}));
  EXPECT_EQ(desc["NumOfVds"], 1);
  EXPECT_EQ(desc["Attrs"]["rebuild_speed"], "high");
  r = ctl({"describe", "dg", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Describe drive group successfully.\n");
  EXPECT_EQ(r.out,
            "DG ID:              0\n"
            "Mode:               RAID5\n"
            "Capacity:           4.2 GB (" + std::to_string(capacity) + " B)\n"
            "Free Space:         3.2 GB (" + std::to_string(free_bytes) + " B)\n"
            "Used Space:         1.0 GB (" + std::to_string(used) + " B)\n"
            "State:              OPTIMAL\n"
            "PD IDs:             [0 1 2]\n"
            "Number of VDs:      1\n"
            "Attributes:         \n"
            "                    rebuild_speed = high\n");

  // The virtual drive: 1 GB, rounded up to whole blocks, inside the used space.
  const json vds = result_of({"list", "vd"});
  ASSERT_EQ(vds.size(), 1u) << vds.dump(2);
  const json& vd = vds[0];
  EXPECT_EQ(vd["VdId"], 0);
  EXPECT_EQ(vd["DgId"], 0);
  EXPECT_EQ(vd["State"], "OPTIMAL");
  EXPECT_EQ(vd["Exported"], false);
  const uint64_t vd_size = vd["Size"];
  EXPECT_EQ(vd_size % 4096, 0u);
  EXPECT_GE(vd_size, 1000000000u);
  EXPECT_LT(vd_size, 1000000000u + (1u << 20));
  EXPECT_GE(used, vd_size);
  EXPECT_FALSE(vd["DevPath"].get<std::string>().empty());
  r = ctl({"list", "vd"});
  EXPECT_EQ(r.status, 0);
  cells = table_cells(r.out);
  ASSERT_EQ(cells.size(), 2u) << r.out;
  EXPECT_EQ(cells[0], (std::vector<std::string>{"VD ID", "DG ID", "SIZE", "DEVICE PATH", "STATE",
                                                "EXPORTED"}));
  EXPECT_EQ(cells[1], (std::vector<std::string>{"0", "0", "1.0 GB",
                                                vd["DevPath"].get<std::string>(), "OPTIMAL",
                                                "No"}));

  // The events of the creation, oldest first, the same lines in both forms.
  const json events = result_of({"list", "event"});
  ASSERT_TRUE(events.is_array());
  std::vector<std::string> messages;
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC\]\[INFO\] (.*))");
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    EXPECT_EQ(e["Severity"], "INFO") << e.dump();
    if (i) {
      const json& p = events[i - 1];
      EXPECT_TRUE(p["Epoch"] < e["Epoch"] || (p["Epoch"] == e["Epoch"] && p["Id"] < e["Id"]))
          << p.dump() << " before " << e.dump();
    }
    std::smatch m;
    const std::string msg = e["Message"];
    ASSERT_TRUE(std::regex_match(msg, m, line)) << msg;
    messages.push_back(m[1]);
  }
  auto count = [&](const std::string& text) {
    return std::count(messages.begin(), messages.end(), text);
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(count("Physical Drive " + std::to_string(i) + " has been created."), 1) << i;
    EXPECT_EQ(count("Physical Drive " + std::to_string(i) +
                    " state has transitioned from unconfigured good to online."),
              i < 3 ? 1 : 0)
        << i;
  }
  EXPECT_EQ(count("Drive Group 0 has been created."), 1);
  EXPECT_EQ(count("Virtual Drive 0 of Drive Group 0 has been created."), 1);
  auto index = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  EXPECT_LT(index("Drive Group 0 has been created."),
            index("Virtual Drive 0 of Drive Group 0 has been created."));
  for (const json& e : events) {
    if (e["Message"].get<std::string>().find("has been created.") != std::string::npos) {
      EXPECT_TRUE(e["EventType"] == 10007 || e["EventType"] == 20009 || e["EventType"] == 30002)
          << e.dump();
    }
  }
  r = ctl({"list", "event"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "List event successfully.\n");
  std::string expected_lines;
  for (const json& e : events) expected_lines += e["Message"].get<std::string>() + "\n";
  EXPECT_EQ(r.out, expected_lines);

  // A group that still holds a virtual drive is not deleted.
  r = ctl({"delete", "dg", "0"});
  EXPECT_EQ(r.status, 1001 & 0xff);
  EXPECT_EQ(r.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG0 failed: DG0 still has 1VD(s)\n");

  // Deleting asks for no confirmation: the commands run as typed.
  r = ctl({"delete", "vd", "0", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Delete virtual drive successfully.\nDelete virtual drive DG0/VD0 successfully.\n");
  r = ctl({"list", "vd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "List virtual drive successfully.\nNo VDs can be listed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(result_of({"list", "vd"}), json::array());
  EXPECT_EQ(result_of({"list", "dg"})[0]["VdNum"], 0);

  r = ctl({"delete", "dg", "0", "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Delete drive group successfully.\n");
  EXPECT_EQ(json::parse(r.out, nullptr, false),
            json::parse(R"({"ErrorCode": 0, "ErrorMessage": "",
                            "Result": {"SuccessfulDgIds": [0], "FailedDgIds": []}})"))
      << r.out;
  r = ctl({"list", "dg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "List drive group successfully.\nNo DGs can be listed\n");
  EXPECT_EQ(result_of({"list", "dg"}), json::array());
  r = ctl({"describe", "dg", "0"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Describe drive group failed: DG0 not found\n");

  // The drives are left, free again; the spare went with its group.
  const json after = result_of({"list", "pd"});
  ASSERT_EQ(after.size(), 4u);
  for (const json& d : after) {
    EXPECT_EQ(d["DgId"], "N/A") << d.dump();
    EXPECT_EQ(d["State"], "UNCONFIGURED_GOOD") << d.dump();
  }
  const json later = result_of({"list", "event"});
  ASSERT_GT(later.size(), events.size());
  std::vector<std::string> tail;
  for (size_t i = events.size(); i < later.size(); ++i) tail.push_back(later[i]["Message"]);
  auto seen = [&](const std::string& text) {
    return std::any_of(tail.begin(), tail.end(), [&](const std::string& m) {
      return m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0;
    });
  };
  EXPECT_TRUE(seen("] Virtual Drive 0 of Drive Group 0 has been deleted."));
  EXPECT_TRUE(seen("] Drive Group 0 has been deleted."));
}

// icreate with standard input that is not a terminal, after the walk-through's
// `create vd 0 1GB`: the questions read numbered lines; the default size is
// the group's whole free space. The two virtual drives then go last first.
TEST_F(Walkthrough, InteractiveVirtualDriveFromLines) {
  build_raid5();
  create({"create", "vd", "0", "1GB"},
         "Create virtual drive successfully.\nCreate virtual drive DG0/VD0 successfully.\n");
  const uint64_t free_bytes = result_of({"list", "dg"})[0]["Free"];
  ASSERT_GT(free_bytes, 0u);

  Outcome r = ctl({"icreate", "vd"}, "0\n\nn\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("operation canceled"), std::string::npos) << r.err;
  EXPECT_EQ(result_of({"list", "vd"}).size(), 1u);

  r = ctl({"icreate", "vd"}, "0\n\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0) DG ID: 0, Mode: DGM_RAID5, VD Num: 1, Capacity: 4.2 GB"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" = " + std::to_string(free_bytes) + " bytes):"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Create new virtual drive now? (y/N)"), std::string::npos) << r.out;
  const std::string done = "Icreate virtual drive VD1 in DG0 successfully.\n";
  ASSERT_GE(r.err.size(), done.size());
  EXPECT_EQ(r.err.substr(r.err.size() - done.size()), done) << r.err;

  const json vds = result_of({"list", "vd"});
  ASSERT_EQ(vds.size(), 2u);
  EXPECT_EQ(vds[1]["VdId"], 1);
  EXPECT_EQ(vds[1]["Size"], free_bytes);
  const json dg = result_of({"list", "dg"})[0];
  EXPECT_EQ(dg["Free"], 0);
  EXPECT_EQ(dg["Used"], dg["Capacity"]);

  // Not the last one: refused. Both at once: sent highest first, both go.
  r = ctl({"delete", "vd", "0", "0"});
  EXPECT_EQ(r.status, 1001 & 0xff);
  EXPECT_EQ(r.err,
            "Delete virtual drive failed: Failed to delete some VDs.\n"
            "Delete virtual drive DG0/VD0 failed: Need to delete from last VD1\n");
  r = ctl({"delete", "vd", "0", "0-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Delete virtual drive successfully.\n"
            "Delete virtual drive DG0/VD1 successfully.\n"
            "Delete virtual drive DG0/VD0 successfully.\n");
  EXPECT_EQ(result_of({"list", "vd"}), json::array());
}

}  // namespace
