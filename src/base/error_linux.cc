#include <cstring>

#include "base/error.h"

namespace vc {

Error sysError(const std::string& op, int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string m = msg;
  // Lower-case first letter, as every error text of the system is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return Error::make(op + ": " + m);
}

}  // namespace vc
