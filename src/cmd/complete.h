// What the shell completion asks the node for: peer names and device
// specs, one per line. Not a command for users, so help does not list it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "paths/paths.h"

namespace vc::cmd {

inline constexpr const char* kCompleteWord = "complete";

// complete peers | remote-devices PEER | attachments PEER | local-devices | shares
Error runComplete(const paths::Paths& p, const std::vector<std::string>& args);

}  // namespace vc::cmd
