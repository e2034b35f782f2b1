// Kernel TLS hand-off: where the kernel has the tls module and the backend
// is the kernel's own driver (usbip-host sharing, vhci-hcd attaching), the
// tunnel's socket goes to the driver in kernel TLS instead of a loopback
// pair and the pump. Each end decides alone: both keep speaking the same
// TLS records, so an end in user space pairs with one in the kernel.
// Elsewhere these do nothing and the pump carries the device as before.
#pragma once

#include <string>

#include "backend/backend.h"
#include "base/buffered_conn.h"
#include "base/log.h"
#include "base/tls.h"

namespace vc::backend {

// Sharing side, right after the Reply to "usbip" was written: switches
// conn when host is usbip-host and nothing of the peer waits unread in in
// (the line reader the Hello came through). The attaching side sends its
// import only once it has the Reply, so nothing can be in flight past it.
// An error that is ErrKtlsBroken means conn is unusable and must be
// dropped; any other error leaves conn as it was, for the pump.
// Why the kernel could not take a link is logged once per process.
Error offerKernelTls(HostBackend* host, TlsConn& conn, Conn& in, Logger& log);
// Attaching side, right after the Reply was read and before the import.
Error offerKernelTls(ClientBackend* client, TlsConn& conn, Logger& log);

// Whether the kernel carries a session (by bus id) or an attachment (by
// Where()); the pump does otherwise. Their traffic goes through the
// connection handed to the backend either way (Conn::carried).
bool sessionInKernel(HostBackend* host, const std::string& busid);
bool attachmentInKernel(ClientBackend* client, const std::string& where);

}  // namespace vc::backend
