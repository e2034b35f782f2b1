/*
 * Path helpers and whole-file reading and replacing on POSIX calls. writeFileAtomic() fills a
 * randomly named temporary in the target's directory and renames it over the path;
 * removeAtomicLeftovers() recognises such names by the same prefix and suffix length. Failures
 * come back as Error values that carry the operation and the path.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace vc {

const Error ErrNotExist = Error::make("file does not exist");

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/" and "a/b" gives "a", so the result can be opened as a directory.
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

Error mkdirAll(const std::string& dir, mode_t perm) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make("mkdir " + dir + ": not a directory");
  }
  std::string parent = dirName(dir);
  // Recursion ends at ".", "/" or an existing directory: for "a/b/c" with only "a" present, "a/b"
  // is made first, then "a/b/c".
  if (parent != dir && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, perm)) return e;
  }
  // Another process may create dir after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), perm) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
  return {};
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
  // Checks the opened descriptor rather than the path, which could name another file by now.
  struct stat st;
  // A directory fails at the read below, with its own words.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return Error::make("open " + path + ": not a regular file");
  }
  std::string out;
  char buf[65536];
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

namespace {

constexpr size_t kTempSuffixLen = 12;  // hex digits after ".tmp"

std::string tempPrefix(const std::string& path) {
  return "." + baseName(path) + ".tmp";
}

}  // namespace

void removeAtomicLeftovers(const std::string& path) {
  const std::string dir = dirName(path), prefix = tempPrefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    // For "/x/key" the prefix is ".key.tmp", so only names of 8 + 12 = 20 characters that start
    // with it go on to the hex check.
    if (name.size() != prefix.size() + kTempSuffixLen || name.rfind(prefix, 0) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos)
      continue;
    ::unlinkat(::dirfd(d), ent->d_name, 0);
  }
  ::closedir(d);
}

Error writeFileAtomic(const std::string& path, const std::string& data, mode_t perm) {
  std::string dir = dirName(path);
  if (Error e = mkdirAll(dir, 0700)) return e;
  // Six random bytes become the 12 hex digits that removeAtomicLeftovers() expects.
  unsigned char rnd[kTempSuffixLen / 2];
  RAND_bytes(rnd, sizeof rnd);
  std::string tmp =
      joinPath(dir, tempPrefix(path) + hexLower({reinterpret_cast<const char*>(rnd), sizeof rnd}));
  // O_EXCL refuses a name that already exists, and 0600 keeps others out until the wanted mode is
  // set.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create " + tmp, errno);
  Error err;
  // fchmod is not subject to the umask, so the file gets exactly perm.
  if (::fchmod(fd, perm) != 0) err = sysError("chmod " + tmp, errno);
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("write " + tmp, errno);
      break;
    }
    // write may take only part of the data; the next round continues from off.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = sysError("sync " + tmp, errno);
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && !err) err = sysError("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError("rename " + tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is only durable once the directory is: a pairing stored just
  // before a power cut would otherwise be lost.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already at path here, so failing to open the directory does not fail the
  // call.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vc
