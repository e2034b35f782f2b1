// TLS 1.3 connections that protect their own records, one key schedule per
// direction: both directions at full speed at once, a peer's KeyUpdate, and
// the end of the stream from either side. Plain OpenSSL on a blocking socket
// plays the independent peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "pump/pump.h"
#include "test_tls.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

struct TlsPair {
  std::unique_ptr<TlsConn> client, server;
};

TlsPair handshakenPair() {
  TlsPair t;
  auto p = tcpPair();
  EXPECT_TRUE(p.ok());
  auto cctx = TlsContext::make(testing::nodeTlsConfig(false, "a"));
  auto sctx = TlsContext::make(testing::nodeTlsConfig(true, "b"));
  EXPECT_TRUE(cctx.ok() && sctx.ok());
  t.client = std::make_unique<TlsConn>(std::move(p->first), *cctx);
  t.server = std::make_unique<TlsConn>(std::move(p->second), *sctx);
  Error serr;
  Task s([&] { serr = t.server->handshake(Context::background()); });
  Error cerr = t.client->handshake(Context::background());
  s.join();
  EXPECT_FALSE(cerr) << cerr.text();
  EXPECT_FALSE(serr) << serr.text();
  return t;
}

uint8_t patternAt(size_t i, uint8_t seed) {
  return static_cast<uint8_t>((i % 251) ^ seed);
}

TEST(TlsRecords, BothDirectionsAtFullSpeedCarryEveryByte) {
  constexpr size_t kTotal = 32 << 20;
  TlsPair t = handshakenPair();
  ASSERT_TRUE(t.client->ownRecords());
  ASSERT_TRUE(t.server->ownRecords());
  std::atomic<int> finished{0};
  Error errs[4];
  size_t bad[2] = {SIZE_MAX, SIZE_MAX};
  // Writes of changing sizes, records cut at other places than reads.
  auto writer = [&](Conn& c, uint8_t seed, Error& err) {
    std::vector<uint8_t> buf(200 << 10);
    size_t sent = 0;
    for (size_t step = 1; sent < kTotal && !err; step = step * 7 % buf.size() + 1) {
      size_t n = std::min(step, kTotal - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = patternAt(sent + i, seed);
      err = c.write(buf.data(), n).err;
      sent += n;
    }
    ++finished;
  };
  auto reader = [&](Conn& c, uint8_t seed, size_t& firstBad, Error& err) {
    std::vector<uint8_t> buf(96 << 10);
    size_t got = 0;
    for (size_t ask = 5; got < kTotal; ask = ask * 13 % buf.size() + 1) {
      IoResult r = c.read(buf.data(), ask);
      for (size_t i = 0; i < r.n && firstBad == SIZE_MAX; ++i)
        if (buf[i] != patternAt(got + i, seed)) firstBad = got + i;
      got += r.n;
      if ((err = r.err)) break;
    }
    ++finished;
  };
  {
    Task wa([&] { writer(*t.client, 1, errs[0]); });
    Task wb([&] { writer(*t.server, 2, errs[1]); });
    Task ra([&] { reader(*t.server, 1, bad[0], errs[2]); });
    Task rb([&] { reader(*t.client, 2, bad[1], errs[3]); });
    bool done = testing::waitUntil([&] { return finished == 4; }, 120s);
    EXPECT_TRUE(done) << "the link stopped moving";
    if (!done) {
      t.client->hardClose();
      t.server->hardClose();
    }
  }
  for (const Error& e : errs) EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(bad[0], SIZE_MAX) << "client to server: first wrong byte";
  EXPECT_EQ(bad[1], SIZE_MAX) << "server to client: first wrong byte";
  // Both ends count the same records each way (what a hand-over of the
  // keys needs as the next sequence number).
  EXPECT_GT(t.client->sendKeys().seq(), kTotal / tls13::kMaxPlain);
  EXPECT_EQ(t.client->sendKeys().seq(), t.server->recvKeys().seq());
  EXPECT_EQ(t.server->sendKeys().seq(), t.client->recvKeys().seq());
}

// A TLS 1.3 server in plain OpenSSL on a blocking socket, counting the
// KeyUpdate messages it receives.
struct OpenSslPeer {
  ConnPtr sock;  // owns the descriptor
  std::shared_ptr<TlsContext> ctx;
  SSL* ssl = nullptr;
  int keyUpdatesIn = 0;

  ~OpenSslPeer() {
    if (ssl) SSL_free(ssl);
  }

  static void onMessage(int writeP, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    if (!writeP && type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE)
      ++static_cast<OpenSslPeer*>(arg)->keyUpdatesIn;
  }

  void setUp(ConnPtr s) {
    sock = std::move(s);
    int fd = sock->fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto c = TlsContext::make(testing::nodeTlsConfig(true, "peer"));
    ASSERT_TRUE(c.ok());
    ctx = *c;
    ssl = SSL_new(ctx->raw());
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_msg_callback(ssl, onMessage);
    SSL_set_msg_callback_arg(ssl, this);
    SSL_set_fd(ssl, fd);
  }

  std::string read(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      size_t k = 0;
      if (SSL_read_ex(ssl, s.data() + got, n - got, &k) != 1) break;
      got += k;
    }
    s.resize(got);
    return s;
  }
  bool write(const std::string& s) {
    size_t k = 0;
    return SSL_write_ex(ssl, s.data(), s.size(), &k) == 1 && k == s.size();
  }
};

// A client of ours against the OpenSSL server, handshake done.
struct WithPeer {
  OpenSslPeer peer;
  std::unique_ptr<TlsConn> conn;

  WithPeer() {
    auto p = tcpPair();
    EXPECT_TRUE(p.ok());
    peer.setUp(std::move(p->second));
    auto cctx = TlsContext::make(testing::nodeTlsConfig(false, "a"));
    EXPECT_TRUE(cctx.ok());
    conn = std::make_unique<TlsConn>(std::move(p->first), *cctx);
    int accepted = 0;
    Task s([&] { accepted = SSL_accept(peer.ssl); });
    Error e = conn->handshake(Context::background());
    s.join();
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(conn->ownRecords());
  }

  std::string readOurs(size_t n) {
    std::string s(n, '\0');
    Error e = conn->readFull(s.data(), n);
    EXPECT_FALSE(e) << e.text();
    return s;
  }
};

TEST(TlsRecords, PeerKeyUpdateIsFollowed) {
  struct Case {
    const char* name;
    int type;
    int oursExpected;  // KeyUpdates of ours the peer sees over three rounds
  } cases[] = {
      {"update requested", SSL_KEY_UPDATE_REQUESTED, 3},
      {"update not requested", SSL_KEY_UPDATE_NOT_REQUESTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithPeer w;
    for (int i = 0; i < 3; ++i) {
      std::string ping = "ping " + std::to_string(i);
      std::string pong = "pong " + std::to_string(i);
      // Both ways before the update, then both ways after it.
      ASSERT_TRUE(w.peer.write(ping));
      EXPECT_EQ(w.readOurs(ping.size()), ping);
      ASSERT_EQ(SSL_key_update(w.peer.ssl, c.type), 1);
      ASSERT_TRUE(w.peer.write(ping));
      EXPECT_EQ(w.readOurs(ping.size()), ping);
      ASSERT_FALSE(w.conn->write(pong.data(), pong.size()).err);
      EXPECT_EQ(w.peer.read(pong.size()), pong);
    }
    EXPECT_EQ(w.peer.keyUpdatesIn, c.oursExpected);
  }
}

// The kernel could neither send the KeyUpdate a peer asked for nor know
// keys that changed: a hand-off waits until ours has gone, and then takes
// the current keys with their own record counts.
TEST(TlsRecords, HandOffWaitsForAKeyUpdateOwed) {
  WithPeer w;
  ASSERT_TRUE(w.peer.write("ping"));
  EXPECT_EQ(w.readOurs(4), "ping");
  EXPECT_FALSE(w.conn->canHandOff());
  const std::vector<uint8_t> before = w.conn->sendKeys().secret();
  ASSERT_EQ(SSL_key_update(w.peer.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
  ASSERT_TRUE(w.peer.write("ping"));
  EXPECT_EQ(w.readOurs(4), "ping");
  EXPECT_TRUE(w.conn->canHandOff());
  EXPECT_EQ(w.conn->recvKeys().seq(), 1u);  // one record under the new keys
  ASSERT_FALSE(w.conn->write("pong", 4).err);
  EXPECT_EQ(w.peer.read(4), "pong");
  EXPECT_FALSE(w.conn->canHandOff());
  EXPECT_NE(w.conn->sendKeys().secret(), before);
  EXPECT_EQ(w.conn->sendKeys().seq(), 1u);
  EXPECT_EQ(w.peer.keyUpdatesIn, 1);
}

// Our close_notify is one OpenSSL reads as the orderly end, and its own
// reads as ours.
TEST(TlsRecords, CloseNotifyBothWaysWithOpenSsl) {
  {
    WithPeer w;
    ASSERT_TRUE(w.peer.write("last"));
    ASSERT_EQ(SSL_shutdown(w.peer.ssl), 0);  // sent ours, theirs not yet read
    EXPECT_EQ(w.readOurs(4), "last");
    char b[8];
    EXPECT_TRUE(w.conn->read(b, sizeof b).err.same(ErrEOF));
    EXPECT_TRUE(w.conn->read(b, sizeof b).err.same(ErrEOF)) << "the end stays the end";
  }
  {
    WithPeer w;
    ASSERT_FALSE(w.conn->write("bye", 3).err);
    ASSERT_FALSE(w.conn->closeWrite());
    EXPECT_EQ(w.peer.read(3), "bye");
    char b[8];
    size_t k = 0;
    EXPECT_EQ(SSL_read_ex(w.peer.ssl, b, sizeof b, &k), 0);
    EXPECT_EQ(SSL_get_error(w.peer.ssl, 0), SSL_ERROR_ZERO_RETURN);
  }
}

// The end of the stream from either side of a joint between a TLS link and
// a plain connection, with and without a closing alert: the pump ends
// without an error, everything sent before the end arrived, and the
// counters say so.
TEST(TlsRecords, PumpEndsCleanlyWhicheverSideEnds) {
  struct Case {
    const char* name;
    bool tlsSideEnds;
    bool alert;
  } cases[] = {
      {"tls side, close_notify", true, true},
      {"tls side, bare end", true, false},
      {"plain side", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair t = handshakenPair();
    auto p = tcpPair();
    ASSERT_TRUE(p.ok());
    ConnPtr outer = std::move(p->first), inner = std::move(p->second);
    pump::Stats st;
    Error pumpErr;
    std::atomic<bool> ran{false};
    const std::string payload(300 << 10, 'q');
    {
      Task pumpTask([&] {
        pumpErr = pump::Run(*t.server, *inner, &st);
        ran = true;
      });
      Conn& from = c.tlsSideEnds ? static_cast<Conn&>(*t.client) : *outer;
      Conn& to = c.tlsSideEnds ? *outer : static_cast<Conn&>(*t.client);
      ASSERT_FALSE(from.write(payload.data(), payload.size()).err);
      std::string got(payload.size(), '\0');
      EXPECT_FALSE(to.readFull(got.data(), got.size()));
      EXPECT_EQ(got, payload);
      if (c.tlsSideEnds && !c.alert)
        t.client->hardClose();
      else
        from.close();
      EXPECT_TRUE(testing::waitUntil([&] { return ran.load(); }, 20s));
      if (!ran) {
        t.server->hardClose();
        inner->close();
      }
    }
    EXPECT_FALSE(pumpErr) << pumpErr.text();
    EXPECT_EQ(c.tlsSideEnds ? st.AtoB.load() : st.BtoA.load(),
              static_cast<int64_t>(payload.size()));
  }
}

}  // namespace
}  // namespace vc
