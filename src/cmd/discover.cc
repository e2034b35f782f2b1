// `velcord discover`: nodes on the local network, found with multicast DNS.
#include <cstdio>

#include "base/json.h"
#include "base/options.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "identity/identity.h"
#include "mdns/mdns.h"
#include "view/view.h"

namespace vc::cmd {

namespace {

void writeOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Padded on the right to width code points, as the table's columns are.
std::string pad(const std::string& s, size_t width) {
  // Counted in code points, so "é" takes one place although it is two bytes. A text of the full
  // width or more stays whole and pushes the later columns to the right; that test also keeps
  // width - n from wrapping.
  size_t n = runeCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// The header line is built here as well, so titles and nodes share the same widths. visible comes
// before pad, so that the padding is measured on the text that is printed.
std::string row(const std::string& name, const std::string& addr, const std::string& role,
                const std::string& key, const std::string& web) {
  // Anyone on the network can announce these texts.
  return pad(visible(name), 20) + " " + pad(visible(addr), 22) + " " + pad(visible(role), 6) + " " +
         pad(visible(key), 20) + " " + visible(web) + "\n";
}

// An empty result is null, not [], and so is the addrs of a node without addresses; whoever reads
// the JSON has to accept both forms.
json::Json nodesJson(const std::vector<mdns::Node>& nodes) {
  if (nodes.empty()) return nullptr;
  json::Json list = json::Json::array();
  for (const auto& n : nodes) {
    json::Json addrs = nullptr;
    if (!n.Addrs.empty()) addrs = n.Addrs;
    list.push_back({{"name", n.Name},
                    {"host", n.Host},
                    {"port", n.Port},
                    {"addrs", addrs},
                    {"fp", n.FP},
                    {"role", n.Role},
                    {"version", n.Version},
                    {"web", n.Web},
                    {"instance", n.Instance}});
  }
  return list;
}

// The table keeps its layout; the warning goes to standard error.
void warnRepeated(const std::vector<mdns::Node>& nodes) {
  // One flag for each node at the same index, which is why the loop counts instead of iterating.
  std::vector<bool> repeated = view::Repeated(nodes);
  std::string which;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!repeated[i]) continue;
    which +=
        (which.empty() ? "" : ", ") + visible(nodes[i].Name) + " at " + visible(nodes[i].Addr());
  }
  if (which.empty()) return;
  std::string note =
      "Note: these entries share a name or key with another entry: " + which +
      ". Anyone on the network can announce a node's name and key; pair with the address you "
      "know to be that node's (pairing checks its key, so a false entry cannot pair).\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
}

// A day is 86400 seconds or 8.64e13 nanoseconds, far below the 9.2e18 that a signed 64-bit count
// can hold.
constexpr int64_t kMaxSeconds = 24 * 60 * 60;

void addDiscoverOptions(OptionSet& fs, int64_t& seconds, bool& asJson) {
  fs.addInt("seconds", &seconds, 3, "how long to listen for answers");
  fs.addSwitch("json", &asJson, false, "print JSON");
}

}  // namespace

// Registers the same options as runDiscover, so the help cannot list one that the command does not
// take. The two locals are there only for the options to point at.
std::string discoverOptionList() {
  int64_t seconds = 3;
  bool asJson = false;
  OptionSet fs("discover");
  addDiscoverOptions(fs, seconds, asJson);
  return fs.listing();
}

// Finding no node is a success: the table form prints a sentence saying so, the JSON form prints
// null.
Error runDiscover(const std::vector<std::string>& args) {
  int64_t seconds = 3;
  bool asJson = false;
  OptionSet fs("discover");
  addDiscoverOptions(fs, seconds, asJson);
  if (Error e = fs.parse(args)) return e;
  if (!fs.rest().empty()) return unexpected("discover", fs.rest()[0]);
  // 0 is accepted and passed to Browse as it is.
  if (seconds < 0) return Error::make("--seconds must not be negative");
  // In nanoseconds, as the clock counts, more would overflow.
  if (seconds > kMaxSeconds)
    return Error::format("--seconds must be at most %lld (a day)",
                         static_cast<long long>(kMaxSeconds));

  auto nodes = mdns::Browse(Context::background(), std::chrono::seconds(seconds));
  if (!nodes) return nodes.error();
  // Done ahead of both output forms; as it writes to stderr, a script reading --json finds nothing
  // but JSON on stdout.
  warnRepeated(*nodes);
  if (asJson) {
    writeOut(json::encode(nodesJson(*nodes)) + "\n");
    return Error();
  }
  if (nodes->empty()) {
    writeOut(
        "No velcord nodes answered. Nodes announce themselves with mDNS (UDP 5353) on the local "
        "network only.\n");
    return Error();
  }
  std::string out = row("NAME", "ADDRESS", "ROLE", "KEY", "WEB PAGE");
  for (const auto& n : *nodes)
    out += row(n.Name, n.Addr(), n.Role, identity::ShortFP(n.FP), n.WebPage());
  out += "\nPair with one: velcord pair ADDRESS CODE (the code comes from that node).\n";
  writeOut(out);
  return Error();
}

}  // namespace vc::cmd
