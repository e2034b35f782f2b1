// The everyday commands: thin clients of the control API.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

#include "base/columns.h"
#include "base/conn.h"
#include "base/json.h"
#include "base/options.h"
#include "base/spawn.h"
#include "base/text.h"
#include "client/client.h"
#include "cmd/client_access.h"
#include "cmd/commands.h"
#include "cmd/usage.h"
#include "cmd/wait.h"
#include "daemon/serial.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "view/traffic_text.h"
#include "view/view.h"

namespace vc::cmd {

namespace {

using Args = std::vector<std::string>;

// The flush puts the text out before any note that follows on standard error.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Each on its own line of standard error, so that standard output keeps
// the lines scripts read.
void printNotes(const client::Notes& notes) {
  for (const auto& n : notes) {
    std::string line = "note: " + visible(n) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// Requires n plain words ahead of the first option. With n = 2, "bob --listen" has one word and is
// a missing argument, while "--listen x 1-2" has two words but its first option at 0, so the
// message is about order instead. A lone "-" counts as a word, since an option needs at least one
// character after the dash.
Error need(const Args& args, size_t n, const char* placeholder) {
  auto option = [](const std::string& a) { return a.size() > 1 && a[0] == '-'; };
  size_t firstOption = std::find_if(args.begin(), args.end(), option) - args.begin();
  size_t words = std::count_if(args.begin(), args.end(), [&](const auto& a) { return !option(a); });
  // An option before the arguments would be taken for one of them (and an
  // argument after it for a stray word).
  if (firstOption < n && words >= n) return Error::format("options go after %s", placeholder);
  if (firstOption < n || args.size() < n) return Error::format("missing argument: %s", placeholder);
  return {};
}

// Case does not matter. Every other word, the empty one included, is an error that quotes it, so a
// typo is not taken for off.
Result<bool> onOffWord(const std::string& w) {
  std::string l = asciiLower(w);
  if (l == "on") return true;
  if (l == "off") return false;
  return Error::make("expected on or off, not " + quote(w));
}

std::string orDash(const std::string& s) {
  return s.empty() ? "-" : s;
}

// "2025-03-07 09:05:00" from an RFC 3339 time, in the offset it carries.
std::string dateTime(const std::string& rfc3339) {
  // Nineteen characters reach through the seconds: 10 of date, the separator, 8 of time. Anything
  // shorter, such as an empty string, comes back unchanged instead of making substr throw.
  if (rfc3339.size() < 19) return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8);
}

// Used by both the command and statusOptionList, so what is parsed and what the help lists stay
// the same. The other add...Options functions serve the same purpose.
void addStatusOptions(OptionSet& fs, bool& verbose, bool& asJson) {
  fs.addSwitch("verbose", &verbose, false,
               "also each device's name, traffic and timing, and the web certificate");
  fs.addSwitch("json", &asJson, false, "the control API's status record as JSON");
}

// The richer lines of `status --verbose`, each under the row it describes.
void nodeDetails(ColumnWriter& w, const api::StatusReply& s) {
  // To hold against what a browser shows when it warns of the certificate.
  if (!s.WebFingerprint.empty())
    w.printf("Web certificate:\tsha256 %s\n", visible(s.WebFingerprint).c_str());
}
// A peer without a state record gets no line at all; one whose record has an empty LastHeard reads
// "never".
void peerDetails(ColumnWriter& w, const api::StatusReply& s, const config::Peer& p) {
  for (const auto& ps : s.PeerStates) {
    if (ps.Peer != p.name) continue;
    std::string heard = ps.LastHeard.empty() ? "never" : view::WhenText(ps.LastHeard);
    w.write("      last heard: " + heard + (ps.Online ? " (online)" : " (not connected)") + "\n");
  }
}
// Which way a live device's traffic goes: through this node's pump, or
// inside the kernel (kernel TLS) with the node out of the data path.
void pathLine(ColumnWriter& w, const std::string& path) {
  // An empty path writes nothing, so the callers need not check for it.
  if (path == "kernel")
    w.write("      path: kernel (kernel TLS)\n");
  else if (!path.empty())
    w.write("      path: " + visible(path) + "\n");
}
// With neither key nor description there is no device line, but the traffic line is written either
// way.
void sessionDetails(ColumnWriter& w, const api::SessionStatus& x) {
  if (!x.Key.empty() || !x.Description.empty())
    w.write("      device: " + view::SessionName(x) + "\n");
  pathLine(w, x.Path);
  w.write("      traffic: " + view::TrafficText(x.Live) + "\n");
}
void attachmentDetails(ColumnWriter& w, const api::AttachmentStatus& a) {
  // Until it first resolves, the row already says all that is known.
  if (!a.Key.empty() || !a.Description.empty()) {
    std::string line = "      device: " + view::AttachmentName(a);
    if (!a.BusID.empty()) line += ", bus id " + visible(a.BusID);
    w.write(line + "\n");
  }
  pathLine(w, a.Path);
  w.write("      traffic: " + view::TrafficText(a.Live) + "\n");
  std::string when = "      " + a.State + " since " + view::WhenText(a.Since);
  if (!a.NextTry.empty()) when += ", next try " + view::WhenText(a.NextTry);
  w.write(when + "\n");
  if (a.Stalled)
    w.write("      stalled: nothing came from " + a.Peer +
            ", and it does not answer the link's keep-alives\n");
}

// One table's rows, each with the detail lines `status --verbose` puts
// under it; the rows align among themselves as they do without them.
class DetailedRows {
 public:
  explicit DetailedRows(bool verbose) : verbose_(verbose) {}
  // A row must be exactly one line with its newline at the end, because writeTo pairs the nth row
  // with the nth line of the aligned table.
  void row(std::string line) { rows_.push_back({std::move(line), {}}); }
  // Detail lines for the last row.
  template <class F>
  void details(F fill) {
    // Without verbose, fill is not called at all, so callers can pass it unconditionally.
    if (!verbose_ || rows_.empty()) return;
    // A writer of its own, filling the string kept beside the row, so that detail lines have no
    // part in the table's column widths.
    ColumnWriter d(stringSink(&rows_.back().second));
    fill(d);
    d.flush();
  }
  // Works in two passes, since column widths depend on every row. The rows alone are first aligned
  // into one string; that string is then cut back into lines, and each line goes out followed by
  // its row's details.
  void writeTo(ColumnWriter& w) const {
    std::string table;
    ColumnWriter t(stringSink(&table));
    for (const auto& r : rows_) t.write(r.first);
    t.flush();
    size_t at = 0;
    for (const auto& r : rows_) {
      size_t end = table.find('\n', at);
      // The cut includes the newline, so the details start on a fresh line. If no newline is left,
      // the rest of the table is taken.
      end = end == std::string::npos ? table.size() : end + 1;
      w.write(std::string_view(table).substr(at, end - at));
      w.write(r.second);
      at = end;
    }
  }

 private:
  bool verbose_;
  std::vector<std::pair<std::string, std::string>> rows_;
};

// One status record feeds the whole report, so its sections describe the same moment. The table
// goes through w, while JSON goes straight to standard output and skips all the formatting below.
Error cmdStatus(const client::Client& c, ColumnWriter& w, const Args& args) {
  bool verbose = false, asJson = false;
  OptionSet fs("status");
  addStatusOptions(fs, verbose, asJson);
  if (Error e = fs.parse(args)) return e;
  if (!fs.rest().empty()) return unexpected("status", fs.rest()[0]);
  auto s = c.Status();
  if (!s) return s.error();
  if (asJson) {
    out(json::encode(api::toJson(*s), 2) + "\n");
    return {};
  }
  // An empty time is passed on as no value instead of being parsed.
  auto until = s->PairingUntil.empty() ? std::nullopt : view::parseTime(s->PairingUntil);
  w.printf("Node:\t%s (version %s)\n", s->Name.c_str(), s->Version.c_str());
  w.printf("Key:\t%s\n", identity::ShortFP(s->Fingerprint).c_str());
  w.printf("Listening:\t%s\n", s->Listen.c_str());
  w.printf("Accepts:\t%s\n", view::AcceptText(s->PairedOnly, until).c_str());
  // Shown once a connection has been refused or while an address is blocked. A count of early
  // drops alone does not bring the row up.
  if (s->Refused != 0 || s->Blocked > 0) {
    w.printf(
        "Refused:\t%llu unpaired connection(s), %llu dropped early, %lld address(es) blocked now\n",
        s->Refused, s->Dropped, s->Blocked);
  }
  w.printf("Can share:\t%s\tCan attach:\t%s\n", s->CanShare ? "true" : "false",
           s->CanAttach ? "true" : "false");
  if (!s->ShareNote.empty()) w.printf("Note: %s\n", s->ShareNote.c_str());
  if (!s->AttachNote.empty()) w.printf("Note: %s\n", s->AttachNote.c_str());
  if (verbose) nodeDetails(w, *s);
  w.printf("\nPeers (%zu):\n", s->Peers.size());
  DetailedRows peers(verbose);
  for (const auto& p : s->Peers) {
    peers.row(strprintf("  %s\t%s\t%s\t%s\n", p.name.c_str(),
                        p.addr.empty() ? "(connects to us)" : p.addr.c_str(),
                        identity::ShortFP(p.fp).c_str(), view::LinkText(p, s->Links).c_str()));
    // The lambda runs before details returns, so capturing the loop variable by reference is
    // enough.
    peers.details([&](ColumnWriter& d) { peerDetails(d, *s, p); });
  }
  peers.writeTo(w);
  w.printf("\nShared devices (%zu):\n", s->Shares.size());
  for (const auto& sh : s->Shares) {
    std::string allow;
    // The separator goes before each name but the first, so {a, b} gives "a, b". An empty list
    // leaves allow empty, which is shown as all trusted peers.
    for (size_t i = 0; i < sh.allow.size(); ++i) allow += (i ? ", " : "") + sh.allow[i];
    // A key carries the device's own serial number.
    w.printf("  %s\t%s\n", visible(sh.device).c_str(),
             allow.empty() ? "all trusted peers" : allow.c_str());
  }
  w.printf("\nIn use by peers (%zu):\n", s->Sessions.size());
  DetailedRows sessions(verbose);
  for (const auto& x : s->Sessions) {
    sessions.row(strprintf("  %s\t%s\tsince %s\n", x.BusID.c_str(), x.Peer.c_str(),
                           dateTime(x.Started).c_str()));
    sessions.details([&](ColumnWriter& d) { sessionDetails(d, x); });
  }
  sessions.writeTo(w);
  w.printf("\nAttachments (%zu):\n", s->Attachments.size());
  DetailedRows attachments(verbose);
  for (const auto& a : s->Attachments) {
    std::string line = "  " + a.Peer + "\t" + a.Device + "\t" + a.State;
    // Errors may carry another node's words.
    if (!a.Where.empty()) line += "\t" + visible(a.Where);
    // While the device is attached, an error still in the record is held back, so the row does not
    // look like a failure.
    if (!a.LastError.empty() && a.State != "attached") line += "\t" + visible(a.LastError);
    attachments.row(line + "\n");
    attachments.details([&](ColumnWriter& d) { attachmentDetails(d, a); });
  }
  attachments.writeTo(w);
  return {};
}

void addLocalOptions(OptionSet& fs, bool& asJson) {
  fs.addSwitch("json", &asJson, false, "the control API's device records as JSON");
}

// Nothing here ties --all to the absence of a PEER; cmdRemote checks that itself.
void addRemoteOptions(OptionSet& fs, bool& all, bool& asJson) {
  fs.addSwitch("all", &all, false, "every paired peer's devices, with who holds them");
  fs.addSwitch("json", &asJson, false, "the control API's device records as JSON");
}

// The control API's own records, for scripts.
void outJson(const json::Json& j) {
  out(json::encode(j, 2) + "\n");
}

Error cmdLocal(const client::Client& c, ColumnWriter& w, const Args& args) {
  bool asJson = false;
  OptionSet fs("local");
  addLocalOptions(fs, asJson);
  if (Error e = fs.parse(args)) return e;
  if (!fs.rest().empty()) return unexpected("local", fs.rest()[0]);
  // The list is the answer. The status asked for after it only adds a note, so its failure is
  // ignored, and the note goes to standard error, which keeps --json output parseable.
  auto devs = c.Local();
  if (!devs) return devs.error();
  // Listed although sharing cannot work now: say why.
  if (auto s = c.Status(); s && !s->ShareNote.empty()) printNotes({s->ShareNote});
  if (asJson) {
    json::Json arr = json::Json::array();
    for (const auto& l : *devs) arr.push_back(api::toJson(l));
    outJson(arr);
    return {};
  }
  w.write("BUSID\tKEY\tCLASS\tSPEED\tSHARED\tIN USE\tDESCRIPTION\n");
  for (const auto& l : *devs) {
    const auto& d = l.Dev;
    // A named holder wins over the bare flag: InUseBy "bob" shows bob, InUse alone shows yes, and
    // neither shows a dash.
    std::string inUse = !d.InUseBy.empty() ? d.InUseBy : d.InUse ? "yes" : "-";
    w.write(d.BusID + "\t" + visible(d.Key) + "\t" + orDash(d.Class) + "\t" +
            view::speedText(d.Speed) + "\t" + (l.Shared ? "yes" : "-") + "\t" + inUse + "\t" +
            view::deviceText(d) + "\n");
  }
  return {};
}

// One row of a remote listing, the peer's own texts made visible.
std::string remoteRow(const wire::RemoteDevice& d) {
  // The cells must keep the order of the headers in remoteAll and cmdRemote. The newline is left
  // to the caller, because remoteAll also puts the peer's name in front. Any mode but "serial", an
  // empty one included, reads USB/IP.
  return orDash(visible(d.BusID)) + "\t" + visible(d.Key) + "\t" + orDash(visible(d.Class)) + "\t" +
         view::speedText(d.Speed) + "\t" + view::stateText(d) + "\t" +
         (d.Mode == "serial" ? "serial" : "USB/IP") + "\t" + view::deviceText(d);
}

// Every peer is asked at once: one that is offline costs its time-out
// once, not once per peer after it.
Error remoteAll(const client::Client& c, ColumnWriter& w, bool asJson) {
  auto s = c.Status();
  if (!s) return s.error();
  struct Answer {
    std::string peer;
    // Only a starting value, needed because the slots are made before anyone is asked; each ask
    // overwrites its own.
    Result<std::vector<wire::RemoteDevice>> devs = std::vector<wire::RemoteDevice>{};
  };
  // Sized in full before the first task starts, because tasks hold references to their slots and a
  // growing vector would move them. Each task writes to its own slot alone, so the answers need no
  // lock.
  std::vector<Answer> answers(s->Peers.size());
  {
    // Leaving this block destroys asks before the answers are read. The code relies on a Task's
    // destructor waiting for its work.
    std::vector<Task> asks;
    for (size_t i = 0; i < s->Peers.size(); ++i) {
      answers[i].peer = s->Peers[i].name;
      // The init capture binds this slot itself; a reference to i would change under the running
      // task as the loop moves on.
      auto ask = [&c, &a = answers[i]] { a.devs = c.Remote(a.peer); };
      // Without a task to spare, this peer is asked here.
      if (auto t = Task::start(ask))
        asks.push_back(std::move(*t));
      else
        ask();
    }
  }
  if (asJson) {
    json::Json arr = json::Json::array();
    for (const auto& a : answers) {
      json::Json j = {{"peer", a.peer}};
      // A peer that failed keeps its place with an "error" field in place of "devices", so a
      // script can tell it from a peer that shares nothing. The command as a whole still succeeds.
      if (a.devs) {
        j["devices"] = json::Json::array();
        for (const auto& d : *a.devs) j["devices"].push_back(wire::toJson(d));
      } else {
        j["error"] = a.devs.error().text();
      }
      arr.push_back(std::move(j));
    }
    outJson(arr);
    return {};
  }
  w.write("PEER\tBUSID\tKEY\tCLASS\tSPEED\tSTATE\tMODE\tDESCRIPTION\n");
  for (const auto& a : answers) {
    if (!a.devs) {
      w.write(a.peer + "\tcannot ask " + a.peer + ": " + visible(a.devs.error().text()) + "\n");
      continue;
    }
    // An empty list gets a row too; otherwise the peer would seem not to have been asked.
    if (a.devs->empty()) w.write(a.peer + "\tshares no device with this node\n");
    for (const auto& d : *a.devs) w.write(a.peer + "\t" + remoteRow(d) + "\n");
  }
  return {};
}

// Takes either a PEER with options after it, or --all with no PEER. What the first word looks like
// picks the branch, and both "remote bob --all" and "remote --all bob" end in the same usage
// error.
Error cmdRemote(const client::Client& c, ColumnWriter& w, const Args& args) {
  bool all = false, asJson = false;
  OptionSet fs("remote");
  addRemoteOptions(fs, all, asJson);
  // `remote --all` has no PEER before its options.
  bool optionsFirst = !args.empty() && args[0].size() > 1 && args[0][0] == '-';
  if (optionsFirst) {
    if (Error e = fs.parse(args)) return e;
    // Reached by options without --all, and need cannot succeed here because args[0] is an option.
    // "remote --json bob" is told that options go after PEER, and "remote --json" that PEER is
    // missing.
    if (!all) return need(args, 1, "PEER");
    if (!fs.rest().empty()) return usageError("remote --all takes no PEER");
    return remoteAll(c, w, asJson);
  }
  if (Error e = need(args, 1, "PEER")) return e;
  if (Error e = fs.parseAfter(args, 1)) return e;
  if (!fs.rest().empty()) return unexpected("remote", fs.rest()[0]);
  if (all) return usageError("remote --all takes no PEER");
  auto devs = c.Remote(args[0]);
  if (!devs) return devs.error();
  if (asJson) {
    json::Json arr = json::Json::array();
    for (const auto& d : *devs) arr.push_back(wire::toJson(d));
    outJson(arr);
    return {};
  }
  w.write("BUSID\tKEY\tCLASS\tSPEED\tSTATE\tMODE\tDESCRIPTION\n");
  // The peer's texts, and its devices' serial numbers.
  for (const auto& d : *devs) w.write(remoteRow(d) + "\n");
  return {};
}

void addShareOptions(OptionSet& fs, std::string& allow) {
  fs.addText("allow", &allow, "", "comma separated peer names (default all trusted peers)");
}

// The default address stands only in the description. The variable stays empty when the option is
// not given, which is how cmdAttach knows that no address was asked for.
void addAttachOptions(OptionSet& fs, std::string& listen) {
  fs.addText("listen", &listen, "",
             "for a device in serial mode: the local address it is offered on (default "
             "127.0.0.1, first free port from 7000)");
}

Error cmdShare(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 1, "DEVICE")) return e;
  std::string allow;
  OptionSet fs("share");
  addShareOptions(fs, allow);
  if (Error e = fs.parseAfter(args, 1)) return e;
  if (!fs.rest().empty()) return unexpected("share", fs.rest()[0]);
  // An empty list means no restriction, as the message further down tells the user.
  std::vector<std::string> names = view::SplitNames(allow);
  client::Notes notes;
  // If this fails, only the error goes back; notes gathered by then are not printed. Unshare,
  // attach and detach do the same.
  auto id = c.Share(args[0], names, &notes);
  if (!id) return id.error();
  std::string line = "Shared " + args[0] + " as " + visible(*id);
  // An id without a colon, such as 1-2, is taken to name the port and not the device, so the user
  // is warned that the share stays with the port.
  if (id->find(':') == std::string::npos)
    line += " (the device has no serial number, so the share is tied to this USB port)";
  out(line + "\n");
  if (names.empty())
    out("Usable by every node that paired with this one using a code from 'velcord pair-code'.\n");
  printNotes(notes);
  return {};
}

Error cmdUnshare(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 1, "DEVICE")) return e;
  client::Notes notes;
  if (Error e = c.Unshare(args[0], &notes)) return e;
  out("Stopped sharing " + args[0] + "\n");
  printNotes(notes);
  return {};
}

Error cmdPairCode(const client::Client& c, ColumnWriter&, const Args&) {
  auto code = c.PairCode();
  if (!code) return code.error();
  std::string listen;
  // The code has been issued by now, so a failing status does not fail the command; the host hint
  // is then made from an empty listen address.
  if (auto s = c.Status()) listen = s->Listen;
  // A time that does not parse is printed as the node sent it.
  auto expires = view::parseTime(code->Expires);
  out("Pairing code: " + code->Code + "\n");
  out("Valid until " + (expires ? view::clockText(*expires) : code->Expires) + ", for one use.\n");
  out("On the other machine run:  velcord pair " + view::PairHostText(listen) + " " + code->Code +
      "\n");
  return {};
}

// The key pairing pinned, to compare with the one the other machine shows:
// a name seen on the network proves nothing.
void notePinnedKey(const client::Client& c, const std::string& name) {
  // Pairing is already done at this point, so a failing status, or a peer missing from it, just
  // leaves the note out.
  auto s = c.Status();
  if (!s) return;
  for (const auto& p : s->Peers) {
    if (!config::EqualFold(p.name, name)) continue;
    // The short form is what the other machine's status prints in its Key row, so it comes first;
    // the full key follows in parentheses. Standard error keeps it apart from the command's own
    // output.
    std::string note = "Note: pinned " + name + "'s key " + identity::ShortFP(p.fp) + " (" + p.fp +
                       "); 'velcord status' on " + name + " shows its own key.\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
    return;
  }
}

// Options are picked out by hand, so they may stand before, between or after the host and the
// code. What remains goes to pos, and need checks that.
Error cmdPair(const client::Client& c, ColumnWriter&, const Args& args) {
  bool reverse = false;
  std::string as;
  Args pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--reverse" || a == "-reverse") {
      reverse = true;
    } else if (a == "--as" || a == "-as") {
      // The next word is taken as the name whatever it looks like, so the only thing to rule out
      // first is --as standing last.
      if (i + 1 == args.size()) return Error::make("--as needs a name");
      as = args[++i];
      if (as.empty()) return Error::make("--as needs a name");
    } else if (a.rfind("--as=", 0) == 0 || a.rfind("-as=", 0) == 0) {
      as = a.substr(a.find('=') + 1);
      if (as.empty()) return Error::make("--as needs a name");
    } else {
      pos.push_back(a);
    }
  }
  if (Error e = need(pos, 2, "HOST[:PORT] CODE")) return e;
  std::string code;
  // A code typed with spaces arrives as several words and is joined without them: "host 12 34"
  // gives 1234. This is also why the command has no fixed word limit in runClient.
  for (size_t i = 1; i < pos.size(); ++i) code += pos[i];
  auto name = c.Pair(pos[0], code, reverse, as);
  if (!name) {
    // A second node of a name this node knows already (machines made from
    // one image): nothing was stored on either side, and the code works.
    if (name.error().text().rfind("a different node is already paired as ", 0) == 0) {
      // This case is recognised by the opening words of the error text, so rewording that message
      // would silently lose the hint. The error itself is still returned below.
      std::string note =
          "Note: to keep both, give this one another name here (the code still "
          "works): velcord pair " +
          pos[0] + " CODE --as NAME\n";
      std::fwrite(note.data(), 1, note.size(), stderr);
    }
    return name.error();
  }
  out("Paired with " + *name + ". See what it shares: velcord remote " + *name + "\n");
  notePinnedKey(c, *name);
  if (reverse) {
    out("Reverse connect is on: this node keeps a connection open to " + *name + ", and " + *name +
        " can use\n");
    out("this node's shared devices through it. See 'velcord status'.\n");
  }
  return {};
}

Error cmdAttach(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 2, "PEER DEVICE [--listen HOST:PORT]")) return e;
  std::string listen;
  OptionSet fs("attach");
  addAttachOptions(fs, listen);
  // need has made sure that the first two words are not options, so parsing can start at the
  // third.
  if (Error e = fs.parseAfter(args, 2)) return e;
  if (!fs.rest().empty()) return unexpected("attach", fs.rest()[0]);
  client::Notes notes;
  if (Error e = c.AttachListen(args[0], args[1], listen, &notes)) return e;
  // Comes after the request has succeeded, so a refused attach gives only its error. An empty
  // listen means the loopback default and needs no warning.
  if (!listen.empty() && !daemon::LoopbackListen(listen)) {
    std::string warn = "Warning: " + daemon::SerialExposedText(listen) + ".\n";
    std::fwrite(warn.data(), 1, warn.size(), stderr);
  }
  out("Attaching " + args[1] + " from " + args[0] + " (kept attached; see 'velcord status')\n");
  printNotes(notes);
  return {};
}

Error cmdDetach(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 2, "PEER DEVICE")) return e;
  client::Notes notes;
  if (Error e = c.Detach(args[0], args[1], &notes)) return e;
  out("Detached " + args[1] + " from " + args[0] + "\n");
  printNotes(notes);
  return {};
}

// Checks the two words here but hands over all of args, because cmdWait reads the time-out itself.
Error cmdWaitFor(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 2, "PEER DEVICE [--timeout D]")) return e;
  return cmdWait(c, args);
}

// The word is checked before the node is asked, so a typo changes nothing. The wanted state is
// sent, not a toggle; cmdPairedOnly works the same way.
Error cmdReverse(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 2, "PEER on|off")) return e;
  auto on = onOffWord(args[1]);
  if (!on) return on.error();
  if (Error e = c.SetReverse(args[0], *on)) return e;
  if (*on)
    out("Reverse connect to " + args[0] + " is on: " + args[0] +
        " can use this node's shared devices.\n");
  else
    out("Reverse connect to " + args[0] + " is off.\n");
  return {};
}

Error cmdUnpair(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 1, "PEER")) return e;
  if (Error e = c.Unpair(args[0])) return e;
  out("Unpaired " + args[0] + "\n");
  return {};
}

Error cmdPairedOnly(const client::Client& c, ColumnWriter&, const Args& args) {
  if (Error e = need(args, 1, "on|off")) return e;
  auto on = onOffWord(args[0]);
  if (!on) return on.error();
  if (Error e = c.SetPairedOnly(*on)) return e;
  if (*on)
    out("Paired only is on: only paired machines can connect; new machines can pair while a "
        "pairing code is shown.\n");
  else
    out("Paired only is off: any machine can connect; unpaired ones are refused after the "
        "encrypted connection is set up.\n");
  return {};
}

// The daemon could not be reached: say why in words a user can act on.
Error noDaemon(const paths::Paths& p, const std::string& word, const Error& e) {
  // Tried first, because a daemon that is running but out of this user's reach must not lead to
  // advice to start one.
  if (std::string hint = socketAccessHint(p.socket); !hint.empty())
    return Error::withCause(e.text() + hint, e);
  // For pair, a bare connection error could be read as the other machine being down, so the text
  // says which daemon is missing.
  if (word == "pair") {
    // The directory is named when it is not the default, so that the suggested daemon uses the
    // same state as this command.
    std::string start =
        p.dir == paths::Default().dir ? "velcord daemon" : "velcord --dir " + p.dir + " daemon";
    // Cuts the length of ErrNoDaemon's text off the front and keeps the detail behind it, such as
    // ": connection refused". The min keeps substr from throwing when the text is shorter; net is
    // then empty.
    std::string net = e.text().substr(std::min(e.text().size(), client::ErrNoDaemon.text().size()));
    return Error::withCause(
        "this machine's velcord daemon is not running, and pairing goes "
        "through it (start it first: " +
            start + ")" + net,
        e);
  }
  return e;
}

}  // namespace

// The locals only give the options something to point at; nothing is parsed, and the listing is
// returned as a string before they go out of scope. The other listing functions work the same way.
std::string statusOptionList() {
  bool verbose = false, asJson = false;
  OptionSet fs("status");
  addStatusOptions(fs, verbose, asJson);
  return fs.listing();
}

std::string localOptionList() {
  bool asJson = false;
  OptionSet fs("local");
  addLocalOptions(fs, asJson);
  return fs.listing();
}

std::string remoteOptionList() {
  bool all = false, asJson = false;
  OptionSet fs("remote");
  addRemoteOptions(fs, all, asJson);
  return fs.listing();
}

std::string shareOptionList() {
  std::string allow;
  OptionSet fs("share");
  addShareOptions(fs, allow);
  return fs.listing();
}

std::string attachOptionList() {
  std::string listen;
  OptionSet fs("attach");
  addAttachOptions(fs, listen);
  return fs.listing();
}

Error notAvailable(const std::string& word) {
  return Error::make(word + " is not available in this version of velcord yet");
}

// Finds the handler, checks the word count, runs it and flushes its table. A handler uses either w
// or out for its standard output in one run, not both: out writes at once while w may hold text
// until the flush, so mixing them could reverse the order.
Error runClient(const paths::Paths& p, const std::string& word,
                const std::vector<std::string>& args) {
  using Fn = std::function<Error(const client::Client&, ColumnWriter&, const Args&)>;
  struct Command {
    Fn fn;
    int maxArgs;  // positional words; -1 where the command checks them itself
  };
  // Built on the first call and kept. The words marked -1 take options, so a plain count of
  // arguments would refuse valid input.
  static const std::map<std::string, Command> commands = {
      {"status", {cmdStatus, -1}},     {"local", {cmdLocal, -1}},
      {"share", {cmdShare, -1}},       {"unshare", {cmdUnshare, 1}},
      {"pair-code", {cmdPairCode, 0}}, {"pair", {cmdPair, -1}},
      {"remote", {cmdRemote, -1}},     {"attach", {cmdAttach, -1}},
      {"detach", {cmdDetach, 2}},      {"reverse", {cmdReverse, 2}},
      {"unpair", {cmdUnpair, 1}},      {"paired-only", {cmdPairedOnly, 1}},
      {"wait", {cmdWaitFor, -1}},
  };
  // Handled ahead of the table because runEvents takes the paths, not a client and a writer. Its
  // errors therefore do not pass through noDaemon below.
  if (word == "events") return runEvents(p, args);
  auto it = commands.find(word);
  if (it == commands.end()) return Error::make(unknownCommandText(word));
  const Command& cmd = it->second;
  // Names the first word too many: "unpair a b" has a limit of 1 and two words, so the error is
  // about args[1], b. Too few words are left to the handler's call of need.
  if (cmd.maxArgs >= 0 && args.size() > static_cast<size_t>(cmd.maxArgs))
    return unexpected(word, args[static_cast<size_t>(cmd.maxArgs)]);
  // Made after the checks above, so a mistake in the wording is reported even when no daemon is
  // running.
  client::Client c(p.socket);
  ColumnWriter w(fileSink(stdout));
  Error e = cmd.fn(c, w, args);
  // What a table had already written still goes out when the command fails.
  w.flush();
  // Reworded in this one place, so handlers can return the client's error untouched.
  if (e.is(client::ErrNoDaemon)) return noDaemon(p, word, e);
  return e;
}

}  // namespace vc::cmd
