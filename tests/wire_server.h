// A one-connection TLS server on loopback for tests of the peer link.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "base/conn.h"
#include "base/spawn.h"
#include "wire/wire.h"

namespace vc::testing {

// A one-connection TLS server on loopback whose handler runs after the
// handshake (or gets the handshake error).
class OneServer {
 public:
  using Gate = wire::Gate;
  using Handler = std::function<void(TlsConn&, Error handshakeErr)>;
  OneServer(const identity::Identity& id, Gate gate, Handler h) {
    auto l = listenTcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    ln_ = std::move(*l);
    auto tls = wire::ServerTLS(id);
    EXPECT_TRUE(tls.ok()) << tls.error().text();
    task_ = Task([this, tls = *tls, gate = std::move(gate), h = std::move(h)] {
      auto c = ln_->accept();
      if (!c) return;
      auto conn = wire::ServerConn(std::move(*c), tls, gate);
      Error e = conn->handshake(Context::background());
      h(*conn, e);
    });
  }
  ~OneServer() {
    ln_->close();
    task_.join();
  }
  std::string addr() const { return ln_->addr(); }

 private:
  ListenerPtr ln_;
  Task task_;
};

}  // namespace vc::testing
