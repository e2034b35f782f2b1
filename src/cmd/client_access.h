// Whether the control socket is out of this user's reach, in words the
// user can act on.
#pragma once

#include <string>

namespace vc::cmd {

// The ways to reach the socket when access to it is what failed, as a
// parenthesis to append to the error; empty otherwise.
std::string socketAccessHint(const std::string& socket);

}  // namespace vc::cmd
