// A node's status record as `velcord status --json` prints it.
#pragma once

#include <optional>

#include "base/json.h"
#include "cli_node.h"
#include "client/api.h"

namespace vc::testing {

// Empty when the command failed or printed something else.
inline std::optional<api::StatusReply> statusJson(const CliNode& n) {
  auto r = n.cli({"status", "--json"});
  if (r.status != 0) return std::nullopt;
  auto j = json::decode(r.out);
  api::StatusReply s;
  if (!j || api::fromJson(*j, s)) return std::nullopt;
  return s;
}

}  // namespace vc::testing
