#include "cmd/entry.h"

#include <cstdio>

namespace vc::cmd {

int runMain(int, char**) {
  std::fputs("velcord 0.2.1\n", stdout);
  return 0;
}

}  // namespace vc::cmd
