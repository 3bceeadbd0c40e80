#pragma once
// The compiled identity of this build, reported by `kivo --version`,
// `kivo build-info`, the doctor report and the web server's status route.

namespace kivo::build_info {

inline constexpr const char* kVersion = "0.2.276";
inline constexpr const char* kBuild = "cdb589045c3a";
inline constexpr const char* kProfile = "release";

}  // namespace kivo::build_info
