// The tui command: the terminal interface on the local node's socket.
#include <chrono>

#include "client/client.h"
#include "cmd/commands.h"
#include "tui/term.h"

namespace vc::cmd {

namespace {
// Long enough for a pairing or a listing that dials a peer; after a quit
// the program waits at most this long for a request still under way.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
}  // namespace

Error runTUI(const paths::Paths& p, const std::vector<std::string>& args) {
  if (!args.empty()) return unexpected("tui", args[0]);
  auto api = std::make_shared<tui::ClientAPI>(client::Client(p.socket, kRequestTimeout));
  return tui::Run(api);
}

}  // namespace vc::cmd
