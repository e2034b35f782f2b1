// Aligns tab-separated text like elastic tab stops: within each run of
// consecutive lines that have a cell in column k, that column is as wide as
// its widest cell plus two spaces. The text after a line's last tab is not
// a column cell and is never padded. Widths count code points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vc {

class ColumnWriter {
 public:
  explicit ColumnWriter(Sink out) : out_(std::move(out)) {}
  ColumnWriter(const ColumnWriter&) = delete;
  ColumnWriter& operator=(const ColumnWriter&) = delete;

  // Text is held until flush, since a later line can widen a column.
  void write(std::string_view text) { buf_ += text; }
  void printf(const char* fmt, ...) VC_PRINTF_FORMAT(2, 3);
  // Writes everything held so far, an unfinished last line included.
  void flush();

 private:
  using Line = std::vector<std::string_view>;
  void format(const std::vector<Line>& lines, std::vector<size_t>& widths, size_t line0,
              size_t line1, std::string& out) const;
  void writeLines(const std::vector<Line>& lines, const std::vector<size_t>& widths, size_t line0,
                  size_t line1, std::string& out) const;

  Sink out_;
  std::string buf_;
};

}  // namespace vc
