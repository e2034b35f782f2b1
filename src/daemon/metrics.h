// The node's figures for Prometheus: GET /metrics in the text exposition
// format (version 0.0.4).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/http.h"
#include "client/api.h"

namespace vc::daemon {

class Daemon;

// The exposition of a status record and the event counts (Events::counts).
std::string MetricsText(const api::StatusReply& s, const std::map<std::string, uint64_t>& events);

// GET /metrics of node d; who may ask is the server's to decide.
http::Handler MetricsHandler(Daemon& d);

}  // namespace vc::daemon
