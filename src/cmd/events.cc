// The events command: the node's event stream, one line each, until
// interrupted.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/options.h"
#include "base/text.h"
#include "client/events.h"
#include "cmd/commands.h"
#include "cmd/stop_signal.h"

namespace vc::cmd {

namespace {

void addEventsOptions(OptionSet& fs, bool& asJson, std::string& after) {
  fs.addSwitch("json", &asJson, false, "each event as the control API's JSON object");
  fs.addText("after", &after, "", "first the held events numbered after N (0: all held)");
}

// "TIME KIND key=value ...", values written as in the log, empty ones
// left out.
std::string eventLine(const json::Json& e) {
  std::string line = e.value("time", "") + " " + e.value("kind", "");
  for (const auto& [k, v] : e.items()) {
    if (k == "time" || k == "kind" || k == "seq") continue;
    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    if (text.empty()) continue;
    line += " " + k + "=" + logValue(text);
  }
  return line + "\n";
}

}  // namespace

std::string eventsOptionList() {
  bool asJson = false;
  std::string after;
  OptionSet fs("events");
  addEventsOptions(fs, asJson, after);
  return fs.listing();
}

Error runEvents(const paths::Paths& p, const std::vector<std::string>& args) {
  bool asJson = false;
  std::string after;
  OptionSet fs("events");
  addEventsOptions(fs, asJson, after);
  if (Error e = fs.parse(args)) return e;
  if (!fs.rest().empty()) return unexpected("events", fs.rest()[0]);
  std::optional<uint64_t> from;
  if (!after.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(after.c_str(), &end, 10);
    if (!std::isdigit(static_cast<unsigned char>(after[0])) || *end || errno)
      return usageError("--after wants the number of an event, not " + quote(after));
    from = n;
  }
  Context stop = Context::background().child();
  StopSignal sig(stop);
  Error e = client::FollowEvents(p.socket, stop, from, [&](const json::Json& ev) {
    std::string line = asJson ? json::encode(ev) + "\n" : eventLine(ev);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A script reads each line as it comes.
    std::fflush(stdout);
  });
  stop.cancel();
  return e;
}

}  // namespace vc::cmd
