#include <atomic>
#include <cstdlib>
#include <cstring>

#include "backend/handoff.h"
#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "base/ktls.h"
#include "base/text.h"

namespace vc::backend {

namespace {

// Turned off for the process: VELCORD_KTLS=off (read once, to compare the
// paths), or a socket the kernel took for sending but not for receiving;
// later links then stay in user space rather than fail the same way.
std::atomic<bool> brokenOnce{false};

bool wanted() {
  static const bool off = [] {
    const char* v = std::getenv("VELCORD_KTLS");
    return v && std::strcmp(v, "off") == 0;
  }();
  return !off && !brokenOnce.load();
}

std::atomic<bool> told{false};

Error offer(TlsConn& conn, Logger& log) {
  if (!wanted()) return ktls::ErrKtlsUnavailable;
  Error e = ktls::switchConn(conn);
  if (e.is(ktls::ErrKtlsBroken)) {
    brokenOnce.store(true);
    log.warn("kernel TLS failed half way; links stay in user space", {{"err", e}});
  } else if (e && !told.exchange(true)) {
    log.info("kernel TLS not used; the pump carries device traffic", {{"err", e}});
  }
  return e;
}

bool live(const std::shared_ptr<KernelLink>& l) {
  return l && !l->ended();
}

}  // namespace

Error offerKernelTls(HostBackend* host, TlsConn& conn, Conn& in, Logger& log) {
  if (!dynamic_cast<LinuxHost*>(host)) return ktls::ErrKtlsUnavailable;
  if (auto* b = dynamic_cast<BufferedConn*>(&in); b && b->buffered() > 0)
    return Error::withCause("kernel TLS: the peer sent more than its request",
                            ktls::ErrKtlsUnavailable);
  return offer(conn, log);
}

Error offerKernelTls(ClientBackend* client, TlsConn& conn, Logger& log) {
  if (!dynamic_cast<LinuxClient*>(client)) return ktls::ErrKtlsUnavailable;
  return offer(conn, log);
}

bool sessionInKernel(HostBackend* host, const std::string& busid) {
  auto* h = dynamic_cast<LinuxHost*>(host);
  return h && live(h->kernelLink(busid));
}

bool attachmentInKernel(ClientBackend* client, const std::string& where) {
  auto* c = dynamic_cast<LinuxClient*>(client);
  return c && live(c->kernelLink(where));
}

}  // namespace vc::backend
