// ncursesw, loaded when the terminal interface starts rather than with the
// program: a node never draws, and linked in, the library and its terminfo
// part would stay mapped in every node (a quarter of a MiB each).
#pragma once

#include <curses.h>

#include <memory>

#include "base/error.h"

namespace vc::tui {

inline constexpr const char* kNcursesSoname = "libncursesw.so.6";

// The calls the interface makes, by pointer; the library stays loaded as long
// as this does. Member names differ from ncurses' own, which are often macros.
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
  decltype(&::werase) erase;
  int (*attrSet)(WINDOW*, int);  // wattrset is also a macro
  decltype(&::wmove) move;
  decltype(&::waddnstr) addNStr;
  decltype(&::wrefresh) refresh;
  decltype(&::wget_wch) getWch;
  WINDOW** screen;
  int* cols;
  int* lines;
  int* colors;

  Ncurses() = default;
  Ncurses(const Ncurses&) = delete;
  Ncurses& operator=(const Ncurses&) = delete;
  ~Ncurses();

  void* handle = nullptr;
};

Result<std::unique_ptr<Ncurses>> LoadNcurses(const char* soname = kNcursesSoname);

}  // namespace vc::tui
