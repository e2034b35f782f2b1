/*
 * Refuses every switch without touching the connection, and reports each socket as inactive.
 */
#include "base/ktls.h"

namespace vc::ktls {

Error switchConn(TlsConn&) {
  return Error::withCause("kernel TLS: not on this system", ErrKtlsUnavailable);
}

bool active(NativeSocket) {
  return false;
}

}  // namespace vc::ktls
