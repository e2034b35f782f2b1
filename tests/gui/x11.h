// What the tests look at on the X server, as a user or a window manager
// would: the window by its title, its size hints, its pixels, and the
// close request a window manager sends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vc::testing {

struct WindowInfo {
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;  // from the size hints; 0 when none
};

struct Shot {
  std::map<uint32_t, long> colours;  // 0xRRGGBB -> pixel count
  long darkPixels = 0;               // every channel below 100, such as text
};

class XServer {
 public:
  explicit XServer(const std::string& display);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The mapped top-level window with this exact title.
  std::optional<WindowInfo> find(const std::string& title);
  std::optional<Shot> shoot(const std::string& title);
  // Sends WM_DELETE_WINDOW, as a window manager does for its close button.
  bool close(const std::string& title);

 private:
  unsigned long lookup(const std::string& title);
  void* dpy_ = nullptr;
};

}  // namespace vc::testing
