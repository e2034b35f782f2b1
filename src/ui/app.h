// The facade that the graphical front ends call: named operations over the
// control API whose results are records ready for display.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/client.h"

namespace vc::ui {

using json::Json;

class App {
 public:
  // noDaemon replaces the client's error when the node cannot be reached.
  App(client::Client api, std::string noDaemon);

  Error Attach(const std::string& peer, const std::string& device) const;
  Error Detach(const std::string& peer, const std::string& device) const;
  Result<Json> Discover() const;  // list of found nodes
  Result<Json> GetLocal() const;  // list of device rows
  Json GetOverview() const;       // never fails
  Result<Json> GetRemote(const std::string& peer) const;
  Result<std::string> Pair(const std::string& addr, const std::string& code, bool reverse) const;
  Result<Json> PairCode() const;  // {"code", "expires"}
  // Wakes a waiting attachment's backoff: it tries again now.
  Error Retry(const std::string& peer, const std::string& device) const;
  Error SetPairedOnly(bool on) const;
  Error SetReverse(const std::string& peer, bool on) const;
  Result<std::string> Share(const std::string& device, const std::string& allow) const;
  Error Unpair(const std::string& peer) const;
  Error Unshare(const std::string& device) const;

  // Runs an operation by name with JSON arguments; the result is null for
  // operations that return none.
  Result<Json> Call(const std::string& method, const std::vector<Json>& args) const;

  // The operations Call knows, by name.
  static bool Known(const std::string& method);

 private:
  Error wrap(const Error& e) const;

  client::Client api_;
  std::string noDaemon_;
};

// One device record of the control API as a display row (not shared).
Json deviceRow(const wire::RemoteDevice& d);

}  // namespace vc::ui
