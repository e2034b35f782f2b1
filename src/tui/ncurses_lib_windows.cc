// Windows has no ncursesw to load: it is linked into the program, so the
// table holds its own calls.
#include "tui/ncurses_lib.h"

namespace vc::tui {

namespace {

int wAttrSet(WINDOW* w, int a) {
  return (wattrset)(w, a);  // the call, not the macro, as the loader binds it
}

}  // namespace

Result<Ncurses> LoadNcursesFrom(const char* soname) {
  return Error::format("the ncursesw library %s: ncursesw is linked into this program", soname);
}

// Without a terminfo database here, newterm opens only the console driver,
// which has no capabilities to ask for.
bool canDrawScreens(const Ncurses&) {
  return true;
}

Result<const Ncurses*> LoadNcurses() {
  static const Ncurses linked{
      &::newterm,
      &::endwin,
      &::delscreen,
      &::raw,
      &::noecho,
      &::nonl,
      &::keypad,
      &::nodelay,
      &::set_escdelay,
      &::curs_set,
      &::has_colors,
      &::start_color,
      &::use_default_colors,
      &::init_pair,
      &::werase,
      &wAttrSet,
      &::wmove,
      &::waddnstr,
      &::wrefresh,
      &::wget_wch,
      &::tigetstr,
      &stdscr,
      &COLS,
      &LINES,
      &COLORS,
  };
  return &linked;
}

}  // namespace vc::tui
