// Runs the terminal interface on the process's terminal with ncursesw:
// alternate screen, UTF-8, colours unless NO_COLOR is set or the terminal
// has none; returns when the user quits or on SIGTERM, SIGHUP or SIGINT,
// with the terminal restored.
#pragma once

#include <memory>

#include "base/error.h"
#include "tui/api.h"

namespace vc::tui {

Error Run(std::shared_ptr<API> api);

}  // namespace vc::tui
