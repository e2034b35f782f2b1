#include "tui/screen.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text.h"
#include "identity/identity.h"
#include "view/view.h"

namespace vc::tui {

namespace {

const Style kPlain{};
const Style kTitle{.bold = true};
const Style kActiveTab{.bold = true, .reverse = true};
const Style kInactiveTab{.faint = true};
const Style kSelected{.reverse = true};
const Style kDim{.faint = true};
const Style kError{.fg = 9};
const Style kGood{.fg = 10};
const Style kWarning{.fg = 11};

const char* const kTabNames[kTabs] = {"Overview", "This machine", "Peers", "Attachments"};

// Collects styled text; "\n" ends a line.
class Out {
 public:
  void add(const std::string& text, Style st = kPlain) {
    size_t b = 0;
    while (b <= text.size()) {
      size_t nl = text.find('\n', b);
      std::string piece = text.substr(b, nl == std::string::npos ? std::string::npos : nl - b);
      if (!piece.empty()) lines_.back().push_back({piece, st});
      if (nl == std::string::npos) break;
      lines_.emplace_back();
      b = nl + 1;
    }
  }
  void line(const std::string& text, Style st = kPlain) { add(text + "\n", st); }
  void addLine(const Line& l) {
    for (const auto& s : l) lines_.back().push_back(s);
    lines_.emplace_back();
  }
  std::vector<Line> done() {
    if (lines_.size() > 1 && lines_.back().empty()) lines_.pop_back();
    return std::move(lines_);
  }
  // The line being written now becomes the selected one.
  void markSelected() { selected_ = lines_.size() - 1; }
  std::optional<size_t> selected() const { return selected_; }
  // The lines written so far stay in sight while the body scrolls.
  void keepAbove() { kept_ = lines_.size() - 1; }
  size_t kept() const { return kept_; }
  // Index of the line being written.
  size_t current() const { return lines_.size() - 1; }

 private:
  std::vector<Line> lines_{Line{}};
  std::optional<size_t> selected_;
  size_t kept_ = 0;
};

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
  if (state == "lost" || state == "waiting") return kWarning;
  return kPlain;
}

std::string timeOf(const std::string& rfc3339) {
  auto t = view::parseTime(rfc3339);
  return t ? view::clockText(*t) : rfc3339;
}

// Word wrap to w columns; a word longer than a line is cut, and a line
// break in the text is kept.
std::vector<std::string> wrap(const std::string& text, int w) {
  if (size_t nl = text.find('\n'); nl != std::string::npos) {
    auto out = wrap(text.substr(0, nl), w);
    for (auto& l : wrap(text.substr(nl + 1), w)) out.push_back(std::move(l));
    return out;
  }
  std::vector<std::string> out;
  size_t width = w < 1 ? 1 : static_cast<size_t>(w);
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    size_t sp = text.find(' ', i);
    std::string word = text.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    i = sp == std::string::npos ? text.size() : sp + 1;
    if (word.empty()) continue;
    std::string cand = cur.empty() ? word : cur + " " + word;
    if (displayWidth(cand) <= width) {
      cur = cand;
      continue;
    }
    if (!cur.empty()) out.push_back(cur);
    cur = word;
    while (displayWidth(cur) > width) {
      std::string head;
      std::string_view rest = cur;
      while (!rest.empty()) {
        size_t rw = decodeRune(rest).width;
        std::string next = head + std::string(rest.substr(0, rw));
        if (displayWidth(next) > width && !head.empty()) break;
        head = next;
        rest.remove_prefix(rw);
      }
      out.push_back(head);
      cur = std::string(rest);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void wrapped(Out& o, const std::string& text, int w, Style st) {
  for (const auto& l : wrap(text, w)) o.line(l, st);
}

void selectable(Out& o, const std::string& row, bool selected) {
  if (selected) {
    o.markSelected();
    o.line("> " + row, kSelected);
  } else {
    o.line("  " + row);
  }
}

int screenWidth(const Model& m) {
  return m.width < 1 ? 100 : m.width;
}

void overview(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  o.line("Listening on " + s.Listen);
  std::optional<std::chrono::system_clock::time_point> until;
  if (!s.PairingUntil.empty()) until = view::parseTime(s.PairingUntil);
  o.line("Accepts " + view::AcceptText(s.PairedOnly, until));
  if (s.Refused != 0)
    o.line("Refused " + std::to_string(s.Refused) + " unpaired connection(s) since start, " +
           std::to_string(s.Blocked) + " address(es) blocked now");
  o.line(std::string("Can share devices: ") + (s.CanShare ? "yes" : "-") +
         "    Can attach devices: " + (s.CanAttach ? "yes" : "-"));
  if (!s.ShareNote.empty()) wrapped(o, s.ShareNote, W, kWarning);
  if (!s.AttachNote.empty()) wrapped(o, s.AttachNote, W, kWarning);
  o.line("");
  o.line(std::to_string(s.Peers.size()) + " peer(s), " + std::to_string(s.Shares.size()) +
         " shared device(s), " + std::to_string(s.Sessions.size()) + " in use by peers, " +
         std::to_string(s.Attachments.size()) + " attachment(s)");
  o.line("");
  if (!s.Sessions.empty()) {
    o.line("In use by peers", kTitle);
    for (const auto& x : s.Sessions)
      o.line("  " + padRight(x.BusID, 10) + " " + padRight(x.Peer, 16) + " since " +
             timeOf(x.Started));
    o.line("");
  }
  if (!s.Attachments.empty()) {
    o.line("Attachments", kTitle);
    for (const auto& a : s.Attachments) {
      o.add("  " + padRight(a.Peer, 16) + " " + padRight(truncate(a.Device, 44), 44) + " ");
      o.line(a.State, stateStyle(a.State));
    }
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
  o.line("  " + padRight("BUSID", 8) + " " + padRight("SPEED", 6) + " " + padRight("CLASS", 8) +
             " " + padRight("SHARED", 7) + " " + padRight("IN USE", 12) + " DEVICE",
         kDim);
  o.keepAbove();
  for (size_t i = 0; i < m.local.size(); ++i) {
    const auto& d = m.local[i];
    std::string inUse = !d.Dev.InUseBy.empty() ? d.Dev.InUseBy : d.Dev.InUse ? "yes" : "-";
    std::string row = padRight(d.Dev.BusID, 8) + " " + padRight(view::speedText(d.Dev.Speed), 6) +
                      " " + padRight(orDash(d.Dev.Class), 8) + " " +
                      padRight(d.Shared ? "yes" : "-", 7) + " " +
                      padRight(truncate(inUse, 12), 12) + " " + truncate(deviceText(d.Dev), W - 50);
    selectable(o, row, static_cast<int>(i) == m.cursor[1]);
  }
  if (m.local.empty()) o.line("  no USB devices found", kDim);
}

std::string relation(const Model& m, const config::Peer& p) {
  if (p.addr.empty() && connectsIn(m, p.name)) return "both ways (it connects in)";
  if (!p.addr.empty()) return p.trusted ? "both ways" : "we use its devices";
  return "uses our devices";
}

void peers(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  if (s.Peers.empty()) {
    o.line("No peers. p pairs with another machine using its code; c shows a code for this one.",
           kDim);
  }
  for (size_t i = 0; i < s.Peers.size(); ++i) {
    const auto& p = s.Peers[i];
    std::string row = padRight(p.name, 18) + " " + padRight(orDash(p.addr), 24) + " " +
                      padRight(identity::ShortFP(p.fp), 19) + " " + relation(m, p);
    selectable(o, row, static_cast<int>(i) == m.cursor[2] && !m.remSel);
    std::string link = view::LinkText(p, s.Links);
    if (!link.empty()) o.line("    " + truncate(link, W - 6), kDim);
  }
  if (!m.remPeer.empty()) {
    o.line("");
    o.line("Shared by " + m.remPeer, kTitle);
    for (size_t i = 0; i < m.remote.size(); ++i) {
      const auto& d = m.remote[i];
      // The peer's texts, as the command line shows them.
      std::string row = padRight(orDash(visible(d.BusID)), 8) + " " +
                        padRight(view::speedText(d.Speed), 6) + " " +
                        padRight(orDash(visible(d.Class)), 8) + " " +
                        padRight(view::stateText(d), 24) + " " + truncate(deviceText(d), W - 56);
      selectable(o, row, m.remSel && static_cast<int>(i) == m.remCur);
    }
  }
}

void attachments(Out& o, const Model& m, int W) {
  const auto& s = m.status;
  if (s.Attachments.empty()) {
    o.line("Nothing attached. Go to Peers, choose a peer with enter and a device with a.", kDim);
    return;
  }
  for (size_t i = 0; i < s.Attachments.size(); ++i) {
    const auto& a = s.Attachments[i];
    // Errors may carry another node's words.
    std::string detail =
        visible(a.State != "attached" && !a.LastError.empty() ? a.LastError : a.Where);
    std::string row = padRight(a.Peer, 16) + " " + padRight(truncate(a.Device, 40), 40) + " " +
                      padRight(a.State, 10) + " " + truncate(detail, W - 74);
    if (static_cast<int>(i) == m.cursor[3]) {
      selectable(o, row, true);
      continue;
    }
    size_t at = a.State.empty() ? std::string::npos : row.find(a.State);
    if (at == std::string::npos) {
      o.line("  " + row);
      continue;
    }
    o.add("  " + row.substr(0, at));
    o.add(a.State, stateStyle(a.State));
    o.line(row.substr(at + a.State.size()));
  }
}

Line inputLine(const TextInput& in) {
  Line l;
  const std::string& v = in.value();
  if (v.empty()) {
    const std::string& ph = in.placeholder();
    if (in.focused() && !ph.empty()) {
      size_t w = decodeRune(ph).width;
      l.push_back({ph.substr(0, w), kSelected});
      l.push_back({ph.substr(w), kDim});
    } else {
      l.push_back({ph, kDim});
    }
    return l;
  }
  if (!in.focused()) return {{v, kPlain}};
  size_t pos = in.cursor();
  if (pos > 0) l.push_back({v.substr(0, pos), kPlain});
  if (pos >= v.size()) {
    l.push_back({" ", kSelected});
  } else {
    size_t w = decodeRune(std::string_view(v).substr(pos)).width;
    l.push_back({v.substr(pos, w), kSelected});
    if (pos + w < v.size()) l.push_back({v.substr(pos + w), kPlain});
  }
  return l;
}

size_t lineWidth(const Line& l) {
  size_t w = 0;
  for (const auto& s : l) w += displayWidth(s.text);
  return w;
}

// The box style: rounded border, one line and two columns of padding.
void box(Out& o, const std::vector<Line>& content) {
  size_t w = 0;
  for (const auto& l : content) w = std::max(w, lineWidth(l));
  std::string edge;
  for (size_t i = 0; i < w + 4; ++i) edge += "─";
  std::string blank(w + 4, ' ');
  o.line("╭" + edge + "╮");
  o.line("│" + blank + "│");
  for (const auto& l : content) {
    Line row{{"│  ", kPlain}};
    row.insert(row.end(), l.begin(), l.end());
    row.push_back({std::string(w - lineWidth(l), ' ') + "  │", kPlain});
    o.addLine(row);
  }
  o.line("│" + blank + "│");
  o.line("╰" + edge + "╯");
}

Line text(const std::string& s, Style st = kPlain) {
  if (s.empty()) return {};
  return {{s, st}};
}

void pairForm(Out& o, const Model& m) {
  std::vector<Line> c;
  c.push_back(text("Pair with another machine"));
  c.push_back({});
  Line a = text("Address  ");
  for (auto& s : inputLine(m.inputs[0])) a.push_back(s);
  c.push_back(a);
  Line k = text("Code     ");
  for (auto& s : inputLine(m.inputs[1])) k.push_back(s);
  c.push_back(k);
  c.push_back({});
  Style cb = m.focus == 2 ? kSelected : kPlain;
  c.push_back(text(std::string(m.reverse ? "[x]" : "[ ]") +
                       " Reverse connect: the other machine cannot reach this one,",
                   cb));
  c.push_back(text("    so this one connects to it and lets it use the devices shared here", cb));
  c.push_back({});
  c.push_back(text("Get the code on the other machine with c (TUI) or velcord pair-code.", kDim));
  c.push_back(text("tab moves, space ticks the box, enter on the code pairs, esc cancels", kDim));
  box(o, c);
}

void confirm(Out& o, const Model& m) {
  const auto& peers = m.status.Peers;
  const std::string& name = m.unpairPeer;
  std::vector<Line> l;
  if (std::none_of(peers.begin(), peers.end(), [&](const auto& p) { return p.name == name; })) {
    // Unpaired elsewhere meanwhile: "y" does nothing then.
    l = {text("There is no peer to unpair."), {}, text("any key to close")};
  } else {
    l = {text("Unpair " + name + "?"),
         {},
         text("It will lose access to this machine's devices and"),
         text("its attachments here are removed."),
         {},
         text("y = yes, any other key = no")};
  }
  box(o, l);
}

void codeBox(Out& o, const Model& m) {
  box(o, {text("Pairing code"),
          {},
          {{"    ", kPlain}, {m.code.Code, kTitle}},
          {},
          text("Valid until " + timeOf(m.code.Expires) + ", for one use."),
          text("On the other machine: velcord pair " + view::PairHostText(m.status.Listen) + " " +
               m.code.Code),
          text("(or press p in its TUI)"),
          {},
          text("any key to close")});
}

void helpBox(Out& o) {
  const char* const lines[] = {
      "Keys",
      "",
      "  1-4, tab, left/right   switch tab",
      "  up/down (or k/j)       move",
      "  r                      refresh now",
      "  c                      show a pairing code for a new peer",
      "  p                      pair with another machine (address + code)",
      "  q, ctrl+c              quit",
      "",
      "Overview:       o            paired only on/off (on: only paired",
      "                             machines can connect, new ones while",
      "                             a pairing code is shown)",
      "This machine:   s / enter    share or stop sharing the selected device",
      "Peers:          enter        list what the peer shares",
      "                a            attach the selected remote device",
      "                u            unpair the selected peer",
      "                v            reverse connect on/off (this machine",
      "                             connects to the peer and lets it use",
      "                             the devices shared here)",
      "                esc          back to the peer list",
      "Attachments:    d            detach",
      "",
      "any key to close",
  };
  std::vector<Line> c;
  for (const char* l : lines) c.push_back(text(l));
  box(o, c);
}

const char* footer(const Model& m) {
  switch (m.tab) {
    case 0:
      return "o paired only on/off   c pairing code   p pair   ? help   q quit";
    case 1:
      return "s share/unshare   c pairing code   p pair   ? help   q quit";
    case 2:
      return m.remSel ? "a attach   esc back   ? help   q quit"
                      : "enter list devices   u unpair   v reverse on/off   p pair   c code   ? "
                        "help   q quit";
    default:
      return "d detach   ? help   q quit";
  }
}

// In a short window the body scrolls, so that the message and the footer
// stay in sight and so does the selected row (the one the keys act on):
// the body rows shown are contiguous, from the first one down, or ending
// with the selected row when that is further down. The kept lines above
// the body (title, tabs, a table's heading) stay while a row still fits.
void fit(std::vector<Line>& lines, size_t height, size_t kept, size_t tail,
         std::optional<size_t> sel) {
  if (lines.size() <= height || height <= tail) return;
  size_t end = lines.size() - tail;
  size_t room = height - tail;
  size_t top = std::min(kept, room - 1);
  room -= top;
  size_t first = top;
  if (sel && *sel >= top + room) first = *sel + 1 - room;
  auto at = [&](size_t i) { return lines.begin() + static_cast<std::ptrdiff_t>(i); };
  lines.erase(at(first + room), at(end));
  lines.erase(at(top), at(first));
}

}  // namespace

std::string truncate(const std::string& s, int n) {
  if (n <= 3 || s.size() <= static_cast<size_t>(n)) return s;
  size_t keep = static_cast<size_t>(n - 3);
  // Never split a character: its leading byte goes with it.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return s.substr(0, keep) + "...";
}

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
    o.line("Cannot reach the velcord daemon.", kError);
    wrapped(o, m.err.text(), W, kDim);
    o.line("");
    o.line("Start it (systemctl start velcord / velcord service start) and make sure");
    o.line("you are root/Administrator or in the velcord group. Retrying every 2 s.");
  } else {
    switch (m.mode) {
      case Mode::PairForm:
        pairForm(o, m);
        break;
      case Mode::ConfirmUnpair:
        confirm(o, m);
        break;
      case Mode::Code:
        codeBox(o, m);
        break;
      case Mode::Help:
        helpBox(o);
        break;
      case Mode::Normal:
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
        break;
    }
  }
  o.add("\n");
  size_t tailFrom = o.current();
  if (!m.msg.empty()) wrapped(o, m.msg, W, m.msgErr ? kError : kGood);
  o.add(footer(m), kDim);
  size_t kept = o.kept();
  std::optional<size_t> sel = o.selected();
  std::vector<Line> lines = o.done();
  if (m.height > 0) fit(lines, static_cast<size_t>(m.height), kept, lines.size() - tailFrom, sel);
  return lines;
}

std::string plain(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) {
    for (const auto& s : l) out += s.text;
    out += "\n";
  }
  return out;
}

}  // namespace vc::tui
