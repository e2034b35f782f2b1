// Small pure helpers of the terminal interface's screens: name order,
// column widths for the terminal's width, traffic figures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/api.h"

namespace vc::tui {

// Names in the order people count: "node2" before "node10", letters
// without regard to case.
bool naturalLess(std::string_view a, std::string_view b);

// A table column. want is its full width; a column may be cut (with "...")
// down to min; drop (1, 2, ...) is the order in which columns go when the
// table does not fit, 0 never. An early column goes as soon as the name
// column would be cut below its comfort width; the others only when the
// table does not fit at every column's min.
struct Col {
  int want = 0;
  int min = -1;      // -1: want (never cut)
  int comfort = -1;  // name column only: -1 is want
  int drop = 0;
  bool early = false;
  bool name = false;  // the one that takes the room first
};

// Widths for a table of cols in width columns of text (separators of one
// space between the columns included); 0 for a dropped column.
std::vector<int> fitColumns(const std::vector<Col>& cols, int width);

// Bytes in binary units: "512 B", "1.2 KiB", "40 MiB".
std::string byteText(long long n);
// "1.2 MiB in, 40 KiB out, last 14:02:11"; empty before any traffic.
std::string trafficText(const api::Traffic& t);

}  // namespace vc::tui
