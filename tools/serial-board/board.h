// A stand-in for a board that shares its serial line: a peer with its own
// key that pairs like a node, lists one device and answers "serial" with a
// scriptable line (echo after an optional banner) and, for RFC 2217
// clients, the server side of the COM port options. Switched to USB/IP, it
// relays "usbip" requests to a USB/IP host (the simulator) given at start.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "identity/identity.h"
#include "pairing/pairing.h"

namespace vc::serialboard {

// What the board shows and how it answers; changeable while it runs.
struct Script {
  std::string busid = "1-1";
  std::string mode = "serial";  // listed Mode; anything else is USB/IP
  bool present = true;
  std::string refuse;  // refusal text for "serial" requests, when set
  std::string banner;  // sent first on every serial stream
};

// One "serial" request the board accepted.
struct Session {
  std::string mode;      // the Mode of the request
  std::string first;     // the first bytes of the stream, up to 16
  std::string settings;  // COM port settings, "name=value" lines in order
  std::string data;      // data bytes received (Telnet commands removed)
};

class Board {
 public:
  // dir holds the board's key and the keys it paired with; usbipHost, when
  // set, is where "usbip" requests are relayed while the mode is not serial.
  static Result<std::unique_ptr<Board>> Start(const std::string& dir, const std::string& name,
                                              const std::string& listen = "127.0.0.1:0",
                                              const std::string& usbipHost = "");
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  std::string addr() const { return ln_->addr(); }
  const std::string& name() const { return name_; }
  // A pairing code for a node to type ("velcord pair ADDR CODE").
  Result<std::string> issueCode();

  Script script() const;
  void setScript(const Script& s);
  std::vector<Session> sessions() const;
  // Called after every change of the sessions (for a settings file).
  void onRecord(std::function<void(const std::vector<Session>&)> fn);
  // Connections of serial streams open now.
  int openStreams() const;

  void stop();

 private:
  Board(std::string dir, std::string name, std::string usbipHost, identity::Identity id,
        ListenerPtr ln, std::shared_ptr<TlsContext> tls);
  void acceptLoop();
  void serveConn(std::shared_ptr<TlsConn> conn);
  void serveSerial(TlsConn& conn, const std::string& mode);
  void relayUsbip(TlsConn& conn);
  bool paired(const std::string& fp) const;
  void addPaired(const std::string& fp);
  void record(size_t idx, const std::function<void(Session&)>& fn);

  const std::string dir_, name_, usbipHost_;
  const identity::Identity id_;
  ListenerPtr ln_;
  std::shared_ptr<TlsContext> tls_;
  pairing::Codes codes_;
  Context ctx_ = Context::background().child();

  mutable std::mutex mu_;
  Script script_;
  std::vector<std::string> paired_;
  std::vector<Session> sessions_;
  std::function<void(const std::vector<Session>&)> onRecord_;
  std::map<Conn*, std::weak_ptr<TlsConn>> open_;
  int streams_ = 0;

  WaitGroup wg_;
  Task accept_;
};

}  // namespace vc::serialboard
