// The node's multicast DNS announcer, run beside the run loop.
#include "base/spawn.h"
#include "cmd/commands.h"
#include "daemon/daemon.h"
#include "mdns/mdns.h"

namespace vc::cmd {

Task startAnnouncer(const Context& ctx, Logger& log, daemon::Daemon& node,
                    const std::string& role) {
  config::Config cfg = node.Store.Get();
  int port = listenPort(cfg.listen);
  if (port <= 0) return Task();
  mdns::Advert ad{cfg.name, port, node.ID.fp, role, daemon::Version, ""};
  return Task([ctx, &log, ad] {
    if (Error e = mdns::Serve(ctx, log, ad))
      log.warn("mDNS: not announcing this node", {{"err", e}});
  });
}

}  // namespace vc::cmd
