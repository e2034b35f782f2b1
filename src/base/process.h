// Process-wide settings a long-running node makes once at start.
#pragma once

#include <string>

#include "base/error.h"

namespace vc {

// Raises the soft limit of open descriptors to the hard limit: every
// connection costs several, and the default soft limit (1024) is reached
// long before the node's own bounds on connections are. Nothing to do on
// Windows.
Error raiseFileLimit();

// Ignores SIGPIPE process-wide, so that writing to a reader that went away
// (standard error's, a socket's) is an error value and not the end of the
// process. Windows has no such signal.
void ignoreSigpipe();

// Hands the free pages of every malloc arena back to the system. Nothing
// under the sanitizers: their allocator is not glibc's, whose trim would then
// set up glibc's untouched heaps lazily, racing itself across threads.
void trimHeap();

// An environment variable's value in UTF-8 (on Windows read as UTF-16, so
// that folder names outside the system's code page come through); empty
// when it is unset.
std::string getEnv(const char* name);

}  // namespace vc
