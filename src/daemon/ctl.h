// The control API: HTTP on the control socket, one route per operation of
// the node.
#pragma once

#include <functional>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/http.h"

namespace vc::daemon {

class Daemon;

// What the status tells of the web page's certificate now (its SHA-256),
// when the node serves the page over HTTPS; may be empty.
using WebFingerprint = std::function<std::string()>;

// The router; holds nothing but the node.
http::Handler ControlHandler(Daemon& d, WebFingerprint web = {});
// Serves the router on ln until ctx fires; no error after an orderly stop.
Error ServeControl(Daemon& d, const Context& ctx, Listener& ln, WebFingerprint web = {});

}  // namespace vc::daemon
