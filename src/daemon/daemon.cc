/*
 * Runs the node's listener and both ends of pairing. Run accepts connections, gives each a
 * pre-authentication slot and a task, and serveConn takes it through handshake, Hello line and key
 * checks to pairing, a waiting reverse link or a paired peer's request. Pair is the dialing end of
 * the exchange that handlePair answers, and both store the other node's key through Store.Update.
 * The listener, the run token, the slot counts and the dial source are shared between threads
 * under mu_. At stop the loop's token is cancelled first, then tasks are joined, and only then are
 * devices given back.
 */
#include "daemon/daemon.h"

#include "base/process.h"
#include "base/text.h"

namespace vc::daemon {

std::string Version = "dev";

// The gate returns this from inside the handshake, and serveConn recognises it there to choose the
// lingering close.
const Error ErrKeyNotPaired = Error::make("key not paired and no pairing code active");

namespace {

constexpr Duration kSummaryEvery = std::chrono::seconds(10);
// Keeps the accept loop from spinning while accept fails again and again, as when the process has
// no file descriptors left.
constexpr Duration kAcceptRetry = std::chrono::milliseconds(100);

// What Pair reports whenever the other node refuses this node's key, whether while dialing or at a
// later request.
const Error ErrNotAcceptingPairing = Error::make(
    "the other node is not accepting pairing now: show a new pairing code on it and try again (a "
    "code works once, for 10 minutes)");

Error nameClash(const std::string& name) {
  return Error::make("a different node is already paired as " + quote(name) + " (unpair it first)");
}

wire::Reply refusal(std::string why) {
  wire::Reply r;
  r.Err = std::move(why);
  return r;
}

// A node name is one key's; pairing never moves it to another.
Error checkNameFree(const config::Config& c, const std::string& name, const std::string& fp) {
  // Names are compared without regard to case, so "Desk" clashes with a stored "desk" of another
  // key. The same key under that name passes, which lets a node pair again.
  for (const auto& p : c.peers) {
    if (config::EqualFold(p.name, name) && p.fp != fp) return nameClash(name);
  }
  return {};
}

}  // namespace

Result<std::string> pairAddress(const std::string& address) {
  auto hp = splitHostPort(address);
  if (hp) {
    if (hp->host.empty()) return Error::make("address " + address + " names no host");
    return address;
  }
  // A port out of range has to stop here: further down, the whole text would be taken for a host
  // and given the default port.
  if (hp.error().is(ErrPortRange)) return hp.error();
  if (address.empty()) return Error::make("no address given for the other node");
  std::string host = address;
  // The brackets come off "[fe80::1]" here because joinHostPort expects the bare host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return joinHostPort(host, kDefaultPeerPort);
}

Daemon::Daemon(config::Store& store, identity::Identity id, Logger& log, HostBackend* host,
               ClientBackend* client)
    : Store(store), ID(std::move(id)), Log(log), Host(host), Client(client) {}

// Connection and background tasks use this object's members, so both groups must be empty before
// the members are destroyed.
Daemon::~Daemon() {
  stopAll();
  conns_.wait();
  bg_.wait();
}

// Returns an error if the listener or its TLS context cannot be set up, or if the listener closes
// while ctx is still live. The listen address is read once, from a snapshot of the configuration.
Error Daemon::Run(const Context& ctx) {
  config::Config cfg = Store.Get();
  auto ln = listenTcp(cfg.listen);
  if (!ln) return Error::wrap("listen " + cfg.listen, ln.error());
  auto tls = wire::ServerTLS(ID);
  if (!tls) return Error::wrap("listen " + cfg.listen, tls.error());
  serverTls_ = *tls;
  Listener* listener = ln->get();
  {
    // Addr and baseCtx read these from other threads.
    std::lock_guard lk(mu_);
    ln_ = listener;
    runCtx_ = ctx;
  }
  Log.info("listening", {{"addr", listener->addr()},
                         {"name", cfg.name},
                         {"fingerprint", identity::ShortFP(ID.fp)},
                         {"version", Version},
                         {"paired_only", cfg.PairedOnlyOn()},
                         {"share_backend", shareBackend_.empty() ? "none" : shareBackend_},
                         {"attach_backend", attachBackend_.empty() ? "none" : attachBackend_}});

  // Ends with ctx, or with the loop when the listener fails on its own.
  Context loopCtx = ctx.child();
  Task reconciler([this, loopCtx] { reconcileLoop(loopCtx); });
  syncAttachments();
  syncOffers();

  // Besides its periodic work, this task is what ends the accept loop: when loopCtx fires it
  // closes the listener, and the blocked accept returns with an error.
  Task summary([this, loopCtx, listener] {
    while (!loopCtx.waitFor(kSummaryEvery)) {
      ref_.flush(Log, false);
      // Ended sessions leave their buffers free in the threads' malloc
      // arenas; give them back to the system.
      trimHeap();
    }
    listener->close();
    ref_.flush(Log, true);
  });

  Error res;
  for (;;) {
    // A blocked address costs an accept and a close, no TLS work.
    auto c = listener->accept([this](const std::string& ip) { return ref_.blocked(ip); });
    // The order of the checks matters. A stop also closes the listener, so ctx is looked at first
    // and gives an empty result; ErrClosed with ctx still live is a real failure and ends Run;
    // other errors are logged and tried again after 100 ms.
    if (!c) {
      if (ctx.done()) break;
      if (c.error().is(ErrClosed)) {
        res = c.error();
        break;
      }
      Log.warn("accept", {{"err", c.error()}});
      ctx.waitFor(kAcceptRetry);
      continue;
    }
    ConnPtr raw = std::move(*c);
    std::string ip = wire::remoteIP(*raw);
    // The slot is taken before any TLS work. On refusal raw goes out of scope and the connection
    // with it.
    if (!takePreAuth(ip)) {
      Log.debug("too many unauthenticated connections, refusing", {{"remote", raw->remoteAddr()}});
      continue;
    }
    // Accepted sockets already carry the link timing (keep-alive and the
    // retransmission limit).
    std::shared_ptr<TlsConn> conn = wire::ServerConn(std::move(raw), serverTls_, gate(ip));
    if (Error e = conns_.spawn([this, loopCtx, conn, ip] { serveConn(loopCtx, conn, ip); })) {
      // Out of tasks: this connection is dropped, the node goes on.
      warns_.warn(Log, "tasks", "cannot serve connection",
                  {{"remote", conn->remoteAddr()}, {"err", e}});
      conn->hardClose();
      // serveConn, which otherwise gives the slot back, never ran for this connection.
      releasePreAuth(ip);
    }
  }
  // When the listener failed on its own, ctx has not fired, so without this cancel the two joins
  // below would never return.
  loopCtx.cancel();
  summary.join();
  reconciler.join();
  stopAll();
  // Connections watch loopCtx, so they end promptly once it has fired
  // (also when the listener failed on its own); with them every session.
  conns_.wait();
  // Comes after the wait for connections, so that no session is still using a device when it is
  // given back.
  releaseBound();
  bg_.wait();
  {
    // The listener belongs to a local of this function; a pointer left here would dangle once Run
    // returns.
    std::lock_guard lk(mu_);
    ln_ = nullptr;
  }
  return res;
}

// Builds the check that the handshake applies to the client's key. While a pairing code is active
// it lets unknown keys through too, so passing it does not mean being paired; serveConn looks the
// key up again.
wire::Gate Daemon::gate(const std::string& ip) {
  return [this, ip](const std::string& fp) -> Error {
    if (Store.KeyAllowed(fp) || codes_.Active().first) return {};
    ref_.refused(ip);
    Log.debug("handshake refused: key not paired and no pairing code active",
              {{"remote", ip}, {"fingerprint", identity::ShortFP(fp)}});
    return ErrKeyNotPaired;
  };
}

// Owns one pre-authentication slot from entry and gives it back on each path. Apart from a
// connection handed to a taker, each exit goes through finish.
void Daemon::serveConn(const Context& ctx, const std::shared_ptr<TlsConn>& conn,
                       const std::string& ip) {
  bool slotHeld = true;
  // May be called more than once: an offer gives its slot back early and finish calls this again.
  // Without the flag the counts would drop twice for one connection.
  auto release = [&] {
    if (slotHeld) {
      slotHeld = false;
      releasePreAuth(ip);
    }
  };
  // Closes the connection under a blocked read or handshake when the node stops. finish stops this
  // watch before it closes the connection itself.
  AfterCancel watch = ctx.afterCancel([c = conn.get()] { c->hardClose(); });
  auto finish = [&](bool linger) {
    watch.stop();
    if (linger)
      wire::lingerClose(*conn);
    else
      conn->close();
    release();
  };

  const std::string remote = conn->remoteAddr();
  // The Hello must arrive within the same 10 s as the handshake.
  conn->setDeadline(Clock::now() + kHelloTimeout);
  Context hs = ctx.withTimeout(kHelloTimeout);
  Error err = conn->handshake(hs);
  hs.cancel();
  if (err) {
    // Only the gate's refusal gets the lingering close, so that the dialer can still read why it
    // was turned away.
    if (err.is(ErrKeyNotPaired)) return finish(true);
    Log.debug("tls handshake failed", {{"remote", remote}, {"err", err}});
    return finish(false);
  }
  auto key = wire::PeerFP(*conn);
  if (!key) return finish(false);

  // Bytes after the Hello line belong to the request (USB/IP) and stay in
  // this buffer for it.
  BufferedConn in(*conn);
  wire::Hello hello;
  std::string line;
  Error readErr = wire::ReadRawLine(in, line);
  Error bad = readErr ? readErr : wire::DecodeLine(line, hello);
  if (bad) {
    // Garbage from a key that is not paired counts like a refused key, so
    // that repeating it gets the address blocked.
    bool malformed = !readErr || readErr.same(wire::ErrLineTooLong);
    // A timeout or a broken connection is not malformed and does not count against the address,
    // and neither does garbage from a paired key.
    if (malformed && !Store.Get().PeerByFP(key->fp)) ref_.refused(ip);
    Log.debug("bad hello", {{"remote", remote}, {"err", bad}});
    return finish(false);
  }
  // Puts this node's current name on each reply, so callers fill in only the rest.
  ReplyFn reply = [this, &conn](wire::Reply r) {
    r.Name = Store.Get().name;
    return wire::WriteLine(*conn, r);
  };
  if (hello.V != wire::kVersion) {
    reply(refusal("unsupported protocol version " + std::to_string(hello.V)));
    return finish(false);
  }
  if (identity::CheckKey(key->cert)) {
    // Counted like a key refused in the handshake, which it passed only to
    // get this reply.
    ref_.refused(ip);
    warns_.warn(Log, "keytype", "connection with unsupported key type refused",
                {{"remote", remote}});
    reply(
        refusal("this node only accepts ECDSA P-256 keys; update velcord on the connecting "
                "machine"));
    return finish(false);
  }
  // Handled before the peer lookup, since a node that wants to pair is normally not stored yet.
  if (hello.Op == "pair") {
    handlePair(*conn, ip, key->fp, remote, hello, reply);
    return finish(false);
  }
  // Needed although the gate has run: an active pairing code admits unknown keys, and a peer may
  // have been removed since the handshake.
  auto peer = Store.Get().PeerByFP(key->fp);
  if (!peer) {
    ref_.refused(ip);
    Log.debug("connection from unpaired node refused",
              {{"remote", remote}, {"fingerprint", identity::ShortFP(key->fp)}});
    reply(refusal("this node is not paired with " + Store.Get().name));
    return finish(false);
  }
  ref_.ok(ip);
  if (hello.Op == "offer") {
    // A waiting connection holds no pre-authentication slot.
    release();
    if (holdStandby(ctx, conn, remote, reply, peer->name, key->fp)) {
      watch.stop();  // the taker owns it now
      return;
    }
    return finish(false);
  }
  serveOp(ctx, *conn, in, remote, reply, release, hello, *peer);
  finish(false);
}

// Refuses when either limit is reached: with 8 slots held by one address its ninth connection
// fails, and with 32 held in total so does one from a new address.
bool Daemon::takePreAuth(const std::string& ip) {
  std::lock_guard lk(mu_);
  int& n = perIP_[ip];
  if (n >= kPreAuthPerIP || preAuthUsed_ >= kPreAuthSlots) {
    // The lookup above has just inserted a zero entry for this address; without the erase, refused
    // addresses would pile up in the map.
    if (n == 0) perIP_.erase(ip);
    return false;
  }
  ++n;
  ++preAuthUsed_;
  return true;
}

// Must be called exactly once for each successful takePreAuth, as the total is lowered without a
// check.
void Daemon::releasePreAuth(const std::string& ip) {
  std::lock_guard lk(mu_);
  --preAuthUsed_;
  auto it = perIP_.find(ip);
  if (it != perIP_.end() && --it->second < 1) perIP_.erase(it);
}

// The side that shows the code. It checks the name, the key and the proof, in the two-step mode
// waits for the dialer's commit, and only then stores the peer. The code is put back with Restore
// when the two-step exchange breaks off before the commit.
void Daemon::handlePair(TlsConn& conn, const std::string& ip, const std::string& clientFP,
                        const std::string& remote, const wire::Hello& hello, const ReplyFn& reply) {
  if (!config::ValidName(hello.Name)) {
    reply(refusal("invalid node name"));
    return;
  }
  if (clientFP == ID.fp) {
    reply(refusal("a node cannot pair with itself"));
    return;
  }
  auto code = codes_.Check(ip, hello.Proof, ID.fp, clientFP);
  if (!code) {
    warns_.warn(Log, "pairing", "pairing refused",
                {{"remote", remote}, {"peer", hello.Name}, {"err", code.error()}});
    reply(refusal(code.error().text()));
    return;
  }
  const bool twoStep = hello.Mode == pairing::kConfirmMode;
  if (twoStep) {
    // This node's own refusal comes first, and the typing node's (say, a
    // name it already knows for another key) before anything is stored:
    // a refused pairing leaves nothing behind and the code still works.
    if (Error clash = checkNameFree(Store.Get(), hello.Name, clientFP)) {
      codes_.Restore(*code);
      reply(refusal(clash.text()));
      return;
    }
    wire::Reply waits;
    waits.OK = true;
    // Made with a role of its own, this proof shows knowledge of the code and also tells the
    // dialer that a commit is awaited.
    waits.Proof = pairing::Proof(*code, pairing::kServerWaitsRole, ID.fp, clientFP);
    wire::Hello commit;
    Error e = reply(waits);
    if (!e) {
      // The Hello deadline is still running from serveConn, so the commit gets a fresh one.
      conn.setDeadline(Clock::now() + wire::kRequestTimeout);
      e = wire::ReadLine(conn, commit);
    }
    if (!e && (commit.Op != "pair" || commit.Mode != pairing::kCommitMode))
      e = Error::make("the other node did not confirm");
    if (e) {
      codes_.Restore(*code);
      Log.info("pairing not completed", {{"peer", hello.Name}, {"remote", remote}, {"err", e}});
      return;
    }
  }
  bool renamed = false;
  // The name is checked again inside the update because the configuration may have changed during
  // the exchange; in the one-step mode this is the only check.
  Error e = Store.Update([&](config::Config& c) -> Error {
    if (Error clash = checkNameFree(c, hello.Name, clientFP)) return clash;
    for (auto& p : c.peers) {
      // A known key keeps its single entry, which is trusted again and renamed if needed. The old
      // name has to be compared before RenamePeer replaces it.
      if (p.fp == clientFP) {
        p.trusted = true;
        renamed = p.name != hello.Name;
        c.RenamePeer(clientFP, hello.Name);
        return {};
      }
    }
    config::Peer p;
    p.name = hello.Name;
    p.fp = clientFP;
    p.trusted = true;
    c.peers.push_back(p);
    return {};
  });
  if (e) {
    reply(refusal(e.text()));
    return;
  }
  Log.info(
      "paired",
      {{"peer", hello.Name}, {"remote", remote}, {"fingerprint", identity::ShortFP(clientFP)}});
  Bus.publish("pair-code-used", {{"peer", hello.Name}, {"remote", remote}});
  Bus.publish("pairing-added",
              {{"peer", hello.Name}, {"fingerprint", identity::ShortFP(clientFP)}});
  wire::Reply ok;
  ok.OK = true;
  // In the two-step mode the proof already went out with the first reply.
  if (!twoStep) ok.Proof = pairing::Proof(*code, "server", ID.fp, clientFP);
  reply(ok);
  // After the answer: restarting loops may wait for a slow attach to end.
  if (renamed) syncAttachments();
}

// The side that types the code. Input is checked before dialing, the other node's proof and name
// before anything is stored, and the peer is written here only after a two-step node has answered
// the commit.
Result<std::string> Daemon::Pair(const Context& ctx, const std::string& address,
                                 const std::string& code, bool reverse, const std::string& as) {
  if (pairing::Normalize(code).empty())
    return Error::make("that does not look like a pairing code (expected XXXX-XXXX-XXXX)");
  if (!as.empty() && !config::ValidName(as)) return Error::make("invalid node name " + quote(as));
  auto paddr = pairAddress(address);
  if (!paddr) return paddr.error();
  std::string addr = *paddr;
  auto settings = clientTLS("");
  if (!settings) return settings.error();
  std::string source;
  {
    // Copied out so that mu_ is not held while dialing.
    std::lock_guard lk(mu_);
    source = dialSource_;
  }
  auto conn = wire::Dial(ctx, addr, *settings, source);
  if (!conn) {
    if (conn.error().is(wire::ErrRefusedKey)) return ErrNotAcceptingPairing;
    return conn.error();
  }
  // Closes the connection on each return. A node still waiting for the commit then fails its read
  // and restores its code.
  struct Closer {
    TlsConn& c;
    ~Closer() { c.close(); }
  } closer{**conn};
  auto key = wire::PeerFP(**conn);
  if (!key) return key.error();
  const std::string serverFP = key->fp;
  // Checked before the code is used, so it still works on the right machine.
  if (serverFP == ID.fp)
    return Error::make(addr +
                       " is this node itself: run 'velcord pair' on the other machine, with "
                       "this machine's address and the code");

  wire::Hello hello;
  hello.Op = "pair";
  hello.Name = Store.Get().name;
  // The proof covers both keys, the server's first, in the same order as handlePair checks it. Two
  // ends that see different keys therefore get different proofs, even with the right code.
  hello.Proof = pairing::Proof(code, "client", serverFP, ID.fp);
  hello.Mode = pairing::kConfirmMode;
  wire::Reply rep;
  auto requestError = [&](const Error& e) {
    // A refused key can surface this late: in TLS 1.3 a client may finish its handshake before the
    // server has judged its certificate.
    if (e.is(wire::ErrRefusedKey)) return ErrNotAcceptingPairing;
    // The other node's own words need no more; a silence or a garbled
    // answer says nothing of where it came from without the address.
    if (e.is(wire::ErrRemote) || ctx.done()) return e;
    if (e.is(ErrTimeout))
      return Error::withCause(addr + " did not answer the pairing request within " +
                                  formatDuration(wire::kRequestTimeout),
                              e);
    return Error::wrap("pairing request to " + addr, e);
  };
  if (Error e = wire::RequestContext(ctx, **conn, hello, rep)) return requestError(e);
  // A node that knows the two steps waits for this node's word before it
  // stores anything; an older one has stored this node already.
  const bool waits = pairing::ProofEqual(
      rep.Proof, pairing::Proof(code, pairing::kServerWaitsRole, serverFP, ID.fp));
  if (!waits && !pairing::ProofEqual(rep.Proof, pairing::Proof(code, "server", serverFP, ID.fp)))
    return Error::make(
        "server could not prove it knows the code: possible interception, not paired");
  // Checked even when the caller chose another name with as.
  if (!config::ValidName(rep.Name))
    return Error::make("server sent an invalid name " + quote(rep.Name));
  const std::string local = as.empty() ? rep.Name : as;
  if (waits) {
    // Refused here: the connection closes without a word, and the other
    // node stores nothing and keeps its code.
    if (Error clash = checkNameFree(Store.Get(), local, serverFP)) return clash;
    wire::Hello commit;
    commit.Op = "pair";
    commit.Name = hello.Name;
    commit.Mode = pairing::kCommitMode;
    wire::Reply done;
    if (Error e = wire::RequestContext(ctx, **conn, commit, done)) return requestError(e);
  }

  bool renamed = false;
  Error e = Store.Update([&](config::Config& c) -> Error {
    if (Error clash = checkNameFree(c, local, serverFP)) return clash;
    for (auto& p : c.peers) {
      if (p.fp == serverFP) {
        renamed = p.name != local;
        p.addr = addr;
        // Pairing again without reverse leaves trusted and reverse as they were on a known peer; a
        // new peer gets both set from the argument.
        if (reverse) {
          p.trusted = true;
          p.reverse = true;
        }
        c.RenamePeer(serverFP, local);
        return {};
      }
    }
    config::Peer p;
    p.name = local;
    p.fp = serverFP;
    p.addr = addr;
    p.trusted = reverse;
    p.reverse = reverse;
    c.peers.push_back(p);
    return {};
  });
  if (e) return e;
  Log.info("paired", {{"peer", local},
                      {"addr", addr},
                      {"fingerprint", identity::ShortFP(serverFP)},
                      {"reverse", reverse}});
  Bus.publish("pairing-added", {{"peer", rep.Name}, {"fingerprint", identity::ShortFP(serverFP)}});
  if (renamed) syncAttachments();
  syncOffers();
  {
    std::lock_guard lk(mu_);
    // Cancelling wakes the waits that hold the old token; the fresh one serves waits that begin
    // later.
    paired_.cancel();
    paired_ = Context::background().child();
  }
  return local;
}

Result<pairing::Codes::Issued> Daemon::IssuePairCode() {
  auto c = codes_.Issue();
  // Rounding up hides the moment since issue: 599.99 s left is shown as 600 s, not 599 s.
  if (c)
    Log.info(
        "pairing code issued",
        {{"valid_for",
          formatDuration(std::chrono::ceil<std::chrono::seconds>(c->expires - Clock::now()))}});
  if (c)
    Bus.publish(
        "pair-code-shown",
        {{"valid_for",
          formatDuration(std::chrono::ceil<std::chrono::seconds>(c->expires - Clock::now()))}});
  return c;
}

std::pair<bool, TimePoint> Daemon::PairingOpen() const {
  return codes_.Active();
}

Refusals::Counts Daemon::RefusalCounts() const {
  return ref_.counts();
}

void Daemon::SetClock(const std::function<TimePoint()>& now) {
  codes_.setClock(now);
  ref_.setClock(now);
  warns_.setClock(now);
}

void Daemon::SetBackendNames(std::string share, std::string attach) {
  shareBackend_ = std::move(share);
  attachBackend_ = std::move(attach);
}

void Daemon::SetDialSource(const std::string& ip) {
  std::lock_guard lk(mu_);
  dialSource_ = ip;
}

// The lock is held across the call so that Run cannot clear ln_ and destroy the listener in the
// meantime.
std::string Daemon::Addr() const {
  std::lock_guard lk(mu_);
  return ln_ ? ln_->addr() : std::string();
}

Context Daemon::baseCtx() const {
  std::lock_guard lk(mu_);
  return runCtx_ ? *runCtx_ : Context::background();
}

// Logged only once the change is stored; a failed update goes back to the caller.
Error Daemon::SetPairedOnly(bool on) {
  Error e = Store.Update([on](config::Config& c) {
    c.pairedOnly = on;
    return Error();
  });
  if (!e) Log.info("paired only listener changed", {{"paired_only", on}});
  return e;
}

// Asked anew at each call, so the answer can change while the node runs.
std::string Daemon::ShareMissing() const {
  return backend::shareMissing(Host);
}

std::string Daemon::AttachMissing() const {
  return backend::attachMissing(Client);
}

}  // namespace vc::daemon
