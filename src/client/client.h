// The front ends' one way to the local node: HTTP requests over the
// control socket.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/api.h"

namespace vc::client {

// The node could not be reached (wrapped with the network failure).
extern const Error ErrNoDaemon;

// What a request did that its caller should hear about although it
// succeeded ("notes" in the reply), for standard error.
using Notes = std::vector<std::string>;

class Client {
 public:
  // Cancelling stop ends every request under way at once, and those after
  // it fail without reaching the node.
  explicit Client(std::string socketPath, Duration timeout = std::chrono::seconds(90),
                  Context stop = Context::background());

  Result<api::StatusReply> Status() const;
  Result<std::vector<api::LocalDevice>> Local() const;
  Result<std::vector<wire::RemoteDevice>> Remote(const std::string& peer) const;
  Result<std::string> Share(const std::string& device, const std::vector<std::string>& allow,
                            Notes* notes = nullptr) const;
  Error Unshare(const std::string& device, Notes* notes = nullptr) const;
  Result<api::PairCode> PairCode() const;
  Result<std::string> Pair(const std::string& addr, const std::string& code, bool reverse,
                           const std::string& as = "") const;
  Error SetReverse(const std::string& peer, bool on) const;
  Error SetPairedOnly(bool on) const;
  Error Unpair(const std::string& peer) const;
  Error Attach(const std::string& peer, const std::string& device, Notes* notes = nullptr) const {
    return AttachListen(peer, device, "", notes);
  }
  Error AttachListen(const std::string& peer, const std::string& device, const std::string& listen,
                     Notes* notes = nullptr) const;
  Error Detach(const std::string& peer, const std::string& device, Notes* notes = nullptr) const;
  // Makes a waiting attachment try again now instead of at its next try.
  Error Retry(const std::string& peer, const std::string& device) const;

  // The one request routine: body is sent when given; the reply body is
  // returned for a 200.
  Result<json::Json> Do(const std::string& method, const std::string& path,
                        const json::Json* body) const;

 private:
  std::string path_;
  Duration timeout_;
  Context stop_;
};

}  // namespace vc::client
