// Real nodes on loopback for integration tests: each with its own state
// directory, configuration store, key and log, running Daemon::Run.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "base/spawn.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "identity/identity.h"
#include "test_tls.h"
#include "test_util.h"
#include "wire/wire.h"

namespace vc::testing {

// A settable clock shared by a node's codes and refusal accounting.
struct TestClock {
  std::atomic<int64_t> offsetMs{0};
  TimePoint now() const { return Clock::now() + std::chrono::milliseconds(offsetMs.load()); }
  void advance(Duration d) {
    offsetMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

class Node {
 public:
  // host and client, when given, are the node's backends and must outlive
  // it; setup changes the configuration before the node runs.
  explicit Node(const std::string& name, bool pairedOnly = true,
                daemon::HostBackend* host = nullptr, int sessionSlots = daemon::kSessionSlots,
                daemon::ClientBackend* client = nullptr,
                const std::function<void(config::Config&)>& setup = {},
                const std::function<void(daemon::Daemon&)>& beforeRun = {})
      : log_(Level::Debug) {
    auto s = config::Store::Open(dir_.file("config.json"), name);
    if (!s) throw std::runtime_error(s.error().text());
    store_ = std::move(*s);
    Error e = store_->Update([&](config::Config& c) {
      c.listen = "127.0.0.1:0";
      c.pairedOnly = pairedOnly;
      if (setup) setup(c);
      return Error();
    });
    if (e) throw std::runtime_error(e.text());
    auto id = identity::LoadOrCreateReport(dir_.path(), name);
    if (!id) throw std::runtime_error(id.error().text());
    d_ = std::make_unique<daemon::Daemon>(*store_, id->id, log_.logger(), host, client);
    d_->SetSessionSlots(sessionSlots);
    if (beforeRun) beforeRun(*d_);
    d_->SetClock([this] { return clock.now(); });
    run_ = Task([this] { runErr_ = d_->Run(ctx_); });
    waitUntil([this] { return !d_->Addr().empty() || ctx_.done(); });
  }
  ~Node() { stop(); }

  // Ends Run and returns its result.
  Error stop() {
    ctx_.cancel();
    run_.join();
    return runErr_;
  }

  daemon::Daemon& d() { return *d_; }
  config::Store& store() { return *store_; }
  const identity::Identity& id() const { return d_->ID; }
  std::string addr() const { return d_->Addr(); }
  std::string log() const { return log_.text(); }
  std::string dir() const { return dir_.path(); }
  std::string code() {
    auto c = d_->IssuePairCode();
    if (!c) throw std::runtime_error(c.error().text());
    return c->code;
  }
  std::vector<config::Peer> peers() const { return store_->Get().peers; }

  TestClock clock;

 private:
  TempDir dir_;
  std::unique_ptr<config::Store> store_;
  LogBuffer log_;
  std::unique_ptr<daemon::Daemon> d_;
  Context ctx_ = Context::background().child();
  Error runErr_;
  Task run_;
};

// typer pairs with shower, which then trusts typer; typer stores shower's
// address.
inline void pairNodes(Node& shower, Node& typer) {
  auto r = typer.d().Pair(Context::background(), shower.addr(), shower.code(), false);
  if (!r) throw std::runtime_error(r.error().text());
}

// One request with a client key; the reply is stored in out.
inline Error ask(const std::string& addr, const identity::Identity& key, const std::string& op,
                 wire::Reply* out = nullptr, const std::string& source = {}) {
  auto s = wire::ClientTLS(key, "");
  if (!s) return s.error();
  auto c = wire::Dial(Context::background(), addr, *s, source);
  if (!c) return c.error();
  wire::Hello h;
  h.Op = op;
  wire::Reply r;
  Error e = wire::RequestContext(Context::background(), **c, h, r);
  if (out) *out = r;
  return e;
}

}  // namespace vc::testing
