// zemra-hostsim: makes and inspects simulated host folders.
//
//   zemra-hostsim create DIR [--nvme N] [--size SIZE] [--cpus N]
//                 [--stornvme N] [--scsi N] [--blk N] [--system-disk ID]
//                 [--gpu tcc|wddm|none] [--hags on|off]
//   zemra-hostsim journal [DIR] [--op OP]
//   zemra-hostsim fault [DIR] OP TARGET [--mode M] [--error E] [--count C] [--skip S]
//   zemra-hostsim faults-clear [DIR]
//   zemra-hostsim event [DIR] CODE NQN
//   zemra-hostsim led-conf [DIR] OUT   (an LED configuration folder for the host's slots)
//   zemra-hostsim gpu-report [DIR] DISK failed|missing   (the device kernels report the drive)
//   zemra-hostsim corrupt [DIR] DRIVE BLOCK [COUNT]   (bytes of a drive's file changed)
//   zemra-hostsim fail-io [DIR] DRIVE read|write BLOCK [once|always]
//
// DIR defaults to $ZEMRA_HOST. SIZE takes a K, M, G or T suffix (binary).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostsim/data_faults.h"
#include "hostsim/driver.h"
#include "hostsim/operations.h"
#include "hostsim/enclosure.h"
#include "hostsim/gpu_sim.h"
#include "hostsim/host.h"
#include "hostsim/machine.h"
#include "hostsim/storage.h"
#include "hostsim/testing.h"
#include "hostsim/tool/expose.h"

namespace {

using hostsim::json;

// What was wrong with the command line, said before the usage.
std::string g_problem;

int usage() {
  if (!g_problem.empty()) std::cerr << "zemra-hostsim: " << g_problem << "\n";
  std::cerr << "usage:\n"
               "  zemra-hostsim create DIR [--nvme N] [--size SIZE] [--cpus N]"
               " [--stornvme N] [--scsi N] [--blk N] [--system-disk ID]"
               " [--gpu tcc|wddm|none] [--hags on|off]\n"
               "  zemra-hostsim journal [DIR] [--op OP]\n"
               "  zemra-hostsim fault [DIR] OP TARGET [--mode immediate|pending|pending_ok|partial|delay]"
               " [--error E] [--count C] [--skip S] [--delay-ms MS]\n"
               "  zemra-hostsim faults-clear [DIR]\n"
               "  zemra-hostsim event [DIR] CODE NQN\n"
               "  zemra-hostsim pull [DIR] DISK\n"
               "  zemra-hostsim insert [DIR] DISK\n"
               "  zemra-hostsim power [DIR] suspend|resume|resume-automatic|TYPE\n"
               "  zemra-hostsim reboot [DIR]\n"
               "  zemra-hostsim power-cut [DIR]\n"
               "  zemra-hostsim led-conf [DIR] OUT\n"
               "  zemra-hostsim gpu-report [DIR] DISK failed|missing\n"
               "  zemra-hostsim expose [DIR] MOUNTPOINT   (the virtual drives as files, until Ctrl-C)\n"
               "  zemra-hostsim corrupt [DIR] DRIVE BLOCK [COUNT]\n"
               "  zemra-hostsim fail-io [DIR] DRIVE read|write BLOCK [once|always]\n"
               "DIR defaults to $ZEMRA_HOST.\n";
  return 2;
}

bool parse_size(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  size_t pos = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(s, &pos);
  } catch (...) {
    return false;
  }
  std::string suf = s.substr(pos);
  uint64_t mul = 1;
  if (suf == "K" || suf == "k") mul = 1ull << 10;
  else if (suf == "M" || suf == "m") mul = 1ull << 20;
  else if (suf == "G" || suf == "g") mul = 1ull << 30;
  else if (suf == "T" || suf == "t") mul = 1ull << 40;
  else if (!suf.empty()) return false;
  out = v * mul;
  return true;
}

struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
};

bool parse(int argc, char** argv, int from, Args& a) {
  for (int i = from; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return false;
      a.opt[s.substr(2)] = argv[++i];
    } else {
      a.pos.push_back(s);
    }
  }
  return true;
}

// DIR from the first positional argument when `extra` positionals follow it,
// else from ZEMRA_HOST.
// On failure the problem is noted for the usage.
bool host_dir(Args& a, size_t extra, std::string& dir) {
  if (a.pos.size() == extra + 1) {
    dir = a.pos[0];
    a.pos.erase(a.pos.begin());
    return true;
  }
  const char* env = std::getenv(hostsim::kHostEnv);
  if (a.pos.size() != extra) {
    g_problem = "expects " + std::to_string(extra) + " argument(s) after the optional DIR, got " +
                std::to_string(a.pos.size());
    return false;
  }
  if (!env || !*env) {
    g_problem = std::string(hostsim::kHostEnv) + " is not set: name the host folder as DIR or export " +
                hostsim::kHostEnv;
    return false;
  }
  dir = env;
  return true;
}

int usage(const std::string& problem) {
  g_problem = problem;
  return usage();
}

int cmd_create(Args& a) {
  if (a.pos.size() != 1) return usage();
  int nvme = a.opt.count("nvme") ? std::atoi(a.opt["nvme"].c_str()) : 0;
  int cpus = a.opt.count("cpus") ? std::atoi(a.opt["cpus"].c_str()) : 8;
  uint64_t size = 16ull << 30;
  if (a.opt.count("size") && !parse_size(a.opt["size"], size)) {
    std::cerr << "zemra-hostsim: bad size " << a.opt["size"] << "\n";
    return 2;
  }
  if (nvme < 0 || nvme > 64 || cpus <= 0) return usage();
  json m = hostsim::basic_machine(cpus);
  for (int i = 0; i < nvme; ++i) hostsim::add_nvme_drive(m, i, size);
  // Disks the system drive listings enumerate (hostsim/storage.h): NVMe
  // controllers on the standard driver ("stornvme<i>"), SCSI disks
  // ("scsi<i>"), and the disk that holds the Windows folder.
  int stornvme = a.opt.count("stornvme") ? std::atoi(a.opt["stornvme"].c_str()) : 0;
  int scsi = a.opt.count("scsi") ? std::atoi(a.opt["scsi"].c_str()) : 0;
  if (stornvme < 0 || stornvme > 64 || scsi < 0 || scsi > 64) return usage();
  for (int i = 0; i < stornvme; ++i)
    hostsim::add_nvme_controller(m, {{"id", "stornvme" + std::to_string(i)}, {"size", size}});
  for (int i = 0; i < scsi; ++i)
    hostsim::add_scsi_disk(m, {{"id", "scsi" + std::to_string(i)}, {"size", size}});
  // Plain disks for block-device drives ("blk<i>"); each one's drive GUID
  // is "zemra.blk:" and the disk's interface path, printed below.
  int blk = a.opt.count("blk") ? std::atoi(a.opt["blk"].c_str()) : 0;
  if (blk < 0 || blk > 64) return usage();
  std::vector<std::string> blk_guids;
  for (int i = 0; i < blk; ++i) {
    auto& d = hostsim::add_scsi_disk(m, {{"id", "blk" + std::to_string(i)}, {"size", size},
                                         {"product", "Zemra Sim Block"}});
    blk_guids.push_back("zemra.blk:" + d["path"].get<std::string>());
  }
  if (a.opt.count("system-disk")) {
    if (hostsim::find_disk(m, a.opt["system-disk"]).is_null()) {
      std::cerr << "zemra-hostsim: no disk " << a.opt["system-disk"] << "\n";
      return 2;
    }
    hostsim::set_system_disk(m, a.opt["system-disk"]);
  }
  hostsim::add_enclosure(m);  // slot LEDs and the system identity
  // What the service's start needs: a GPU (TCC unless asked otherwise),
  // hardware GPU scheduling on, and the kernel driver's DMA pool (the "dma"
  // section's defaults: one node).
  std::string gpu = a.opt.count("gpu") ? a.opt["gpu"] : "tcc";
  std::string hags = a.opt.count("hags") ? a.opt["hags"] : "on";
  if ((gpu != "tcc" && gpu != "wddm" && gpu != "none") || (hags != "on" && hags != "off")) {
    std::cerr << "zemra-hostsim: --gpu takes tcc, wddm or none; --hags on or off\n";
    return 2;
  }
  m["gpus"] = json::array();
  if (gpu != "none") m["gpus"].push_back({{"driver_model", gpu == "wddm" ? "WDDM" : "TCC"}});
  m["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] =
      hags == "on" ? 2 : 1;
  if (!m.contains("dma")) m["dma"] = {{"nodes", json::array({0})}};
  auto host = hostsim::Host::create(a.pos[0], m);
  std::cout << "created host " << host->dir().string() << " with " << nvme << " NVMe drive(s)\n"
            << "export " << hostsim::kHostEnv << "=" << host->dir().string() << "\n";
  for (const auto& g : blk_guids) std::cout << "block drive " << g << "\n";
  return 0;
}

int cmd_journal(Args& a) {
  std::string dir;
  if (!host_dir(a, 0, dir)) return usage();
  std::string op = a.opt.count("op") ? a.opt["op"] : "";
  for (const auto& e : hostsim::Journal::read_file(std::filesystem::path(dir) / "journal.jsonl")) {
    if (!op.empty() && e.value("op", std::string()) != op) continue;
    std::cout << e.dump() << "\n";
  }
  return 0;
}

int cmd_fault(Args& a) {
  std::string dir;
  if (!host_dir(a, 2, dir)) return usage();
  json rule = {{"op", a.pos[0]}, {"target", a.pos[1]}};
  if (a.opt.count("mode")) rule["mode"] = a.opt["mode"];
  if (a.opt.count("error")) rule["error"] = std::stoul(a.opt["error"]);
  if (a.opt.count("count")) rule["count"] = std::stoi(a.opt["count"]);
  if (a.opt.count("skip")) rule["skip"] = std::stoi(a.opt["skip"]);
  if (a.opt.count("delay-ms")) rule["delay_ms"] = std::stoi(a.opt["delay-ms"]);
  try {
    hostsim::fault_from_json(rule);
  } catch (const std::exception& e) {
    std::cerr << "zemra-hostsim: " << e.what() << "\n";
    return 2;
  }
  auto p = std::filesystem::path(dir) / "faults.json";
  json all = json::array();
  {
    std::ifstream f(p);
    if (f) {
      try {
        json j = json::parse(f);
        all = j.is_object() ? j.value("rules", json::array()) : j;
      } catch (...) {
      }
    }
  }
  all.push_back(rule);
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp);
    f << json{{"rules", all}}.dump(2) << "\n";
  }
  std::filesystem::rename(tmp, p);
  return 0;
}

int cmd_faults_clear(Args& a) {
  std::string dir;
  if (!host_dir(a, 0, dir)) return usage();
  std::filesystem::remove(std::filesystem::path(dir) / "faults.json");
  return 0;
}

int cmd_event(Args& a) {
  std::string dir;
  if (!host_dir(a, 2, dir)) return usage();
  auto host = hostsim::Host::open(dir);
  hostsim::raise_device_event(*host, static_cast<uint32_t>(std::stoul(a.pos[0])), a.pos[1]);
  return 0;
}

int cmd_presence(Args& a, bool pull) {
  std::string dir;
  if (!host_dir(a, 1, dir)) return usage();
  auto host = hostsim::Host::open(dir);
  std::string why;
  int rc = pull ? hostsim::pull_disk(*host, a.pos[0], &why) : hostsim::insert_disk(*host, a.pos[0], &why);
  if (rc != 0) {
    std::cerr << "zemra-hostsim: " << why << "\n";
    return 1;
  }
  return 0;
}

int cmd_power(Args& a) {
  std::string dir;
  if (!host_dir(a, 1, dir)) return usage();
  static const std::map<std::string, uint32_t> names = {
      {"suspend", 4}, {"resume", 7}, {"resume-automatic", 0x12}, {"power-status", 0xA}};
  auto it = names.find(a.pos[0]);
  uint32_t type;
  if (it != names.end()) {
    type = it->second;
  } else {
    try {
      size_t used = 0;
      type = static_cast<uint32_t>(std::stoul(a.pos[0], &used, 0));
      if (used != a.pos[0].size()) throw std::invalid_argument(a.pos[0]);
    } catch (...) {
      return usage("unknown power event " + a.pos[0] +
                   " (expects suspend, resume, resume-automatic, power-status or a number)");
    }
  }
  auto host = hostsim::Host::open(dir);
  return hostsim::power_event(*host, type) == 0 ? 0 : 1;
}

int cmd_reboot(Args& a) {
  std::string dir;
  if (!host_dir(a, 0, dir)) return usage();
  auto host = hostsim::Host::open(dir);
  return hostsim::reboot(*host) == 0 ? 0 : 1;
}

int cmd_power_cut(Args& a) {
  std::string dir;
  if (!host_dir(a, 0, dir)) return usage();
  auto host = hostsim::Host::open(dir);
  return hostsim::power_cut(*host) == 0 ? 0 : 1;
}

int cmd_led_conf(Args& a) {
  std::string dir;
  if (!host_dir(a, 1, dir)) return usage();
  auto host = hostsim::Host::open(dir);
  hostsim::write_led_conf_folder(host->machine(), a.pos[0]);
  return 0;
}

// The running device kernels report the drive on DISK (through its kernel
// driver instance) as failed (3) or missing (6).
int cmd_gpu_report(Args& a) {
  std::string dir;
  if (!host_dir(a, 2, dir)) return usage();
  int state = a.pos[1] == "failed" ? 3 : a.pos[1] == "missing" ? 6 : 0;
  if (state == 0) return usage("unknown report " + a.pos[1] + " (expects failed or missing)");
  auto host = hostsim::Host::open(dir);
  // Named: items() of a temporary would outlive the object it walks.
  const json instances = host->load_state("driver").value("instances", json::object());
  int instance = -1;
  for (const auto& [n, inst] : instances.items())
    if (inst.value("disk", std::string()) == a.pos[0]) instance = std::stoi(n);
  if (instance < 0) {
    std::cerr << "zemra-hostsim: disk " << a.pos[0] << " has no kernel driver instance\n";
    return 1;
  }
  hostsim::gpu::post_report(*host, {{"kind", "pd_state"}, {"instance", instance}, {"state", state}});
  return 0;
}

// ---------------------------------------------------------------------------
// Faults on the data path: corrupt, fail-io.

// DIR when the first positional names a host folder, else ZEMRA_HOST; the
// positionals that are left number between `least` and `most`.
bool data_host_dir(Args& a, size_t least, size_t most, std::string& dir) {
  std::error_code ec;
  if (!a.pos.empty() && a.pos.size() > least &&
      std::filesystem::exists(std::filesystem::path(a.pos[0]) / "machine.json", ec)) {
    dir = a.pos[0];
    a.pos.erase(a.pos.begin());
  } else {
    const char* env = std::getenv(hostsim::kHostEnv);
    if (!env || !*env) return false;
    dir = env;
  }
  return a.pos.size() >= least && a.pos.size() <= most;
}

bool parse_number(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    out = std::stoull(s);
  } catch (...) {
    return false;
  }
  return true;
}

int data_fault_result(int rc, const std::string& error) {
  if (rc == 0) return 0;
  std::cerr << "zemra-hostsim: " << error << "\n";
  return 1;
}

int cmd_corrupt(Args& a) {
  std::string dir;
  uint64_t block = 0, count = 1;
  if (!data_host_dir(a, 2, 3, dir) || !parse_number(a.pos[1], block) ||
      (a.pos.size() == 3 && (!parse_number(a.pos[2], count) || count == 0)))
    return usage();
  auto host = hostsim::Host::open(dir);
  std::string error;
  return data_fault_result(hostsim::corrupt_blocks(*host, a.pos[0], block, count, &error), error);
}

int cmd_fail_io(Args& a) {
  std::string dir;
  uint64_t block = 0;
  if (!data_host_dir(a, 3, 4, dir) || (a.pos[1] != "read" && a.pos[1] != "write") ||
      !parse_number(a.pos[2], block) || (a.pos.size() == 4 && a.pos[3] != "once" && a.pos[3] != "always"))
    return usage();
  bool always = a.pos.size() == 4 && a.pos[3] == "always";
  auto host = hostsim::Host::open(dir);
  std::string error;
  return data_fault_result(hostsim::fail_io(*host, a.pos[0], a.pos[1] == "write", block, always, &error), error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  std::string cmd = argv[1];
  Args a;
  std::string dir;
  if (!parse(argc, argv, 2, a)) return usage(std::string("option ") + argv[argc - 1] + " needs a value");
  try {
    if (cmd == "create") return cmd_create(a);
    if (cmd == "journal") return cmd_journal(a);
    if (cmd == "fault") return cmd_fault(a);
    if (cmd == "faults-clear") return cmd_faults_clear(a);
    if (cmd == "event") return cmd_event(a);
    if (cmd == "pull") return cmd_presence(a, true);
    if (cmd == "insert") return cmd_presence(a, false);
    if (cmd == "power") return cmd_power(a);
    if (cmd == "reboot") return cmd_reboot(a);
    if (cmd == "power-cut") return cmd_power_cut(a);
    if (cmd == "led-conf") return cmd_led_conf(a);
    if (cmd == "gpu-report") return cmd_gpu_report(a);
    if (cmd == "expose") return host_dir(a, 1, dir) ? hostsim::expose::run(dir, a.pos[0]) : usage();
    if (cmd == "corrupt") return cmd_corrupt(a);
    if (cmd == "fail-io") return cmd_fail_io(a);
  } catch (const std::exception& e) {
    std::cerr << "zemra-hostsim: " << e.what() << "\n";
    return 1;
  }
  return usage("unknown command " + cmd);
}
