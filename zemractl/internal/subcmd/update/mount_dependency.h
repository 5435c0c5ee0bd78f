// What update mount_dependency is made of: the fstab reader, systemd's
// path escaping of unit names, and the drop-ins that bind mount units on the
// service's virtual drives to zemra.service.
#pragma once

#include <string>
#include <vector>

#include "zemractl/pkg/common/error.h"

namespace zemractl::update {

// The drop-in's whole content.
inline constexpr const char kDropIn[] = "[Unit]\nBindsTo=zemra.service\nAfter=zemra.service\n";

struct FstabEntry {
  std::string device, mount_point, type, options;
  int dump = 0, pass = 0;
};

// Parses fstab text: blank lines and "#" lines are skipped, fields are
// separated by blanks or tabs with "\ooo" octal escapes decoded. A line of
// fewer than 4 fields or with a non-numeric fifth or sixth field is an error
// naming its line number.
Error ParseFstab(const std::string& text, std::vector<FstabEntry>* entries);

// The unit-name form of a path, as `systemd-escape --path`: the path
// simplified, "/" for the root becomes "-", every "/" between elements
// becomes "-", bytes other than letters, digits, ":", "_" and "." (and a
// leading ".") become "\xNN".
std::string EscapePath(const std::string& path);
// The path of an escaped unit stem: "-" is "/", "\xNN" the byte, "/" first.
std::string UnescapePath(const std::string& stem);

// The mount points of fstab entries on the service's virtual drives ("zvd"
// devices, directly, by UUID or behind a stripe cache), in fstab order.
Error DependedMountPoints(std::vector<std::string>* mount_points);

struct MountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
  std::vector<std::string> WriteErrors;  // per depended mount point, "" when written
};

// Removes the exact drop-ins of mount points that no longer qualify and
// writes the drop-in of every depended one, under the system root.
void UpdateDropIns(MountDependencyResult* result);

}  // namespace zemractl::update
