// The node's view of the platform's USB/IP host (sharing) and client
// (attaching). Everything above these interfaces is platform-neutral.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "usbip/usbip.h"
#include "wire/wire.h"

namespace vc::backend {

// One local device as the share backend reports it.
struct HostDevice {
  wire::RemoteDevice Remote;  // what peers see
  usbip::Device Dev;          // the USB/IP device record (may be partly empty)
  std::string Driver;         // what holds it; "shared"/"usbip-host" when bound for export
};

// Optional: can the backend work now, and if not, what must the user do.
class Availability {
 public:
  virtual ~Availability() = default;
  virtual std::string Missing() = 0;
};

// Optional, share side: bound devices must be given back when the node stops.
class ReleaseOnStop {
 public:
  virtual ~ReleaseOnStop() = default;
  virtual bool releaseOnStop() = 0;
};

class HostBackend {
 public:
  virtual ~HostBackend() = default;
  // An error means the list is unknown, not empty.
  virtual Result<std::vector<HostDevice>> Devices() = 0;
  virtual Error Prepare(const std::string& busid) = 0;
  // Succeeds without doing anything when there is nothing to give back.
  virtual Error Release(const std::string& busid) = 0;
  // Serves one import on conn (just after the peer's OP_REQ_IMPORT for
  // busid): sends the reply, then carries the stream both ways. Cancelling
  // ctx closes both ends at once. Takes ownership of conn.
  virtual Error Export(const Context& ctx, ConnPtr conn, const std::string& busid) = 0;
  // The optional capabilities, or null.
  virtual Availability* availability() { return nullptr; }
  virtual ReleaseOnStop* releaseOnStop() { return nullptr; }
};

// A live attachment.
class Attached {
 public:
  virtual ~Attached() = default;
  virtual std::string Where() = 0;
  // Fires when the attachment has ended for any reason.
  virtual Context Done() = 0;
  // Why it ended (empty after Detach); ask only after Done() fired.
  virtual Error Err() = 0;
  // Ends the attachment; only the first call acts; waits for the end.
  virtual Error Detach() = 0;
};

class ClientBackend {
 public:
  virtual ~ClientBackend() = default;
  // Imports busid through conn (the peer accepted "usbip" on it) and returns
  // once attached; on failure conn has been closed. ctx stops only the
  // attaching: the attachment lasts until Detach() or its own end. Takes
  // ownership of conn.
  virtual Result<std::unique_ptr<Attached>> Attach(const Context& ctx, ConnPtr conn,
                                                   const std::string& busid) = 0;
  virtual Availability* availability() { return nullptr; }
};

// What the sharing-off wrapper says, and the text of its errors.
extern const char kSharingOffText[];

// For a node that must not share: lists, prepares and exports nothing, but
// still gives devices back through inner.
std::unique_ptr<HostBackend> SharingOff(std::unique_ptr<HostBackend> inner);

extern const char kShareUnsupportedText[];
extern const char kAttachUnsupportedText[];

// Why sharing or attaching is not possible now; empty when it is.
std::string shareMissing(HostBackend* host);
std::string attachMissing(ClientBackend* client);

}  // namespace vc::backend
