// Build identity of the client. The release's build string is the same one
// the service of the same release reports.
#pragma once

namespace zemractl::common {

inline constexpr const char* kProductName = "Vazerazuro";
inline constexpr const char* kClientVersion = "1.2.5-85.gbf28c6f2.001";

#ifndef ZEMRACTL_BUILD_MODE
#define ZEMRACTL_BUILD_MODE "release"
#endif
// "debug" makes the client log take debug lines.
inline constexpr const char* kBuildMode = ZEMRACTL_BUILD_MODE;

}  // namespace zemractl::common
