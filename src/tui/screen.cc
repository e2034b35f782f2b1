#include "tui/screen.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "config/config.h"
#include "identity/identity.h"
#include "tui/layout.h"
#include "tui/out.h"
#include "view/view.h"

namespace vc::tui {

namespace {

// The order is that of the tab index in View and footer, and of the model's cursor array: 2 is
// Peers, with its row in cursor[2].
const char* const kTabNames[kTabs] = {"Overview", "This machine", "Peers", "Attachments"};

// Columns a table row leaves free at the right edge, and the room kept for
// the selection mark at its left.
constexpr int kRightMargin = 2;
constexpr int kMark = 2;
// A device's name is cut only below this, once the columns that matter
// less are gone.
constexpr int kNameComfort = 44;
constexpr int kNameMin = 20;

// f must take exactly one int. The result is cut at 63 characters.
std::string fmt(const char* f, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, n);
  return buf;
}

std::string orDash(const std::string& s) {
  return s.empty() ? "-" : s;
}

// A key carries the device's own serial number.
std::string deviceText(const wire::RemoteDevice& d) {
  return view::deviceText(d) + "  " + visible(d.Key);
}

Style stateStyle(const std::string& state) {
  if (state == "attached") return kGood;
  if (state == "lost") return kWarning;
  if (state == "waiting") return kPending;
  return kPlain;
}

std::string timeOf(const std::string& rfc3339) {
  auto t = view::parseTime(rfc3339);
  // A time that cannot be parsed is shown as it came.
  return t ? view::clockText(*t) : rfc3339;
}

int screenWidth(const Model& m) {
  // A width below 1 counts as not known and is laid out as 100 columns.
  return m.width < 1 ? 100 : m.width;
}

// Room for a table's text in a screen w wide.
int tableRoom(int w) {
  return w - kMark - kRightMargin;
}

int widest(const std::vector<Line>& cells, int atLeast = 0) {
  int w = atLeast;
  for (const auto& c : cells) w = std::max(w, static_cast<int>(lineWidth(c)));
  return w;
}

// The column of a table holding the device's name.
Col nameCol(const std::vector<Line>& cells) {
  int want = widest(cells);
  return Col{.want = want, .min = std::min(want, kNameMin), .comfort = kNameComfort, .name = true};
}

// A column padded to the width it has when there is room, which gives up
// its padding before anything is dropped.
Col padCol(const std::vector<Line>& cells, int width, int drop = 0, bool early = false) {
  int w = widest(cells);
  return Col{.want = std::max(width, w), .min = w, .drop = drop, .early = early};
}

// A state, and "stalled" beside it when the link carried nothing while the
// peer stopped answering.
Line stateCell(const std::string& state, bool stalled) {
  Line l = text(state, stateStyle(state));
  if (stalled) l.push_back({" stalled", kWarning});
  return l;
}

// An attachment by its name; cut, it loses the device's words before the
// peer's name.
Line attachmentCell(const api::AttachmentStatus& a) {
  std::string full = view::AttachmentName(a), tail = " from " + visible(a.Peer);
  if (full.size() > tail.size() && full.compare(full.size() - tail.size(), tail.size(), tail) == 0)
    return {{full.substr(0, full.size() - tail.size()), kPlain}, {tail, kPlain}};
  return text(full);
}

// Cells by column of a table, rows in order.
struct Grid {
  std::vector<std::vector<Line>> cols;
  explicit Grid(size_t n) : cols(n) {}
  void row(std::vector<Line> cells) {
    for (size_t i = 0; i < cols.size(); ++i) cols[i].push_back(std::move(cells[i]));
  }
  std::vector<Line> rowAt(size_t r) const {
    std::vector<Line> out;
    for (const auto& c : cols) out.push_back(c[r]);
    return out;
  }
};

void overview(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  wrapped(o, "Listening on " + s.Listen, W, kPlain);
  std::optional<std::chrono::system_clock::time_point> until;
  if (!s.PairingUntil.empty()) until = view::parseTime(s.PairingUntil);
  wrapped(o, "Accepts " + view::AcceptText(s.PairedOnly, until), W, kPlain);
  if (s.Refused != 0)
    wrapped(o,
            "Refused " + std::to_string(s.Refused) + " unpaired connection(s) since start, " +
                std::to_string(s.Blocked) + " address(es) blocked now",
            W, kPlain);
  o.line(std::string("Can share devices: ") + (s.CanShare ? "yes" : "-") +
         "    Can attach devices: " + (s.CanAttach ? "yes" : "-"));
  if (!s.ShareNote.empty()) wrapped(o, s.ShareNote, W, kWarning);
  if (!s.AttachNote.empty()) wrapped(o, s.AttachNote, W, kWarning);
  o.line("");
  wrapped(o,
          std::to_string(s.Peers.size()) + " peer(s), " + std::to_string(s.Shares.size()) +
              " shared device(s), " + std::to_string(s.Sessions.size()) + " in use by peers, " +
              std::to_string(s.Attachments.size()) + " attachment(s)",
          W, kPlain);
  o.line("");
  if (!s.Sessions.empty()) {
    o.line("In use by peers", kTitle);
    Grid g(4);
    for (const auto& x : s.Sessions)
      g.row({text(view::SessionName(x)), text(visible(x.Peer)), text("since " + timeOf(x.Started)),
             text(trafficText(x.Live))});
    auto w = fitColumns({nameCol(g.cols[0]),
                         {.want = widest(g.cols[1])},
                         {.want = widest(g.cols[2]), .drop = 2},
                         {.want = widest(g.cols[3]), .drop = 1, .early = true}},
                        tableRoom(W));
    for (size_t i = 0; i < s.Sessions.size(); ++i) selectable(o, rowLine(g.rowAt(i), w), false);
    o.line("");
  }
  if (!s.Attachments.empty()) {
    o.line("Attachments", kTitle);
    Grid g(2);
    for (const auto& a : s.Attachments) g.row({attachmentCell(a), stateCell(a.State, a.Stalled)});
    auto w = fitColumns({nameCol(g.cols[0]), {.want = widest(g.cols[1])}}, tableRoom(W));
    for (size_t i = 0; i < s.Attachments.size(); ++i) selectable(o, rowLine(g.rowAt(i), w), false);
  }
  if (s.Peers.empty())
    o.line(
        "No peers yet. Press c here to show a code, or p to pair with a code from another "
        "machine.",
        kDim);
}

void thisMachine(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  if (!s.CanShare) {
    wrapped(o,
            s.ShareNote.empty()
                ? "Sharing is not available on this machine (usbip-host / usbipd-win missing)."
                : s.ShareNote,
            W, kWarning);
    return;
  }
  Grid g(6);
  g.row({text("BUSID"), text("SPEED"), text("CLASS"), text("SHARED"), text("IN USE"),
         text("DEVICE")});
  for (const auto& d : m.local) {
    std::string inUse = !d.Dev.InUseBy.empty() ? d.Dev.InUseBy : d.Dev.InUse ? "yes" : "-";
    g.row({text(visible(d.Dev.BusID)), text(view::speedText(d.Dev.Speed)),
           text(orDash(visible(d.Dev.Class))), text(d.Shared ? "yes" : "-"),
           text(truncate(visible(inUse), 12)), text(deviceText(d.Dev))});
  }
  // The class and the speed go first; the shared column never.
  auto w = fitColumns(
      {padCol(g.cols[0], 8), padCol(g.cols[1], 6, 2, true), padCol(g.cols[2], 8, 1, true),
       padCol(g.cols[3], 7), padCol(g.cols[4], 12, 3), nameCol(g.cols[5])},
      tableRoom(W));
  Line head{{"  ", kPlain}};
  for (const auto& sp : rowLine(g.rowAt(0), w)) head.push_back({sp.text, kDim});
  o.addLine(head);
  o.keepAbove();
  for (size_t i = 0; i < m.local.size(); ++i)
    selectable(o, rowLine(g.rowAt(i + 1), w), static_cast<int>(i) == m.cursor[1]);
  if (m.local.empty()) o.line("  no USB devices found", kDim);
}

std::string relation(const Model& m, const config::Peer& p) {
  // Without an address this machine cannot connect to the peer, so only a link coming in makes it
  // work both ways. With an address it is the peer's trusted flag that decides.
  if (p.addr.empty() && connectsIn(m, p.name)) return "both ways (it connects in)";
  if (!p.addr.empty()) return p.trusted ? "both ways" : "we use its devices";
  return "uses our devices";
}

// When this node last heard from the peer, and whether it answers now.
Line heardLine(const api::StatusReply& s, const std::string& peer) {
  for (const auto& ps : s.PeerStates) {
    if (!config::EqualFold(ps.Peer, peer)) continue;
    if (ps.Online) return {{"online", kGood}};
    Line l{{"offline", kWarning}};
    auto at = view::parseTime(ps.LastHeard);
    l.push_back({at ? ", last heard " + view::clockText(*at) : ", not heard from yet", kDim});
    return l;
  }
  return {};
}

void peers(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  if (s.Peers.empty()) {
    o.line("No peers. p pairs with another machine using its code; c shows a code for this one.",
           kDim);
  }
  Grid g(4);
  for (const auto& p : s.Peers)
    g.row(
        {text(p.name), text(orDash(p.addr)), text(identity::ShortFP(p.fp)), text(relation(m, p))});
  // The key's short form goes first, then the address; the name never.
  auto w = fitColumns({padCol(g.cols[0], 18), padCol(g.cols[1], 24, 2),
                       padCol(g.cols[2], 19, 1, true), padCol(g.cols[3], 0, 3)},
                      tableRoom(W));
  for (size_t i = 0; i < s.Peers.size(); ++i) {
    const auto& p = s.Peers[i];
    selectable(o, rowLine(g.rowAt(i), w), static_cast<int>(i) == m.cursor[2] && !m.remSel);
    Line extra = heardLine(s, p.name);
    std::string link = view::LinkText(p, s.Links);
    if (!link.empty()) extra.push_back({(extra.empty() ? "" : "; ") + link, kDim});
    if (extra.empty()) continue;
    Line l{{"    ", kPlain}};
    for (const auto& sp : cutLine(extra, static_cast<size_t>(std::max(0, W - 6)))) l.push_back(sp);
    o.addLine(l);
  }
  if (!m.remPeer.empty()) {
    o.line("");
    o.line("Shared by " + m.remPeer, kTitle);
    Grid r(5);
    for (const auto& d : m.remote) {
      // The peer's texts, as the command line shows them.
      const api::AttachmentStatus* held = heldHere(m, d);
      Line state = held ? Line{{"attached here", kGood}} : text(view::stateText(d));
      r.row({text(orDash(visible(d.BusID))), text(view::speedText(d.Speed)),
             text(orDash(visible(d.Class))), state, text(deviceText(d))});
    }
    auto rw = fitColumns({padCol(r.cols[0], 8), padCol(r.cols[1], 6, 2, true),
                          padCol(r.cols[2], 8, 1, true), padCol(r.cols[3], 24), nameCol(r.cols[4])},
                         tableRoom(W));
    for (size_t i = 0; i < m.remote.size(); ++i)
      selectable(o, rowLine(r.rowAt(i), rw), m.remSel && static_cast<int>(i) == m.remCur);
  }
}

// What an attachment does now, below its row: its traffic, or when it
// tries next; detail is the row's own detail when the row has no room.
std::string liveText(const api::AttachmentStatus& a, const std::string& detail) {
  std::vector<std::string> parts;
  if (a.State == "attached") {
    if (std::string t = trafficText(a.Live); !t.empty()) parts.push_back(t);
  } else {
    std::string when;
    if (auto at = view::parseTime(a.Since)) when = "since " + view::clockText(*at);
    if (auto at = view::parseTime(a.NextTry))
      when += (when.empty() ? "" : ", ") + std::string("next try ") + view::clockText(*at);
    if (!when.empty()) parts.push_back(when);
  }
  if (!detail.empty()) parts.push_back(detail);
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "; ") + p;
  return s;
}

void attachments(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  if (s.Attachments.empty()) {
    o.line("Nothing attached. Go to Peers, choose a peer with enter and a device with a.", kDim);
    return;
  }
  Grid g(3);
  std::vector<std::string> details;
  for (const auto& a : s.Attachments) {
    // Errors may carry another node's words.
    details.push_back(
        visible(a.State != "attached" && !a.LastError.empty() ? a.LastError : a.Where));
    g.row({attachmentCell(a), stateCell(a.State, a.Stalled), text(details.back())});
  }
  int detailW = widest(g.cols[2]);
  auto w = fitColumns({nameCol(g.cols[0]),
                       {.want = widest(g.cols[1], 10)},
                       {.want = detailW, .min = std::min(detailW, 12), .drop = 1, .early = true}},
                      tableRoom(W));
  for (size_t i = 0; i < s.Attachments.size(); ++i) {
    const auto& a = s.Attachments[i];
    // A detail that does not fit whole goes below the row, where it has
    // the width of the screen.
    bool detailShown = w[2] > 0 && static_cast<int>(displayWidth(details[i])) <= w[2];
    auto cells = g.rowAt(i);
    if (!detailShown) cells[2].clear();
    selectable(o, rowLine(cells, w), static_cast<int>(i) == m.cursor[3]);
    std::string live = liveText(a, detailShown ? "" : details[i]);
    // Two lines at most: an error's words come first, the tool's text after.
    auto ls = wrap(live, std::max(1, W - 6));
    if (ls.size() > 2)
      ls = {ls[0], cut(ls[1] + " " + ls[2], static_cast<size_t>(std::max(0, W - 6)))};
    for (const auto& l : ls) o.line("    " + l, kDim);
  }
}

const api::AttachmentStatus* selectedAttachment(const Model& m) {
  if (m.tab != 3 || m.cursor[3] < 0 || m.cursor[3] >= rows(m, 3)) return nullptr;
  return &m.status.Attachments[static_cast<size_t>(m.cursor[3])];
}

std::string footer(const Model& m) {
  switch (m.tab) {
    case 0:
      return "o paired only on/off   c pairing code   p pair   ? help   q quit";
    case 1:
      return "s share/unshare   c pairing code   p pair   ? help   q quit";
    case 2:
      if (m.remSel) {
        bool held = m.remCur >= 0 && m.remCur < static_cast<int>(m.remote.size()) &&
                    heldHere(m, m.remote[static_cast<size_t>(m.remCur)]);
        return held ? "d detach   esc back   ? help   q quit"
                    : "a attach   esc back   ? help   q quit";
      }
      return "enter list devices   u unpair   v reverse on/off   p pair   c code   ? help   q quit";
    default: {
      const auto* a = selectedAttachment(m);
      if (a && a->State != "attached") return "d detach   t retry now   ? help   q quit";
      return "d detach   ? help   q quit";
    }
  }
}

void body(Out& o, const Model& m, int W) {
  switch (m.tab) {
    case 0:
      overview(o, m, W);
      break;
    case 1:
      thisMachine(o, m, W);
      break;
    case 2:
      peers(o, m, W);
      break;
    default:
      attachments(o, m, W);
      break;
  }
}

// The node cannot be reached. What was read last stays below, greyed, so
// that the user still sees what was attached; before the first read the
// screen says how to start the node.
void unreachable(Out& o, const Model& m, int W) {
  if (m.status.Name.empty()) {
    o.line("Cannot reach the velcord daemon.", kError);
    wrapped(o, m.err.text(), W, kDim);
    o.line("");
    wrapped(o,
            "Start it (systemctl start velcord / velcord service start) and make sure\n"
            "you are root/Administrator or in the velcord group. Retrying every 2 s.",
            W, kPlain);
    return;
  }
  o.add("Cannot reach the velcord daemon.", kError);
  o.line(cut(" Retrying every 2 s.", static_cast<size_t>(std::max(0, W - 32))), kDim);
  o.line(cut(m.err.text(), static_cast<size_t>(W)), kDim);
  o.line("");
  o.grey(true);
  body(o, m, W);
  o.grey(false);
}

// The footer's key groups, on as many lines as the width needs: a key cut
// at the edge would be a key the user never learns.
void footerLines(Out& o, const std::string& text, int W) {
  std::vector<std::string> groups;
  for (size_t b = 0;;) {
    size_t e = text.find("   ", b);
    groups.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 3;
  }
  std::string cur;
  for (const auto& g : groups) {
    std::string cand = cur.empty() ? g : cur + "   " + g;
    if (!cur.empty() && static_cast<int>(displayWidth(cand)) > W) {
      o.line(cur, kDim);
      cur = g;
    } else {
      cur = cand;
    }
  }
  o.add(cur, kDim);
}

// In a short window the body scrolls, so that the message and the footer
// stay in sight and so does the selected row (the one the keys act on):
// the body rows shown are contiguous, from the first one down, or ending
// with the selected row when that is further down. The kept lines above
// the body (title, tabs, a table's heading) stay while a row still fits.
void fit(std::vector<Line>& lines, size_t height, size_t kept, size_t tail,
         std::optional<size_t> sel) {
  // Lines that fit need no cutting. In a window with no room beyond the tail they are left as they
  // are.
  if (lines.size() <= height || height <= tail) return;
  // With 30 lines, height 10, kept 4, tail 2 and row 12 selected: room is 8, top 4, and 4 body
  // rows remain. Row 12 is past the first four (4 to 7), so first is 9 and rows 9 to 12 are shown:
  // 4 + 4 + 2 = 10.
  size_t end = lines.size() - tail;
  size_t room = height - tail;
  // Gives up kept lines, if need be, so that at least one body row fits. room is 1 or more here,
  // so the subtraction cannot wrap.
  size_t top = std::min(kept, room - 1);
  room -= top;
  size_t first = top;
  if (sel && *sel >= top + room) first = *sel + 1 - room;
  auto at = [&](size_t i) { return lines.begin() + static_cast<std::ptrdiff_t>(i); };
  // The lower part goes first: erasing the upper one would shift the positions of the rest.
  lines.erase(at(first + room), at(end));
  lines.erase(at(top), at(first));
}

}  // namespace

// n counts bytes and includes the three dots: "abcdefgh" with n = 6 gives "abc...". With n of 3 or
// less there is no room for text and dots, and s comes back whole.
std::string truncate(const std::string& s, int n) {
  if (n <= 3 || s.size() <= static_cast<size_t>(n)) return s;
  size_t keep = static_cast<size_t>(n - 3);
  // Never split a character: its leading byte goes with it.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return s.substr(0, keep) + "...";
}

// Fills up to n columns. Longer text comes back uncut, so callers that need a fixed column call
// truncate first.
std::string padRight(const std::string& s, size_t n) {
  size_t w = displayWidth(s);
  return w >= n ? s : s + std::string(n - w, ' ');
}

std::vector<Line> View(const Model& m) {
  Out o;
  int W = screenWidth(m);
  o.add("velcord", kTitle);
  if (!m.err && !m.status.Name.empty())
    o.add("  node " + m.status.Name + "  key " + identity::ShortFP(m.status.Fingerprint) + "  " +
              m.status.Version,
          kDim);
  o.add("\n");
  for (int t = 0; t < kTabs; ++t) {
    if (t > 0) o.add(" ");
    o.add(" " + fmt("%d ", t + 1) + kTabNames[t] + " ", t == m.tab ? kActiveTab : kInactiveTab);
  }
  o.add("\n\n");
  o.keepAbove();
  if (m.err) {
    unreachable(o, m, W);
  } else {
    switch (m.mode) {
      case Mode::PairForm:
        pairForm(o, m, W);
        break;
      case Mode::ConfirmUnpair:
        confirmUnpair(o, m, W);
        break;
      case Mode::ConfirmDetach:
        confirmDetach(o, m, W);
        break;
      case Mode::ConfirmOpen:
        confirmOpen(o, W);
        break;
      case Mode::Code:
        codeBox(o, m, W);
        break;
      case Mode::Help:
        helpBox(o, W);
        break;
      case Mode::Normal:
        body(o, m, W);
        break;
    }
  }
  o.add("\n");
  size_t tailFrom = o.current();
  Style msgStyle = m.msgErr ? kError : kGood;
  // The node being unreachable is on the screen already: one line will do.
  if (!m.msg.empty() && m.msgUnreachable)
    o.line(cut(m.msg, static_cast<size_t>(W)), msgStyle);
  else if (!m.msg.empty())
    wrapped(o, m.msg, W, msgStyle);
  footerLines(o, footer(m), W);
  size_t kept = o.kept();
  std::optional<size_t> sel = o.selected();
  std::vector<Line> lines = o.done();
  if (m.height > 0) fit(lines, static_cast<size_t>(m.height), kept, lines.size() - tailFrom, sel);
  return lines;
}

// Drops the styles and ends each line, the last one too, with "\n".
std::string plain(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    for (const auto& s : l) out += s.text;
    out += "\n";
  }
  return out;
}

}  // namespace vc::tui
