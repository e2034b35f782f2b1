/*
 * Produces the help texts and the reply to a mistyped command. There are two separate sources:
 * build() lays out the full screen by hand, while the commands() table feeds the single-command
 * help and the spelling suggestions, so a new or changed command has to be edited in both. Each is
 * made at its first use and kept in a function-local static. Words in kNotBuilt are marked on the
 * hand-laid lines that call mark(), and get a closing sentence in commandHelp().
 */
#include "cmd/usage.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/wait.h"

namespace vc::cmd {

namespace {

// Commands that are described but not in this build yet: help marks them
// and running them says so. Remove a word here when its command lands.
const std::set<std::string> kNotBuilt = {};

constexpr const char* kNotBuiltMark = " (not built yet)";

// Takes the command word apart from the description because a line may show more than that word,
// as "discover [--seconds N]" does. With kNotBuilt empty the description comes back unchanged.
std::string mark(const std::string& word, const std::string& desc) {
  return kNotBuilt.count(word) ? desc + kNotBuiltMark : desc;
}

// One command's row for commandHelp(). A command without options holds nullptr in the last field,
// which makes an empty std::function, so it has to be tested before it is called.
struct CommandInfo {
  std::string synopsis;  // after "velcord [--dir DIR] "
  std::string desc;
  std::function<std::string()> options;  // the option listing, when it has options
};

// The key is the bare command word and must be lower case, since nearCommands() lowers what was
// typed before comparing. Being a std::map, it also hands out names alphabetically, which fixes
// the order of equally near suggestions.
const std::map<std::string, CommandInfo>& commands() {
  static const std::map<std::string, CommandInfo> m = {
      {"daemon",
       {"daemon [options]",
        "run the node (normally started as a service); --web also serves the web interface "
        "(HTTPS and a password by default)",
        daemonOptionList}},
      {"status",
       {"status [--verbose] [--json]", "this node, its peers, shares and attachments",
        statusOptionList}},
      {"discover",
       {"discover [--seconds N]",
        "velcord nodes on the local network (mDNS), including ESP32 boards", discoverOptionList}},
      {"tui", {"tui", "full-screen terminal interface", nullptr}},
      {"events",
       {"events [--json] [--after N]", "what changes in the node, one line each, until interrupted",
        eventsOptionList}},
      {"local", {"local [--json]", "list local USB devices", localOptionList}},
      {"share",
       {"share DEVICE [--allow P,..]", "share a device (busid like 3-1, or vid:pid[:serial])",
        shareOptionList}},
      {"unshare", {"unshare DEVICE", "stop sharing and give the device back", nullptr}},
      {"pair-code", {"pair-code", "show a one-time code for a new peer (10 minutes)", nullptr}},
      {"pair",
       {"pair HOST[:PORT] CODE [--reverse] [--as NAME]",
        "pair with another node using its code; with --reverse, also keep a connection open to "
        "it, so HOST can use the devices shared here (for a machine that cannot accept "
        "connections); with --as, know it here as NAME instead of the name it gives (for "
        "several nodes of one name)",
        nullptr}},
      {"remote",
       {"remote PEER [--json] | --all [--json]",
        "list devices PEER shares with you; with --all, every paired peer's devices and who "
        "holds them (a peer that cannot be asked says so)",
        remoteOptionList}},
      {"wait",
       {"wait PEER DEVICE [--timeout D]",
        "wait until the attachment of DEVICE from PEER is attached, for scripts that need the "
        "device: exit status 0 then, 1 on time-out (default 60s) or when there is no such "
        "attachment. DEVICE is the attachment's spec as given to attach, or the bus id or key "
        "of the device it holds",
        waitOptionList}},
      {"attach",
       {"attach PEER DEVICE [--listen HOST:PORT]",
        "attach a remote device and keep it attached; a device in serial mode (ESP32) is "
        "offered as a network serial port here instead (default 127.0.0.1, first free port "
        "from 7000)",
        attachOptionList}},
      {"detach", {"detach PEER DEVICE", "detach it and stop reconnecting", nullptr}},
      {"reverse",
       {"reverse PEER on|off",
        "turn the reverse connection (see 'velcord help pair') on or off for an existing peer",
        nullptr}},
      {"unpair", {"unpair PEER", "forget a peer", nullptr}},
      {"paired-only",
       {"paired-only on|off",
        "on (default): only paired machines can connect, new ones only while a pairing code is "
        "shown",
        nullptr}},
      {"web",
       {"web reset-password | set-password",
        "reset-password: web page password back to the default (tulip); set-password: set it "
        "from standard input (8 characters or more)",
        nullptr}},
      {"service",
       {"service install [DAEMON OPTIONS] | uninstall | start | stop",
        "run the daemon as a system service, for example: service install --web :8443 "
        "--web-allow any (Linux: systemd; packaging/linux/install.sh)",
        nullptr}},
      {"version", {"version", "print the version", nullptr}},
      {"help", {"help [COMMAND]", "all commands, or the usage of one", nullptr}},
  };
  return m;
}

// The description column is what remains of the line: 80 - 31 = 49 characters, the default width
// of wrap(). A change here moves every description, and decides which commands still fit beside
// theirs.
constexpr size_t kDescColumn = 31;  // zero-based: descriptions start in column 32
constexpr size_t kWidth = 80;

// Word-wraps text into lines of at most width characters.
std::vector<std::string> wrap(const std::string& text, size_t width = kWidth - kDescColumn) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : words(text)) {
    // The extra 1 is the space before the word. At width 49, a line of 40 takes a word of 8 (40 +
    // 1 + 8 = 49), but a word of 9 starts the next line. The test for an empty line lets a word
    // longer than the width stand alone, uncut, without an empty line before it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // The last line never meets the overflow test, so it is added here; text without words yields no
  // lines at all.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Collects the help screen in out_, line by line in call order; build() returns that string at the
// end.
class Builder {
 public:
  void text(const std::string& s) { out_ += s + "\n"; }
  // Lines of the entry's command and arguments; the description begins
  // beside the last of them when it fits, else on the line below.
  void entry(const std::vector<std::string>& cmdLines, const std::string& desc) {
    std::vector<std::string> d = wrap(desc);
    size_t di = 0;
    for (size_t i = 0; i < cmdLines.size(); ++i) {
      // Continuation lines carry their own indentation.
      std::string line =
          (cmdLines[i].rfind(" ", 0) == 0 || cmdLines[i].empty() ? "" : "  ") + cmdLines[i];
      // Only the last command line may carry description text, and it must be shorter than 31 so
      // that at least one space separates the two. "  share DEVICE [--allow P,..]" is 29 long and
      // gets 2 spaces; a line of 31 or more is left alone and the description starts below it.
      if (i + 1 == cmdLines.size() && line.size() < kDescColumn && di < d.size()) {
        line += std::string(kDescColumn - line.size(), ' ') + d[di++];
      }
      out_ += line + "\n";
    }
    // di counts the description lines already placed: 1 when the first went beside the command,
    // otherwise 0, so nothing is repeated or lost.
    for (; di < d.size(); ++di) out_ += std::string(kDescColumn, ' ') + d[di] + "\n";
  }
  void line(const std::string& cmd, const std::string& desc) {
    entry(std::vector<std::string>{cmd}, desc);
  }
  std::string out_;
};

std::string build() {
  // Both begin with a space, so entry() adds no indentation of its own. Nine is the width of "
  // daemon " and puts further options under the first one; ten goes one deeper, inside the bracket
  // that --web opens.
  const std::string nine(9, ' '), ten(10, ' ');
  Builder b;
  b.text("velcord: share USB devices between machines over an encrypted tunnel");
  b.text("");
  b.text("Usage: velcord [--dir DIR] <command> [arguments]");
  b.text("");
  b.text("Run on every machine:");
  b.entry({"daemon [--listen ADDR] [--name NAME] [--link-timeout SECONDS] [--debug]",
           nine + "[--paired-only on|off] [--no-mdns]",
           nine + "[--web ADDR [--web-allow IP,CIDR,..|any] [--web-login on|off|auto]",
           ten + "[--web-tls on|off|auto] [--web-cert FILE --web-key FILE]]", ""},
          "run the node (normally started as a service); --web also serves the web "
          "interface (HTTPS and a password by default)");
  b.line("status", "this node, its peers, shares and attachments");
  b.line("discover [--seconds N]",
         mark("discover", "velcord nodes on the local network (mDNS), including ESP32 boards"));
  b.line("tui", mark("tui", "full-screen terminal interface"));
  b.line("events [--json]", "what changes in the node, one line each, until interrupted");
  b.text("");
  b.text("On the machine with the USB device:");
  b.line("local", "list local USB devices");
  b.line("share DEVICE [--allow P,..]", "share a device (busid like 3-1, or vid:pid[:serial])");
  b.line("unshare DEVICE", "stop sharing and give the device back");
  b.line("pair-code", "show a one-time code for a new peer (10 minutes)");
  b.text("");
  b.text("On the machine that wants to use it:");
  b.line("pair HOST[:PORT] CODE", "pair with another node using its code");
  b.line("remote PEER", "list devices PEER shares with you");
  b.line("attach PEER DEVICE", mark("attach", "attach a remote device and keep it attached"));
  // Continues the attach line above: "  attach " is nine wide too, so the option stands under
  // PEER. At 29 characters it still leaves room for the description beside it.
  b.entry({nine + "[--listen HOST:PORT]"},
          "a device in serial mode (ESP32) is offered as a network serial port here instead "
          "(default 127.0.0.1, first free port from 7000)");
  b.line("detach PEER DEVICE", mark("detach", "detach it and stop reconnecting"));
  b.text("");
  b.text("When the machine with the device cannot accept connections (behind NAT, on a");
  b.text("mobile network), pair from it instead and add --reverse:");
  // Marked by the word reverse, not pair, because this form depends on the reverse connection;
  // plain pairing is listed further up without a mark.
  b.entry({"pair HOST[:PORT] CODE --reverse", ""},
          mark("reverse",
               "pair with HOST and keep a connection open to it, so HOST can use the devices "
               "shared here"));
  b.line("reverse PEER on|off", mark("reverse", "turn that on or off for an existing peer"));
  b.text("");
  b.text("For scripts:");
  b.line("status --json, local --json", "the control API's records as JSON");
  b.line("remote PEER --json", "PEER's devices as JSON");
  b.line("remote --all [--json]", "every paired peer's devices and who holds them");
  b.entry({"wait PEER DEVICE [--timeout D]", ""},
          "wait until that attachment is attached (exit status 0; 1 after the time-out, "
          "default 60s)");
  b.text("");
  b.text("Other:");
  b.line("unpair PEER", "forget a peer");
  b.line("paired-only on|off",
         "on (default): only paired machines can connect, new ones only while a pairing code "
         "is shown");
  // Both web lines look up the command word web, so the two subcommands are marked together or not
  // at all.
  b.line("web reset-password", mark("web", "web page password back to the default (tulip)"));
  b.line("web set-password", mark("web", "set it from standard input (8 characters or more)"));
  b.entry({"service install [DAEMON OPTIONS] | uninstall | start | stop", ""},
          mark("service",
               "run the daemon as a system service, for example: service install --web :8443 "
               "--web-allow any (Linux: systemd; packaging/linux/install.sh)"));
  b.line("version", "print the version");
  b.text("");
  b.text("'velcord help COMMAND' or 'velcord COMMAND --help' shows one command's usage.");
  b.text("");
  b.text("--dir DIR uses DIR for state and the control socket instead of the system");
  b.text("location, so several nodes can run on one machine for testing.");
  return b.out_;
}

// Edits from a to b, a swap of neighbours counting as one.
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. The extra
  // row and column stand for the empty prefix, which costs one edit per character.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three ways to get here are dropping a character of a, adding one of b, and replacing
      // one, which is free when the two already match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap reaches back two rows and columns, hence the test that i and j are above 1.
      // "statsu" for "status" costs 1 this way, where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Commands close enough to word to be what was meant, nearest first.
std::vector<std::string> nearCommands(const std::string& word) {
  std::string w = asciiLower(word);
  // Longer words allow more slips before a match would be a guess.
  size_t limit = w.size() <= 3 ? 1 : w.size() <= 6 ? 2 : 3;
  // Starting one above the limit makes the first accepted name count as an improvement, whatever
  // its distance.
  size_t best = limit + 1;
  std::vector<std::string> out;
  for (const auto& [name, info] : commands()) {
    size_t dist = editDistance(w, name);
    // "stat" for status, "unsh" for unshare.
    if (w.size() >= 3 && name.starts_with(w)) dist = std::min(dist, size_t{1});
    if (dist > limit || dist > best) continue;
    // A nearer name discards those gathered so far, while an equal one joins them. "tach" is two
    // insertions from both attach and detach, within the limit of 2 for four letters, so both are
    // returned.
    if (dist < best) out.clear();
    best = dist;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::string unknownCommandText(const std::string& word) {
  std::string text = "unknown command " + quote(word) + " (try 'velcord help')";
  std::vector<std::string> near = nearCommands(word);
  // More than three equally near names would be no help, so the plain message stands alone, as it
  // does when nothing is near.
  if (near.empty() || near.size() > 3) return text;
  text += "\ndid you mean ";
  for (size_t i = 0; i < near.size(); ++i)
    text += (i == 0 ? "" : " or ") + ("'velcord " + near[i] + "'");
  return text + "?";
}

// The reference stays valid until the program exits, since the text is a static built once.
const std::string& usageText() {
  static const std::string text = build();
  return text;
}

// This is no test of existence: a word that is no command at all also returns true. commandHelp()
// is what tells unknown words apart.
bool commandBuilt(const std::string& word) {
  return kNotBuilt.count(word) == 0;
}

// The lookup is exact and case-sensitive, unlike the suggestions: "Status" gives none here, though
// nearCommands() would find status at distance 0.
std::optional<std::string> commandHelp(const std::string& word) {
  auto it = commands().find(word);
  if (it == commands().end()) return std::nullopt;
  const CommandInfo& c = it->second;
  std::string out = "Usage: velcord [--dir DIR] " + c.synopsis + "\n\n";
  // The description has the whole line to itself here, so it wraps at 78 instead of the 49 of the
  // column layout.
  for (const auto& l : wrap(c.desc, 78)) out += l + "\n";
  if (c.options) {
    std::string list = c.options();
    // The listing's first line names the option set; ours says "Options:".
    out += "\nOptions:\n" + list.substr(list.find('\n') + 1);
  }
  if (!commandBuilt(word)) out += "\nThis command is not built into this version of velcord yet.\n";
  return out;
}

}  // namespace vc::cmd
