// Build identity of the service.
#pragma once

namespace zemra {

inline constexpr const char* kBuildString = "1.2.5-85.gbf28c6f2.001";
inline constexpr const char* kProductLine = "Vazerazuro";
inline constexpr int kGpuType = 1;

}  // namespace zemra
