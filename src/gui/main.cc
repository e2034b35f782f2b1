// velcord-gui: the desktop app, the front end in a window, talking to the
// local node over its control socket.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/options.h"
#include "client/client.h"
#include "gui/shell.h"
#include "paths/paths.h"
#include "ui/app.h"

namespace {

constexpr const char* kNoDaemon =
    "The velcord service is not running, or this account may not use it. Start the service; on "
    "Linux add your user to the velcord group and log in again; on Windows run this program as "
    "Administrator.";

// A pairing or an attach may wait for a peer far longer than a status read.
constexpr auto kRequestTimeout = std::chrono::seconds(90);

}  // namespace

int main(int argc, char** argv) {
  using namespace vc;
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string dir;
  OptionSet opts("velcord-gui");
  opts.addText("dir", &dir, "", "state directory of the node to control (testing)");
  if (Error e = opts.parse(words)) return e.is(ErrHelp) ? 0 : 2;
  if (!opts.rest().empty()) {
    std::fprintf(stderr, "velcord-gui: unexpected argument %s\n", quote(opts.rest()[0]).c_str());
    opts.writeUsage();
    return 2;
  }

  paths::Paths p = dir.empty() ? paths::Default() : paths::ForDir(dir);
  gui::ShellOptions shell;
  // The window's close ends the calls still waiting on the node, so that the
  // program ends with it.
  ui::App app(client::Client(p.socket, kRequestTimeout, shell.closed), kNoDaemon);
  if (const char* hook = std::getenv("VELCORD_GUI_TEST_HOOK")) shell.testHookDir = hook;
  if (Error e = gui::runShell(app, shell)) {
    std::fprintf(stderr, "velcord-gui: %s\n", e.text().c_str());
    return 1;
  }
  return 0;
}
