/*
 * Builds styled terminal text as lines made of spans. Out collects the lines, wrap breaks long
 * text, cutLine shortens a line, and rowLine uses such cuts to set cells in columns. Limits are in
 * display columns, measured with displayWidth, while the width from decodeRune is used as a count
 * of bytes to step over.
 */
#include "tui/out.h"

#include <algorithm>

#include "base/text.h"

namespace vc::tui {

// When grey, every style becomes faint and only reverse survives.
Style Out::look(Style st) const {
  if (!grey_) return st;
  return Style{.faint = true, .reverse = st.reverse};
}

// Text continues the last line, which stays open: "a\nb" puts a on it and b on a new one. lines_
// must therefore never be empty here.
void Out::add(const std::string& text, Style st) {
  size_t b = 0;
  while (b <= text.size()) {
    size_t nl = text.find('\n', b);
    std::string piece = text.substr(b, nl == std::string::npos ? std::string::npos : nl - b);
    if (!piece.empty()) lines_.back().push_back({piece, look(st)});
    if (nl == std::string::npos) break;
    lines_.emplace_back();
    b = nl + 1;
  }
}

void Out::addLine(const Line& l) {
  for (const auto& s : l) lines_.back().push_back({s.text, look(s.style)});
  lines_.emplace_back();
}

// Drops the empty line left open after the last newline, but a lone empty line stays. The lines
// are moved out, so this comes last.
std::vector<Line> Out::done() {
  if (lines_.size() > 1 && lines_.back().empty()) lines_.pop_back();
  return std::move(lines_);
}

// Newlines are split off first, each part wrapped by itself. The indent goes on continuation lines
// and must leave 8 columns: at width 20 an indent of 12 is kept, one of 13 dropped.
std::vector<std::string> wrap(const std::string& text, int w, const std::string& indent) {
  if (size_t nl = text.find('\n'); nl != std::string::npos) {
    auto out = wrap(text.substr(0, nl), w, indent);
    for (auto& l : wrap(text.substr(nl + 1), w, indent)) out.push_back(std::move(l));
    return out;
  }
  std::vector<std::string> out;
  size_t width = w < 1 ? 1 : static_cast<size_t>(w);
  // An indent that leaves no room is dropped.
  std::string ind = displayWidth(indent) + 8 <= width ? indent : "";
  // The text's own leading spaces stay on its first line.
  size_t lead = text.find_first_not_of(' ');
  // Empty text gives no line; text of spaces only comes back whole, whatever the width.
  if (lead == std::string::npos) return text.empty() ? out : std::vector<std::string>{text};
  std::string cur = text.substr(0, lead);
  bool fresh = true;  // nothing but the indent on cur yet
  auto flush = [&] {
    while (!cur.empty() && cur.back() == ' ') cur.pop_back();
    out.push_back(cur);
    cur = ind;
    fresh = true;
  };
  size_t i = lead;
  while (i < text.size()) {
    size_t sp = text.find(' ', i);
    std::string word = text.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    i = sp == std::string::npos ? text.size() : sp + 1;
    // In "a  b" the empty word adds one space and b brings the other.
    if (word.empty()) {
      // Runs of spaces inside a line (columns of the help) are kept.
      if (!fresh) cur += " ";
      continue;
    }
    std::string cand = fresh ? cur + word : cur + " " + word;
    if (displayWidth(cand) <= width) {
      cur = cand;
      fresh = false;
      continue;
    }
    // With only the indent on cur, flushing would put out a blank line.
    if (!fresh) flush();
    cur += word;
    fresh = false;
    // A word wider than a line is split between characters: at width 4, "abcdefghij" gives "abcd"
    // and "efgh", and "ij" stays on cur for the next word to join.
    while (displayWidth(cur) > width) {
      std::string head;
      std::string_view rest = cur;
      while (!rest.empty()) {
        size_t rw = decodeRune(rest).width;
        std::string next = head + std::string(rest.substr(0, rw));
        // The first character is taken even when it is too wide, or the loop would never end.
        if (displayWidth(next) > width && !head.empty()) break;
        head = next;
        rest.remove_prefix(rw);
      }
      out.push_back(head);
      cur = ind + std::string(rest);
    }
  }
  if (!fresh || out.empty()) out.push_back(cur);
  return out;
}

void wrapped(Out& o, const std::string& text, int w, Style st) {
  for (const auto& l : wrap(text, w)) o.line(l, st);
}

Line text(const std::string& s, Style st) {
  if (s.empty()) return {};
  return {{s, st}};
}

size_t lineWidth(const Line& l) {
  size_t w = 0;
  for (const auto& s : l) w += displayWidth(s.text);
  return w;
}

namespace {

// The first characters of s that take at most cols columns.
std::string head(const std::string& s, size_t cols) {
  std::string out;
  std::string_view rest = s;
  size_t used = 0;
  while (!rest.empty()) {
    size_t rw = decodeRune(rest).width;
    std::string ch(rest.substr(0, rw));
    size_t cw = displayWidth(ch);
    // A two-column character that would cross the limit is left out, so the result can be a column
    // short.
    if (used + cw > cols) break;
    out += ch;
    used += cw;
    rest.remove_prefix(rw);
  }
  return out;
}

}  // namespace

// Above 3 columns, three are set aside for the dots: "abcdef" and "ghijkl" cut to 10 leave room
// for 7, giving "abcdef" and "g...".
Line cutLine(const Line& l, size_t cols) {
  if (lineWidth(l) <= cols) return l;
  bool dots = cols > 3;
  size_t room = dots ? cols - 3 : cols;
  Line out;
  for (const auto& s : l) {
    size_t w = displayWidth(s.text);
    if (w <= room) {
      out.push_back(s);
      room -= w;
      continue;
    }
    std::string h = head(s.text, room);
    out.push_back({h + (dots ? "..." : ""), s.style});
    dots = false;
    break;
  }
  if (dots) out.push_back({"...", l.empty() ? kPlain : l.back().style});
  return out;
}

std::string cut(const std::string& s, size_t cols) {
  std::string out;
  for (const auto& sp : cutLine(text(s), cols)) out += sp.text;
  return out;
}

namespace {

// A cell of several pieces keeps its last one whole when it is cut (an
// attachment's " from PEER").
Line cutCell(const Line& cell, size_t cols) {
  if (cell.size() < 2 || lineWidth(cell) <= cols) return cutLine(cell, cols);
  size_t tail = displayWidth(cell.back().text);
  // The front needs 4 columns, one character and the dots; with less, the cell is cut as a whole.
  if (tail + 4 > cols) return cutLine(cell, cols);
  Line head(cell.begin(), cell.end() - 1);
  Line out = cutLine(head, cols - tail);
  out.push_back(cell.back());
  return out;
}

}  // namespace

// Columns of width 0 or less are skipped. Cells "ab", empty and "c" in widths 4, 3 and 5 put c
// after 9 columns: 4 and 3, plus a space after each.
Line rowLine(const std::vector<Line>& cells, const std::vector<int>& widths) {
  size_t last = 0;
  // Empty cells at the end leave no padding behind.
  for (size_t i = 0; i < cells.size() && i < widths.size(); ++i)
    if (widths[i] > 0 && !cells[i].empty()) last = i;
  Line out;
  bool first = true;
  for (size_t i = 0; i <= last && i < cells.size(); ++i) {
    if (widths[i] <= 0) continue;
    if (!first) out.push_back({" ", kPlain});
    first = false;
    auto w = static_cast<size_t>(widths[i]);
    Line c = cutCell(cells[i], w);
    out.insert(out.end(), c.begin(), c.end());
    size_t used = lineWidth(c);
    if (i != last && used < w) out.push_back({std::string(w - used, ' '), kPlain});
  }
  return out;
}

// A selected row is joined into one span, so kSelected replaces the styles of its cells. Both
// prefixes take two columns, which keeps rows aligned.
void selectable(Out& o, const Line& row, bool selected) {
  if (selected) {
    std::string t = "> ";
    for (const auto& s : row) t += s.text;
    o.markSelected();
    o.line(t, kSelected);
    return;
  }
  Line l{{"  ", kPlain}};
  l.insert(l.end(), row.begin(), row.end());
  o.addLine(l);
}

}  // namespace vc::tui
