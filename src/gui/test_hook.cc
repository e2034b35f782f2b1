/*
 * Lets files in one directory drive the page and report on it, polled by a GLib timer. tick()
 * handles requests and starts reads of the page's text; the results arrive later in onText and
 * onEval on the main loop. Both callbacks hold the hook as a raw pointer, so the destructor
 * cancels what is under way, and a cancelled callback returns before using that pointer.
 */
#include "gui/test_hook.h"

#include <unistd.h>

#include "base/file.h"

namespace vc::gui {

namespace {

constexpr guint kTickMs = 100;

void writeOut(const std::string& path, const std::string& text) {
  if (Error e = writeFileAtomic(path, text, 0600)) {
    g_printerr("velcord-gui: test hook: %s\n", e.text().c_str());
  }
}

std::string valueJSON(JSCValue* v) {
  // undefined has no JSON form, so it is written as null.
  if (jsc_value_is_undefined(v)) return "null";
  GChars s(jsc_value_to_json(v, 0));
  return s ? s.get() : "null";
}

}  // namespace

TestHook::TestHook(std::string dir, GtkWindow* window, WebKitWebView* view)
    : dir_(std::move(dir)), window_(window), view_(view), cancel_(g_cancellable_new()) {
  timer_ = g_timeout_add(kTickMs, &TestHook::tick, this);
}

TestHook::~TestHook() {
  g_cancellable_cancel(cancel_.get());
  if (timer_ != 0) g_source_remove(timer_);
}

gboolean TestHook::tick(gpointer self) {
  auto* h = static_cast<TestHook*>(self);
  if (::access((h->dir_ + "/close").c_str(), F_OK) == 0) {
    ::unlink((h->dir_ + "/close").c_str());
    gtk_window_close(h->window_);
  }
  // The script file is removed once read, so that the next tick does not run it again.
  if (auto code = readFile(h->dir_ + "/eval.js")) {
    ::unlink((h->dir_ + "/eval.js").c_str());
    webkit_web_view_call_async_javascript_function(
        h->view_, code->data(), static_cast<gssize>(code->size()), nullptr, nullptr, nullptr,
        h->cancel_.get(), &TestHook::onEval, h);
  }
  // One read at a time, so a slow page does not pile them up; onText clears the flag even after a
  // failed read, and a later tick tries again.
  if (!h->reading_) {
    h->reading_ = true;
    const char* js = "document.body ? document.body.innerText : ''";
    webkit_web_view_evaluate_javascript(h->view_, js, -1, nullptr, nullptr, h->cancel_.get(),
                                        &TestHook::onText, h);
  }
  return G_SOURCE_CONTINUE;
}

void TestHook::onText(GObject* view, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GRef<JSCValue> v(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err));
  GErrorPtr owned(err);
  // Must come before self is used: after a cancel the hook may already be destroyed.
  if (owned && g_error_matches(owned.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* h = static_cast<TestHook*>(self);
  h->reading_ = false;
  if (!v || !jsc_value_is_string(v.get())) return;
  GChars s(jsc_value_to_string(v.get()));
  std::string text = s ? s.get() : "";
  // lastText_ starts empty, so a page with no text yet writes no file.
  if (text == h->lastText_) return;
  h->lastText_ = text;
  writeOut(h->dir_ + "/page.txt", text);
}

void TestHook::onEval(GObject* view, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GRef<JSCValue> v(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err));
  GErrorPtr owned(err);
  if (owned && g_error_matches(owned.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* h = static_cast<TestHook*>(self);
  std::string out =
      owned ? std::string("error ") + owned->message : "ok " + (v ? valueJSON(v.get()) : "null");
  writeOut(h->dir_ + "/eval.out", out);
}

}  // namespace vc::gui
