// Pairing between real nodes on loopback.
#include <gtest/gtest.h>

#include "base/spawn.h"
#include "node_fixture.h"
#include "pairing/pairing.h"

namespace vc::testing {
namespace {

using namespace std::chrono_literals;

const std::string kNotAccepting =
    "the other node is not accepting pairing now: show a new pairing code on it and try again (a "
    "code works once, for 10 minutes)";

std::optional<config::Peer> findPeer(const std::vector<config::Peer>& ps, const std::string& fp) {
  for (const auto& p : ps)
    if (p.fp == fp) return p;
  return std::nullopt;
}

TEST(PairingLink, BothDirectionsWithAndWithoutPairedOnly) {
  for (bool pairedOnly : {true, false}) {
    SCOPED_TRACE(pairedOnly ? "paired only" : "open");
    Node a("alpha", pairedOnly), b("bravo", pairedOnly);

    // b types the code that a shows.
    auto name = b.d().Pair(Context::background(), a.addr(), a.code(), false);
    ASSERT_TRUE(name.ok()) << name.error().text();
    EXPECT_EQ(*name, "alpha");
    ASSERT_EQ(a.peers().size(), 1u);
    auto onA = findPeer(a.peers(), b.id().fp);
    ASSERT_TRUE(onA);
    EXPECT_EQ(onA->name, "bravo");
    EXPECT_TRUE(onA->trusted);
    EXPECT_EQ(onA->addr, "");
    auto onB = findPeer(b.peers(), a.id().fp);
    ASSERT_TRUE(onB);
    EXPECT_EQ(onB->name, "alpha");
    EXPECT_EQ(onB->addr, a.addr());
    EXPECT_FALSE(onB->trusted);
    EXPECT_FALSE(onB->reverse);
    EXPECT_FALSE(a.d().PairingOpen().first) << "the code is used up";
    EXPECT_NE(a.log().find("level=INFO msg=paired peer=bravo"), std::string::npos) << a.log();

    // Now paired, b's requests pass a's admission and reach the dispatcher.
    wire::Reply r;
    Error e = ask(a.addr(), b.id(), "bogus", &r);
    EXPECT_EQ(e.text(), "peer: unknown op bogus");
    EXPECT_EQ(r.Name, "alpha");

    // The other way round, with reverse: a stores b with its address, and
    // the record it had is updated rather than doubled.
    name = a.d().Pair(Context::background(), b.addr(), b.code(), true);
    ASSERT_TRUE(name.ok()) << name.error().text();
    ASSERT_EQ(a.peers().size(), 1u);
    onA = findPeer(a.peers(), b.id().fp);
    EXPECT_EQ(onA->addr, b.addr());
    EXPECT_TRUE(onA->trusted);
    EXPECT_TRUE(onA->reverse);
    ASSERT_EQ(b.peers().size(), 1u);
    onB = findPeer(b.peers(), a.id().fp);
    EXPECT_TRUE(onB->trusted) << "the showing node trusts the peer";
    EXPECT_EQ(onB->addr, a.addr()) << "other fields stay";
  }
}

TEST(PairingLink, WrongAndBadCodes) {
  Node a("alpha"), b("bravo"), c("charlie");
  std::string code = a.code();
  std::string wrong = pairing::Normalize(code)[0] == '0' ? "1111-1111-1111" : "0000-0000-0000";

  // Not a code at all: refused before any connection.
  for (const char* bad : {"ABCD-EFGH-JKMU", "ABCD-EFGH-JKM", "ABCD-EFGH-JKMNP"}) {
    auto r = b.d().Pair(Context::background(), a.addr(), bad, false);
    EXPECT_EQ(r.error().text(), "that does not look like a pairing code (expected XXXX-XXXX-XXXX)");
  }
  EXPECT_EQ(a.log().find("tls handshake"), std::string::npos);

  // Three wrong codes from b's address; the fourth try fails even with the
  // right code, while c, from another address, still pairs.
  b.d().SetDialSource("127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    auto r = b.d().Pair(Context::background(), a.addr(), wrong, false);
    EXPECT_EQ(r.error().text(), "peer: pairing code does not match");
  }
  auto r = b.d().Pair(Context::background(), a.addr(), code, false);
  EXPECT_EQ(r.error().text(), "peer: too many wrong pairing attempts from this address");
  EXPECT_TRUE(a.peers().empty());
  EXPECT_TRUE(b.peers().empty());
  // Typed in lower case with spaces: the same code.
  std::string typed = code;
  for (char& ch : typed) ch = ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
  c.d().SetDialSource("127.0.0.3");
  r = c.d().Pair(Context::background(), a.addr(), typed, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(a.peers().size(), 1u);
  // The refusals were warned about once, the rest held back at DEBUG.
  EXPECT_NE(a.log().find("level=WARN msg=\"pairing refused\""), std::string::npos) << a.log();
  EXPECT_NE(a.log().find("level=DEBUG msg=\"pairing refused\""), std::string::npos);

  // The used code: with paired-only on the handshake already refuses b.
  r = b.d().Pair(Context::background(), a.addr(), code, false);
  EXPECT_EQ(r.error().text(), kNotAccepting);
  // With paired-only off the node itself answers.
  ASSERT_FALSE(a.d().SetPairedOnly(false));
  r = b.d().Pair(Context::background(), a.addr(), code, false);
  EXPECT_EQ(r.error().text(),
            "peer: no active pairing code (run 'velcord pair-code' on the server)");
  EXPECT_EQ(a.peers().size(), 1u);
  EXPECT_TRUE(b.peers().empty());

  // Tries that keep getting refused get the address blocked for a while; the
  // text then says so rather than only blaming another program.
  ASSERT_FALSE(a.d().SetPairedOnly(true));
  b.d().SetDialSource("127.0.0.6");
  std::string last;
  for (int i = 0; i < 10 && last.find("turns this machine away") == std::string::npos; ++i)
    last = b.d().Pair(Context::background(), a.addr(), code, false).error().text();
  EXPECT_EQ(last, a.addr() +
                      " is busy (too many connections from this address at once): it closed the "
                      "connection before the encrypted handshake; try again in a minute. If it "
                      "lasts, that node turns this machine away after repeated refused attempts, "
                      "or another program listens there ('velcord status' on that machine shows "
                      "the port)");
}

TEST(PairingLink, ExpiredCode) {
  Node a("alpha", false), b("bravo");
  std::string code = a.code();
  a.clock.advance(10min + 1s);
  EXPECT_FALSE(a.d().PairingOpen().first);
  auto r = b.d().Pair(Context::background(), a.addr(), code, false);
  EXPECT_EQ(r.error().text(),
            "peer: no active pairing code (run 'velcord pair-code' on the server)");
  EXPECT_TRUE(a.peers().empty());
  EXPECT_TRUE(b.peers().empty());
}

TEST(PairingLink, NameHeldByAnotherKey) {
  Node a("alpha"), b("bravo"), b2("bravo");
  ASSERT_TRUE(b.d().Pair(Context::background(), a.addr(), a.code(), false).ok());
  auto r = b2.d().Pair(Context::background(), a.addr(), a.code(), false);
  EXPECT_EQ(r.error().text(),
            "peer: a different node is already paired as \"bravo\" (unpair it first)");
  EXPECT_EQ(a.peers().size(), 1u);
  EXPECT_TRUE(b2.peers().empty());
}

// A machine in the middle that terminates TLS with its own key.
class Relay {
 public:
  // Forward: pass the typing node's hello on to target with the relay's
  // key; OwnProof: answer by itself; Garbled: answer with a line that is no
  // reply.
  enum Answer { Forward, OwnProof, Garbled };
  Relay(const identity::Identity& key, const std::string& target, Answer answer) {
    auto l = listenTcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    ln_ = std::move(*l);
    auto tls = wire::ServerTLS(key);
    EXPECT_TRUE(tls.ok());
    task_ = Task([this, key, target, answer, tls = *tls] {
      auto raw = ln_->accept();
      if (!raw) return;
      auto in = wire::ServerConn(std::move(*raw), tls, [](const std::string&) { return Error(); });
      if (in->handshake(Context::background())) return;
      wire::Hello h;
      if (wire::ReadLine(*in, h)) return;
      wire::Reply rep;
      if (answer == Garbled) {
        in->write("<html>\n", 7);
        in->close();
        return;
      }
      if (answer == Forward) {
        auto s = wire::ClientTLS(key, "");
        auto out = wire::Dial(Context::background(), target, *s);
        if (!out) return;
        wire::RequestContext(Context::background(), **out, h, rep);
      } else {
        rep.OK = true;
        rep.Name = "alpha";
        rep.Proof = std::string(64, '0');
      }
      wire::WriteLine(*in, rep);
      in->close();
    });
  }
  ~Relay() {
    ln_->close();
    task_.join();
  }
  std::string addr() const { return ln_->addr(); }

 private:
  ListenerPtr ln_;
  Task task_;
};

TEST(PairingLink, ARelayCannotPassAPairingOn) {
  TempDir keys;
  auto relayKey = makeIdentity(keys, "relay");
  {
    Node a("alpha"), b("bravo");
    Relay relay(relayKey, a.addr(), Relay::Forward);
    auto r = b.d().Pair(Context::background(), relay.addr(), a.code(), false);
    EXPECT_EQ(r.error().text(), "peer: pairing code does not match");
    EXPECT_TRUE(a.peers().empty());
    EXPECT_TRUE(b.peers().empty());
  }
  {
    Node a("alpha"), b("bravo");
    Relay relay(relayKey, a.addr(), Relay::OwnProof);
    auto r = b.d().Pair(Context::background(), relay.addr(), a.code(), false);
    EXPECT_EQ(r.error().text(),
              "server could not prove it knows the code: possible interception, not paired");
    EXPECT_TRUE(a.peers().empty());
    EXPECT_TRUE(b.peers().empty());
  }
  {
    // What went wrong says where it came from.
    Node b("bravo");
    Relay relay(relayKey, "", Relay::Garbled);
    auto r = b.d().Pair(Context::background(), relay.addr(), "ABCD-EFGH-JKLM", false);
    EXPECT_EQ(r.error().text().rfind("pairing request to " + relay.addr() + ": json: ", 0), 0u)
        << r.error().text();
    EXPECT_TRUE(b.peers().empty());
  }
}

TEST(PairingLink, AddressWithoutPort) {
  using daemon::pairAddress;
  EXPECT_EQ(pairAddress("nas.local").value(), "nas.local:3241");
  EXPECT_EQ(pairAddress("192.0.2.1").value(), "192.0.2.1:3241");
  EXPECT_EQ(pairAddress("fd00::1").value(), "[fd00::1]:3241");
  EXPECT_EQ(pairAddress("[fd00::1]").value(), "[fd00::1]:3241");
  EXPECT_EQ(pairAddress("[fd00::1]:4000").value(), "[fd00::1]:4000");
  EXPECT_EQ(pairAddress("nas.local:4000").value(), "nas.local:4000");
}

}  // namespace
}  // namespace vc::testing
