// Bounded polling for a condition that another task or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace vc::testing {

// Polls cond until it holds or limit passes; true when it held.
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vc::testing
