#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>

#include "base/error.h"

namespace vc {

// Replaces path so that readers see the old or the whole new content:
// write a hidden temporary beside it, sync, rename. No temporary is left
// behind on any failure.
Error writeFileAtomic(const std::string& path, const std::string& data, mode_t perm);

// Removes the temporaries of writeFileAtomic(path) that a process killed
// between creating and renaming them left behind. Only for a caller that
// alone writes path (no save of it may be under way).
void removeAtomicLeftovers(const std::string& path);

// The content of a regular file; a FIFO, device or socket is refused
// without waiting.
Result<std::string> readFile(const std::string& path);

// Creates dir and its missing parents with the given permission.
Error mkdirAll(const std::string& dir, mode_t perm);

// Moves from to to, replacing a file already there. Where another program
// holds to open for a moment (a scanner, a backup agent), tried again for a
// short while before giving up.
Error renameReplace(const std::string& from, const std::string& to);

// True when something exists at path.
bool fileExists(const std::string& path);

// When the file at path was last written.
Result<std::chrono::system_clock::time_point> modTime(const std::string& path);

// Paths in the platform's form: "/" separates on Linux; on Windows a
// backslash joins, and a backslash or "/" separates.
std::string joinPath(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

// Error identity for a missing file (ENOENT).
extern const Error ErrNotExist;

}  // namespace vc
