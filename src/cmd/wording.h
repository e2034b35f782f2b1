// Texts that name a facility of the platform: the Windows build names the
// Windows one, the Linux build its Linux counterpart.
#pragma once

namespace vc::cmd {

// Help of the daemon's --no-share.
const char* noShareHelp();

}  // namespace vc::cmd
