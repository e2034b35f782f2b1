#include <malloc.h>

#include "base/process.h"

namespace vc {

// Windows has no per-process limit of open handles to raise.
Error raiseFileLimit() {
  return {};
}

// Windows raises no signal for a write to a closed pipe or socket; the
// write fails.
void ignoreSigpipe() {}

void trimHeap() {
  _heapmin();
}

}  // namespace vc
