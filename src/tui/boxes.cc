// The dialogs: pair form, confirmations, pairing code and help.
#include <algorithm>

#include "base/text.h"
#include "tui/out.h"
#include "view/view.h"

namespace vc::tui {

namespace {

// Border and padding of the box style on each side.
constexpr int kBoxFrame = 3;

// Where the text of a "key   what it does" line starts, so that a wrapped
// line continues under it; else where the line's text starts.
std::string hangingIndent(const std::string& l) {
  size_t lead = l.find_first_not_of(' ');
  if (lead == std::string::npos) return "";
  size_t gap = l.rfind("  ");
  if (gap != std::string::npos && gap > lead) {
    size_t at = l.find_first_not_of(' ', gap);
    if (at != std::string::npos) return std::string(displayWidth(l.substr(0, at)), ' ');
  }
  return std::string(lead, ' ');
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

// The box style: rounded border, one line and two columns of padding. Its
// text is wrapped to the screen's w columns; a line of several styles (an
// input) is cut instead.
void box(Out& o, const std::vector<Line>& content, int screenW) {
  size_t limit = static_cast<size_t>(std::max(8, screenW - 2 * kBoxFrame));
  std::vector<Line> lines;
  for (const auto& l : content) {
    if (lineWidth(l) <= limit) {
      lines.push_back(l);
    } else if (l.size() == 1) {
      for (auto& piece : wrap(l[0].text, static_cast<int>(limit), hangingIndent(l[0].text)))
        lines.push_back(text(piece, l[0].style));
    } else {
      lines.push_back(cutLine(l, limit));
    }
  }
  size_t w = 0;
  for (const auto& l : lines) w = std::max(w, lineWidth(l));
  std::string edge;
  for (size_t i = 0; i < w + 4; ++i) edge += "─";
  std::string blank(w + 4, ' ');
  o.line("╭" + edge + "╮");
  o.line("│" + blank + "│");
  for (const auto& l : lines) {
    Line row{{"│  ", kPlain}};
    row.insert(row.end(), l.begin(), l.end());
    row.push_back({std::string(w - lineWidth(l), ' ') + "  │", kPlain});
    o.addLine(row);
  }
  o.line("│" + blank + "│");
  o.line("╰" + edge + "╯");
}

std::string timeOf(const std::string& rfc3339) {
  auto t = view::parseTime(rfc3339);
  return t ? view::clockText(*t) : rfc3339;
}

}  // namespace

void pairForm(Out& o, const Model& m, int w) {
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
  box(o, c, w);
}

void confirmUnpair(Out& o, const Model& m, int w) {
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
  box(o, l, w);
}

void confirmDetach(Out& o, const Model& m, int w) {
  box(o,
      {text("Detach " + m.detachName + "?"),
       {},
       text("It is unplugged from this computer and no longer reconnected."),
       text(visible(m.detachPeer) + " keeps sharing it."),
       {},
       text("y = yes, any other key = no")},
      w);
}

void confirmOpen(Out& o, int w) {
  box(o,
      {text("Let any machine connect?"),
       {},
       text("Machines that have not paired with this one may then connect to it."),
       text("They are refused after connecting and cannot use any device,"),
       text("but they learn that this node is here."),
       {},
       text("y = yes, any other key = no")},
      w);
}

void codeBox(Out& o, const Model& m, int w) {
  std::vector<Line> c = {text("Pairing code"),
                         {},
                         {{"    ", kPlain}, {m.code.Code, kTitle}},
                         {},
                         text("Valid until " + timeOf(m.code.Expires) + ", for one use.")};
  // The command stays whole on a line of its own where the sentence does
  // not fit: it is what the user copies.
  std::string cmd = "velcord pair " + view::PairHostText(m.status.Listen) + " " + m.code.Code;
  std::string said = "On the other machine: " + cmd;
  if (static_cast<int>(displayWidth(said)) <= w - 2 * kBoxFrame) {
    c.push_back(text(said));
  } else {
    c.push_back(text("On the other machine:"));
    c.push_back(text("  " + cmd));
  }
  c.push_back(text("(or press p in its TUI)"));
  c.push_back({});
  c.push_back(text("any key to close"));
  box(o, c, w);
}

void helpBox(Out& o, int w) {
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
      "                d            detach it when it is attached here",
      "                u            unpair the selected peer",
      "                v            reverse connect on/off (this machine",
      "                             connects to the peer and lets it use",
      "                             the devices shared here)",
      "                esc          back to the peer list",
      "Attachments:    d            detach",
      "                t            try a waiting one again now",
      "",
      "any key to close",
  };
  std::vector<std::string> shown(std::begin(lines), std::end(lines));
  size_t widestLine = 0;
  for (const auto& l : shown) widestLine = std::max(widestLine, displayWidth(l));
  if (static_cast<int>(widestLine) > w - 2 * kBoxFrame) {
    // Too narrow for the lines as they are broken here: each entry becomes
    // one line again, for the box to wrap to the screen.
    std::vector<std::string> joined;
    for (const auto& l : shown) {
      bool more = l.rfind(std::string(20, ' '), 0) == 0 && !joined.empty();
      if (more)
        joined.back() += " " + l.substr(l.find_first_not_of(' '));
      else
        joined.push_back(l);
    }
    shown = std::move(joined);
  }
  std::vector<Line> c;
  for (const auto& l : shown) c.push_back(text(l));
  box(o, c, w);
}

}  // namespace vc::tui
