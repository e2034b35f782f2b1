// `getent DB KEY` in a child, so that no name service module is loaded
// into the node for good. Linux only.
#pragma once

#include <optional>
#include <string>

namespace vc {

// What it prints; "" when it knows no such entry, nullopt when it could
// not tell.
std::optional<std::string> getent(const std::string& db, const std::string& key);

}  // namespace vc
