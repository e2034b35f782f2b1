// The node's multicast DNS announcer, run beside the run loop.

#include <algorithm>
#include <optional>

#include "base/conn.h"
#include "base/inet.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "daemon/daemon.h"
#include "mdns/mdns.h"
#include "ui/web.h"

namespace vc::cmd {

namespace {

// The one address a listen address is bound to; none for every address or
// a host name other than localhost.
std::optional<ui::IPAddr> boundIP(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return std::nullopt;
  auto a = ui::parseIP(asciiLower(hp->host) == "localhost" ? "127.0.0.1" : hp->host);
  if (!a || std::all_of(a->bytes, a->bytes + sizeof a->bytes, [](unsigned char b) { return !b; }))
    return std::nullopt;
  return a;
}

}  // namespace

Task startAnnouncer(const Context& ctx, Logger& log, daemon::Daemon& node,
                    const std::string& role) {
  config::Config cfg = node.Store.Get();
  int port = listenPort(cfg.listen);
  if (port <= 0) return Task();
  auto bound = boundIP(cfg.listen);
  // Nobody else could connect: telling the network otherwise would list a
  // node that refuses every pairing.
  if (bound && bound->loopback()) {
    log.info("mDNS: not announcing this node, it listens on loopback only", {{"addr", cfg.listen}});
    return Task();
  }
  std::string ip;
  if (bound)
    ip.assign(reinterpret_cast<const char*>(bound->bytes), bound->family == AF_INET ? 4 : 16);
  mdns::Advert ad{cfg.name, port, node.ID.fp, role, daemon::Version, "", ip};
  return Task([ctx, &log, ad] {
    if (Error e = mdns::Serve(ctx, log, ad))
      log.warn("mDNS: not announcing this node", {{"err", e}});
  });
}

}  // namespace vc::cmd
