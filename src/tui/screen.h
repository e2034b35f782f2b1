// The whole screen of the terminal interface as styled text lines, drawn
// from the model alone; the terminal driver only paints them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/model.h"

namespace vc::tui {

struct Style {
  bool bold = false, faint = false, reverse = false;
  int fg = -1;  // palette colour, -1 for the terminal's own
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

std::vector<Line> View(const Model& m);
// The lines without styles, for tests and dumps.
std::string plain(const std::vector<Line>& lines);

// Columns a text takes in a terminal: wide characters count two,
// combining marks and invalid bytes as the terminal draws them.
size_t displayWidth(std::string_view s);
// At most n bytes: when longer and n > 3, the first n - 3 bytes (cut back
// to a character boundary) and "...".
std::string truncate(const std::string& s, int n);
// s padded with spaces on the right to at least n columns.
std::string padRight(const std::string& s, size_t n);

}  // namespace vc::tui
