// Connection admission of a real node on loopback: refusals on the wire,
// the pre-authentication budget, blocks, the hello deadline, and checks
// with openssl s_client.
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace vc::testing {
namespace {

using namespace std::chrono_literals;

// Read at run time: the error is a global of another file.
std::string refusedText() {
  return wire::ErrRefusedKey.text();
}

// What a raw TCP client sees: true when the node closed the connection on
// its own within the limit.
bool closedByServer(Conn& c, Duration limit) {
  c.setReadDeadline(Clock::now() + limit);
  char b;
  IoResult r = c.read(&b, 1);
  return r.err && !r.err.is(ErrTimeout);
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Admission, RefusalsOnTheWire) {
  TempDir keys;
  auto stranger = makeIdentity(keys, "stranger");
  Node a("alpha");

  // Paired-only, no code: refused in the handshake, with DEBUG lines only.
  EXPECT_EQ(ask(a.addr(), stranger, "list").text(), refusedText());
  waitUntil([&] { return a.d().RefusalCounts().refused == 1; });
  EXPECT_EQ(a.d().RefusalCounts().refused, 1u);
  std::string log = a.log();
  EXPECT_NE(log.find("level=DEBUG msg=\"handshake refused: key not paired and no pairing code "
                     "active\" remote=127.0.0.1 fingerprint=" +
                     identity::ShortFP(stranger.fp)),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "level=WARN"), 0) << log;
  EXPECT_EQ(countOf(log, "level=INFO"), 1) << "only the listening line: " << log;

  // While a code is shown the handshake passes, but only "pair" is served.
  a.code();
  wire::Reply r;
  EXPECT_EQ(ask(a.addr(), stranger, "list", &r).text(), "peer: this node is not paired with alpha");
  EXPECT_EQ(r.Name, "alpha");

  // Paired-only off takes effect at the next handshake.
  Node b("bravo");
  EXPECT_EQ(ask(b.addr(), stranger, "list").text(), refusedText());
  ASSERT_FALSE(b.d().SetPairedOnly(false));
  EXPECT_NE(b.log().find("msg=\"paired only listener changed\" paired_only=false"),
            std::string::npos);
  EXPECT_EQ(ask(b.addr(), stranger, "list").text(), "peer: this node is not paired with bravo");

  // Another protocol version.
  auto s = wire::ClientTLS(stranger, "");
  auto c = wire::Dial(Context::background(), b.addr(), *s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_FALSE(wire::WriteLine(**c, json::Json{{"v", 2}, {"op", "list"}}));
  std::string line;
  ASSERT_FALSE(wire::ReadRawLine(**c, line));
  EXPECT_EQ(line, R"({"ok":false,"err":"unsupported protocol version 2","name":"bravo"})");
  EXPECT_TRUE(wire::ReadRawLine(**c, line).is(ErrEOF)) << "the node closes the connection";

  // A paired peer reaches the request dispatcher.
  ASSERT_FALSE(b.store().Update([&](config::Config& cfg) {
    cfg.peers.push_back({"stranger", stranger.fp, "", false, false});
    return Error();
  }));
  EXPECT_EQ(ask(b.addr(), stranger, "usbip").text(),
            "peer: Sharing is not supported on this platform.");
  EXPECT_EQ(ask(b.addr(), stranger, "frobnicate").text(), "peer: unknown op frobnicate");
}

TEST(Admission, PreAuthenticationBudget) {
  Node a("alpha");
  auto dial = [&](const std::string& src) {
    auto c = dialTcp(Context::background(), a.addr(), 5s, src);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return std::move(*c);
  };

  // Eight silent connections from one address hold its share; the ninth is
  // closed at once although slots are free.
  std::vector<ConnPtr> held;
  for (int i = 0; i < 8; ++i) held.push_back(dial("127.0.0.2"));
  ConnPtr ninth = dial("127.0.0.2");
  EXPECT_TRUE(closedByServer(*ninth, 5s));
  EXPECT_FALSE(closedByServer(*held.back(), 100ms));
  EXPECT_NE(a.log().find("level=DEBUG msg=\"too many unauthenticated connections, refusing\" "
                         "remote=127.0.0.2:"),
            std::string::npos);

  // 32 in all from several addresses; the 33rd is closed at once.
  for (int ip = 3; ip <= 5; ++ip)
    for (int i = 0; i < 8; ++i) held.push_back(dial("127.0.0." + std::to_string(ip)));
  ConnPtr extra = dial("127.0.0.6");
  EXPECT_TRUE(closedByServer(*extra, 5s));

  // Freed slots are taken again: a closed connection gives its slot back.
  held.clear();
  TempDir keys;
  auto k = makeIdentity(keys, "k");
  EXPECT_TRUE(waitUntil(
      [&] { return ask(a.addr(), k, "list", nullptr, "127.0.0.6").text() == refusedText(); }));
}

TEST(Admission, SilentClientDroppedAfterTenSeconds) {
  Node a("alpha", false);
  TempDir keys;
  auto k = makeIdentity(keys, "k");
  auto s = wire::ClientTLS(k, "");
  TimePoint start = Clock::now();
  auto c = wire::Dial(Context::background(), a.addr(), *s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The handshake is done; no hello follows.
  EXPECT_TRUE(closedByServer(**c, 60s));
  EXPECT_GE(Clock::now() - start, 9s);
}

TEST(Admission, RepeatedRefusalsBlockAnAddress) {
  Node a("alpha");
  TempDir keys;
  auto k = makeIdentity(keys, "k");
  const std::string ip = "127.0.0.7";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ask(a.addr(), k, "list", nullptr, ip).text(), refusedText());
  ASSERT_TRUE(waitUntil([&] { return a.d().RefusalCounts().blocked == 1; }));

  // One connection passes at the start of the block; the next is dropped
  // before any TLS work, until 10 s have passed.
  EXPECT_EQ(ask(a.addr(), k, "list", nullptr, ip).text(), refusedText());
  Error dropped = ask(a.addr(), k, "list", nullptr, ip);
  EXPECT_TRUE(dropped);
  EXPECT_NE(dropped.text(), refusedText());
  EXPECT_EQ(a.d().RefusalCounts().dropped, 1u);
  a.clock.advance(10s);
  EXPECT_EQ(ask(a.addr(), k, "list", nullptr, ip).text(), refusedText());
  // Other addresses are not affected.
  EXPECT_EQ(ask(a.addr(), k, "list", nullptr, "127.0.0.8").text(), refusedText());

  // The stop writes the last summary.
  EXPECT_FALSE(a.stop());
  EXPECT_NE(a.log().find("level=WARN msg=\"refused connections from unpaired keys (paired only "
                         "listener)\" refused="),
            std::string::npos)
      << a.log();
  EXPECT_NE(a.log().find("dropped_before_tls=1 addresses=2"), std::string::npos) << a.log();
}

// A Hello that cannot be read as one, sent after a finished handshake:
// from a key that is not paired it counts as a refusal of the address, like
// a refused key; from a paired peer it does not.
TEST(Admission, BadHelloFromUnpairedKeyCountsAsRefusal) {
  TempDir keys;
  auto stranger = makeIdentity(keys, "stranger");
  auto paired = makeIdentity(keys, "paired");
  Node a("alpha");
  ASSERT_FALSE(a.store().Update([&](config::Config& cfg) {
    cfg.peers.push_back({"paired", paired.fp, "", false, false});
    return Error();
  }));
  a.code();  // lets the stranger's key through the handshake
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"not json", "hello there\n", "json: "},
      {"wrong type", "{\"v\":\"one\"}\n", "cannot unmarshal"},
      {"too deep", std::string(wire::kMaxLine, '[') + "\n", "nested deeper than"},
      {"over long", std::string(wire::kMaxLine + 1, 'x'), "wire: line too long"},
  };
  uint64_t want = 0;
  int seen = 0;
  for (const auto& c : cases) {
    for (const auto* key : {&paired, &stranger}) {
      auto s = wire::ClientTLS(*key, "");
      auto conn = wire::Dial(Context::background(), a.addr(), *s);
      ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().text();
      Task w([&] { (*conn)->writeAll(c.bytes); });
      EXPECT_TRUE(closedByServer(**conn, 20s)) << c.name;
      (*conn)->close();
      w.join();
      if (key == &stranger) ++want;
      ++seen;
      EXPECT_TRUE(waitUntil([&] { return countOf(a.log(), "msg=\"bad hello\"") >= seen; }))
          << c.name;
      EXPECT_EQ(a.d().RefusalCounts().refused, want) << c.name;
    }
    EXPECT_NE(a.log().find(c.err), std::string::npos) << c.name << ": " << a.log();
  }
}

TEST(Admission, StopEndsRunWithConnectionsOpen) {
  auto a = std::make_unique<Node>("alpha");
  auto held = dialTcp(Context::background(), a->addr(), 5s);
  ASSERT_TRUE(held.ok());
  std::string addr = a->addr();
  EXPECT_FALSE(a->stop());
  EXPECT_EQ(a->d().Addr(), "");
  EXPECT_TRUE(a->d().baseCtx().done());
  EXPECT_TRUE(closedByServer(**held, 5s));
  EXPECT_FALSE(dialTcp(Context::background(), addr, 5s).ok()) << "the listener is closed";
}

TEST(Admission, ListenFailureNamesTheAddress) {
  auto busy = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  TempDir dir;
  auto store = config::Store::Open(dir.file("config.json"), "alpha");
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE((*store)->Update([&](config::Config& c) {
    c.listen = (*busy)->addr();
    return Error();
  }));
  auto id = identity::LoadOrCreateReport(dir.path(), "alpha");
  ASSERT_TRUE(id.ok());
  Logger quiet = Logger::discard();
  daemon::Daemon d(**store, id->id, quiet);
  Error e = d.Run(Context::background());
  EXPECT_EQ(e.text(), "listen " + (*busy)->addr() + ": bind: address already in use");
  EXPECT_EQ(d.Addr(), "");
}

// openssl s_client as an independent client.
struct OpensslRun {
  int status;
  std::string out;
};
OpensslRun sClient(const std::string& addr, const std::string& keyDir, const std::string& opts,
                   const std::string& input) {
  std::string cmd = "timeout 20 openssl s_client -connect " + addr + " -cert " + keyDir +
                    "/node.crt -key " + keyDir + "/node.key -ign_eof " + opts + " 2>&1";
  auto r = sh(cmd, input);
  return {r.status, r.out + r.err};
}

TEST(Admission, OpensslClient) {
  if (!haveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  TempDir keys;
  auto paired = makeIdentity(keys, "paired");
  auto stranger = makeIdentity(keys, "stranger");
  Node a("alpha");
  ASSERT_FALSE(a.store().Update([&](config::Config& cfg) {
    cfg.peers.push_back({"paired", paired.fp, "", false, false});
    return Error();
  }));
  const std::string hello = "{\"v\":1,\"op\":\"list\"}\n";

  auto ok = sClient(a.addr(), keys.file("paired"), "-tls1_3 -alpn velcord/1", hello);
  EXPECT_NE(ok.out.find("New, TLSv1.3"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("ALPN protocol: velcord/1"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(R"({"ok":true,"name":"alpha"})"), std::string::npos) << ok.out;

  auto refused = sClient(a.addr(), keys.file("stranger"), "-tls1_3 -alpn velcord/1", hello);
  EXPECT_NE(refused.out.find("alert bad certificate"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("\"ok\""), std::string::npos) << refused.out;

  auto tls12 = sClient(a.addr(), keys.file("paired"), "-tls1_2 -alpn velcord/1", hello);
  EXPECT_NE(tls12.status, 0);
  EXPECT_NE(tls12.out.find("alert protocol version"), std::string::npos) << tls12.out;
  EXPECT_EQ(tls12.out.find("\"ok\""), std::string::npos) << tls12.out;

  auto otherAlpn = sClient(a.addr(), keys.file("paired"), "-tls1_3 -alpn h2", hello);
  EXPECT_NE(otherAlpn.status, 0);
  EXPECT_NE(otherAlpn.out.find("no application protocol"), std::string::npos) << otherAlpn.out;
  EXPECT_EQ(otherAlpn.out.find("\"ok\""), std::string::npos) << otherAlpn.out;
}

// Keys of other types finish the handshake only to read what to do, even
// on a paired-only node with no code shown, and count as refused.
TEST(Admission, OtherKeyTypesReadTheKeyTypeReply) {
  if (!haveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  Node a("alpha");
  TempDir keys;
  const std::string hello = "{\"v\":1,\"op\":\"list\"}\n";
  const std::string want =
      R"({"ok":false,"err":"this node only accepts ECDSA P-256 keys; update velcord on the )"
      R"(connecting machine","name":"alpha"})";
  struct Case {
    const char* name;
    const char* newkey;
  } cases[] = {
      {"ed25519", "-newkey ed25519"},
      {"rsa", "-newkey rsa:2048"},
      {"p384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384"},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    std::string dir = keys.file(c.name);
    auto made = sh("mkdir -p " + dir + " && openssl req -x509 " + c.newkey + " -nodes -keyout " +
                   dir + "/node.key -out " + dir + "/node.crt -subj /CN=old -days 1 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    auto r = sClient(a.addr(), dir, "-tls1_3 -alpn velcord/1", hello);
    EXPECT_NE(r.out.find(want), std::string::npos) << c.name << ": " << r.out;
    EXPECT_TRUE(waitUntil([&] { return a.d().RefusalCounts().refused == refused + 1; })) << c.name;
    ++refused;
  }
  EXPECT_NE(a.log().find("level=WARN msg=\"connection with unsupported key type refused\""),
            std::string::npos)
      << a.log();
}

}  // namespace
}  // namespace vc::testing
