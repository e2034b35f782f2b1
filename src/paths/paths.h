// Where a node keeps its state, how that directory is protected, and the
// control socket inside it.
#pragma once

#include <memory>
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

// Creates the directory (0750, group "velcord" when it exists, else root's;
// 0700 when it can have neither) after refusing one owned by someone else,
// or a symbolic link owned by someone else.
Error secureDir(const std::string& dir);
Error checkOwner(const std::string& dir);

// Refuses the node's state files in dir when another user could have put
// them there or can read the key: each must be a regular file owned by root
// or the directory's owner, and node.key must be closed to group and
// others. Missing files are fine (they are created).
Error checkStateFiles(const std::string& dir);

// The control socket: 0660, group "velcord" when it exists.
Result<ListenerPtr> ListenControl(const std::string& dir, const std::string& socket);

// Held while a node runs on a state directory: an flock on its lock file,
// taken before the node writes anything there, so that a second node is
// refused without changing the first one's files. The file stays; only
// the lock goes with the holder.
class StateLock {
 public:
  explicit StateLock(int fd) : fd_(fd) {}
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};
Result<std::unique_ptr<StateLock>> LockState(const std::string& dir);

// The gid of the group "velcord", or -1; looked up once per process.
int velcordGroup();
// The gid of a group, or -1.
int groupId(const std::string& name);

}  // namespace vc::paths
