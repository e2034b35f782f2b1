/*
 * Runs a TLS listener that pairs with peers, lists one scripted device and either echoes a serial
 * stream or relays a USB/IP one. The accept loop gives each connection its own worker, which does
 * the handshake, reads one request line and branches on its operation. Serial streams in "rfc2217"
 * mode pass through a Telnet state machine that separates commands from data. The mutex mu_ guards
 * the script, paired keys, sessions, open connections and stream count shared by the workers and
 * the public methods, and the record callback also runs under it.
 */
#include "board.h"

#include "base/file.h"
#include "base/text.h"
#include "pump/pump.h"
#include "wire/wire.h"

namespace vc::serialboard {

namespace {

// Telnet and RFC 2217 codes.
constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char kBinary = 0, kSGA = 3, kComPort = 44;
constexpr unsigned char kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                        kSetControl = 5, kPurge = 12;
// Answers carry the request's code plus this offset: a baud request, code 1, is answered with code
// 101.
constexpr unsigned char kServerOffset = 100;

bool supported(unsigned char opt) {
  return opt == kBinary || opt == kSGA || opt == kComPort;
}

// Byte 255 starts a Telnet command, so a literal one is sent twice: 65 255 becomes 65 255 255.
void putEscaped(std::string& out, const std::string& data) {
  for (char c : data) {
    out += c;
    if (static_cast<unsigned char>(c) == IAC) out += static_cast<char>(IAC);
  }
}

// Four values get readable names and the rest keep their number, so 5 gives "control=5".
std::string controlName(unsigned v) {
  switch (v) {
    case 8:
      return "dtr=on";
    case 9:
      return "dtr=off";
    case 11:
      return "rts=on";
    case 12:
      return "rts=off";
    default:
      return "control=" + std::to_string(v);
  }
}

// The server side of one RFC 2217 stream: Telnet commands are answered as
// a board would, data bytes are echoed.
class ComPort {
 public:
  explicit ComPort(std::function<void(const std::string&)> setting)
      : setting_(std::move(setting)) {}

  // Consumes received bytes; returns the data bytes among them and appends
  // the answers and the echo to out.
  std::string feed(const char* p, size_t n, std::string& out) {
    std::string data;
    for (size_t i = 0; i < n; i++) {
      auto b = static_cast<unsigned char>(p[i]);
      // The state is kept in members, so a command cut in two by a read boundary goes on with the
      // next call.
      switch (st_) {
        case St::Data:
          if (b == IAC)
            st_ = St::Iac;
          else
            data += static_cast<char>(b);
          break;
        case St::Iac:
          if (b == IAC) {
            data += static_cast<char>(IAC);
            st_ = St::Data;
          } else if (b == WILL || b == WONT || b == DO || b == DONT) {
            cmd_ = b;
            st_ = St::Neg;
          } else if (b == SB) {
            sb_.clear();
            st_ = St::Sb;
          } else {
            // Other commands are taken as two bytes long and dropped without an answer.
            st_ = St::Data;
          }
          break;
        case St::Neg:
          negotiate(cmd_, b, out);
          st_ = St::Data;
          break;
        case St::Sb:
          if (b == IAC)
            st_ = St::SbIac;
          else
            sb_ += static_cast<char>(b);
          break;
        case St::SbIac:
          if (b == SE) {
            subnegotiation(out);
            st_ = St::Data;
          } else if (b == IAC) {
            sb_ += static_cast<char>(IAC);
            st_ = St::Sb;
          } else {
            // Any other byte after IAC abandons the subnegotiation unanswered, and the next byte
            // is read as data.
            st_ = St::Data;
          }
          break;
      }
    }
    // The echo is added after the loop, so within one call the answers to commands come before all
    // echoed data.
    putEscaped(out, data);
    return data;
  }

 private:
  enum class St { Data, Iac, Neg, Sb, SbIac };

  // Every WILL or DO gets an answer, repeated or not, as no option state is kept. DO 44 arrives as
  // 255 253 44 and is answered 255 251 44; DO 1 is refused with 255 252 1.
  void negotiate(unsigned char cmd, unsigned char opt, std::string& out) {
    unsigned char ans;
    if (cmd == WILL)
      ans = supported(opt) ? DO : DONT;
    else if (cmd == DO)
      ans = supported(opt) ? WILL : WONT;
    else
      return;  // refusals need no answer
    out += static_cast<char>(IAC);
    out += static_cast<char>(ans);
    out += static_cast<char>(opt);
  }

  void subnegotiation(std::string& out) {
    // The buffer holds the option, the request code and then the value. Anything for another
    // option or without a code is ignored.
    if (sb_.size() < 2 || static_cast<unsigned char>(sb_[0]) != kComPort) return;
    auto code = static_cast<unsigned char>(sb_[1]);
    std::string value = sb_.substr(2);
    unsigned v = 0;
    // The value is big-endian: 0 1 194 0 becomes 65536 + 49664 = 115200.
    for (char c : value) v = (v << 8) | static_cast<unsigned char>(c);
    // A zero asks for the current value.
    if (v == 0 && current_.count(code)) {
      value = current_[code];
    } else if (v != 0) {
      // The raw bytes are kept rather than the number, so a later query is answered in the width
      // the client used.
      current_[code] = value;
      switch (code) {
        case kSetBaud:
          setting_("baud=" + std::to_string(v));
          break;
        case kSetDataSize:
          setting_("datasize=" + std::to_string(v));
          break;
        case kSetParity:
          setting_("parity=" + std::to_string(v));
          break;
        case kSetStopSize:
          setting_("stopsize=" + std::to_string(v));
          break;
        case kSetControl:
          setting_(controlName(v));
          break;
        case kPurge:
          setting_("purge=" + std::to_string(v));
          break;
        default:
          setting_("option" + std::to_string(code) + "=" + std::to_string(v));
      }
    }
    out += static_cast<char>(IAC);
    out += static_cast<char>(SB);
    out += static_cast<char>(kComPort);
    out += static_cast<char>(code + kServerOffset);
    // The value can itself contain byte 255, which unescaped would look like the end of the
    // subnegotiation.
    putEscaped(out, value);
    out += static_cast<char>(IAC);
    out += static_cast<char>(SE);
  }

  std::function<void(const std::string&)> setting_;
  St st_ = St::Data;
  unsigned char cmd_ = 0;
  std::string sb_;
  std::map<unsigned char, std::string> current_;
};

}  // namespace

Result<std::unique_ptr<Board>> Board::Start(const std::string& dir, const std::string& name,
                                            const std::string& listen,
                                            const std::string& usbipHost) {
  auto id = identity::LoadOrCreateReport(dir, name);
  if (!id) return id.error();
  auto tls = wire::ServerTLS(id->id);
  if (!tls) return tls.error();
  auto ln = listenTcp(listen);
  if (!ln) return ln.error();
  std::unique_ptr<Board> b(new Board(dir, name, usbipHost, id->id, std::move(*ln), *tls));
  // A missing file just means no paired keys yet. Only lines ended by a newline are taken, which
  // is how addPaired writes them. No lock is needed because no other thread knows the board yet.
  if (auto known = readFile(dir + "/paired"); known) {
    size_t pos = 0;
    for (size_t nl; (nl = known->find('\n', pos)) != std::string::npos; pos = nl + 1)
      b->paired_.push_back(known->substr(pos, nl - pos));
  }
  // Started last, once the board is complete. The raw pointer stays valid because the destructor
  // calls stop(), which joins this task.
  b->accept_ = Task([p = b.get()] { p->acceptLoop(); });
  return b;
}

Board::Board(std::string dir, std::string name, std::string usbipHost, identity::Identity id,
             ListenerPtr ln, std::shared_ptr<TlsContext> tls)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      usbipHost_(std::move(usbipHost)),
      id_(std::move(id)),
      ln_(std::move(ln)),
      tls_(std::move(tls)) {}

Board::~Board() {
  stop();
}

void Board::stop() {
  // The order matters. Cancelling first lets acceptLoop tell a shutdown from a passing accept
  // error, and joining it means no connection is added to open_ afterwards. The hard close then
  // ends reads that are still blocked. The final wait must be outside the lock, as each worker
  // takes mu_ to remove itself from open_.
  ctx_.cancel();
  ln_->close();
  accept_.join();
  {
    std::lock_guard lk(mu_);
    for (auto& [raw, weak] : open_) {
      if (auto c = weak.lock()) c->hardClose();
    }
  }
  wg_.wait();
}

Result<std::string> Board::issueCode() {
  auto c = codes_.Issue();
  if (!c) return c.error();
  return c->code;
}

Script Board::script() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so a request keeps one consistent script while setScript replaces it.
  return script_;
}

void Board::setScript(const Script& s) {
  std::lock_guard lk(mu_);
  script_ = s;
}

std::vector<Session> Board::sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

void Board::onRecord(std::function<void(const std::vector<Session>&)> fn) {
  std::lock_guard lk(mu_);
  onRecord_ = std::move(fn);
}

int Board::openStreams() const {
  std::lock_guard lk(mu_);
  return streams_;
}

bool Board::paired(const std::string& fp) const {
  std::lock_guard lk(mu_);
  for (const auto& p : paired_) {
    if (p == fp) return true;
  }
  return false;
}

void Board::addPaired(const std::string& fp) {
  // The lock is held through the write, so two pairings at once can't leave the file with the
  // older list.
  std::lock_guard lk(mu_);
  paired_.push_back(fp);
  std::string text;
  for (const auto& p : paired_) text += p + "\n";
  writeFileAtomic(dir_ + "/paired", text, 0600);
}

// Sessions are addressed by index because push_back may move them, and an index stays valid since
// none is removed. Both fn and the callback run with mu_ held, so neither may call a Board method
// that locks it.
void Board::record(size_t idx, const std::function<void(Session&)>& fn) {
  std::lock_guard lk(mu_);
  fn(sessions_[idx]);
  if (onRecord_) onRecord_(sessions_);
}

void Board::acceptLoop() {
  for (;;) {
    auto c = ln_->accept();
    if (!c) {
      if (ctx_.done()) return;
      // Waits 100 ms before trying again so that a lasting accept error doesn't spin, and returns
      // at once on shutdown.
      if (ctx_.waitFor(std::chrono::milliseconds(100))) return;
      continue;
    }
    auto conn = std::shared_ptr<TlsConn>(
        wire::ServerConn(std::move(*c), tls_, [](const std::string&) { return Error(); }));
    {
      // Registered before the worker starts, so stop() can find and close the connection from its
      // first moment.
      std::lock_guard lk(mu_);
      open_[conn.get()] = conn;
    }
    wg_.spawn([this, conn] {
      serveConn(conn);
      conn->close();
      std::lock_guard lk(mu_);
      open_.erase(conn.get());
    });
  }
}

void Board::serveConn(std::shared_ptr<TlsConn> conn) {
  // One deadline covers the handshake and the request line. It is cleared once the request is
  // read, as a stream may last or stay idle far longer than 10 seconds.
  conn->setDeadline(Clock::now() + std::chrono::seconds(10));
  if (conn->handshake(ctx_.withTimeout(std::chrono::seconds(10)))) return;
  auto key = wire::PeerFP(*conn);
  if (!key) return;
  wire::Hello hello;
  if (wire::ReadLine(*conn, hello)) return;
  conn->setDeadline(TimePoint{});
  auto reply = [&](wire::Reply r) {
    r.Name = name_;
    return wire::WriteLine(*conn, r);
  };
  auto refuse = [&](const std::string& why) {
    wire::Reply r;
    r.Err = why;
    reply(r);
  };

  if (hello.Op == "pair") {
    // Any key passes the handshake, since an unpaired peer has to get this far. The proof is
    // checked against the issued codes together with both fingerprints, and the board's answer is
    // a proof over the same code and fingerprints in the "server" role.
    auto code = codes_.Check(wire::remoteIP(*conn), hello.Proof, id_.fp, key->fp);
    if (!code) return refuse(code.error().text());
    addPaired(key->fp);
    wire::Reply ok;
    ok.OK = true;
    ok.Proof = pairing::Proof(*code, "server", id_.fp, key->fp);
    reply(ok);
    return;
  }
  if (!paired(key->fp)) return refuse("not paired with this board");

  // One snapshot serves the whole request, so a script change midway can't mix old and new values.
  const Script s = script();
  if (hello.Op == "list") {
    wire::Reply ok;
    ok.OK = true;
    if (s.present) {
      wire::RemoteDevice d;
      d.BusID = s.busid;
      d.VID = "303a";
      d.PID = "1001";
      d.Product = "stand-in board";
      d.Present = true;
      d.Mode = s.mode;
      ok.Devices.push_back(d);
    }
    reply(ok);
    return;
  }
  if (hello.Op == "usbip") {
    if (s.mode == "serial" || usbipHost_.empty())
      return refuse("the device is shared as a serial port");
    return relayUsbip(*conn);
  }
  if (hello.Op != "serial") return refuse("unknown request " + quote(hello.Op));
  // The scripted refusal comes before the device checks, so it is sent even for a device that
  // isn't present.
  if (!s.refuse.empty()) return refuse(s.refuse);
  if (!s.present || hello.Device != s.busid) return refuse("no such device " + hello.Device);
  if (s.mode != "serial") return refuse("the device is shared over USB/IP");
  wire::Reply ok;
  ok.OK = true;
  if (reply(ok)) return;
  serveSerial(*conn, hello.Mode);
}

// The import request and everything after it go to the USB/IP host as they
// are, as a node's share backend would pass them on.
void Board::relayUsbip(TlsConn& conn) {
  // The host is dialled before the OK goes out, because after that line the stream carries raw
  // USB/IP and an error could no longer be reported.
  auto host = dialTcp(ctx_, usbipHost_, std::chrono::seconds(10));
  if (!host) {
    wire::Reply r;
    r.Name = name_;
    r.Err = "usb/ip host: " + host.error().text();
    wire::WriteLine(conn, r);
    return;
  }
  wire::Reply ok;
  ok.OK = true;
  ok.Name = name_;
  if (wire::WriteLine(conn, ok)) return;
  {
    std::lock_guard lk(mu_);
    streams_++;
  }
  pump::Run(conn, **host);
  std::lock_guard lk(mu_);
  streams_--;
}

void Board::serveSerial(TlsConn& conn, const std::string& mode) {
  size_t idx;
  std::string banner;
  {
    std::lock_guard lk(mu_);
    sessions_.push_back(Session{mode, "", "", ""});
    idx = sessions_.size() - 1;
    banner = script_.banner;
    streams_++;
    if (onRecord_) onRecord_(sessions_);
  }
  // The destructor lowers the stream count on each way out of this function.
  struct Count {
    Board& b;
    ~Count() {
      std::lock_guard lk(b.mu_);
      b.streams_--;
    }
  } count{*this};

  const bool telnet = mode == "rfc2217";
  // The callback locks mu_ through record(), so feed() must be called without holding it.
  ComPort port([&](const std::string& line) {
    record(idx, [&](Session& ss) { ss.settings += line + "\n"; });
  });
  if (!banner.empty()) {
    std::string out;
    if (telnet)
      putEscaped(out, banner);
    else
      out = banner;
    if (conn.writeAll(out)) return;
  }
  char buf[16384];
  for (;;) {
    IoResult r = conn.read(buf, sizeof buf);
    if (r.n > 0) {
      std::string got(buf, r.n);
      std::string out, data;
      if (telnet) {
        data = port.feed(buf, r.n, out);
      } else {
        data = got;
        out = got;
      }
      // first takes the raw bytes, Telnet commands included, while data has them removed. With 10
      // bytes in first, a read of 20 adds only 6. The size of data is tested before the append, so
      // it can pass 1048576 by just under one read.
      record(idx, [&](Session& ss) {
        if (ss.first.size() < 16) ss.first += got.substr(0, 16 - ss.first.size());
        // Enough to check an echo; a long benchmark stream is not kept.
        if (ss.data.size() < (1 << 20)) ss.data += data;
      });
      if (!out.empty() && conn.writeAll(out)) return;
    }
    // Checked after the bytes are handled, so data that arrives together with an error is still
    // recorded and echoed.
    if (r.err) return;
  }
}

}  // namespace vc::serialboard
