// velcord-gui end to end: the real program in a real X server (Xvfb) against
// real daemons. The page is read through the program's test hook
// (VELCORD_GUI_TEST_HOOK, see src/gui/test_hook.h); the window is found,
// photographed and closed through the X server, as a user's window manager
// would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>

#include "base/json.h"
#include "cli_node.h"
#include "test_util.h"
#include "x11.h"

namespace vc::testing {
namespace {

constexpr const char* kNoDaemon =
    "The velcord service is not running, or this account may not use it. Start the service; on "
    "Linux add your user to the velcord group and log in again; on Windows run this program as "
    "Administrator.";

std::string guiBin() {
  return VELCORD_GUI_BIN;
}

// One Xvfb for the whole run, on a display number it picks itself.
class Xvfb {
 public:
  Xvfb()
      // -noreset: otherwise the server resets when its last client leaves, and
      // the next test's connection can land in the reset and be refused.
      : proc_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset"},
              tmp_.file("xvfb.log")) {
    std::smatch m;
    std::string log;
    waitUntil([&] {
      log = proc_.log();
      return std::regex_search(log, m, std::regex("(^|\n)([0-9]+)\n"));
    });
    if (!m.empty()) display_ = ":" + m[2].str();
  }
  const std::string& display() const { return display_; }

 private:
  TempDir tmp_;
  Proc proc_;
  std::string display_;
};

Xvfb* xvfb;

// velcord-gui on the test display with the hook in its own folder.
class Gui {
 public:
  explicit Gui(const std::string& stateDir)
      : proc_({guiBin(), "--dir", stateDir}, tmp_.file("gui.log"),
              {"DISPLAY=" + xvfb->display(), "VELCORD_GUI_TEST_HOOK=" + tmp_.path(),
               "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"}),
        x_(xvfb->display()) {
    EXPECT_TRUE(x_.ok());
  }
  std::string page() const { return readText(tmp_.file("page.txt")); }
  bool waitPage(const std::string& want) {
    return waitUntil([&] { return page().find(want) != std::string::npos; });
  }
  // Runs js as the body of an async function in the page: "ok JSON" or
  // "error MESSAGE".
  std::string eval(const std::string& js) {
    std::remove(tmp_.file("eval.out").c_str());
    writeText(tmp_.file("eval.tmp"), js);
    std::filesystem::rename(tmp_.file("eval.tmp"), tmp_.file("eval.js"));
    std::string out;
    waitUntil([&] {
      out = readText(tmp_.file("eval.out"));
      return !out.empty();
    });
    return out;
  }
  XServer& x() { return x_; }
  Proc& proc() { return proc_; }
  std::string log() const { return proc_.log(); }
  // Closes the window like its close button and returns the exit status.
  int close() {
    EXPECT_TRUE(x_.close("velcord"));
    EXPECT_TRUE(waitUntil([&] { return !proc_.running(); })) << log();
    return proc_.stop();
  }

 private:
  TempDir tmp_;
  Proc proc_;
  XServer x_;
};

// A loopback listener that only counts whether anyone connected.
class Bait {
 public:
  Bait() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  }
  ~Bait() { ::close(fd_); }
  const std::string& url() const { return url_; }
  bool touched() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  std::string url_;
};

// A control socket that takes connections and never answers them, until
// it is closed.
class HungSocket {
 public:
  explicit HungSocket(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 256), 0);
  }
  ~HungSocket() { close(); }
  // Everyone waiting is reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(Gui, ShowsTheNodeAndCallsItThroughTheBridge) {
  CliNode node("gui-node");
  Gui gui(node.dir());
  ASSERT_TRUE(gui.waitPage("gui-node")) << gui.page() << gui.log();

  std::optional<WindowInfo> w = gui.x().find("velcord");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 1100);
  EXPECT_EQ(w->height, 720);
  EXPECT_EQ(w->minWidth, 820);
  EXPECT_EQ(w->minHeight, 520);
  // The page is drawn: the light background behind it and dark text on it.
  std::optional<Shot> shot;
  ASSERT_TRUE(waitUntil([&] {
    shot = gui.x().shoot("velcord");
    return shot && shot->darkPixels > 0 && shot->colours.size() >= 3;
  })) << (shot ? shot->colours.size() : 0);
  EXPECT_GT(shot->colours[0xf6f7f9], 0);

  // A call that changes the node, seen by the command line.
  EXPECT_EQ(gui.eval("return await window.native.App.SetPairedOnly(false);"), "ok null");
  EXPECT_NE(node.cli({"status"}).out.find("Accepts:    any machine"), std::string::npos);
  EXPECT_EQ(gui.eval("return (await window.native.App.GetOverview()).pairedOnly;"), "ok false");
  EXPECT_EQ(gui.eval("return (await window.native.App.Call('GetOverview', [])).name;"),
            "ok \"gui-node\"");

  // Malformed requests to the handler beneath the bridge are refused.
  EXPECT_EQ(gui.eval("const h = window.webkit.messageHandlers.velcord; "
                     "const r = JSON.parse(await h.postMessage(JSON.stringify({method: 1}))); "
                     "return r.error.startsWith('bad bridge request');"),
            "ok true");
  EXPECT_EQ(gui.eval("try { await window.webkit.messageHandlers.velcord.postMessage(5); "
                     "return 'resolved'; } catch (e) { return 'rejected'; }"),
            "ok \"rejected\"");

  // Failures reject with the error text itself.
  struct {
    const char* call;
    const char* error;
  } rejected[] = {
      {"Nope()", R"(unknown method \"Nope\")"},
      {"Call('Call', [])", R"(unknown method \"Call\")"},
      {"GetRemote()", "GetRemote takes 1 arguments, got 0"},
      {"Pair('a', 'b', 'yes')", "Pair argument 3: json: cannot unmarshal string into bool"},
  };
  auto rejection = [&](const std::string& call) {
    return gui.eval("try { await window.native.App." + call +
                    "; return 'resolved'; } catch (e) { return e; }");
  };
  for (const auto& c : rejected) {
    EXPECT_EQ(rejection(c.call), std::string("ok \"") + c.error + "\"") << c.call;
  }
  // The node's own refusal, word for word as the command line shows it.
  std::string cli = node.cli({"unpair", "nobody"}).err;
  ASSERT_EQ(cli.rfind("velcord: ", 0), 0u) << cli;
  EXPECT_EQ(rejection("Unpair('nobody')"),
            "ok " + json::Json(cli.substr(9, cli.size() - 10)).dump());

  // Nothing but the embedded files: other pages and other origins are refused.
  Bait bait;
  EXPECT_EQ(gui.eval("try { await fetch('" + bait.url() +
                     "'); return 'loaded'; } catch (e) { return 'refused'; }"),
            "ok \"refused\"");
  gui.eval("location.href = '" + bait.url() + "'; return 0;");
  EXPECT_EQ(gui.eval("return location.href;"), "ok \"velcord://app/index.html\"");
  EXPECT_EQ(gui.eval("return await new Promise(r => { const i = new Image(); "
                     "i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = '" +
                     bait.url() + "'; });"),
            "ok \"refused\"");
  // The embedded style sheet passed the type check (nosniff) and applies.
  EXPECT_EQ(gui.eval("return document.styleSheets[0].cssRules.length > 0;"), "ok true");
  EXPECT_FALSE(bait.touched());

  EXPECT_EQ(gui.close(), 0) << gui.log();
}

TEST(Gui, ShowsTheBannerUntilItsNodeStarts) {
  CliNode node("mine");
  CliNode other("someone-else");
  ASSERT_EQ(node.stop(), 0);
  Gui gui(node.dir());
  ASSERT_TRUE(gui.waitPage(kNoDaemon)) << gui.page() << gui.log();
  // The other node's socket is never asked.
  EXPECT_EQ(gui.page().find("someone-else"), std::string::npos);

  node.start();
  // The page's own refresh shows it; the app is not restarted.
  EXPECT_TRUE(gui.waitPage("mine")) << gui.page();
  EXPECT_EQ(gui.eval("return document.body.classList.contains('stale');"), "ok false");

  // Gone again: what the window still shows is greyed under the banner.
  ASSERT_EQ(node.stop(), 0);
  EXPECT_TRUE(gui.waitPage(kNoDaemon)) << gui.page();
  EXPECT_EQ(gui.eval("return document.body.classList.contains('stale') && "
                     "!document.getElementById('stale-note').hidden && "
                     "getComputedStyle(document.getElementById('view-overview')).filter;"),
            "ok \"grayscale(1)\"");
  EXPECT_EQ(gui.close(), 0) << gui.log();
}

TEST(Gui, StaysResponsiveWhileTheNodeHangs) {
  TempDir state;
  HungSocket ctl(state.file("ctl.sock"));
  Gui gui(state.path());
  ASSERT_TRUE(waitUntil([&] { return gui.eval("return !!window.native;") == "ok true"; }));
  // More calls than may run at once; those beyond the limit are refused at
  // once, the others wait on the node, and the page keeps running.
  ASSERT_EQ(gui.eval("window.results = []; for (let i = 0; i < 70; i++) "
                     "window.native.App.GetLocal().then(r => results.push(r), "
                     "e => results.push(String(e))); return 0;"),
            "ok 0");
  std::string refused;
  EXPECT_TRUE(waitUntil([&] {
    refused = gui.eval("return results.length;");
    return refused != "ok 0";
  }));
  EXPECT_EQ(gui.eval("return results.every(e => e.startsWith('too many calls in progress'));"),
            "ok true");
  EXPECT_NE(refused, "ok 70");
  // The node gives up: every waiting call ends, with the error as its text.
  ctl.close();
  EXPECT_TRUE(waitUntil([&] { return gui.eval("return results.length;") == "ok 70"; }));
  EXPECT_EQ(gui.eval("return results.every(e => typeof e === 'string' && e.length > 0);"),
            "ok true");
  EXPECT_EQ(gui.close(), 0) << gui.log();
}

TEST(Gui, EndsWithItsWindowWhileCallsWait) {
  TempDir state;
  HungSocket ctl(state.file("ctl.sock"));
  Gui gui(state.path());
  ASSERT_TRUE(waitUntil([&] { return gui.eval("return !!window.native;") == "ok true"; }));
  // A pairing waits on the node far longer than the bounded wait in close().
  ASSERT_EQ(gui.eval("window.native.App.Pair('127.0.0.1:1', 'CODE', false); return 0;"), "ok 0");
  EXPECT_EQ(gui.close(), 0) << gui.log();
}

// The web process of the page, a child of velcord-gui.
// Every web process of the app: WebKit may keep a spare one beside the page's.
std::vector<int> webProcessesOf(int gui) {
  std::vector<int> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = readText(e.path().string() + "/stat");
    std::smatch m;
    if (std::regex_search(stat, m, std::regex(R"(^(\d+) \((WebKitWebProces)\) \S+ (\d+))")) &&
        std::stoi(m[3]) == gui) {
      pids.push_back(std::stoi(m[1]));
    }
  }
  return pids;
}

TEST(Gui, ReloadsThePageWhenItsProcessDies) {
  CliNode node("phoenix");
  Gui gui(node.dir());
  ASSERT_TRUE(gui.waitPage("phoenix")) << gui.page() << gui.log();
  ASSERT_EQ(gui.eval("window.marker = 1; return 0;"), "ok 0");
  auto web = webProcessesOf(gui.proc().pid());
  ASSERT_FALSE(web.empty());
  for (int pid : web) ::kill(pid, SIGKILL);
  // A fresh page (no marker) that shows the node again. Each look may itself
  // wait for an answer, so the bound is wider than one look's.
  std::string seen;
  EXPECT_TRUE(waitUntil(
      [&] {
        seen = gui.eval(
            "return document.getElementById('node-name').textContent + '|' + "
            "typeof window.marker;");
        return seen == "ok \"phoenix|undefined\"";
      },
      std::chrono::seconds(90)))
      << seen << "\n"
      << gui.log();
  // A termination request ends it as the close button does.
  EXPECT_EQ(gui.proc().stop(SIGTERM), 0) << gui.log();
}

TEST(Gui, CommandLine) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      // Option errors come before any window, even without a display.
      {{"--bogus"}, {"DISPLAY="}, 2, {"-bogus", "-dir", "state directory of the node to control"}},
      {{"stray"}, {"DISPLAY="}, 2, {"\"stray\"", "-dir"}},
      {{"--dir"}, {"DISPLAY="}, 2, {"flag needs an argument: -dir"}},
      {{"-h"}, {"DISPLAY="}, 0, {"Usage of velcord-gui:", "-dir string"}},
      {{"--dir", "/nonexistent"}, {"DISPLAY="}, 1, {"velcord-gui: cannot open the display"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{guiBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv, "", c.env);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << all;
    for (const auto& s : c.says) EXPECT_NE(all.find(s), std::string::npos) << s << " in " << all;
  }
}

}  // namespace
}  // namespace vc::testing

int main(int argc, char** argv) {
  if (!vc::testing::haveProgram("Xvfb")) {
    std::printf("skipped: Xvfb is not installed (Debian package xvfb)\n");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  vc::testing::Xvfb x;
  if (x.display().empty()) {
    std::printf("Xvfb did not start\n");
    return 1;
  }
  vc::testing::xvfb = &x;
  return RUN_ALL_TESTS();
}
