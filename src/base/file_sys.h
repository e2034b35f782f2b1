// The system calls under file.h, one implementation per platform
// (file_linux.cc, file_windows.cc). Internal to src/base.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vc::fsys {

// The characters that separate path parts; the first one joins them.
extern const char kPathSeparators[];

// Creates path, which must not exist, with data and perm, flushed to stable
// storage. Nothing is left at path when it fails after creating it.
Error writeNewFile(const std::string& path, const std::string& data, mode_t perm);
// Makes the last renames in dir durable, where the system needs that.
void syncDir(const std::string& dir);
void removeFile(const std::string& path);
// The names in dir; none when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace vc::fsys
