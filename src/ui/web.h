// The web page server: the embedded front end and a JSON API onto the
// facade, behind an address allow list, a request marker and (unless
// Home Assistant ingress does it) the page login.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/log.h"
#include "base/tls.h"
#include "ui/app.h"
#include "ui/auth.h"

namespace vc::ui {

// Every request of the page carries X-Requested-With with this value.
inline constexpr const char* kRequestMarker = "velcord";
inline constexpr const char* kNoDaemonText =
    "The velcord service is starting or has stopped. Check the log.";

struct Options {
  std::vector<std::string> Allow;
  bool Login = true;
  std::string Dir;
  bool TLS = true;
  // Names of this node that a Host header may carry besides IP literals,
  // localhost and the machine's host names (the node's mDNS name, say).
  std::vector<std::string> HostNames;
  // Whether a name is in the certificate served now; none without TLS.
  std::function<bool(const std::string& name)> CertHasName;
};

// Every non-empty entry is one address in Home Assistant's ingress
// network 172.30.32.0/23, and there is at least one.
bool IngressOnly(const std::vector<std::string>& allow);

struct IPAddr {
  int family = 0;             // AF_INET or AF_INET6
  unsigned char bytes[16]{};  // 4 or 16 used
  std::string text() const;
  bool loopback() const;
};
std::optional<IPAddr> parseIP(const std::string& s);

class AllowList {
 public:
  static Result<AllowList> parse(const std::vector<std::string>& entries);
  bool ok(const IPAddr& a) const;

 private:
  struct Net {
    IPAddr base;
    int bits = 0;
  };
  bool any_ = false;
  std::set<std::string> ips_;
  std::vector<Net> nets_;
};

class WebHandler;

// The request handler for the page and its API.
Result<std::shared_ptr<WebHandler>> NewHandler(std::shared_ptr<const App> app, const Options& o,
                                               Logger* log, Auth::Now now = {});

class WebHandler {
 public:
  http::Response operator()(const http::Request& req);
  // The client's address as text when the allow list lets it in.
  std::optional<std::string> allowedClient(const std::string& remoteAddr) const;

 private:
  friend Result<std::shared_ptr<WebHandler>> NewHandler(std::shared_ptr<const App>, const Options&,
                                                        Logger*, Auth::Now);
  http::Response route(const http::Request& req, const std::string& client);
  http::Response api(const http::Request& req, const std::string& method);
  http::Response login(const http::Request& req, const std::string& client);
  http::Response logout(const http::Request& req);
  http::Response password(const http::Request& req, const std::string& client);
  http::Response state(const http::Request& req);
  http::Response file(const std::string& path);
  // A name this server answers for, so that a page whose own name was made
  // to point here (DNS rebinding) cannot use it.
  bool hostAllowed(const http::Request& req) const;
  // The default password is for users who may use the control socket anyway.
  bool mayUseDefault(const http::Request& req) const;
  // The 403 page for a client the allow list does not name: its address
  // and the entry that would let it in.
  http::Response refusedPage(const std::string& remoteAddr);
  // One warning per kRefusedLogEvery; those in between are counted in it.
  void refusedLog(const std::string& addr, const std::string& option);
  static constexpr Duration kRefusedLogEvery = std::chrono::seconds(10);

  std::shared_ptr<const App> app_;
  Options opts_;
  Logger* log_ = nullptr;
  AllowList allow_;
  std::string index_;
  std::unique_ptr<Auth> auth_;
  // Behind Home Assistant's ingress only: its proxy alone may connect, and
  // its own Host is taken.
  bool ingress_ = false;
  std::set<std::string> hostNames_;
  std::mutex refusedMu_;
  std::optional<TimePoint> loggedRefusal_;
  int refusedMissed_ = 0;
};

// Serves until ctx is cancelled; tls is none for plain HTTP.
Error Serve(const Context& ctx, const std::string& addr, std::optional<TlsConfig> tls,
            std::shared_ptr<const App> app, Logger& log, const std::vector<std::string>& allow,
            bool login, const std::string& dir, const std::vector<std::string>& hostNames = {});
// As Serve, on a listener already open.
Error ServeOn(const Context& ctx, Listener& ln, std::optional<TlsConfig> tls,
              std::shared_ptr<const App> app, Logger& log, const Options& o);

}  // namespace vc::ui
