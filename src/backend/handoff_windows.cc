#include "backend/handoff.h"

#include "base/ktls.h"

namespace vc::backend {

Error offerKernelTls(HostBackend*, TlsConn&, Conn&, Logger&) {
  return ktls::ErrKtlsUnavailable;
}

Error offerKernelTls(ClientBackend*, TlsConn&, Logger&) {
  return ktls::ErrKtlsUnavailable;
}

std::optional<KernelPath> sessionKernelPath(HostBackend*, const std::string&) {
  return std::nullopt;
}

std::optional<KernelPath> attachmentKernelPath(ClientBackend*, const std::string&) {
  return std::nullopt;
}

}  // namespace vc::backend
