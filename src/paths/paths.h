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

// /var/lib/velcord and its ctl.sock; on Windows %ProgramData%\velcord
// (C:\ProgramData when the variable is empty).
Paths Default();
Paths ForDir(const std::string& dir);

// Creates the directory (0750, group "velcord" when it exists, else root's;
// 0700 when it can have neither) after refusing one owned by someone else,
// or a symbolic link owned by someone else. On Windows: owned by
// Administrators, with a protected access list that lets in only SYSTEM
// and Administrators, reset on every start.
Error secureDir(const std::string& dir);
// Refuses a directory owned by anyone but root or the effective user; on
// Windows by anyone but Administrators, SYSTEM, or the process's own user
// when that user is an administrator.
Error checkOwner(const std::string& dir);

// Refuses the node's state files in dir when another user could have put
// them there or can read the key: each must be a regular file owned by root
// or the directory's owner, and node.key must be closed to group and
// others. Missing files are fine (they are created).
Error checkStateFiles(const std::string& dir);

// The control socket: 0660, group "velcord" when it exists; on Windows
// guarded by the directory's access list.
Result<ListenerPtr> ListenControl(const std::string& dir, const std::string& socket);

// Held while a node runs on a state directory: an flock on its lock file,
// taken before the node writes anything there, so that a second node is
// refused without changing the first one's files. The file stays; only
// the lock goes with the holder.
class StateLock;
Result<std::unique_ptr<StateLock>> LockState(const std::string& dir);

class StateLock {
 public:
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  friend Result<std::unique_ptr<StateLock>> LockState(const std::string& dir);
#ifdef _WIN32
  explicit StateLock(void* handle) : handle_(handle) {}
  void* handle_;  // HANDLE
#else
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
#endif
};

// The gid of the group "velcord", or -1; looked up once per process.
// Windows has no such group: always -1 there.
int velcordGroup();
// The gid of a group, or -1.
int groupId(const std::string& name);

}  // namespace vc::paths
