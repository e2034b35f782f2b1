// ncursesw, loaded when the terminal interface starts rather than with the
// program: a node never draws, and linked in, the library and its terminfo
// part would stay mapped in every node (a quarter of a MiB each).
#pragma once

#include <curses.h>

#include "base/error.h"

namespace vc::tui {

inline constexpr const char* kNcursesSoname = "libncursesw.so.6";

// The calls the interface makes, by pointer. Names are camel-cased and
// those taking a window start with w: several of ncurses' own names can be
// macros.
struct Ncurses {
  decltype(&::newterm) newTerm;
  decltype(&::endwin) endWin;
  decltype(&::delscreen) delScreen;
  decltype(&::raw) raw;
  decltype(&::noecho) noEcho;
  decltype(&::nonl) noNl;
  decltype(&::keypad) keypad;
  decltype(&::nodelay) noDelay;
  decltype(&::set_escdelay) setEscDelay;
  decltype(&::curs_set) cursSet;
  decltype(&::has_colors) hasColors;
  decltype(&::start_color) startColor;
  decltype(&::use_default_colors) useDefaultColors;
  decltype(&::init_pair) initPair;
  decltype(&::werase) wErase;
  int (*wAttrSet)(WINDOW*, int);  // wattrset is a macro as well
  decltype(&::wmove) wMove;
  decltype(&::waddnstr) wAddNStr;
  decltype(&::wrefresh) wRefresh;
  decltype(&::wget_wch) wGetWch;
  decltype(&::tigetstr) tiGetStr;
  WINDOW** screen;
  int* cols;
  int* lines;
  int* colors;
};

// Whether the terminal that newterm opened can draw whole screens: ncurses
// takes any known terminal, even one that can only print line by line
// (dumb, a printer), where the screen would be drawn as garbage. The
// Windows console driver always can.
bool canDrawScreens(const Ncurses& nc);

// Loaded at the first call and never unloaded: ncurses keeps terminal state
// of its own after delscreen, which must stay where it points.
Result<const Ncurses*> LoadNcurses();
// soname, loaded for good when it has every call (for tests of a missing or
// wrong library).
Result<Ncurses> LoadNcursesFrom(const char* soname);

}  // namespace vc::tui
