// Serial mode: serial-mode devices offered as network serial ports.
#include "daemon/daemon.h"

namespace vc::daemon {

Result<std::unique_ptr<Attached>> Daemon::serialAttach(const Context&, const std::string&,
                                                       const std::string&, const std::string&) {
  return Error::make(
      "the peer shares this device as a serial port, which this version of velcord cannot attach "
      "yet");
}

}  // namespace vc::daemon
