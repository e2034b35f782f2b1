// The system side of the control socket's file, one implementation per
// platform (paths_linux.cc, paths_windows.cc). Internal to src/paths.
#pragma once

#include <string>

#include "base/error.h"

namespace vc::paths::sys {

// Removes what a node that died left at the socket's path.
void removeStaleSocket(const std::string& socket);
// Gives the fresh socket its access.
Error protectSocket(const std::string& socket);

}  // namespace vc::paths::sys
