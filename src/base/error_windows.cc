/*
 * Gives the C runtime's text for an errno value, or "error N" when strerror_s fails.
 */
#include <cstring>

#include "base/error.h"

namespace vc {

std::string errnoText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
}

}  // namespace vc
