#include "base/http.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vc::http {
namespace {

using namespace std::chrono_literals;
using vc::testing::TempDir;
using vc::testing::waitUntil;

Response echo(const Request& r) {
  return Response{200, "text/plain", r.body, {}};
}

// http::serve on a unix socket in a temporary folder (on TCP where the
// system has no unix sockets), or on TCP at 127.0.0.1; echo handler unless
// given.
class Served {
 public:
  explicit Served(ServerOptions o, bool tcp = false, Handler h = echo)
      : tcp_(tcp || !testing::unixSocketsAvailable()) {
    auto l = tcp_ ? listenTcp("127.0.0.1:0") : listenUnix(dir_.file("s.sock"));
    if (!l) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    ln_ = std::move(*l);
    task_ = Task([this, o, h] { serve(ctx_, *ln_, h, o); });
  }
  ~Served() {
    ctx_.cancel();
    task_.join();
  }
  // From source (an address of the loopback range) on TCP.
  ConnPtr dial(const std::string& source = {}) {
    auto c = tcp_ ? dialTcp(Context::background(), ln_->addr(), 5s, source)
                  : dialUnix(Context::background(), dir_.file("s.sock"), 5s);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

 private:
  bool tcp_;
  TempDir dir_;
  ListenerPtr ln_;
  Context ctx_ = Context::background().child();
  Task task_;
};

// Everything the server sends until it closes, or until limit.
std::string readAll(Conn& c, Duration limit) {
  c.setReadDeadline(Clock::now() + limit);
  std::string out;
  char b[4096];
  for (;;) {
    IoResult r = c.read(b, sizeof b);
    if (r.err) return r.err.is(ErrTimeout) ? out + "<timeout>" : out;
    out.append(b, r.n);
  }
}

TEST(Http, MalformedRequestsAreAnswered) {
  Served s({});
  const std::string big(70 * 1024, 'a');
  const std::string huge(1 << 20, 'a');
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"bad request line", "GET\r\n\r\n", "400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "400 Bad Request"},
      {"header over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "400 Bad Request"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400 Bad Request"},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "400 Bad Request"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400 Bad Request"},
      // Lines of a chunked body that never end must not be kept in memory
      // until the body deadline.
      {"endless chunk extension", chunked + "1;" + huge, "400 Bad Request"},
      {"endless chunk size", chunked + std::string(1 << 20, '0'), "400 Bad Request"},
      {"endless trailer", chunked + "0\r\nX-Trailer: " + huge, "400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      // What follows would be a second request to us, and a body to a
      // proxy that knows gzip.
      {"coding without chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "400 Bad Request"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "400 Bad Request"},
      {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"coding under chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "501 Not Implemented"},
  };
  for (const auto& c : cases) {
    ConnPtr conn = s.dial();
    ASSERT_TRUE(conn);
    Task w([&] {
      conn->writeAll(c.request);
      // Our side is done: the server need not wait for more.
      static_cast<SocketConn&>(*conn).closeWrite();
    });
    std::string got = readAll(*conn, 10s);
    w.join();
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u)
        << c.name << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_EQ(testing::countOf(got, "HTTP/1.1 "), 1u) << c.name << ": " << got;
  }
  // Well-formed requests are still served; HTTP/1.0 needs no Host.
  for (std::string ok :
       {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
        "Connection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
        "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"}) {
    ConnPtr c = s.dial();
    ASSERT_FALSE(c->writeAll(ok));
    std::string got = readAll(*c, 10s);
    EXPECT_EQ(got.rfind("HTTP/1.", 0), 0u) << got;
    EXPECT_NE(got.find(" 200 OK\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 2), "hi");
  }
}

// HEAD gets the header GET would, its length included, and no body; the
// next request on the connection is read as such.
TEST(Http, HeadRepliesWithTheLengthOfTheBodyItLeavesOut) {
  Served s({}, false, [](const Request&) { return Response{200, "text/plain", "hello", {}}; });
  ConnPtr c = s.dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(
      c->writeAll("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = readAll(*c, 10s);
  size_t second = got.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << got;
  std::string head = got.substr(0, second), get = got.substr(second);
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  EXPECT_NE(get.find("Content-Length: 5\r\n"), std::string::npos) << get;
  EXPECT_EQ(get.substr(get.size() - 9), "\r\n\r\nhello") << get;
}

TEST(Http, BodyDeadlineAndConnectionCap) {
  ServerOptions o;
  o.readBodyTimeout = 300ms;
  o.maxConns = 3;
  Served s(o);
  // A body that never arrives in full holds its connection only until the
  // body deadline.
  const std::string partial = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{";
  ConnPtr slow = s.dial();
  ASSERT_FALSE(slow->writeAll(partial));
  EXPECT_EQ(readAll(*slow, 10s), "");

  // Connections beyond the cap, with none idle to make room, are answered
  // 503 at once and closed.
  o.readBodyTimeout = 60s;
  Served busy(o);
  std::vector<ConnPtr> held;
  for (int i = 0; i < o.maxConns; ++i) {
    held.push_back(busy.dial());
    ASSERT_FALSE(held.back()->writeAll(partial));
  }
  ConnPtr extra;
  ASSERT_TRUE(waitUntil([&] {
    // The server counts a connection once it accepted it; until then a new
    // one may still get a place.
    extra = busy.dial();
    std::string got = readAll(*extra, 200ms);
    return got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0;
  }));
  // A freed place is taken again.
  held.clear();
  EXPECT_TRUE(waitUntil([&] {
    ConnPtr c = busy.dial();
    c->writeAll("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return readAll(*c, 5s).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }));
}

TEST(Http, IdleAndRefusedConnectionsLeaveRoomForOthers) {
  ServerOptions o;
  o.maxConns = 3;
  o.maxRefused = 1;
  o.refused = [](const std::string& remote) { return remote.rfind("127.0.0.2:", 0) == 0; };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](Conn& c) {
    c.writeAll(get);
    return readAll(c, 300ms).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  };
  // Connections that send nothing fill every place: the one idle longest
  // makes room for a new client.
  auto first = std::make_unique<Served>(o, true);
  Served* s = first.get();
  std::vector<ConnPtr> idle;
  for (int i = 0; i < o.maxConns; ++i) idle.push_back(s->dial());
  ConnPtr next = s->dial();
  EXPECT_TRUE(served(*next));
  EXPECT_EQ(readAll(*idle[0], 10s), "");
  idle.clear();
  next.reset();

  // A flood from a refused address keeps one place; the rest are closed
  // unanswered, and allowed clients are served. A server of its own: the
  // first one may not have seen the ends of the connections above yet.
  first.reset();
  Served second(o, true);
  s = &second;
  std::vector<ConnPtr> refused;
  for (int i = 0; i < 5; ++i) refused.push_back(s->dial("127.0.0.2"));
  std::vector<ConnPtr> allowed;
  for (int i = 0; i < o.maxConns - o.maxRefused; ++i) {
    allowed.push_back(s->dial());
    EXPECT_TRUE(served(*allowed.back())) << i;
  }
  int closed = 0;
  ConnPtr kept;
  for (auto& c : refused) {
    if (readAll(*c, 200ms) == "")
      closed++;
    else
      kept = std::move(c);
  }
  EXPECT_EQ(closed, 4);
  ASSERT_TRUE(kept);
  // The one kept is answered, without keep-alive.
  ASSERT_FALSE(kept->writeAll(get));
  std::string got = readAll(*kept, 10s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

TEST(Http, ClientsThatStopReadingAreCutOff) {
  ServerOptions o;
  o.maxConns = 2;
  o.writeTimeout = 300ms;
  const std::string big(4 << 20, 'x');  // well past a socket's buffers
  Served s(o, false, [&](const Request&) { return Response{200, "text/plain", big, {}}; });
  // Requests sent, replies never read: every place is taken by a blocked
  // write, until its deadline.
  std::vector<ConnPtr> stuck;
  for (int i = 0; i < o.maxConns; ++i) {
    stuck.push_back(s.dial());
    ASSERT_FALSE(stuck.back()->writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_TRUE(waitUntil([&] {
    ConnPtr c = s.dial();
    c->writeAll("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = readAll(*c, 5s);
    return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.size() > big.size();
  }));
}

TEST(Http, KeptAliveConnectionsWaitLongerThanAHeader) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  o.idleTimeout = 60s;
  Served s(o);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto reply = [&](Conn& c) {
    c.writeAll(get);
    std::string got;
    char b[4096];
    c.setReadDeadline(Clock::now() + 10s);
    while (got.find("\r\n\r\n") == std::string::npos) {
      IoResult r = c.read(b, sizeof b);
      if (r.err) break;
      got.append(b, r.n);
    }
    return got;
  };
  ConnPtr kept = s.dial();
  EXPECT_EQ(reply(*kept).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // A header that stops half-way is cut off at its deadline; by then the
  // kept connection has been idle longer than that.
  ConnPtr half = s.dial();
  ASSERT_FALSE(half->writeAll("GET / HTTP/1.1\r\n"));
  ASSERT_EQ(readAll(*half, 10s), "");
  EXPECT_EQ(reply(*kept).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Once a request has begun, its header has the shorter deadline again.
  ASSERT_FALSE(kept->writeAll("GET / HT"));
  EXPECT_EQ(readAll(*kept, 10s), "");

  // The idle limit ends a kept-alive connection.
  o.readHeaderTimeout = 60s;
  o.idleTimeout = 200ms;
  Served idle(o);
  ConnPtr c = idle.dial();
  EXPECT_EQ(reply(*c).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(readAll(*c, 10s), "");
}

// Stopping the server leaves a request in progress its grace period: its
// token does not fire at once, and one still running when the grace is over
// is cut off with its connection.
TEST(Http, StoppingGivesRequestsInProgressTheirGrace) {
  for (const std::string take : {"short", "long"}) {
    SCOPED_TRACE(take);
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().text();
    std::atomic<bool> started{false};
    Handler slow = [&](const Request& r) {
      started = true;
      bool cut = r.ctx.waitFor(take == "long" ? 30s : 300ms);
      return Response{200, "text/plain", cut ? "cut" : "done", {}};
    };
    ServerOptions o;
    o.shutdownGrace = 2s;
    Context ctx = Context::background().child();
    Task server([&] { serve(ctx, **ln, slow, o); });
    auto c = dialTcp(Context::background(), (*ln)->addr(), 5s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    ASSERT_FALSE((*c)->writeAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    ctx.cancel();
    std::string got = readAll(**c, 20s);
    server.join();
    if (take == "short") {
      EXPECT_EQ(got.substr(got.size() - 8), "\r\n\r\ndone") << got;
    } else {
      EXPECT_EQ(got, "") << "no reply once the grace is over";
    }
  }
}

}  // namespace
}  // namespace vc::http
