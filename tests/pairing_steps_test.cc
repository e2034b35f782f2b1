// Pairing in two steps between real nodes on loopback: a side that refuses
// leaves nothing on the other, and nodes of either kind still pair.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "pairing/pairing.h"
#include "wire_server.h"

namespace vc::testing {
namespace {

using namespace std::chrono_literals;

// Checks that a node showing a code stores a peer only when the pairing is complete, and that an
// attempt broken off leaves the code usable. Where two full nodes would not stop halfway, one side
// is played by hand: firstStep sends the typing node's first request, and OneServer answers as a
// showing node. The mode in the hello decides the path: empty means stored at once, kConfirmMode
// means the code is held and nothing stored until a second request on the same connection.
const std::string kClash = "a different node is already paired as \"board\" (unpair it first)";

// The first step of a pairing as key sends it; the connection stays open
// for a second one.
struct FirstStep {
  // Null when the TLS setup or the dial failed. While it stays open the showing node can go on
  // waiting; closing it ends the attempt.
  std::unique_ptr<TlsConn> conn;
  wire::Reply reply;
  Error err;
};
// The proof covers both fingerprints, so showFP has to be that of the node at addr. A refused
// request still returns its open connection along with err, so test err before relying on the
// reply.
FirstStep firstStep(const std::string& addr, const identity::Identity& key,
                    const std::string& showFP, const std::string& code, const std::string& mode) {
  FirstStep f;
  auto s = wire::ClientTLS(key, "");
  if (!s) return {nullptr, {}, s.error()};
  auto c = wire::Dial(Context::background(), addr, *s, "");
  if (!c) return {nullptr, {}, c.error()};
  f.conn = std::move(*c);
  wire::Hello h;
  h.Op = "pair";
  h.Name = "typer";
  h.Proof = pairing::Proof(code, "client", showFP, key.fp);
  h.Mode = mode;
  f.err = wire::RequestContext(Context::background(), *f.conn, h, f.reply);
  return f;
}

TEST(PairingSteps, NodesOfOneNameGetLocalNames) {
  Node hub("hub"), first("board"), second("board");
  // hub types the code here, so it is hub that now stores a "board" and will clash with the second
  // one.
  pairNodes(first, hub);
  // Kept in a variable because the same code is used again after the refusal; asking for a new one
  // would not show that the old one survived.
  const std::string code = second.code();
  auto r = hub.d().Pair(Context::background(), second.addr(), code, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kClash);
  // Refused on the typing side: nothing on the showing one, the code works.
  EXPECT_TRUE(second.peers().empty());
  // hub's Pair can return before second has noticed the broken-off attempt, so the reopening is
  // waited for.
  EXPECT_TRUE(waitUntil([&] { return second.d().PairingOpen().first; }));
  EXPECT_TRUE(waitUntil([&] {
    return second.log().find("msg=\"pairing not completed\" peer=hub") != std::string::npos;
  })) << second.log();

  // The last argument is the name hub stores the peer under; second still calls itself "board".
  r = hub.d().Pair(Context::background(), second.addr(), code, false, "board-2");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "board-2");
  auto stored = hub.store().Get().PeerByName("board-2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fp, second.id().fp);
  EXPECT_EQ(hub.store().Get().PeerByName("board")->fp, first.id().fp);
  ASSERT_EQ(second.peers().size(), 1u);
  EXPECT_EQ(second.peers()[0].name, "hub");
  EXPECT_TRUE(second.peers()[0].trusted);
  EXPECT_FALSE(second.d().PairingOpen().first) << "used up now";

  // Refused on the showing side: it already knows another "hub".
  Node otherHub("hub");
  // This needs a fresh code, the previous one being used up. The "peer: " prefix below marks a
  // refusal sent back by second, whereas kClash has none because hub refused by itself.
  r = otherHub.d().Pair(Context::background(), second.addr(), second.code(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "peer: a different node is already paired as \"hub\" (unpair it "
            "first)");
  EXPECT_TRUE(otherHub.peers().empty());
  EXPECT_TRUE(second.d().PairingOpen().first);
  EXPECT_EQ(second.peers().size(), 1u);

  // The error is about the local name although the code is wrong too, so the name is checked
  // first.
  r = hub.d().Pair(Context::background(), second.addr(), "0000-0000-0000", false, "bad name");
  EXPECT_EQ(r.error().text(), "invalid node name \"bad name\"");
}

TEST(PairingSteps, AnOlderTypingNodeIsStoredAtOnce) {
  Node shower("alpha", false);
  TempDir keys;
  auto key = makeIdentity(keys, "typer");
  const std::string code = shower.code();
  auto f = firstStep(shower.addr(), key, shower.id().fp, code, "");
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_TRUE(f.reply.OK);
  // The "server" role goes with a pairing already stored; the waiting case in the next test is
  // proven with kServerWaitsRole instead.
  EXPECT_EQ(f.reply.Proof, pairing::Proof(code, "server", shower.id().fp, key.fp));
  ASSERT_EQ(shower.peers().size(), 1u);
  EXPECT_EQ(shower.peers()[0].name, "typer");
}

TEST(PairingSteps, ATypingNodeThatGoesAwayLeavesTheCodeValid) {
  Node shower("alpha", false);
  TempDir keys;
  auto key = makeIdentity(keys, "typer");
  const std::string code = shower.code();
  auto f = firstStep(shower.addr(), key, shower.id().fp, code, pairing::kConfirmMode);
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.reply.Proof, pairing::Proof(code, pairing::kServerWaitsRole, shower.id().fp, key.fp));
  EXPECT_TRUE(shower.peers().empty());
  EXPECT_FALSE(shower.d().PairingOpen().first) << "held while it waits";
  // Hanging up in place of confirming must release the held code. The showing node notices in its
  // own time, hence the wait.
  f.conn->close();
  ASSERT_TRUE(waitUntil([&] { return shower.d().PairingOpen().first; }));
  EXPECT_TRUE(shower.peers().empty());

  // Something other than the confirmation is no confirmation.
  f = firstStep(shower.addr(), key, shower.id().fp, code, pairing::kConfirmMode);
  ASSERT_FALSE(f.err) << f.err.text();
  wire::Hello other;
  other.Op = "list";
  wire::Reply rep;
  // An Error is true when it holds a failure, so this expects the "list" request to be refused.
  // That the first step passed again with the same code shows it was really released.
  EXPECT_TRUE(wire::RequestContext(Context::background(), *f.conn, other, rep));
  ASSERT_TRUE(waitUntil([&] { return shower.d().PairingOpen().first; }));
  EXPECT_TRUE(shower.peers().empty());
}

TEST(PairingSteps, AnOlderShowingNodeStillPairs) {
  Node typer("bravo");
  TempDir keys;
  auto old = makeIdentity(keys, "old");
  auto code = pairing::NewCode();
  ASSERT_TRUE(code.ok());
  // Filled in by the handler before it replies, so it can be read once Pair has returned; declared
  // ahead of server because the handler refers to it.
  wire::Hello seen;
  // Answers as a node without the second step does: stored, proven, done.
  OneServer server(
      old, [](const std::string&) { return Error(); },
      [&](TlsConn& c, Error hs) {
        if (hs) return;
        if (wire::ReadLine(c, seen)) return;
        wire::Reply r;
        r.OK = true;
        r.Name = "old";
        // Made from the same code and fingerprints the typing node knows, so it can check the
        // proof. The "server" role tells it that no confirmation is expected, and the handler
        // closes after this one reply.
        r.Proof = pairing::Proof(*code, "server", old.fp, typer.id().fp);
        (void)wire::WriteLine(c, r);
        c.close();
      });
  auto r = typer.d().Pair(Context::background(), server.addr(), *code, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "old");
  // The typing node asks for two steps even here; it learns only from the reply that the other
  // side has finished in one.
  EXPECT_EQ(seen.Mode, pairing::kConfirmMode);
  auto stored = typer.store().Get().PeerByName("old");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fp, old.fp);
}

}  // namespace
}  // namespace vc::testing
