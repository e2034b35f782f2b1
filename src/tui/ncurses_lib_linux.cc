/*
 * Opens the ncursesw shared library at run time and fills the table of calls and variables from
 * it. The table is handed out only when every name was found; otherwise the caller gets an error
 * naming the library and the cause. The process-wide entry point runs this once and keeps the
 * outcome, while the screen check asks terminfo through the table, so it needs a terminal already
 * opened with newterm.
 */
#include "tui/ncurses_lib.h"

#include <dlfcn.h>

#include <string>

namespace vc::tui {

namespace {

// T is a function type for the calls and an object type for the variables, so one template serves
// both. Only the first missing name is kept.
template <typename T>
void bind(void* handle, const char* name, T*& out, std::string& missing) {
  out = reinterpret_cast<T*>(dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
}

}  // namespace

Result<Ncurses> LoadNcursesFrom(const char* soname) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Error::format("the terminal interface needs the ncursesw library (%s): %s", soname,
                         why ? why : "cannot load it");
  }
  Ncurses nc{};
  std::string missing;
  // The functions behind the macros the interface would otherwise use
  // (erase, attrset, mvaddstr, refresh, get_wch on stdscr).
  bind(h, "newterm", nc.newTerm, missing);
  bind(h, "endwin", nc.endWin, missing);
  bind(h, "delscreen", nc.delScreen, missing);
  bind(h, "raw", nc.raw, missing);
  bind(h, "noecho", nc.noEcho, missing);
  bind(h, "nonl", nc.noNl, missing);
  bind(h, "keypad", nc.keypad, missing);
  bind(h, "nodelay", nc.noDelay, missing);
  bind(h, "set_escdelay", nc.setEscDelay, missing);
  bind(h, "curs_set", nc.cursSet, missing);
  bind(h, "has_colors", nc.hasColors, missing);
  bind(h, "start_color", nc.startColor, missing);
  bind(h, "use_default_colors", nc.useDefaultColors, missing);
  bind(h, "init_pair", nc.initPair, missing);
  bind(h, "werase", nc.wErase, missing);
  bind(h, "wattrset", nc.wAttrSet, missing);
  bind(h, "wmove", nc.wMove, missing);
  bind(h, "waddnstr", nc.wAddNStr, missing);
  bind(h, "wrefresh", nc.wRefresh, missing);
  bind(h, "wget_wch", nc.wGetWch, missing);
  bind(h, "tigetstr", nc.tiGetStr, missing);
  // For variables dlsym gives their address, so reads through the table see the values ncurses
  // sets later.
  bind(h, "stdscr", nc.screen, missing);
  bind(h, "COLS", nc.cols, missing);
  bind(h, "LINES", nc.lines, missing);
  bind(h, "COLORS", nc.colors, missing);
  if (!missing.empty()) {
    dlclose(h);
    return Error::format("the ncursesw library %s lacks %s", soname, missing.c_str());
  }
  return nc;
}

// tigetstr answers -1 for a name that is no string capability and null
// for one the terminal lacks.
bool canDrawScreens(const Ncurses& nc) {
  for (const char* cap : {"cup", "clear"}) {
    const char* v = nc.tiGetStr(cap);
    if (v == nullptr || v == reinterpret_cast<const char*>(-1)) return false;
  }
  return true;
}

Result<const Ncurses*> LoadNcurses() {
  // A failure is kept too: later calls return the same error without trying again.
  static const Result<Ncurses> loaded = LoadNcursesFrom(kNcursesSoname);
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace vc::tui
