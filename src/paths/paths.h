// Where a node keeps its state, how that directory is protected, and the
// control socket inside it.
#pragma once

#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace vc::paths {

struct Paths {
  std::string dir;
  std::string socket;
};

// /var/lib/velcord and its ctl.sock.
Paths Default();
Paths ForDir(const std::string& dir);

// Creates the directory (0750, group "velcord" when it exists) after
// refusing one owned by someone else.
Error secureDir(const std::string& dir);
Error checkOwner(const std::string& dir);

// The control socket: 0660, group "velcord" when it exists.
Result<ListenerPtr> ListenControl(const std::string& dir, const std::string& socket);

// The gid of the group "velcord", or -1.
int velcordGroup();

}  // namespace vc::paths
