// A fixture tree for the md support: a system root with the sysfs md files,
// NVMe namespaces, md-uuid links, the md configuration, and a fake mdadm on
// PATH that answers from files of the tree.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "zemraapi.pb.h"
#include "zemractl/internal/mdutil/mdutil.h"

namespace zemractl::mdutil::testing {

class MDFixture {
 public:
  MDFixture() {
    char tmpl[] = "/tmp/zemractl_md_XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ / "var/lock");
    std::filesystem::create_directories(root_ / "sys/block");
    std::filesystem::create_directories(root_ / "dev/disk/by-id");
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::path mdadm = root_ / "bin/mdadm";
    // Prints <root>/mdadm/<device name>.detail, fails when it is missing;
    // every call's arguments are appended to <root>/mdadm.calls.
    std::ofstream(mdadm) << "#!/bin/sh\n"
                            "echo \"$@\" >> '" << (root_ / "mdadm.calls").string() << "'\n"
                            "f='" << (root_ / "mdadm").string() << "'/$(basename \"$5\").detail\n"
                            "[ -f \"$f\" ] || exit 1\n"
                            "cat \"$f\"\n";
    chmod(mdadm.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    SetSystemRoot(root_.string());
  }
  ~MDFixture() {
    SetSystemRoot("");
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  void Write(const std::string& rel, const std::string& content) {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void Link(const std::string& rel, const std::string& target) {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

  // An NVMe namespace block device whose controller reports `nqn`.
  void Namespace(const std::string& name, const std::string& nqn) {
    Write("sys/block/" + name + "/device/subsysnqn", nqn + "\n");
  }

  // An md array: mdadm output, its sysfs folder and its md-uuid link.
  // members: slot -> (member name such as nvme0n1p1, kernel state text).
  void Array(const std::string& name, const std::string& uuid,
             const std::vector<std::pair<std::string, std::string>>& members,
             const std::string& degraded = "0", const std::string& sync = "none",
             const std::string& array_state = "clean", uint64_t sectors = 2048) {
    Write("mdadm/" + name + ".detail", "MD_LEVEL=raid5\nMD_DEVICES=" + std::to_string(members.size()) +
                                           "\nMD_METADATA=1.2\nMD_UUID=" + uuid + "\nMD_NAME=host:" + name + "\n");
    const std::string md = "sys/devices/virtual/block/" + name + "/md/";
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& [dev, state] = members[i];
      if (dev.empty()) continue;
      Write(md + "dev-" + dev + "/state", state + "\n");
      Write(md + "dev-" + dev + "/recovery_start", state == "rebuild" ? "1024\n" : "none\n");
      Link(md + "rd" + std::to_string(i), "dev-" + dev);
    }
    Write(md + "array_state", array_state + "\n");
    Write(md + "degraded", degraded + "\n");
    Write(md + "sync_completed", sync + "\n");
    Write("sys/devices/virtual/block/" + name + "/size", std::to_string(sectors) + "\n");
    Link("dev/disk/by-id/md-uuid-" + uuid, "../../" + name);
  }

  void SaveConfig(const ::zmapi::MDConfig& c) {
    std::filesystem::create_directories(root_ / "etc/zemra");
    std::ofstream(root_ / "etc/zemra/zemra_md.conf", std::ios::binary) << c.SerializeAsString();
  }

 private:
  std::filesystem::path root_;
  std::string old_path_;
};

}  // namespace zemractl::mdutil::testing
