// What the terminal interface needs of the node; client::Client provides
// it through ClientAPI, tests give a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/api.h"
#include "client/client.h"

namespace vc::tui {

class API {
 public:
  virtual ~API() = default;
  virtual Error Attach(const std::string& peer, const std::string& device) = 0;
  virtual Error Detach(const std::string& peer, const std::string& device) = 0;
  virtual Result<std::vector<api::LocalDevice>> Local() = 0;
  virtual Result<std::string> Pair(const std::string& addr, const std::string& code,
                                   bool reverse) = 0;
  virtual Result<api::PairCode> PairCode() = 0;
  virtual Result<std::vector<wire::RemoteDevice>> Remote(const std::string& peer) = 0;
  virtual Error SetPairedOnly(bool on) = 0;
  virtual Error SetReverse(const std::string& peer, bool on) = 0;
  virtual Result<std::string> Share(const std::string& device,
                                    const std::vector<std::string>& allow) = 0;
  virtual Result<api::StatusReply> Status() = 0;
  virtual Error Unpair(const std::string& peer) = 0;
  virtual Error Unshare(const std::string& device) = 0;
  // Wakes a waiting attachment's backoff: it tries again now.
  virtual Error Retry(const std::string& peer, const std::string& device) = 0;
};

// Called from several background requests at once; Client keeps no state
// between requests, so that is safe.
class ClientAPI : public API {
 public:
  explicit ClientAPI(client::Client c) : c_(std::move(c)) {}
  Error Attach(const std::string& peer, const std::string& device) override {
    return c_.Attach(peer, device);
  }
  Error Detach(const std::string& peer, const std::string& device) override {
    return c_.Detach(peer, device);
  }
  Result<std::vector<api::LocalDevice>> Local() override { return c_.Local(); }
  Result<std::string> Pair(const std::string& addr, const std::string& code,
                           bool reverse) override {
    return c_.Pair(addr, code, reverse);
  }
  Result<api::PairCode> PairCode() override { return c_.PairCode(); }
  Result<std::vector<wire::RemoteDevice>> Remote(const std::string& peer) override {
    return c_.Remote(peer);
  }
  Error SetPairedOnly(bool on) override { return c_.SetPairedOnly(on); }
  Error SetReverse(const std::string& peer, bool on) override { return c_.SetReverse(peer, on); }
  Result<std::string> Share(const std::string& device,
                            const std::vector<std::string>& allow) override {
    return c_.Share(device, allow);
  }
  Result<api::StatusReply> Status() override { return c_.Status(); }
  Error Unpair(const std::string& peer) override { return c_.Unpair(peer); }
  Error Unshare(const std::string& device) override { return c_.Unshare(device); }
  Error Retry(const std::string& peer, const std::string& device) override {
    return c_.Retry(peer, device);
  }

 private:
  client::Client c_;
};

}  // namespace vc::tui
