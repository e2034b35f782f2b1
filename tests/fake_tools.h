// Where the stand-ins for the outside tools (usbipd.exe, usbip.exe) are.
#pragma once

#include <filesystem>
#include <string>

namespace vc::testing {

// The build's tools/bin as an absolute path of this platform, which is what
// a tool search path takes. The build folder is written the way the build
// machine writes paths: a cross-built test sees no Windows path there.
inline std::string fakeToolsDir() {
  std::filesystem::path p =
      std::filesystem::absolute(std::string(VELCORD_BUILD_DIR) + "/tools/bin").make_preferred();
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace vc::testing
