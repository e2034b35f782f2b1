#include "base/columns.h"

#include <algorithm>
#include <cstdarg>

#include "base/error.h"

namespace vc {

namespace {
constexpr size_t kPadding = 2;
}

void ColumnWriter::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buf_ += vstrprintf(fmt, ap);
  va_end(ap);
}

void ColumnWriter::flush() {
  if (buf_.empty()) return;
  std::vector<Line> lines;
  std::string_view rest = buf_;
  bool terminated = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    terminated = nl != std::string_view::npos;
    rest = terminated ? rest.substr(nl + 1) : std::string_view();
    Line cells;
    for (;;) {
      size_t tab = text.find('\t');
      cells.push_back(text.substr(0, tab));
      if (tab == std::string_view::npos) break;
      text.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(cells));
  }
  std::string out;
  out.reserve(buf_.size() * 2);
  std::vector<size_t> widths;
  format(lines, widths, 0, lines.size(), out);
  // Every line was written with its line feed; the last one had none.
  if (!terminated) out.pop_back();
  buf_.clear();
  out_(out);
}

// Column widths.size() is being laid out: each block of consecutive lines
// that have a cell there gets one width, and the columns to its right are
// laid out within that block only.
void ColumnWriter::format(const std::vector<Line>& lines, std::vector<size_t>& widths, size_t line0,
                          size_t line1, std::string& out) const {
  size_t column = widths.size();
  for (size_t i = line0; i < line1; i++) {
    if (column + 1 >= lines[i].size()) continue;
    writeLines(lines, widths, line0, i, out);
    line0 = i;
    size_t width = 0;
    for (; i < line1 && column + 1 < lines[i].size(); i++) {
      width = std::max(width, runeCount(lines[i][column]) + kPadding);
    }
    widths.push_back(width);
    format(lines, widths, line0, i, out);
    widths.pop_back();
    line0 = i;
    if (i == line1) break;
  }
  writeLines(lines, widths, line0, line1, out);
}

void ColumnWriter::writeLines(const std::vector<Line>& lines, const std::vector<size_t>& widths,
                              size_t line0, size_t line1, std::string& out) const {
  for (size_t i = line0; i < line1; i++) {
    const Line& cells = lines[i];
    for (size_t j = 0; j < cells.size(); j++) {
      out += cells[j];
      if (j < widths.size()) out.append(widths[j] - runeCount(cells[j]), ' ');
    }
    out += '\n';
  }
}

}  // namespace vc
