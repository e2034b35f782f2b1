// Runs the terminal interface on the process's terminal with ncursesw:
// alternate screen, UTF-8, colours unless NO_COLOR is set or the terminal
// has none; returns when the user quits or on SIGTERM, SIGHUP or SIGINT,
// with the terminal restored. closed is cancelled when the loop ends: the
// requests still under way must end with it, as Run waits for them.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "tui/api.h"

namespace vc::tui {

Error Run(std::shared_ptr<API> api, Context closed);

}  // namespace vc::tui
