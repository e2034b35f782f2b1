// The board's outside controls: stop, and re-read the control file.
#pragma once

namespace vc::serialboard {

// Set up before any task starts, so that every task inherits the mask.
class Signals {
 public:
  Signals();
  // Waits for the next control: true to re-read the control file, false
  // to stop.
  bool nextIsReload();
};

}  // namespace vc::serialboard
