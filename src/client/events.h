// Following the node's event stream over the control socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::client {

// The stream ended because the node went away or closed it.
extern const Error ErrStreamEnded;  // "the node ended the event stream"

// Calls onEvent with each event after seq after (all held for 0; the
// newest one and later when after is absent) until stop fires (no error
// then) or the stream ends (an error: ErrNoDaemon when the node cannot be
// reached, ErrStreamEnded when it ends the stream). A "lost" line, which
// says events were no longer held, comes to onEvent like an event.
Error FollowEvents(const std::string& socketPath, const Context& stop,
                   std::optional<uint64_t> after,
                   const std::function<void(const json::Json&)>& onEvent);

}  // namespace vc::client
