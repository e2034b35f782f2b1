// The control API: HTTP on the control socket, one route per operation of
// the node.
#pragma once

#include "base/conn.h"
#include "base/context.h"
#include "base/http.h"
#include "client/api.h"

namespace vc::daemon {

class Daemon;

// The status record the control API answers GET /status with.
api::StatusReply NodeStatus(Daemon& d);
// The router; holds nothing but the node.
http::Handler ControlHandler(Daemon& d);
// Serves the router on ln until ctx fires; no error after an orderly stop.
Error ServeControl(Daemon& d, const Context& ctx, Listener& ln);

}  // namespace vc::daemon
