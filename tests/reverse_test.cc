// Reverse links between real nodes on loopback: alpha cannot be reached and
// keeps connections waiting at bravo, which lists and attaches alpha's
// devices through them; switching reverse off and unpairing tear it down.
#include <gtest/gtest.h>

#include <atomic>

#include "base/tls.h"
#include "fake_backends.h"
#include "node_fixture.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::FakeClient;
using testing::HoldingHost;
using testing::Node;
using testing::waitUntil;

std::string links(daemon::Daemon& d) {
  std::string s;
  for (const auto& l : d.Links())
    s += l.Peer + " " + l.Direction + " " + std::to_string(l.Waiting) +
         (l.LastError.empty() ? "" : " " + l.LastError) + "\n";
  return s;
}

using testing::shares12;

struct ReverseNodes {
  HoldingHost host;
  FakeClient client;
  // alpha shares and connects out; bravo has the address.
  Node alpha{"alpha", true, &host, daemon::kSessionSlots, nullptr, shares12};
  Node bravo{"bravo", true, nullptr, daemon::kSessionSlots, &client};
  ReverseNodes() {
    auto r = alpha.d().Pair(Context::background(), bravo.addr(), bravo.code(), true);
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
};

TEST(Reverse, WaitingConnectionsServeListAndAttach) {
  ReverseNodes n;
  EXPECT_TRUE(n.bravo.peers().at(0).addr.empty());
  ASSERT_TRUE(waitUntil([&] { return links(n.bravo.d()) == "alpha in 2\n"; }))
      << links(n.bravo.d()) << n.alpha.log();
  EXPECT_TRUE(waitUntil([&] { return links(n.alpha.d()) == "bravo out 2\n"; }))
      << links(n.alpha.d());

  // bravo has no address for alpha, yet lists its devices through a waiting
  // connection; alpha offers a new one at once.
  auto devs = n.bravo.d().RemoteList(Context::background(), "alpha");
  ASSERT_TRUE(devs.ok()) << devs.error().text();
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].BusID, "1-2");
  EXPECT_TRUE(waitUntil([&] { return links(n.bravo.d()) == "alpha in 2\n"; }))
      << links(n.bravo.d());

  ASSERT_FALSE(n.bravo.d().AddAttachment("alpha", "0403:6001"));
  ASSERT_TRUE(waitUntil([&] {
    auto a = n.bravo.d().Attachments();
    return !a.empty() && a[0].State == "attached";
  })) << n.bravo.log();
  EXPECT_TRUE(waitUntil([&] { return n.alpha.d().SessionPeer("1-2") == "bravo"; }))
      << n.alpha.d().SessionPeer("1-2") << "\n"
      << n.alpha.log() << n.bravo.log();
  EXPECT_TRUE(waitUntil([&] { return links(n.bravo.d()) == "alpha in 2\n"; }));

  // Off: alpha's offers end and bravo's row goes; a list now has nothing to
  // take and says how to fix it.
  ASSERT_FALSE(n.alpha.d().SetReverse("BRAVO", false));
  EXPECT_TRUE(waitUntil([&] { return links(n.bravo.d()).empty(); })) << links(n.bravo.d());
  EXPECT_EQ(links(n.alpha.d()), "");
  auto none = n.bravo.d().RemoteList(Context::background(), "alpha");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "alpha is not connected: it has no address here, so it must connect to this node (on "
            "alpha: velcord reverse bravo on)");
}

TEST(Reverse, UnpairTearsDownEverything) {
  ReverseNodes n;
  ASSERT_FALSE(n.bravo.d().AddAttachment("alpha", "1-2"));
  ASSERT_TRUE(waitUntil([&] {
    auto a = n.bravo.d().Attachments();
    return !a.empty() && a[0].State == "attached";
  })) << n.bravo.log();
  // On alpha, a share that names only bravo falls back to nobody.
  ASSERT_TRUE(n.alpha.d().Share("1-2", {"bravo"}).ok());
  ASSERT_TRUE(waitUntil([&] { return links(n.bravo.d()) == "alpha in 2\n"; }));

  ASSERT_FALSE(n.bravo.d().Unpair(Context::background(), "Alpha"));
  EXPECT_TRUE(n.bravo.d().Attachments().empty());
  EXPECT_TRUE(n.bravo.store().Get().attach.empty());
  EXPECT_EQ(links(n.bravo.d()), "");
  // Its waiting connections are closed, so alpha hears of it when it dials
  // again rather than holding connections bravo no longer shows.
  EXPECT_TRUE(waitUntil([&] {
    auto l = n.alpha.d().Links();
    return l.size() == 1 && l[0].Waiting == 0 && !l[0].LastError.empty();
  })) << links(n.alpha.d());

  ASSERT_FALSE(n.alpha.d().Unpair(Context::background(), "bravo"));
  EXPECT_EQ(links(n.alpha.d()), "");
  EXPECT_EQ(n.alpha.store().Get().shares.at(0).allow, std::vector<std::string>{"-"});
  EXPECT_TRUE(waitUntil([&] { return n.alpha.d().SessionPeer("1-2").empty(); }));
}

// Unpaired by the other side, a node offers again only after a long pause;
// pairing again (what the error says to do) ends the pause at once.
TEST(Reverse, PairingAgainOffersAtOnce) {
  HoldingHost host;
  FakeClient client;
  std::atomic<int> longPauses{0};
  Node alpha{
      "alpha", true, &host, daemon::kSessionSlots, nullptr, shares12, [&](daemon::Daemon& d) {
        d.SetAttachWait([&](const Context& ctx, Duration wait) {
          if (wait < 30s) return ctx.waitFor(20ms);
          ++longPauses;
          return ctx.wait();
        });
      }};
  Node bravo{"bravo", true, nullptr, daemon::kSessionSlots, &client};
  auto pair = [&] {
    auto r = alpha.d().Pair(Context::background(), bravo.addr(), bravo.code(), true);
    ASSERT_TRUE(r.ok()) << r.error().text();
  };
  pair();
  ASSERT_TRUE(waitUntil([&] { return links(bravo.d()) == "alpha in 2\n"; })) << links(bravo.d());
  ASSERT_FALSE(bravo.d().Unpair(Context::background(), "alpha"));
  ASSERT_TRUE(waitUntil([&] { return longPauses >= 2; })) << links(alpha.d());
  pair();
  EXPECT_TRUE(waitUntil([&] { return links(bravo.d()) == "alpha in 2\n"; }))
      << links(bravo.d()) << links(alpha.d());
}

TEST(Reverse, SwitchErrorsAndAWrongAddress) {
  ReverseNodes n;
  EXPECT_EQ(n.alpha.d().SetReverse("zed", true).text(), "no paired peer \"zed\"");
  EXPECT_EQ(n.bravo.d().SetReverse("alpha", true).text(),
            "no address for alpha: this node can only connect out to a peer it paired with "
            "('velcord pair HOST CODE --reverse')");

  // A wrong address shows as the out row's error while nothing waits.
  ASSERT_FALSE(n.alpha.store().Update([](config::Config& c) {
    c.peers.at(0).addr = "127.0.0.1:1";
    return Error();
  }));
  ASSERT_FALSE(n.alpha.d().SetReverse("bravo", true));
  EXPECT_TRUE(waitUntil([&] {
    auto l = n.alpha.d().Links();
    return l.size() == 1 && l[0].Waiting == 0 &&
           l[0].LastError.find("127.0.0.1:1") != std::string::npos;
  })) << links(n.alpha.d());
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// An offer made by hand with key; the connection is left waiting in out.
Error offer(const std::string& addr, const identity::Identity& key,
            std::vector<std::unique_ptr<TlsConn>>& out) {
  auto s = wire::ClientTLS(key, "");
  if (!s) return s.error();
  auto c = wire::Dial(Context::background(), addr, *s, "");
  if (!c) return c.error();
  wire::Hello h;
  h.Op = "offer";
  wire::Reply rep;
  Error e = wire::RequestContext(Context::background(), **c, h, rep);
  out.push_back(std::move(*c));
  return e;
}

bool closedByHolder(TlsConn& c) {
  c.setReadDeadline(Clock::now() + 20s);
  char b;
  return c.read(&b, 1).err.is(ErrEOF);
}

TEST(Reverse, WaitingConnectionLimits) {
  testing::TempDir keys;
  std::vector<identity::Identity> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(testing::makeIdentity(keys, "p" + std::to_string(i)));
  Node holder("holder", true, nullptr, daemon::kSessionSlots, nullptr, [&](config::Config& c) {
    for (size_t i = 0; i < ids.size(); ++i)
      c.peers.push_back({"p" + std::to_string(i), ids[i].fp, "", true, false});
  });
  std::vector<std::unique_ptr<TlsConn>> kept;
  // A fifth connection from one peer closes its oldest.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(offer(holder.addr(), ids[0], kept));
  ASSERT_TRUE(waitUntil([&] { return links(holder.d()) == "p0 in 4\n"; })) << links(holder.d());
  ASSERT_FALSE(offer(holder.addr(), ids[0], kept));
  EXPECT_TRUE(closedByHolder(*kept[0]));
  EXPECT_EQ(links(holder.d()), "p0 in 4\n");

  // Sixteen peers keep 64 waiting: a seventeenth peer is refused, while one
  // of the sixteen is still taken (its own list does not count).
  for (int p = 1; p < 16; ++p) {
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(offer(holder.addr(), ids[p], kept)) << p;
  }
  ASSERT_TRUE(waitUntil([&] { return holder.d().Links().size() == 16; }));
  EXPECT_EQ(offer(holder.addr(), ids[16], kept).text(), "peer: too many waiting connections");
  EXPECT_FALSE(offer(holder.addr(), ids[3], kept));

  // The holder says so too: a warning naming the peer, once however often
  // it comes back, and a row for it with what to change.
  const std::string why =
      "this node already holds 64 waiting connections: allow more with 'velcord daemon "
      "--max-waiting 128' (saved)";
  EXPECT_NE(links(holder.d()).find("p16 in 0 " + why + "\n"), std::string::npos)
      << links(holder.d());
  EXPECT_EQ(offer(holder.addr(), ids[16], kept).text(), "peer: too many waiting connections");
  EXPECT_EQ(countOf(holder.log(),
                    "level=WARN msg=\"reverse connection refused: too many waiting "
                    "connections\" peer=p16"),
            1u)
      << holder.log();
  auto r = holder.d().RemoteList(Context::background(), "p16");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "p16 is not connected: " + why);
}

TEST(Reverse, TheSavedLimitOfWaitingConnections) {
  testing::TempDir keys;
  std::vector<identity::Identity> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(testing::makeIdentity(keys, "p" + std::to_string(i)));
  Node holder("holder", true, nullptr, daemon::kSessionSlots, nullptr, [&](config::Config& c) {
    c.maxWaiting = 3;
    for (size_t i = 0; i < ids.size(); ++i)
      c.peers.push_back({"p" + std::to_string(i), ids[i].fp, "", true, false});
  });
  std::vector<std::unique_ptr<TlsConn>> kept;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(offer(holder.addr(), ids[p], kept)) << p;
  }
  ASSERT_TRUE(waitUntil([&] { return links(holder.d()) == "p0 in 2\np1 in 2\n"; }))
      << links(holder.d());
  EXPECT_EQ(offer(holder.addr(), ids[2], kept).text(), "peer: too many waiting connections");
  // A peer that hangs up frees its places; the watch sees it without a
  // thread of its own per connection.
  kept[0]->hardClose();
  kept[1]->hardClose();
  ASSERT_TRUE(waitUntil([&] {
    return links(holder.d()) ==
           "p1 in 2\np2 in 0 this node already "
           "holds 3 waiting connections: allow more "
           "with 'velcord daemon --max-waiting 6' "
           "(saved)\n";
  })) << links(holder.d());
  EXPECT_FALSE(offer(holder.addr(), ids[2], kept));
  EXPECT_TRUE(waitUntil([&] { return links(holder.d()) == "p1 in 2\np2 in 1\n"; }))
      << links(holder.d());
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

TEST(Reverse, TakeoverUsesTheNewestAndChecksTheSwitch) {
  testing::TempDir keys;
  identity::Identity peer = testing::makeIdentity(keys, "p0");
  Node holder("holder", true, nullptr, daemon::kSessionSlots, nullptr, [&](config::Config& c) {
    c.peers.push_back({"p0", peer.fp, "", true, false});
  });
  std::vector<std::unique_ptr<TlsConn>> kept;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(offer(holder.addr(), peer, kept));
  ASSERT_TRUE(waitUntil([&] { return links(holder.d()) == "p0 in 3\n"; }));
  Result<std::vector<wire::RemoteDevice>> got = Error::make("not yet");
  Task lister([&] { got = holder.d().RemoteList(Context::background(), "p0"); });
  // The request arrives on the newest connection.
  wire::Hello h;
  ASSERT_FALSE(wire::ReadLine(*kept[2], h));
  EXPECT_EQ(h.Op, "list");
  wire::Reply rep;
  rep.OK = true;
  rep.Name = "p0";
  wire::RemoteDevice d;
  d.BusID = "9-9";
  rep.Devices.push_back(d);
  ASSERT_FALSE(wire::WriteLine(*kept[2], rep));
  lister.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->at(0).BusID, "9-9");
  EXPECT_EQ(links(holder.d()), "p0 in 2\n");
}

TEST(Reverse, TakeoverAfterTheSwitchWentOffIsRefused) {
  ReverseNodes n;
  ASSERT_TRUE(waitUntil([&] { return links(n.bravo.d()) == "alpha in 2\n"; }));
  // Off in alpha's configuration, with its connections still waiting.
  ASSERT_FALSE(n.alpha.store().Update([](config::Config& c) {
    c.peers.at(0).reverse = false;
    return Error();
  }));
  auto devs = n.bravo.d().RemoteList(Context::background(), "alpha");
  ASSERT_FALSE(devs.ok());
  EXPECT_EQ(devs.error().text(), "peer: this node no longer offers devices to you");
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// A paired holder that takes every waiting connection over at once without
// a request: each offering slot then pauses a second before it offers
// again, rather than dialling as fast as the holder takes.
TEST(Reverse, TakeoverWithoutARequestPausesTheSlot) {
  testing::TempDir keys;
  identity::Identity evil = testing::makeIdentity(keys, "holder");
  auto ln = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  auto tls = wire::ServerTLS(evil);
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  std::atomic<int> offers{0};
  std::vector<std::unique_ptr<TlsConn>> held;  // the holder task's alone
  Task holder([&] {
    for (;;) {
      auto raw = (*ln)->accept();
      if (!raw) return;
      auto c = wire::ServerConn(std::move(*raw), *tls, [](const std::string&) { return Error(); });
      c->setDeadline(Clock::now() + 20s);
      wire::Hello h;
      if (c->handshake(Context::background()) || wire::ReadLine(*c, h) || h.Op != "offer") continue;
      ++offers;
      wire::Reply ok;
      ok.OK = true;
      ok.Name = "holder";
      // The takeover: a message that asks for nothing.
      if (wire::WriteLine(*c, ok) || wire::WriteLine(*c, json::Json{{"v", 1}})) continue;
      held.push_back(std::move(c));
    }
  });

  std::mutex mu;
  std::vector<Duration> pauses;
  HoldingHost host;
  Node alpha(
      "alpha", true, &host, daemon::kSessionSlots, nullptr,
      [&](config::Config& c) {
        testing::shares12(c);
        c.peers.push_back({"holder", evil.fp, (*ln)->addr(), true, true});
      },
      [&](daemon::Daemon& d) {
        d.SetAttachWait([&](const Context& ctx, Duration wait) {
          {
            std::lock_guard lk(mu);
            pauses.push_back(wait);
          }
          return ctx.wait();
        });
      });
  bool paused = waitUntil([&] {
    std::lock_guard lk(mu);
    return pauses.size() == 2;
  });
  int offered = offers.load();
  alpha.stop();
  (*ln)->close();
  holder.join();
  ASSERT_TRUE(paused) << offered << " offers\n" << alpha.log();
  for (Duration p : pauses) EXPECT_GE(p, 1s);
  // One offer per slot, each taken over, then both slots wait.
  EXPECT_EQ(offered, 2) << alpha.log();
}

}  // namespace
}  // namespace vc
