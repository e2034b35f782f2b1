#include "paths/paths.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/getent_linux.h"
#include "paths/paths_sys.h"

namespace vc::paths {

Paths Default() {
  return ForDir("/var/lib/velcord");
}

namespace {

// The gid in what `getent group NAME` prints ("NAME:x:GID:members"):
// -1 when getent says there is no such group, nullopt when it could not
// tell.
std::optional<int> groupFromGetent(const std::string& name) {
  auto out = getent("group", name);
  if (!out) return std::nullopt;
  if (out->empty()) return -1;
  std::string_view line(*out);
  if (line.substr(0, name.size()) != name || line.substr(name.size(), 1) != ":")
    return std::nullopt;
  size_t at = line.find(':', name.size() + 1);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = line.find(':', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // Field three, digits only; a gid past int's range is left to getgrnam_r.
  const char* first = line.data() + at + 1;
  const char* last = line.data() + end;
  int gid = -1;
  auto [stop, ec] = std::from_chars(first, last, gid);
  if (ec != std::errc() || stop != last || first == last || *first == '-') return std::nullopt;
  return gid;
}

int groupInProcess(const std::string& name) {
  std::vector<char> buf(16384);
  group g;
  group* res = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &res) != 0 || !res) return -1;
  return static_cast<int>(res->gr_gid);
}

}  // namespace

int groupId(const std::string& name) {
  // In a child where it can be: a name service module that the lookup
  // loads (systemd's for a group /etc/group lacks, LDAP's) would otherwise
  // stay mapped in the node for its whole life, for a lookup it makes only
  // while starting.
  std::optional<int> g = groupFromGetent(name);
  return g ? *g : groupInProcess(name);
}

int velcordGroup() {
  static const int gid = groupId("velcord");
  return gid;
}

Error checkOwner(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return Error::format(
      "state directory %s is owned by uid %u, not root or this user; refusing to use it (delete "
      "it and start again)",
      dir.c_str(), static_cast<unsigned>(st.st_uid));
}

namespace {

// The velcord group when it exists, else root's; only root may hand a
// file to a group it is not in, so others keep their own group.
Error setGroup(const std::string& path) {
  int gid = velcordGroup();
  if (gid < 0) {
    if (::geteuid() != 0) return {};
    gid = 0;
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 &&
      ::geteuid() == 0)
    return sysError("chown " + path, errno);
  return {};
}

}  // namespace

Error secureDir(const std::string& dir) {
  struct stat st;
  // A link someone else made would let them choose the directory that is
  // then made ours and filled with the node's key.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != 0 &&
      st.st_uid != ::geteuid())
    return Error::format(
        "state directory %s is a symbolic link owned by uid %u, not root or this user; refusing "
        "to follow it (delete it and start again)",
        dir.c_str(), static_cast<unsigned>(st.st_uid));
  if (::stat(dir.c_str(), &st) == 0) {
    if (Error e = checkOwner(dir)) return e;
    // Its mode is about to become 0750: a directory every user may write in
    // (/tmp, as root) is someone else's to share, and would lock them out.
    if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWOTH | S_ISVTX)))
      return Error::format(
          "state directory %s can be written by every user, like /tmp; refusing to take it over "
          "(give the node a directory of its own, for example a new folder inside it)",
          dir.c_str());
  }
  if (Error e = mkdirAll(dir, 0700)) return e;
  if (Error e = setGroup(dir)) return e;
  // Group access is for the velcord group (or root's). A user who may not
  // hand the directory to it keeps a group of their own, which others may
  // share ("users", a setgid parent's): they would reach the control socket.
  if (::stat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  int gid = static_cast<int>(st.st_gid);
  mode_t mode = gid == 0 || gid == velcordGroup() ? 0750 : 0700;
  // Reset on every start, like the owner check.
  if (::chmod(dir.c_str(), mode) != 0) return sysError("chmod " + dir, errno);
  return {};
}

Error checkStateFiles(const std::string& dir) {
  struct stat ds;
  if (::stat(dir.c_str(), &ds) != 0) return sysError("stat " + dir, errno);
  // The files the node reads; the ".old" copies are kept, never read.
  static const char* const kFiles[] = {"config.json", "node.key", "node.crt", "web-password"};
  for (const char* name : kFiles) {
    std::string path = joinPath(dir, name);
    struct stat ls, st;
    if (::lstat(path.c_str(), &ls) != 0) {
      if (errno == ENOENT) continue;
      return sysError("stat " + path, errno);
    }
    if (::stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
    for (uid_t uid : {ls.st_uid, st.st_uid}) {
      if (uid != 0 && uid != ds.st_uid)
        return Error::format(
            "%s is owned by uid %u, not root or the owner of %s; refusing to use it (check who "
            "put it there, delete it and start again)",
            path.c_str(), static_cast<unsigned>(uid), dir.c_str());
    }
    // A directory is left to fail where it is read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return Error::format(
          "%s is not a regular file; refusing to use it (delete it and start "
          "again)",
          path.c_str());
    if (std::string(name) == "node.key" && (st.st_mode & 077) != 0)
      return Error::format(
          "%s can be read or changed by other users (mode %04o); refusing to use it (chmod 600 "
          "%s, or delete it so that a new key is made, and start again)",
          path.c_str(), static_cast<unsigned>(st.st_mode & 07777), path.c_str());
  }
  return {};
}

namespace sys {

void removeStaleSocket(const std::string& socket) {
  ::unlink(socket.c_str());
}

Error protectSocket(const std::string& socket) {
  if (::chmod(socket.c_str(), 0660) != 0) return sysError("chmod " + socket, errno);
  return setGroup(socket);
}

}  // namespace sys

StateLock::~StateLock() {
  ::close(fd_);
}

Result<std::unique_ptr<StateLock>> LockState(const std::string& dir) {
  std::string path = joinPath(dir, "daemon.lock");
  // Not inherited by the programs the node runs, which would keep the lock
  // after the node is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return sysError("open " + path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Error::make("another velcord daemon is running with the state directory " + dir +
                         " (stop it first, or give this one its own: velcord --dir DIR daemon)");
    return sysError("lock " + path, err);
  }
  return std::unique_ptr<StateLock>(new StateLock(fd));
}

}  // namespace vc::paths
