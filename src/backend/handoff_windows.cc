/*
 * Answers for a platform without a kernel TLS hand-off: both offers return ErrKtlsUnavailable with
 * the connection untouched, and both queries return false.
 */
#include "backend/handoff.h"

#include "base/ktls.h"

namespace vc::backend {

Error offerKernelTls(HostBackend*, TlsConn&, Conn&, Logger&) {
  return ktls::ErrKtlsUnavailable;
}

Error offerKernelTls(ClientBackend*, TlsConn&, Logger&) {
  return ktls::ErrKtlsUnavailable;
}

bool sessionInKernel(HostBackend*, const std::string&) {
  return false;
}

bool attachmentInKernel(ClientBackend*, const std::string&) {
  return false;
}

}  // namespace vc::backend
