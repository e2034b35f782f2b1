// Serial mode: a board's serial-mode device offered on this machine as a
// network serial port (a raw TCP byte stream or RFC 2217). Each client
// connection gets a fresh tunnel to the board.
#include "daemon/serial.h"

#include <atomic>
#include <cstring>
#include <set>

#include "base/conn.h"
#include "base/inet.h"
#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"

namespace vc::daemon {

namespace {

constexpr Duration kSniffTime = std::chrono::milliseconds(300);
constexpr Duration kAcceptRetry = std::chrono::milliseconds(100);
constexpr Duration kWatchEvery = std::chrono::seconds(60);
constexpr unsigned char kTelnetIAC = 0xFF;
// After a client has ended its sending side, the board's answer is still
// passed on until the board closes or stays quiet this long.
constexpr Duration kAnswerGrace = std::chrono::seconds(5);
// Once the board has closed, how long the client may still send before its
// connection is closed (closing with unread bytes would reset it and could
// drop the board's last words on the way).
constexpr Duration kClientLinger = std::chrono::seconds(1);

struct Sniffed {
  std::string mode;  // "raw" or "rfc2217"
  std::string kept;  // bytes already read from the client
};

// An RFC 2217 client opens with a Telnet command (IAC); anything else, or
// silence, is a raw client.
Result<Sniffed> sniffSerial(Conn& c) {
  c.setReadDeadline(Clock::now() + kSniffTime);
  unsigned char b = 0;
  IoResult r = c.read(&b, 1);
  c.setReadDeadline(TimePoint{});
  if (r.n == 0) {
    if (r.err.is(ErrTimeout)) return Sniffed{"raw", ""};
    return r.err;
  }
  return Sniffed{b == kTelnetIAC ? "rfc2217" : "raw", std::string(1, static_cast<char>(b))};
}

class SerialAttached final : public Attached {
 public:
  SerialAttached(Daemon& d, std::string peer, std::string spec, std::string busid, ListenerPtr ln,
                 std::function<bool(const Context&)> tick)
      : d_(d),
        peer_(std::move(peer)),
        spec_(std::move(spec)),
        busid_(std::move(busid)),
        ln_(std::move(ln)),
        where_(strprintf("serial port tcp://%s (also rfc2217://)", ln_->addr().c_str())),
        ctx_(d.baseCtx().child()),
        done_(Context::background().child()),
        tick_(std::move(tick)),
        guard_(std::make_shared<Guard>()) {
    guard_->self = this;
  }

  ~SerialAttached() override {
    {
      std::lock_guard lk(guard_->mu);
      guard_->self = nullptr;
    }
    Detach();
  }

  // Ends with no error when the attempt's token fires; the registration is
  // withdrawn once the attachment has finished for any reason.
  void start(const Context& attempt) {
    std::shared_ptr<Guard> g = guard_;
    reg_ = attempt.afterCancel([g] {
      std::lock_guard lk(g->mu);
      if (g->self) g->self->finish({});
    });
    wg_.spawn([this] {
      done_.wait();
      reg_.stop();
    });
    wg_.spawn([this] { acceptLoop(); });
    wg_.spawn([this] { watch(); });
  }

  std::string Where() override { return where_; }
  Context Done() override { return done_; }
  Error Err() override {
    std::lock_guard lk(errMu_);
    return err_;
  }
  Error Detach() override {
    finish({});
    wg_.wait();
    return {};
  }

 private:
  struct Guard {
    std::mutex mu;
    SerialAttached* self = nullptr;
  };

  void finish(Error err) {
    std::call_once(once_, [&] {
      {
        std::lock_guard lk(errMu_);
        err_ = err;
      }
      ctx_.cancel();
      ln_->close();
      {
        std::lock_guard lk(connMu_);
        if (client_) client_->close();
        if (tun_) wire::hardClose(*tun_);
        clientCtx_.cancel();
      }
      done_.cancel();
    });
  }

  void acceptLoop() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) {
        if (ctx_.done() || c.error().is(ErrClosed)) return;
        d_.Log.warn("serial port accept", {{"err", c.error()}});
        if (ctx_.waitFor(kAcceptRetry)) return;
        continue;
      }
      auto conn = std::make_shared<ConnPtr>(std::move(*c));
      wg_.spawn([this, conn] { serve(std::move(*conn)); });
    }
  }

  void watch() {
    while (tick_(ctx_)) {
      {
        std::lock_guard lk(connMu_);
        if (tun_) continue;  // a client is using the device now
      }
      auto list = d_.RemoteList(ctx_, peer_);
      if (!list) continue;
      for (const auto& dev : *list) {
        if (!dev.Present || !matchDevice(spec_, dev)) continue;
        if (dev.Mode != "serial") {
          finish(Error::make("the device is shared over USB/IP now"));
          return;
        }
        if (dev.BusID != busid_) {
          finish(Error::format("the device moved to %s", visible(dev.BusID).c_str()));
          return;
        }
      }
    }
  }

  void serve(ConnPtr conn) {
    std::shared_ptr<TlsConn> tun;
    // Forgets this client (and its tunnel) before either is destroyed.
    struct Cleanup {
      SerialAttached& a;
      ConnPtr& conn;
      std::shared_ptr<TlsConn>& tun;
      ~Cleanup() {
        bool current = false;
        {
          std::lock_guard lk(a.connMu_);
          if (a.client_ == conn.get()) {
            a.client_ = nullptr;
            a.tun_ = nullptr;
            current = true;
          }
        }
        if (tun) wire::hardClose(*tun);
        // An orderly end, not a reset for bytes left unread; a client a
        // newer one took over is simply closed.
        if (current)
          wire::lingerClose(*conn);
        else
          conn->close();
      }
    } cleanup{*this, conn, tun};

    // Cancelled when a newer client takes over, so that an older one still
    // dialling or waiting for the board's reply gives up at once.
    const Context mine = ctx_.child();
    {
      std::lock_guard lk(connMu_);
      if (client_) client_->close();
      if (tun_) wire::hardClose(*tun_);
      clientCtx_.cancel();
      client_ = conn.get();
      clientCtx_ = mine;
      tun_ = nullptr;
      // A client accepted just before the end must not stay open.
      if (ctx_.done()) return;
    }
    const std::string remote = conn->remoteAddr();

    auto sniffed = sniffSerial(*conn);
    if (!sniffed) return;

    auto dialed = d_.dialPeer(mine, peer_);
    if (!dialed) {
      if (!mine.done())
        d_.Log.warn("serial port: cannot reach the peer",
                    {{"peer", peer_}, {"device", spec_}, {"err", dialed.error()}});
      return;
    }
    tun = std::move(dialed->conn);

    wire::Hello hello;
    hello.Op = "serial";
    hello.Device = busid_;
    hello.Mode = sniffed->mode;
    wire::Reply rep;
    if (Error e = wire::RequestContext(mine, *tun, hello, rep)) {
      if (mine.done()) return;
      d_.Log.warn("serial port: refused", {{"peer", peer_}, {"device", spec_}, {"err", e}});
      if (e.is(wire::ErrRemote)) {
        std::string msg = wire::RemoteMsg(e);
        if (msg.find("USB/IP") != std::string::npos ||
            msg.find("no such device") != std::string::npos)
          finish(e);
      }
      return;
    }

    {
      std::lock_guard lk(connMu_);
      if (client_ != conn.get() || ctx_.done()) return;  // a newer client took over
      tun_ = tun.get();
    }
    d_.Log.info("serial port in use",
                {{"peer", peer_}, {"device", spec_}, {"client", remote}, {"mode", sniffed->mode}});

    if (!sniffed->kept.empty() && tun->writeAll(sniffed->kept)) return;

    Conn& client = *conn;
    TlsConn& link = *tun;
    std::atomic<bool> clientDone{false};
    // Copies until from ends or fails; true when it ended cleanly.
    auto copy = [&clientDone](Conn& from, Conn& to, bool answer) {
      char buf[16384];
      for (;;) {
        if (answer && clientDone) from.setReadDeadline(Clock::now() + kAnswerGrace);
        IoResult r = from.read(buf, sizeof buf);
        if (r.n > 0 && to.write(buf, r.n).err) return false;
        if (r.err) return r.err.is(ErrEOF);
      }
    };
    {
      // A client that ends its sending side (a piped file) still gets the
      // board's answer to what it sent: the board is told the end and its
      // answer passed on until it closes.
      Task up([&] {
        if (copy(client, link, false)) {
          clientDone = true;
          link.setReadDeadline(Clock::now() + kAnswerGrace);
          if (!link.closeWrite()) return;
        }
        client.close();
        wire::hardClose(link);
      });
      copy(link, client, true);
      // Everything written reaches the client before its connection ends.
      if (auto* s = dynamic_cast<SocketConn*>(&client)) s->closeWrite();
      client.setReadDeadline(Clock::now() + kClientLinger);
      wire::hardClose(link);
    }
    wire::lingerClose(client);
    d_.Log.info("serial port closed", {{"peer", peer_}, {"device", spec_}, {"client", remote}});
  }

  Daemon& d_;
  const std::string peer_, spec_, busid_;
  ListenerPtr ln_;
  const std::string where_;
  Context ctx_;
  Context done_;
  std::function<bool(const Context&)> tick_;
  std::shared_ptr<Guard> guard_;
  AfterCancel reg_;
  std::once_flag once_;
  std::mutex errMu_;
  Error err_;
  std::mutex connMu_;
  Conn* client_ = nullptr;
  TlsConn* tun_ = nullptr;
  Context clientCtx_ = Context::background().child();
  WaitGroup wg_;
};

}  // namespace

bool LoopbackListen(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return false;
  if (asciiLower(hp->host) == "localhost") return true;
  unsigned char b[16];
  if (inet_pton(AF_INET, hp->host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, hp->host.c_str(), b) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, one, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
}

std::string SerialExposedText(const std::string& addr) {
  return addr +
         " is not a loopback address: the board's serial console, and flashing it over RFC 2217, "
         "are open to every machine that can reach this one";
}

void Daemon::SetSerialSettings(SerialSettings s) {
  std::lock_guard lk(mu_);
  serial_ = std::move(s);
}

Result<ListenerPtr> Daemon::serialListen(const std::string& peer, const std::string& spec) {
  int first, last;
  {
    std::lock_guard lk(mu_);
    first = serial_.firstPort;
    last = serial_.lastPort;
  }
  const config::Config cfg = Store.Get();
  std::string configured;
  std::set<std::string> taken;
  for (const auto& a : cfg.attach) {
    if (config::EqualFold(a.peer, peer) && a.device == spec) configured = a.listen;
    if (!a.listen.empty()) taken.insert(a.listen);
  }
  if (!configured.empty()) {
    auto ln = listenTcp(configured);
    if (!ln) return Error::wrap("listen " + configured, ln.error());
    // The bound address, so that a host name is judged by what it names.
    if (!LoopbackListen((*ln)->addr()))
      Log.warn("serial port open to the network",
               {{"peer", peer}, {"device", spec}, {"listen", (*ln)->addr()}});
    return ln;
  }

  for (int port = first; port <= last; port++) {
    const std::string addr = strprintf("127.0.0.1:%d", port);
    if (taken.count(addr)) continue;
    auto ln = listenTcp(addr);
    if (!ln) continue;
    // Stored so that the attachment keeps its port across reconnects and
    // restarts.
    Error e = Store.Update([&](config::Config& c) -> Error {
      for (auto& a : c.attach) {
        if (config::EqualFold(a.peer, peer) && a.device == spec) a.listen = addr;
      }
      return {};
    });
    if (e) Log.warn("cannot store the serial port address", {{"err", e}});
    return std::move(*ln);
  }
  return Error::format("no free local port from %d to %d", first, last);
}

Result<std::unique_ptr<Attached>> Daemon::serialAttach(const Context& ctx, const std::string& peer,
                                                       const std::string& spec,
                                                       const std::string& busid) {
  auto ln = serialListen(peer, spec);
  if (!ln) return ln.error();
  std::function<bool(const Context&)> tick;
  {
    std::lock_guard lk(mu_);
    tick = serial_.watchTick;
  }
  if (!tick) tick = [](const Context& c) { return !c.waitFor(kWatchEvery); };
  auto a =
      std::make_unique<SerialAttached>(*this, peer, spec, busid, std::move(*ln), std::move(tick));
  a->start(ctx);
  return std::unique_ptr<Attached>(std::move(a));
}

}  // namespace vc::daemon
