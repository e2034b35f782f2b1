/*
 * Joins and splits paths by the platform's separators, and saves files by writing a temporary and
 * renaming it over the target. tempPrefix and kTempSuffixLen shape the temporary's name both when
 * it is made and when isLeftover looks for it, so the two sides must change together.
 */
#include "base/file.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/file_sys.h"
#include "base/text.h"

namespace vc {

const Error ErrNotExist = Error::make("file does not exist");

namespace {

bool isSeparator(char c) {
  // strchr also finds the terminating zero, so a NUL character has to be ruled out.
  return std::strchr(fsys::kPathSeparators, c) != nullptr && c != '\0';
}

size_t lastSeparator(const std::string& path) {
  return path.find_last_of(fsys::kPathSeparators);
}

}  // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + fsys::kPathSeparators[0] + name;
}

std::string dirName(const std::string& path) {
  auto pos = lastSeparator(path);
  if (pos == std::string::npos) return ".";
  // Keeps the root: "/x" gives "/", not an empty string.
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = lastSeparator(path);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

namespace {

constexpr size_t kTempSuffixLen = 12;  // hex digits after ".tmp"

std::string tempPrefix(const std::string& path) {
  return "." + baseName(path) + ".tmp";
}

bool isLeftover(std::string_view name, const std::string& prefix) {
  // For config.json the prefix has 16 characters, so only names of exactly 28 go on to the hex
  // check.
  if (name.size() != prefix.size() + kTempSuffixLen || name.rfind(prefix, 0) != 0) return false;
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

}  // namespace

void removeAtomicLeftovers(const std::string& path) {
  const std::string dir = dirName(path), prefix = tempPrefix(path);
  for (const std::string& name : fsys::listDir(dir)) {
    if (isLeftover(name, prefix)) fsys::removeFile(joinPath(dir, name));
  }
}

Error writeFileAtomic(const std::string& path, const std::string& data, mode_t perm) {
  std::string dir = dirName(path);
  if (Error e = mkdirAll(dir, 0700)) return e;
  unsigned char rnd[kTempSuffixLen / 2];
  RAND_bytes(rnd, sizeof rnd);
  // Six random bytes give the 12 hex digits. The temporary shares path's directory because a
  // rename cannot cross file systems.
  std::string tmp =
      joinPath(dir, tempPrefix(path) + hexLower({reinterpret_cast<const char*>(rnd), sizeof rnd}));
  if (Error e = fsys::writeNewFile(tmp, data, perm)) return e;
  // writeNewFile clears up after its own failure, so only a failed rename has to remove the
  // temporary here.
  if (Error e = renameReplace(tmp, path)) {
    fsys::removeFile(tmp);
    return e;
  }
  // The rename is only durable once the directory is: a pairing stored just
  // before a power cut would otherwise be lost.
  fsys::syncDir(dir);
  return {};
}

}  // namespace vc
