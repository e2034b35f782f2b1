// The desktop window: the embedded front end in a WebKitGTK view, with the
// facade bound to the page as window.native.App.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ui/app.h"

namespace vc::gui {

struct ShellOptions {
  // When set, the test hook (test_hook.h) works in this directory.
  std::string testHookDir;
  // Cancelled once the window is gone: what the page's calls wait on should
  // stop with it.
  Context closed = Context::background().child();
};

// Opens the window and returns once it is closed and the calls under way
// have ended; an error when the window cannot be shown at all.
Error runShell(const ui::App& app, const ShellOptions& opts);

}  // namespace vc::gui
