#include "paths/paths.h"

#include "base/file.h"
#include "paths/paths_sys.h"

namespace vc::paths {

Paths ForDir(const std::string& dir) {
  return {dir, joinPath(dir, "ctl.sock")};
}

Result<ListenerPtr> ListenControl(const std::string& dir, const std::string& socket) {
  (void)dir;
  if (Error e = secureDir(dirName(socket))) return e;
  // A socket that still answers belongs to a running node: taking it over
  // would leave two nodes writing the same state.
  auto probe = dialUnix(Context::background(), socket, std::chrono::seconds(2));
  if (probe) return Error::make("another velcord daemon is running with " + socket);
  sys::removeStaleSocket(socket);
  auto l = listenUnix(socket);
  if (!l) return l.error();
  if (Error e = sys::protectSocket(socket)) return e;
  return l;
}

}  // namespace vc::paths
