/*
 * Supplies the Windows help text for --no-share, which points to the setup program.
 */
#include "cmd/wording.h"

namespace vc::cmd {

const char* noShareHelp() {
  return "do not share this computer's devices (set by the Windows setup program when sharing "
         "is not chosen); devices shared before are given back";
}

}  // namespace vc::cmd
