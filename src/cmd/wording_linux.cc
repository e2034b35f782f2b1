#include "cmd/wording.h"

namespace vc::cmd {

// Linux has no setup program that asks; the user adds it to the service.
const char* noShareHelp() {
  return "do not share this computer's devices (for a machine that only uses other nodes' "
         "devices: velcord service install --no-share); devices shared before are given back";
}

}  // namespace vc::cmd
