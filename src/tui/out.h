// What the screen's parts share: the styles by role, the line collector,
// word wrapping and table rows. Internal to the terminal interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/screen.h"

namespace vc::tui {

inline const Style kPlain{};
inline const Style kTitle{.bold = true};
inline const Style kActiveTab{.bold = true, .reverse = true};
inline const Style kInactiveTab{.faint = true};
inline const Style kSelected{.reverse = true};
inline const Style kDim{.faint = true};
inline const Style kError{.fg = 9};
inline const Style kGood{.fg = 10};
inline const Style kWarning{.fg = 11};
// A state between the two: nothing is wrong yet, the node keeps trying.
inline const Style kPending{.fg = 14};

// Collects styled text; "\n" ends a line.
class Out {
 public:
  void add(const std::string& text, Style st = kPlain);
  void line(const std::string& text, Style st = kPlain) { add(text + "\n", st); }
  void addLine(const Line& l);
  std::vector<Line> done();
  // The line being written now becomes the selected one.
  void markSelected() { selected_ = lines_.size() - 1; }
  std::optional<size_t> selected() const { return selected_; }
  // The lines written so far stay in sight while the body scrolls.
  void keepAbove() { kept_ = lines_.size() - 1; }
  size_t kept() const { return kept_; }
  // Index of the line being written.
  size_t current() const { return lines_.size() - 1; }
  // From now on everything is drawn faint and without colour: data that
  // may no longer be true.
  void grey(bool on) { grey_ = on; }

 private:
  Style look(Style st) const;

  std::vector<Line> lines_{Line{}};
  std::optional<size_t> selected_;
  size_t kept_ = 0;
  bool grey_ = false;
};

// Word wrap to w columns; a word longer than a line is cut, and a line
// break in the text is kept. Lines after the first start with indent.
std::vector<std::string> wrap(const std::string& text, int w, const std::string& indent = "");
void wrapped(Out& o, const std::string& text, int w, Style st);

Line text(const std::string& s, Style st = kPlain);
size_t lineWidth(const Line& l);
// At most cols columns: when longer, cut to cols - 3 and "..." (to cols
// alone when that leaves no room).
Line cutLine(const Line& l, size_t cols);
std::string cut(const std::string& s, size_t cols);

// A table row from its cells at the widths of fitColumns (0: not shown):
// cells padded to their width, one space between them, the last unpadded.
// A cell of several pieces that must be cut keeps its last piece whole.
Line rowLine(const std::vector<Line>& cells, const std::vector<int>& widths);
// A selectable row: "> " and the row in the selected style, or two spaces
// and the row as it is.
void selectable(Out& o, const Line& row, bool selected);

// The dialogs, each in the box style, wrapped to w columns.
void pairForm(Out& o, const Model& m, int w);
void confirmUnpair(Out& o, const Model& m, int w);
void confirmDetach(Out& o, const Model& m, int w);
void confirmOpen(Out& o, int w);
void codeBox(Out& o, const Model& m, int w);
void helpBox(Out& o, int w);

}  // namespace vc::tui
