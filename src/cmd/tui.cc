// The tui command: the terminal interface on the local node's socket.
#include <chrono>

#include "client/client.h"
#include "cmd/commands.h"
#include "tui/term.h"

namespace vc::cmd {

namespace {
// Long enough for a pairing or a listing that dials a peer.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
}  // namespace

Error runTUI(const paths::Paths& p, const std::vector<std::string>& args) {
  if (!args.empty()) return unexpected("tui", args[0]);
  // Quitting ends the requests still under way, so that the prompt comes
  // back at once even while a peer or the node does not answer.
  Context closed = Context::background().child();
  auto api =
      std::make_shared<tui::ClientAPI>(client::Client(p.socket, kRequestTimeout, closed), p.socket);
  return tui::Run(api, closed);
}

}  // namespace vc::cmd
