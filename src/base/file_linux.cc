/*
 * Implements the file operations with POSIX calls. A save runs writeNewFile, renameReplace and
 * syncDir in that order: the data is synced before the rename makes it visible, and the directory
 * after it. Errors are built from errno before a cleaning close or unlink can change it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/file_sys.h"

namespace vc {

namespace fsys {

const char kPathSeparators[] = "/";

Error writeNewFile(const std::string& path, const std::string& data, mode_t perm) {
  // O_EXCL refuses a name that exists, even as a symbolic link. The file starts as 0600 and fchmod
  // then sets perm exactly, since the umask does not apply to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create " + path, errno);
  Error err;
  if (::fchmod(fd, perm) != 0) err = sysError("chmod " + path, errno);
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("write " + path, errno);
      break;
    }
    // A write may take only part: with 10 bytes and 4 accepted, the next call starts at offset 4
    // and asks for 6.
    off += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = sysError("sync " + path, errno);
  if (::close(fd) != 0 && !err) err = sysError("close " + path, errno);
  if (err) ::unlink(path.c_str());
  return err;
}

void syncDir(const std::string& dir) {
  // Best effort: the new content is already in place, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
}

// The result includes "." and "..", so a caller has to select names, as isLeftover does.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* ent = ::readdir(d)) names.emplace_back(ent->d_name);
  ::closedir(d);
  return names;
}

}  // namespace fsys

Error mkdirAll(const std::string& dir, mode_t perm) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make("mkdir " + dir + ": not a directory");
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, perm)) return e;
  }
  // EEXIST covers another process making dir meanwhile, and a trailing slash: for "/a/b/" the
  // recursion has already made "/a/b".
  if (::mkdir(dir.c_str(), perm) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
  return {};
}

Error renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + from, errno);
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<std::string> readFile(const std::string& path) {
  // Without blocking: a FIFO planted where a file belongs would otherwise
  // wait for a writer for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      return Error::withCause("open " + path + ": no such file or directory", ErrNotExist);
    return sysError("open " + path, errno);
  }
  struct stat st;
  // A directory fails at the read below, with its own words.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return Error::make("open " + path + ": not a regular file");
  }
  std::string out;
  char buf[65536];
  // Reads until end of file instead of relying on st_size, so a file that grows meanwhile is still
  // read to its end.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("read " + path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vc
