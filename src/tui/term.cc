#include "tui/term.h"

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "base/spawn.h"
#include "base/text.h"
#include "tui/model.h"
#include "tui/ncurses_lib.h"
#include "tui/screen.h"
#include "tui/term_wait.h"

namespace vc::tui {

namespace {

using Clock = std::chrono::steady_clock;

// Takes c as a Unicode code point: 0x6A5F (機) falls in the three-byte case and gives E6 A9 9F.
std::string utf8(wint_t c) {
  std::string s;
  auto u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (u >> 18));
    s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
  return s;
}

// The loop's name for a control character or function key; empty for text.
std::string keyName(int rc, wint_t c) {
  // The number alone is ambiguous: 258 is KEY_DOWN as a key code but the letter Ă as a character,
  // so rc decides.
  if (rc == KEY_CODE_YES) {
    switch (c) {
      case KEY_UP:
        return "up";
      case KEY_DOWN:
        return "down";
      case KEY_LEFT:
        return "left";
      case KEY_RIGHT:
        return "right";
      case KEY_BTAB:
        return "shift+tab";
      case KEY_ENTER:
        return "enter";
      case KEY_DC:
        return "delete";
      case KEY_BACKSPACE:
        return "backspace";
      case KEY_HOME:
        return "home";
      case KEY_END:
        return "end";
      default:
        return "unknown";
    }
  }
  switch (c) {
    case 9:
      return "tab";
    case 10:
    case 13:
      return "enter";
    case 27:
      return "esc";
    case 8:
    case 127:
      return "backspace";
    default:
      break;
  }
  // Ctrl+C arrives as 3 and gives "ctrl+c"; tab, enter, backspace and esc are control characters
  // too, so they had to be taken out above.
  if (c < 32) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  return "";
}

class Painter {
 public:
  Painter(const Ncurses& nc, bool colour) : nc_(nc), colour_(colour) {
    if (!colour_) return;
    nc_.startColor();
    nc_.useDefaultColors();
    // Bright colours where the palette has them, else the plain ones in bold.
    bright_ = *nc_.colors >= 16;
    // Pair n is palette colour 8 + n (9 to 15).
    for (short n = 1; n <= 7; ++n) nc_.initPair(n, bright_ ? static_cast<short>(n + 8) : n, -1);
  }

  void paint(const std::vector<Line>& lines) {
    WINDOW* win = *nc_.screen;
    nc_.wErase(win);
    int h = *nc_.lines, w = *nc_.cols;
    for (int y = 0; y < h && y < static_cast<int>(lines.size()); ++y) {
      int x = 0;
      for (const auto& sp : lines[y]) {
        std::string t = clip(sp.text, w - x);
        if (t.empty()) break;
        nc_.wAttrSet(win, static_cast<int>(attrs(sp.style)));
        nc_.wMove(win, y, x);
        nc_.wAddNStr(win, t.c_str(), -1);
        x += static_cast<int>(displayWidth(t));
      }
    }
    nc_.wAttrSet(win, A_NORMAL);
    nc_.wRefresh(win);
  }

 private:
  static std::string clip(const std::string& s, int cols) {
    if (cols <= 0) return "";
    std::string out;
    std::string_view rest = s;
    size_t used = 0;
    while (!rest.empty()) {
      Rune r = decodeRune(rest);
      std::string ch(rest.substr(0, r.width));
      // Bytes that are not UTF-8 and control characters would move the
      // cursor or garble the screen.
      if (r.rune < 0 || r.rune < 32 || r.rune == 127) ch = "?";
      // Measured after the replacement. A wide character that only half fits is left out: 5
      // columns take "ab機" of "ab機械".
      size_t cw = displayWidth(ch);
      if (used + cw > static_cast<size_t>(cols)) break;
      out += ch;
      used += cw;
      rest.remove_prefix(r.width);
    }
    return out;
  }

  attr_t attrs(const Style& s) const {
    attr_t a = A_NORMAL;
    if (s.bold) a |= A_BOLD;
    if (s.faint) a |= A_DIM;
    if (s.reverse) a |= A_REVERSE;
    if (colour_ && s.fg >= 9 && s.fg <= 15) {
      a |= COLOR_PAIR(s.fg - 8);
      if (!bright_) a |= A_BOLD;
    }
    return a;
  }

  const Ncurses& nc_;
  bool colour_;
  bool bright_ = false;
};

// Results of background requests on their way to the loop.
class Inbox {
 public:
  explicit Inbox(TermWait& wake) : wake_(wake) {}
  void push(Msg m) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      q_.push_back(std::move(m));
    }
    wake_.wake();
  }
  std::deque<Msg> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(q_, {});
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    q_.clear();
  }

 private:
  TermWait& wake_;
  std::mutex mu_;
  std::deque<Msg> q_;
  bool closed_ = false;
};

struct Screen {
  const Ncurses& nc;
  SCREEN* s = nullptr;
  ~Screen() {
    if (!s) return;
    nc.endWin();
    nc.delScreen(s);
  }
};

}  // namespace

Error Run(std::shared_ptr<API> api, Context closed) {
  if (!onTerminal())
    return Error::make("the terminal interface needs a terminal (stdin and stdout)");
  auto loaded = LoadNcurses();
  if (!loaded) return loaded.error();
  const Ncurses& nc = **loaded;
  std::setlocale(LC_ALL, "");

  // The stops are watched from here on. Background requests may still push
  // until wg.wait(), into a closed inbox.
  TermWait wake;
  if (Error e = wake.error()) return e;
  Inbox inbox(wake);
  WaitGroup wg;

  const char* noColor = std::getenv("NO_COLOR");
  Error runErr;
  {
    Screen scr{nc};
    scr.s = nc.newTerm(nullptr, stdout, stdin);
    if (!scr.s || !canDrawScreens(nc)) {
      const char* term = std::getenv("TERM");
      return Error::make(std::string("cannot use the terminal type ") + quote(term ? term : ""));
    }
    WINDOW* win = *nc.screen;
    nc.raw();
    nc.noEcho();
    nc.noNl();
    nc.keypad(win, TRUE);
    nc.noDelay(win, TRUE);
    nc.setEscDelay(25);
    nc.cursSet(0);
    Painter painter(nc, !(noColor && *noColor) && nc.hasColors());

    Model model = New(api);
    std::optional<Clock::time_point> tickAt;
    bool quit = false;

    auto run = [&](std::vector<Cmd> cmds) {
      for (auto& c : cmds) {
        if (c.kind == Cmd::Tick) {
          tickAt = Clock::now() + kRefreshEvery;
        } else {
          wg.spawn([&inbox, fn = std::move(c.run)] { inbox.push(fn()); });
        }
      }
    };
    auto dispatch = [&](const Msg& msg) {
      if (quit) return;
      Step s = Update(std::move(model), msg);
      model = std::move(s.model);
      quit = s.quit;
      if (!quit) run(std::move(s.cmds));
    };

    dispatch(SizeMsg{*nc.cols, *nc.lines});
    run(Init(model));
    painter.paint(View(model));

    while (!quit && !wake.stopped()) {
      int timeout = -1;
      if (tickAt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*tickAt - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      auto ready = wake.wait(timeout);
      if (!ready) {
        runErr = ready.error();
        break;
      }
      if (wake.stopped()) break;
      if (tickAt && Clock::now() >= *tickAt) {
        tickAt.reset();
        dispatch(TickMsg{});
      }
      if (ready->woken)
        for (auto& m : inbox.take()) dispatch(m);
      if (ready->hangup) break;
      // Keys, and the resize that ncurses reports as a key after SIGWINCH
      // interrupted the wait.
      std::string text;
      auto flush = [&] {
        if (text.empty()) return;
        dispatch(KeyMsg{std::exchange(text, ""), true, false});
      };
      wint_t c;
      int rc;
      while ((rc = nc.wGetWch(win, &c)) != ERR && !quit) {
        if (rc == KEY_CODE_YES && c == KEY_RESIZE) {
          flush();
          dispatch(SizeMsg{*nc.cols, *nc.lines});
          continue;
        }
        std::string name = keyName(rc, c);
        if (name.empty()) {
          text += utf8(c);
          continue;
        }
        flush();
        dispatch(KeyMsg{name, false, false});
      }
      flush();
      if (!quit) painter.paint(View(model));
    }
    inbox.close();
  }
  // The terminal is already restored; requests still under way are
  // abandoned, and end as soon as they see closed.
  closed.cancel();
  wg.wait();
  return runErr;
}

}  // namespace vc::tui
