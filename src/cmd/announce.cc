// The node's multicast DNS announcer, run beside the run loop.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/conn.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "daemon/daemon.h"
#include "mdns/mdns.h"

namespace vc::cmd {

namespace {

// The address bytes of a listen address bound to one IP address; empty
// for all addresses or a host name other than localhost.
std::string boundIP(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return {};
  if (asciiLower(hp->host) == "localhost") return std::string("\x7f\0\0\1", 4);
  in_addr v4{};
  if (inet_pton(AF_INET, hp->host.c_str(), &v4) == 1 && v4.s_addr != htonl(INADDR_ANY))
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&v6))
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  return {};
}

bool isLoopback(const std::string& ip) {
  if (ip.size() == 4) return static_cast<uint8_t>(ip[0]) == 127;
  in6_addr v6{};
  std::copy(ip.begin(), ip.end(), reinterpret_cast<char*>(&v6));
  return IN6_IS_ADDR_LOOPBACK(&v6) ||
         (IN6_IS_ADDR_V4MAPPED(&v6) && static_cast<uint8_t>(ip[12]) == 127);
}

}  // namespace

Task startAnnouncer(const Context& ctx, Logger& log, daemon::Daemon& node,
                    const std::string& role) {
  config::Config cfg = node.Store.Get();
  int port = listenPort(cfg.listen);
  if (port <= 0) return Task();
  mdns::Advert ad{cfg.name, port, node.ID.fp, role, daemon::Version, "", boundIP(cfg.listen)};
  // Nobody else could connect: telling the network otherwise would list a
  // node that refuses every pairing.
  if (!ad.IP.empty() && isLoopback(ad.IP)) {
    log.info("mDNS: not announcing this node, it listens on loopback only", {{"addr", cfg.listen}});
    return Task();
  }
  return Task([ctx, &log, ad] {
    if (Error e = mdns::Serve(ctx, log, ad))
      log.warn("mDNS: not announcing this node", {{"err", e}});
  });
}

}  // namespace vc::cmd
