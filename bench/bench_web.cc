// What the web page's guessing limit lets through (logins tried per
// simulated minute, from one address and from many), and the round trip of
// a facade call through the web server next to the same request on the
// control socket.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "base/conn.h"
#include "base/file.h"
#include "client/client.h"
#include "ui/web.h"

using namespace vc;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_web: %s\n", what.c_str());
  std::exit(1);
}

// Wrong passwords sent as fast as the handler answers, over `minutes` of
// simulated time in 1-second steps; returns how many were checked.
long triedThrough(ui::WebHandler& h, TimePoint& now, int minutes, int addrs) {
  long checked = 0;
  http::Request req;
  req.method = "POST";
  req.path = "/auth/login";
  req.body = R"({"password":"guess"})";
  req.headers = {{"Host", "127.0.0.1"}, {"X-Requested-With", ui::kRequestMarker}};
  TimePoint end = now + std::chrono::minutes(minutes);
  int next = 0;
  for (; now < end; now += 1s) {
    // Each address tries once a second.
    for (int i = 0; i < addrs; i++) {
      req.remoteAddr = "10.1." + std::to_string((next % addrs) / 250) + "." +
                       std::to_string((next % addrs) % 250 + 1) + ":5000";
      next++;
      if (h(req).status == 401) checked++;
    }
  }
  return checked;
}

std::string rawPost(const std::string& addr, const std::string& path) {
  auto c = dialTcp(Context::background(), addr, 5s);
  if (!c) die("dial web: " + c.error().text());
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + addr +
                    "\r\nX-Requested-With: velcord\r\nContent-Length: 2\r\nConnection: "
                    "close\r\n\r\n[]";
  if (Error e = (*c)->writeAll(req)) die("write: " + e.text());
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = (*c)->read(buf, sizeof buf);
    if (r.err) break;
    out.append(buf, r.n);
  }
  if (out.find(" 200 ") == std::string::npos) die("web reply: " + out.substr(0, 200));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/bench_web.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;

  // 1. The guessing limit, on the handler itself with a simulated clock.
  for (int addrs : {1, 100}) {
    TimePoint now = Clock::now();
    auto app = std::make_shared<const ui::App>(client::Client(dir + "/none.sock"), "none");
    auto h = ui::NewHandler(app, ui::Options{{"any"}, true, dir, false, {}, {}}, nullptr,
                            [&now] { return now; });
    if (!h) die(h.error().text());
    auto start = Clock::now();
    long n = triedThrough(**h, now, 10, addrs);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "guessing limit, %3d address(es): %ld wrong passwords checked in 10 simulated "
        "minutes (%.1f per minute; limit per address 5 per lock-out, per network 30 per "
        "minute); %.2f s wall time\n",
        addrs, n, n / 10.0, wall);
  }

  // 2. A facade call through a real daemon's web server and its control socket.
  pid_t pid = fork();
  if (pid == 0) {
    std::string log = dir + "/log";
    freopen(log.c_str(), "w", stderr);
    execl(VELCORD_BIN, VELCORD_BIN, "--dir", dir.c_str(), "daemon", "--listen", "127.0.0.1:0",
          "--no-mdns", "--web", "127.0.0.1:0", "--web-login", "off", "--web-tls", "off",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string web;
  for (int i = 0; i < 200 && web.empty(); i++) {
    std::this_thread::sleep_for(50ms);  // a start-up poll, not a measurement
    auto log = readFile(dir + "/log");
    std::smatch m;
    if (log && std::regex_search(*log, m, std::regex(R"(url=http://(\S+)/)"))) web = m[1];
  }
  if (web.empty()) die("the daemon did not start its web server");
  client::Client c(dir + "/ctl.sock");
  auto time = [&](const char* what, const std::function<void()>& fn) {
    fn();  // warm up
    auto t0 = Clock::now();
    for (int i = 0; i < calls; i++) fn();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
    std::printf("%-40s %8.1f us per call (%d calls)\n", what, us, calls);
    return us;
  };
  double viaWeb =
      time("GetOverview through the web server", [&] { rawPost(web, "/api/GetOverview"); });
  double viaCtl = time("GET /status on the control socket", [&] {
    if (!c.Status()) die("status");
  });
  std::printf("web / control socket: %.2f\n", viaWeb / viaCtl);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
