// For the end-to-end tests only, and only when VELCORD_GUI_TEST_HOOK names
// a directory: the page's text is written to DIR/page.txt whenever it
// changes; a script written to DIR/eval.js is run once in the page as the
// body of an async function and its result goes to DIR/eval.out ("ok "
// and the JSON of the value, or "error " and the message); a file
// DIR/close closes the window as the window manager would.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "gui/gobject.h"

namespace vc::gui {

class TestHook {
 public:
  TestHook(std::string dir, GtkWindow* window, WebKitWebView* view);
  ~TestHook();
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

 private:
  static gboolean tick(gpointer self);
  static void onText(GObject* view, GAsyncResult* res, gpointer self);
  static void onEval(GObject* view, GAsyncResult* res, gpointer self);

  std::string dir_;
  GtkWindow* window_;
  WebKitWebView* view_;
  GRef<GCancellable> cancel_;
  guint timer_ = 0;
  bool reading_ = false;  // a text read is under way
  std::string lastText_;
};

}  // namespace vc::gui
