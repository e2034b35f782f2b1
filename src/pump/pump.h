// The byte pump: joins two connections and copies both ways until either
// side ends, then tears the whole joint down (there is no half-close).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/conn.h"
#include "base/error.h"

namespace vc::pump {

struct Stats {
  std::atomic<int64_t> AtoB{0};
  std::atomic<int64_t> BtoA{0};
};

// Returns when both directions have stopped; a and b are closed by then.
// No error when the first direction to stop reached the end of its stream.
Error Run(Conn& a, Conn& b, Stats* stats = nullptr);

}  // namespace vc::pump
