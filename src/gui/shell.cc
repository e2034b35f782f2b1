#include "gui/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <memory>
#include <optional>

#include "gui/bridge.h"
#include "gui/gobject.h"
#include "gui/test_hook.h"
#include "ui/embed.h"

namespace vc::gui {

namespace {

constexpr const char* kScheme = "velcord";
constexpr const char* kOrigin = "velcord://app/";
constexpr const char* kHandler = "velcord";

// Defines window.native.App before the page's own scripts run: every
// property is a function that posts {method, args} to the handler and
// settles with the reply's result or rejects with its error text.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.native) return;
  var handler = window.webkit.messageHandlers.velcord;
  var app = new Proxy({}, {
    get: function (_, method) {
      if (typeof method !== "string" || method === "then") return undefined;
      return function () {
        var args = Array.prototype.slice.call(arguments);
        var req = JSON.stringify({method: method, args: args});
        return handler.postMessage(req).then(function (text) {
          var reply = JSON.parse(text);
          if ("error" in reply) throw reply.error;
          return reply.result;
        });
      };
    }
  });
  Object.defineProperty(window, "native", {value: Object.freeze({App: app})});
})();)JS";

// The page gets nothing but the embedded files: no other origin for
// scripts, styles, images, frames or connections.
constexpr const char* kPolicy =
    "default-src velcord:; img-src velcord: data:; style-src velcord: 'unsafe-inline'; "
    "connect-src 'none'; frame-ancestors 'none'; form-action 'none'";

bool isOwnPage(const char* uri) {
  return uri && g_str_has_prefix(uri, kOrigin);
}

void serveFile(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::string path = webkit_uri_scheme_request_get_path(req);
  const auto& files = ui::frontendFiles();
  std::string name = path == "/" ? "index.html" : path.substr(path.empty() ? 0 : 1);
  auto it = files.find(name);
  if (!isOwnPage(uri) || it == files.end()) {
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "404 page not found"));
    webkit_uri_scheme_request_finish_error(req, err.get());
    return;
  }
  const std::string& body = it->second;  // lives as long as the program
  GRef<GInputStream> in(
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
  GRef<WebKitURISchemeResponse> resp(
      webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(body.size())));
  std::string type = ui::contentType(name);
  std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(resp.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", kPolicy);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

// Only the embedded pages may be shown; links elsewhere and new windows
// are refused.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (isOwnPage(uri)) return FALSE;
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer bridge) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bad bridge request");
    return TRUE;
  }
  GChars text(jsc_value_to_string(value));
  std::shared_ptr<WebKitScriptMessageReply> r(webkit_script_message_reply_ref(reply),
                                              webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> ctx(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                  g_object_unref);
  static_cast<Bridge*>(bridge)->call(text.get(), [r, ctx](const std::string& answer) {
    GRef<JSCValue> v(jsc_value_new_string(ctx.get(), answer.c_str()));
    webkit_script_message_reply_return_value(r.get(), v.get());
  });
  return TRUE;
}

// A crashed web process leaves a blank window, so the page starts again; a
// few times only, so that a process that cannot run does not spin.
constexpr int kMaxReloads = 3;

void onCrash(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer count) {
  int& reloads = *static_cast<int*>(count);
  if (reloads >= kMaxReloads) {
    g_printerr("velcord-gui: the page's web process ended again; not reloading\n");
    return;
  }
  reloads++;
  g_printerr("velcord-gui: the page's web process ended; reloading\n");
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "index.html").c_str());
}

// An interrupt or a termination request closes the window like its close
// button.
gboolean onStopSignal(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_CONTINUE;
}

struct Live {
  const Context* closed = nullptr;
  WebKitUserContentManager* content = nullptr;
  gulong message = 0;
  guint sigint = 0, sigterm = 0;
  std::optional<TestHook> hook;
};

void onDestroy(GtkWidget*, gpointer live) {
  auto* l = static_cast<Live*>(live);
  g_source_remove(l->sigint);
  g_source_remove(l->sigterm);
  g_signal_handler_disconnect(l->content, l->message);
  l->hook.reset();
  // The calls still waiting on the node have no page left to answer;
  // waiting for them would keep the program up to the client's time-out.
  l->closed->cancel();
  gtk_main_quit();
}

}  // namespace

Error runShell(const ui::App& app, const ShellOptions& opts) {
  if (ui::frontendFiles().count("index.html") == 0) {
    return Error::make("embedded front end: index.html is missing");
  }
  if (!gtk_init_check(nullptr, nullptr)) return Error::make("cannot open the display");
  // GTK takes the user's locale; numbers in our texts and JSON stay plain.
  setlocale(LC_NUMERIC, "C");

  GRef<WebKitWebContext> ctx(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(ctx.get(), kScheme, serveFile, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);

  // Once the window has closed, its destructor waits for the calls still
  // running (cancelled by then) and drops their replies.
  Bridge bridge(app);
  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler,
                                                                         nullptr);
  gulong msgHandler = g_signal_connect(content.get(), "script-message-with-reply-received::velcord",
                                       G_CALLBACK(onMessage), &bridge);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velcord");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  GdkGeometry min{};
  min.min_width = 820;
  min.min_height = 520;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);

  const GdkRGBA background{246 / 255.0, 247 / 255.0, 249 / 255.0, 1.0};
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.get(),
                                            "user-content-manager", content.get(), nullptr));
  webkit_web_view_set_background_color(view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  int reloads = 0;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onCrash), &reloads);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // What may touch the window, stopped in its "destroy" handler: several
  // sources can be ready in the loop iteration that destroys it.
  Live live;
  live.closed = &opts.closed;
  live.content = content.get();
  live.message = msgHandler;
  if (!opts.testHookDir.empty()) live.hook.emplace(opts.testHookDir, GTK_WINDOW(window), view);
  live.sigint = g_unix_signal_add(SIGINT, onStopSignal, window);
  live.sigterm = g_unix_signal_add(SIGTERM, onStopSignal, window);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &live);

  webkit_web_view_load_uri(view, (std::string(kOrigin) + "index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();  // until the window is destroyed
  return {};
}

}  // namespace vc::gui
