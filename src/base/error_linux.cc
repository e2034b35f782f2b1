#include <cstring>

#include "base/error.h"

namespace vc {

std::string errnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace vc
