// The terminal interface in a real terminal: tmux runs velcord tui against
// real daemons on loopback (tool-driven backends over the USB/IP
// simulator); keys go in with send-keys and the screen comes back with
// capture-pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <utility>

#include "cli_node.h"
#include "test_util.h"
#include "tui/screen.h"

namespace vc {
namespace {

using testing::CliNode;
using testing::SimulatedHost;
using testing::TempDir;
using testing::velcordBin;
using testing::waitUntil;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One tmux server of our own, with one window.
class Tmux {
 public:
  // Runs cmd (a shell command) in a window of w x h cells; the pane stays
  // after the command ends so that its last screen and status can be read.
  Tmux(const std::string& cmd, int w, int h) : sock_(dir_.file("tmux.sock")) {
    // Set from the configuration, so that it holds before the command runs.
    testing::writeText(dir_.file("tmux.conf"), "set-option -wg remain-on-exit on\n");
    auto r = tmux({"-f", dir_.file("tmux.conf"), "new-session", "-d", "-x", std::to_string(w), "-y",
                   std::to_string(h), cmd});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~Tmux() { tmux({"kill-server"}); }

  testing::RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", sock_});
    return testing::run(args);
  }
  void keys(const std::vector<std::string>& ks) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), ks.begin(), ks.end());
    tmux(args);
  }
  // Typed text, never read as key names.
  void type(const std::string& text) const { tmux({"send-keys", "-l", text}); }
  std::string screen(bool styles = false) const {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (styles) args.push_back("-e");
    return tmux(args).out;
  }
  std::string var(const std::string& name) const {
    auto out = tmux({"display-message", "-p", "#{" + name + "}"}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits (bounded) for text on the screen; the last screen is kept.
  bool waitFor(const std::string& text) {
    return waitSettled([&] { return last.find(text) != std::string::npos; });
  }
  bool waitForMatch(const std::string& pattern) {
    std::regex re(pattern);
    return waitSettled([&] { return std::regex_search(last, re); });
  }
  // Waits (bounded) for the program to end: true when it did. status is
  // its exit status where tmux still reports one, else empty.
  bool ended(std::string* status = nullptr) {
    std::string dead;
    bool over = waitUntil([&] {
      dead = var("pane_dead");
      return dead != "0";
    });
    last = screen();
    if (over && status) *status = dead == "1" ? var("pane_dead_status") : "";
    return over;
  }
  // Ended, and with status 0 where tmux reports it.
  bool endedWell() {
    std::string status;
    return ended(&status) && (status.empty() || status == "0");
  }
  bool waitUntilGone(const std::string& text) {
    return waitSettled([&] { return last.find(text) == std::string::npos; });
  }
  std::string last;

 private:
  // tmux may show a frame half drawn: the condition counts once two
  // captures in a row agree.
  bool waitSettled(const std::function<bool()>& cond) {
    std::string before;
    return waitUntil([&] {
      before = std::exchange(last, screen());
      return cond() && last == before;
    });
  }

  TempDir dir_;
  std::string sock_;
};

std::vector<std::string> lines(const std::string& screen) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < screen.size()) {
    size_t e = screen.find('\n', b);
    if (e == std::string::npos) e = screen.size();
    out.push_back(screen.substr(b, e - b));
    b = e + 1;
  }
  while (!out.empty() && out.back().find_first_not_of(' ') == std::string::npos) out.pop_back();
  return out;
}

// Two simulated devices, one with a name that is not ASCII.
std::vector<std::string> devices() {
  return {
      "1-2,vid=0403,pid=6001,serial=DEMO42,speed=full,class=02,manufacturer=FTDI,product=Serial "
      "Adapter",
      "1-3,vid=046d,pid=c52b,speed=high,product=Lesegerät 機械"};
}

// The text inside the box drawn on the screen: one entry per line between
// the borders, without the border and padding columns (empty when there is
// no box).
std::vector<std::string> boxText(const std::string& screen) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines(screen)) {
    if (l.rfind("╭", 0) == 0) {
      in = true;
      continue;
    }
    if (l.rfind("╰", 0) == 0) break;
    if (!in) continue;
    std::string t = l;
    if (t.rfind("│", 0) == 0) t = t.substr(std::string("│").size());
    size_t bar = t.rfind("│");
    if (bar != std::string::npos) t = t.substr(0, bar);
    t = t.substr(std::min(t.size(), size_t(2)));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out.push_back(t);
  }
  return out;
}

std::string tuiCommand(const CliNode& d, const std::string& envPrefix = "TERM=xterm-256color") {
  return "exec env " + envPrefix + " " + shellQuote(velcordBin()) + " --dir " +
         shellQuote(d.dir()) + " tui";
}

class TuiTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("tmux")) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TuiTerminal, TabsKeysAndActionsReachTheDaemon) {
  SimulatedHost host(devices());
  CliNode a("alpha", host.env()), b("beta", host.env());
  Tmux t(tuiCommand(a), 80, 24);
  ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
  auto l = lines(t.last);
  ASSERT_GE(l.size(), 6u) << t.last;
  EXPECT_EQ(l[0].rfind("velcord  node alpha  key ", 0), 0u) << t.last;
  EXPECT_EQ(l[1], " 1 Overview   2 This machine   3 Peers   4 Attachments");
  EXPECT_EQ(l[3], "Listening on " + a.addr());
  EXPECT_EQ(l.back(), "o paired only on/off   c pairing code   p pair   ? help   q quit");

  // Sharing from the device table, checked through velcord status.
  t.keys({"2"});
  ASSERT_TRUE(t.waitFor("  BUSID    SPEED  CLASS    SHARED  IN USE     DEVICE")) << t.last;
  l = lines(t.last);
  ASSERT_GE(l.size(), 6u) << t.last;
  EXPECT_EQ(l[4].rfind("> 1-2      ", 0), 0u) << t.last;
  EXPECT_NE(l[5].find("Lesegerät 機械  046d:c52b"), std::string::npos) << t.last;
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitFor("shared 0403:6001:DEMO42")) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("0403:6001:DEMO42"), std::string::npos);
  ASSERT_TRUE(t.waitFor("> 1-2      -      -        yes")) << t.last;
  t.keys({"s"});
  ASSERT_TRUE(t.waitFor("stopped sharing 0403:6001:DEMO42")) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("Shared devices (0)"), std::string::npos);

  // Paired-only from the Overview.
  t.keys({"1", "o"});
  ASSERT_TRUE(t.waitFor("Let any machine connect?")) << t.last;
  t.keys({"y"});
  ASSERT_TRUE(t.waitFor("any machine can connect now")) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("any machine (unpaired ones are refused after connecting)"),
            std::string::npos);

  // The pairing code screen, closed by any key.
  t.keys({"c"});
  ASSERT_TRUE(t.waitFor("any key to close")) << t.last;
  std::smatch m;
  // With the port this node listens on, as 'velcord pair-code' says it.
  const std::string port = a.addr().substr(a.addr().rfind(':') + 1);
  ASSERT_TRUE(std::regex_search(t.last, m,
                                std::regex("On the other machine: velcord pair "
                                           "<this-host>:" +
                                           port + " ([A-Z0-9-]+)")))
      << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("pairing open until"), std::string::npos);
  t.keys({"x"});
  ASSERT_TRUE(t.waitUntilGone("any key to close")) << t.last;

  // The pair form with a code from beta: typing, editing, the check box.
  auto code = b.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  std::string c = m[1];
  b.cli({"share", "0403:6001:DEMO42"});
  t.keys({"p"});
  ASSERT_TRUE(t.waitFor("Pair with another machine")) << t.last;
  t.type(b.addr() + "xy");
  t.keys({"BSpace", "BSpace", "Tab"});
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitFor("enter both the address and the code")) << t.last;
  t.type(c);
  t.keys({"Tab", "Space"});
  ASSERT_TRUE(t.waitFor("[x] Reverse connect")) << t.last;
  t.keys({"x"});
  ASSERT_TRUE(t.waitFor("[ ] Reverse connect")) << t.last;
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitFor("paired with beta")) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("  beta  " + b.addr()), std::string::npos);

  // Peers: the row, listing beta's devices and attaching one.
  t.keys({"3"});
  ASSERT_TRUE(t.waitFor("> beta ")) << t.last;
  EXPECT_NE(t.last.find(" " + b.addr() + " "), std::string::npos) << t.last;
  // The padding gives way so that the relation is whole at 80 columns.
  EXPECT_NE(t.last.find(" we use its devices\n"), std::string::npos) << t.last;
  t.keys({"Enter"});
  ASSERT_TRUE(t.waitFor("1 device(s) shared by beta: a attaches, esc goes back")) << t.last;
  ASSERT_TRUE(t.waitFor("a attach   esc back   ? help   q quit")) << t.last;
  EXPECT_NE(t.last.find("Shared by beta"), std::string::npos) << t.last;
  EXPECT_NE(t.last.find("> 1-2      -      -        free               Serial Adapter  "
                        "0403:6001:DEMO42\n"),
            std::string::npos)
      << t.last;
  // Tab does not leave while the list has the selection; esc gives it back.
  t.keys({"Tab"});
  t.keys({"a"});
  auto attachments = [&](const std::string& n) {
    return waitUntil(
        [&] { return a.cli({"status"}).out.find("Attachments (" + n + ")") != std::string::npos; });
  };
  ASSERT_TRUE(attachments("1")) << a.cli({"status"}).out;
  EXPECT_NE(t.last.find("Shared by beta"), std::string::npos) << t.last;
  // Held here now: the list offers detach, and a second attach is refused.
  ASSERT_TRUE(t.waitFor("attached here")) << t.last;
  ASSERT_TRUE(t.waitFor("d detach   esc back   ? help   q quit")) << t.last;
  t.keys({"a"});
  ASSERT_TRUE(t.waitFor("already attached here as 0403:6001:DEMO42: d detaches it")) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("Attachments (1)"), std::string::npos);

  // Attachments: the row and detaching it.
  t.keys({"4"});
  ASSERT_TRUE(t.waitForMatch("> (Serial Adapter \\()?0403:6001:DEMO42\\)? from beta")) << t.last;
  // "t retry now" too while it is not attached yet.
  EXPECT_EQ(lines(t.last).back().rfind("d detach   ", 0), 0u) << t.last;
  t.keys({"d"});
  ASSERT_TRUE(t.waitForMatch("Detach (Serial Adapter \\()?0403:6001:DEMO42\\)? from beta\\?"))
      << t.last;
  EXPECT_EQ(a.cli({"status"}).out.find("Attachments (0)"), std::string::npos);
  t.keys({"y"});
  ASSERT_TRUE(t.waitFor("detached 0403:6001:DEMO42")) << t.last;
  ASSERT_TRUE(attachments("0")) << a.cli({"status"}).out;
  ASSERT_TRUE(t.waitFor("Nothing attached.")) << t.last;

  // Reverse connect on, checked through velcord status.
  t.keys({"3"});
  ASSERT_TRUE(t.waitFor("enter list devices   u unpair")) << t.last;
  t.keys({"v"});
  ASSERT_TRUE(t.waitFor("reverse connect to beta on: it can use this machine's shared devices"))
      << t.last;
  EXPECT_NE(t.last.find("enter list devices   u unpair"), std::string::npos) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("reverse out (connects to it)"), std::string::npos);
  ASSERT_TRUE(t.waitFor("reverse out (connects to it): ")) << t.last;

  // Unpair through the confirmation.
  t.keys({"u"});
  ASSERT_TRUE(t.waitFor("Unpair beta?")) << t.last;
  t.keys({"y"});
  ASSERT_TRUE(t.waitFor("unpaired beta")) << t.last;
  ASSERT_TRUE(t.waitFor("No peers. p pairs")) << t.last;
  EXPECT_NE(a.cli({"status"}).out.find("Peers (0)"), std::string::npos);

  // Quitting leaves the alternate screen: the shell's lines are back.
  t.keys({"q"});
  EXPECT_TRUE(t.endedWell()) << t.last;
  EXPECT_EQ(t.last.find("velcord  node"), std::string::npos) << t.last;
}

TEST_F(TuiTerminal, RefreshDaemonRestartResizeAndSigterm) {
  SimulatedHost host(devices());
  CliNode a("alpha", host.env());
  Tmux t(tuiCommand(a), 100, 30);
  ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
  // A change made from the command line shows up by itself.
  a.cli({"share", "046d:c52b"});
  ASSERT_TRUE(t.waitFor("0 peer(s), 1 shared device(s)")) << t.last;

  // Narrow and short: the footer stays at the bottom, nothing is left over.
  t.keys({"?"});
  ASSERT_TRUE(t.waitFor("│  Keys")) << t.last;
  t.tmux({"resize-window", "-x", "50", "-y", "15"});
  ASSERT_TRUE(waitUntil([&] {
    t.last = t.screen();
    auto l = lines(t.last);
    return l.size() == 15 && l[13] == "o paired only on/off   c pairing code   p pair" &&
           l.back() == "? help   q quit";
  })) << t.last;
  for (const auto& line : lines(t.last)) EXPECT_LE(tui::displayWidth(line), 50u) << line;
  t.keys({"Escape"});
  t.tmux({"resize-window", "-x", "80", "-y", "24"});
  ASSERT_TRUE(waitUntil([&] {
    t.last = t.screen();
    auto l = lines(t.last);
    return l.size() >= 10 && l[3].rfind("Listening on ", 0) == 0 &&
           l.back() == "o paired only on/off   c pairing code   p pair   ? help   q quit";
  })) << t.last;

  // The daemon goes away and comes back.
  a.stop();
  ASSERT_TRUE(t.waitFor("Cannot reach the velcord daemon.")) << t.last;
  EXPECT_EQ(lines(t.last)[0], "velcord");
  a.start();
  ASSERT_TRUE(t.waitFor("node alpha")) << t.last;

  // SIGTERM ends it with the terminal restored.
  int pid = std::atoi(t.var("pane_pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(t.endedWell()) << t.last;
  EXPECT_EQ(t.last.find("velcord"), std::string::npos) << t.last;
}

TEST_F(TuiTerminal, ColoursAndTheirAbsence) {
  CliNode a("alpha");
  struct Case {
    std::string env;
    bool colour;
  } cases[] = {
      {"TERM=xterm-256color", true},
      {"TERM=xterm-256color NO_COLOR=1", false},
      {"TERM=vt100", false},
  };
  for (const auto& c : cases) {
    Tmux t(tuiCommand(a, c.env), 80, 24);
    ASSERT_TRUE(t.waitFor("node alpha")) << c.env << t.last;
    t.keys({"p", "Enter", "Enter"});
    ASSERT_TRUE(t.waitFor("enter both the address and the code")) << c.env << t.last;
    std::string styled = t.screen(true);
    // The error line is bright red (SGR 91) only with colours.
    std::regex red("\x1b\\[[0-9;]*91m[^\n]*enter both the address");
    EXPECT_EQ(std::regex_search(styled, red), c.colour) << c.env << styled;
    // Reverse video for the active tab either way.
    EXPECT_TRUE(
        std::regex_search(styled, std::regex("\x1b\\[[0-9;]*7m(\x1b\\[[0-9;]*m)* 1 Overview ")))
        << c.env << styled;
    t.keys({"C-c"});
    EXPECT_TRUE(t.endedWell()) << c.env << t.last;
    // vt100 has no alternate screen to leave.
    if (c.env.find("vt100") == std::string::npos) {
      EXPECT_EQ(t.last.find("Overview"), std::string::npos) << c.env << t.last;
    }
  }
}

// The pairing code screen shows the code the daemon holds and when it
// expires (the same time `velcord status` reports), and goes with any key;
// the help screen on its own, line by line.
TEST_F(TuiTerminal, CodeAndHelpScreens) {
  CliNode a("alpha");
  Tmux t(tuiCommand(a), 90, 40);
  ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
  t.keys({"c"});
  ASSERT_TRUE(t.waitFor("any key to close")) << t.last;
  auto box = boxText(t.last);
  ASSERT_EQ(box.size(), 11u) << t.last;
  std::smatch m;
  const std::string status = a.cli({"status"}).out;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("pairing open until ([0-9:]+)"))) << status;
  const std::string until = m[1];
  ASSERT_TRUE(std::regex_match(box[3], m, std::regex("    ([A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4})")))
      << box[3];
  const std::string code = m[1];
  const std::vector<std::string> want = {
      "",
      "Pairing code",
      "",
      "    " + code,
      "",
      "Valid until " + until + ", for one use.",
      "On the other machine: velcord pair <this-host>:" + a.addr().substr(a.addr().rfind(':') + 1) +
          " " + code,
      "(or press p in its TUI)",
      "",
      "any key to close",
      "",
  };
  EXPECT_EQ(box, want) << t.last;
  // The code is the title style (bold) inside the box.
  EXPECT_TRUE(std::regex_search(t.screen(true), std::regex("\x1b\\[[0-9;]*1m" + code)))
      << t.screen(true);
  // Any key closes it, and does nothing else.
  t.keys({"Down"});
  ASSERT_TRUE(t.waitUntilGone("Pairing code")) << t.last;
  EXPECT_NE(t.last.find("Listening on "), std::string::npos) << t.last;

  t.keys({"?"});
  ASSERT_TRUE(t.waitFor("any key to close")) << t.last;
  const std::vector<std::string> help = {
      "",
      "Keys",
      "",
      "  1-4, tab, left/right   switch tab",
      "  up/down (or k/j)       move",
      "  r                      refresh now",
      "  c                      show a pairing code for a new peer",
      "  p                      pair with another machine (address + code)",
      "  q, ctrl+c              quit",
      "",
      "Overview:       o            paired only on/off (on: only paired",
      "                             machines can connect, new ones while",
      "                             a pairing code is shown)",
      "This machine:   s / enter    share or stop sharing the selected device",
      "Peers:          enter        list what the peer shares",
      "                a            attach the selected remote device",
      "                d            detach it when it is attached here",
      "                u            unpair the selected peer",
      "                v            reverse connect on/off (this machine",
      "                             connects to the peer and lets it use",
      "                             the devices shared here)",
      "                esc          back to the peer list",
      "Attachments:    d            detach",
      "                t            try a waiting one again now",
      "",
      "any key to close",
      "",
  };
  EXPECT_EQ(boxText(t.last), help) << t.last;
  // The footer of the shown tab stays below it.
  EXPECT_EQ(lines(t.last).back(),
            "o paired only on/off   c pairing code   p pair   ? help   q quit");
  // "q" only closes the help; the interface keeps running.
  t.keys({"q"});
  ASSERT_TRUE(t.waitUntilGone("any key to close")) << t.last;
  EXPECT_TRUE(t.waitFor("Listening on ")) << t.last;
  t.keys({"q"});
  EXPECT_TRUE(t.endedWell()) << t.last;
}

// Node names are ASCII by rule, but device specs carry the device's own
// serial: one with wide and combining characters keeps the state column of
// the Attachments tab where the other rows have it.
TEST_F(TuiTerminal, WideAndCombiningDeviceAligned) {
  SimulatedHost host(devices());
  CliNode a("alpha", host.env()), b("beta", host.env());
  std::smatch m;
  auto code = b.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  ASSERT_EQ(a.cli({"pair", b.addr(), m[1]}).status, 0);
  const std::string odd = "0403:6001:機械-cafe\xCC\x81";  // wide, and e with a combining acute
  // Neither names a device the peer has, so both rows keep their specs.
  const std::string plain = "0403:6001:PLAIN1";
  ASSERT_EQ(a.cli({"attach", "beta", odd}).status, 0);
  ASSERT_EQ(a.cli({"attach", "beta", plain}).status, 0);

  Tmux t(tuiCommand(a), 100, 24);
  ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
  t.keys({"4"});
  // Both specs are on the overview too: wait for its summary line to go.
  ASSERT_TRUE(t.waitUntilGone(" attachment(s)")) << t.last;
  ASSERT_TRUE(t.waitFor(plain)) << t.last;
  ASSERT_TRUE(t.waitFor("機械")) << t.last;
  // The state starts in the same column on both rows.
  std::vector<size_t> stateAt;
  for (const auto& l : lines(t.last)) {
    for (const auto& spec : {odd, plain}) {
      size_t at = l.find(spec + " from beta");
      if (at == std::string::npos || at != 2) continue;
      size_t state = l.find_first_not_of(' ', at + spec.size() + std::string(" from beta").size());
      ASSERT_NE(state, std::string::npos) << l;
      stateAt.push_back(tui::displayWidth(l.substr(0, state)));
    }
  }
  ASSERT_EQ(stateAt.size(), 2u) << t.last;
  EXPECT_EQ(stateAt[0], stateAt[1]) << t.last;
  EXPECT_EQ(stateAt[0], 2 + tui::displayWidth(odd + " from beta") + 1) << t.last;

  t.keys({"q"});
  EXPECT_TRUE(t.endedWell()) << t.last;
}

// Quitting abandons the requests under way: the program ends at once while
// a pairing waits on a peer that never answers, or while the node itself is
// frozen, though either would hold the request far longer.
TEST_F(TuiTerminal, QuitDoesNotWaitForRequestsUnderWay) {
  // Connections complete into its backlog and are never answered.
  auto silent = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  const std::string silentAddr = (*silent)->addr();
  struct Case {
    const char* name;
    std::function<void(CliNode&, Tmux&)> hang;
  } cases[] = {
      {"pairing with a silent peer",
       [&](CliNode&, Tmux& t) {
         t.keys({"p"});
         ASSERT_TRUE(t.waitFor("Pair with another machine")) << t.last;
         t.type(silentAddr);
         t.keys({"Tab"});
         t.type("ABCD-EFGH-JKLM");
         t.keys({"Enter"});
         ASSERT_TRUE(t.waitFor("pairing with " + silentAddr)) << t.last;
       }},
      {"refresh from a frozen node",
       [&](CliNode& a, Tmux& t) {
         ASSERT_EQ(kill(a.pid(), SIGSTOP), 0);
         t.keys({"r"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliNode a("alpha");
    Tmux t(tuiCommand(a), 100, 30);
    ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
    c.hang(a, t);
    auto quitAt = std::chrono::steady_clock::now();
    t.keys({"q"});
    bool ended = t.ended();
    auto took = std::chrono::steady_clock::now() - quitAt;
    kill(a.pid(), SIGCONT);
    ASSERT_TRUE(ended) << t.last;
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// Small terminals: at 60x20 and 80x24 the state column stays on the
// Overview and the Attachments tab, device names are whole while a column
// that matters less can go, the pairing command is never cut, detaching
// asks first, and the unreachable message takes one line and goes once
// the node is back.
TEST_F(TuiTerminal, SmallTerminals) {
  SimulatedHost host(devices());
  CliNode a("alpha", host.env()), b("beta", host.env());
  std::smatch m;
  auto code = b.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  ASSERT_EQ(a.cli({"pair", b.addr(), m[1]}).status, 0);
  ASSERT_EQ(b.cli({"share", "0403:6001:DEMO42"}).status, 0);
  ASSERT_EQ(a.cli({"attach", "beta", "0403:6001:DEMO42"}).status, 0);
  ASSERT_EQ(a.cli({"share", "046d:c52b"}).status, 0);
  for (auto [w, h] : {std::pair{60, 20}, std::pair{80, 24}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Tmux t(tuiCommand(a), w, h);
    ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
    // Whatever the simulated link makes of it, the state is on the row.
    ASSERT_TRUE(waitUntil([&] {
      t.last = t.screen();
      return std::regex_search(t.last,
                               std::regex("0403:6001:DEMO42\\)? from beta +(attached|waiting)"));
    })) << t.last;
    // Texts are wrapped, not cut at the edge.
    EXPECT_NE(t.last.find("code is shown\n"), std::string::npos) << t.last;
    EXPECT_NE(t.last.find("attachment(s)\n"), std::string::npos) << t.last;
    t.keys({"2"});
    ASSERT_TRUE(t.waitFor("Lesegerät 機械  046d:c52b\n")) << t.last;
    EXPECT_NE(t.last.find("Serial Adapter  0403:6001:DEMO42\n"), std::string::npos) << t.last;
    EXPECT_NE(t.last.find("SHARED"), std::string::npos) << t.last;

    t.keys({"4"});
    ASSERT_TRUE(t.waitForMatch("> (Serial Adapter \\()?0403:6001:DEMO42\\)? from beta ")) << t.last;
    t.keys({"d"});
    ASSERT_TRUE(t.waitFor("y = yes, any other key = no")) << t.last;
    EXPECT_TRUE(std::regex_search(
        t.last, std::regex("Detach (Serial Adapter \\()?0403:6001:DEMO42\\)? from beta\\?")))
        << t.last;
    t.keys({"n"});
    ASSERT_TRUE(t.waitFor("detach cancelled")) << t.last;
    EXPECT_NE(a.cli({"status"}).out.find("Attachments (1)"), std::string::npos);

    t.keys({"c"});
    ASSERT_TRUE(t.waitFor("(or press p in its TUI)")) << t.last;
    const std::string port = a.addr().substr(a.addr().rfind(':') + 1);
    EXPECT_TRUE(std::regex_search(t.last, std::regex("velcord pair <this-host>:" + port +
                                                     " [A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}")))
        << t.last;
    t.keys({"x"});
    ASSERT_TRUE(t.waitUntilGone("(or press p in its TUI)")) << t.last;

    // The node goes away under an action, and comes back.
    a.stop();
    ASSERT_TRUE(t.waitFor("Cannot reach the velcord daemon.")) << t.last;
    t.keys({"2", "s"});
    // The message line, above the footer.
    ASSERT_TRUE(waitUntil([&] {
      t.last = t.screen();
      auto l = lines(t.last);
      return l.size() >= 2 && l[l.size() - 2].rfind("cannot reach the velcord daemon", 0) == 0;
    })) << t.last;
    size_t mentions = 0;
    for (const auto& l : lines(t.last))
      if (l.find("is it running?") != std::string::npos ||
          l.find("velcord group?)") != std::string::npos)
        ++mentions;
    EXPECT_EQ(mentions, 2u) << "the heading's reason and the message, one line each\n" << t.last;
    a.start();
    ASSERT_TRUE(t.waitFor("node alpha")) << t.last;
    ASSERT_TRUE(t.waitUntilGone("cannot reach the velcord daemon")) << t.last;
    t.keys({"q"});
    EXPECT_TRUE(t.endedWell()) << t.last;
  }
}

// A terminal that cannot move the cursor (dumb, a printer) is refused
// before anything is drawn on it, and its modes are left as they were. A
// shell runs it: tmux may lose the output of a pane that ends at once.
TEST_F(TuiTerminal, RefusesATerminalThatCannotAddressTheCursor) {
  CliNode a("alpha");
  const std::string tui = tuiCommand(a, "TERM=dumb").substr(std::string("exec ").size());
  Tmux t("modes=$(stty -g); " + tui +
             "; rc=$?; [ \"$(stty -g)\" = \"$modes\" ] && echo same modes; echo exit $rc; "
             "exec sleep 60",
         80, 24);
  ASSERT_TRUE(t.waitFor("exit ")) << t.last;
  EXPECT_EQ(lines(t.last), (std::vector<std::string>{
                               "velcord: cannot use the terminal type \"dumb\"",
                               "same modes",
                               "exit 1",
                           }));
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// 'web set-password' at a terminal asks twice, shows nothing typed and
// ends at Enter; the terminal's modes are as before.
TEST_F(TuiTerminal, WebSetPasswordAtATerminal) {
  struct Case {
    std::string second, last;
    int status;
  };
  const Case cases[] = {
      {"tulip-horse-9", "Web page password set.", 0},
      {"tulip-horse-8", "velcord: the two passwords differ; nothing was changed", 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    Tmux t("modes=$(stty -g); " + testing::velcordBin() + " --dir " + dir.path() +
               " web set-password; rc=$?; [ \"$(stty -g)\" = \"$modes\" ] && echo same modes; "
               "echo exit $rc; exec sleep 60",
           80, 24);
    ASSERT_TRUE(t.waitFor("New web page password:")) << t.last;
    t.type("tulip-horse-9");
    t.keys({"Enter"});
    ASSERT_TRUE(t.waitFor("The same again:")) << t.last;
    t.type(c.second);
    t.keys({"Enter"});
    ASSERT_TRUE(t.waitFor("exit ")) << t.last;
    EXPECT_EQ(lines(t.last),
              (std::vector<std::string>{"New web page password:", "The same again:", c.last,
                                        "same modes", "exit " + std::to_string(c.status)}));
    EXPECT_EQ(t.last.find("tulip-horse"), std::string::npos) << t.last;
  }
}

}  // namespace
}  // namespace vc
