// What the web command asks of the system: that the state directory is
// there, and a password piped in or typed at the terminal.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vc::cmd {

// The directory's presence, the system's reason when it cannot be seen.
Error checkStateDirPresent(const std::string& dir);

// Whether standard input in is a terminal (a console on Windows), where a
// password is typed.
bool isTerminal(int in);
// Everything on in, up to limit bytes.
Result<std::string> readAll(int in, size_t limit);
// One line typed at the terminal in (without its line break, up to limit
// bytes), after prompt on standard error, without echo: a password must
// not stay on the screen.
Result<std::string> readHidden(int in, const char* prompt, size_t limit);

}  // namespace vc::cmd
