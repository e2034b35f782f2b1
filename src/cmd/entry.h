#pragma once

namespace vc::cmd {

// The velcord program: returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace vc::cmd
