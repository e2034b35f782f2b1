// Serial attachments against the stand-in board: port choice and storage,
// raw and RFC 2217 clients, takeover, the watcher and the end.
#include "fake_backends.h"
#include "serial_fixture.h"
#include "usbip/usbip.h"

namespace vc::testing {
namespace {

using namespace std::string_literals;
using backend::Attached;

TEST_F(SerialTest, FirstFreePortsAreStoredAndKeptAfterRestart) {
  addAttachment("1-1");
  addAttachment("303a:1001");
  // A port held by another program is passed over.
  auto other = listenTcp(at(0));
  ASSERT_TRUE(other);
  {
    auto a = attach("1-1");
    auto b = attach("303a:1001");
    EXPECT_EQ(portOf(*a), at(1));
    EXPECT_EQ(portOf(*b), at(2));
    EXPECT_EQ(storedListen(node_->store(), "1-1"), at(1));
    EXPECT_EQ(storedListen(node_->store(), "303a:1001"), at(2));
    a->Detach();
    b->Detach();
  }
  (*other)->close();

  // A fresh node on the same state, attaching in the other order, gets the
  // stored ports although a lower one is free now.
  auto store = config::Store::Open(node_->dir() + "/config.json", "desk");
  ASSERT_TRUE(store);
  LogBuffer log;
  daemon::Daemon again(**store, node_->id(), log.logger());
  again.SetSerialSettings(settings_);
  auto b = again.serialAttach(attempt_, "board", "303a:1001", "1-1");
  auto a = again.serialAttach(attempt_, "board", "1-1", "1-1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(portOf(**a), at(1));
  EXPECT_EQ(portOf(**b), at(2));
}

TEST_F(SerialTest, ListenFailuresAreTheAttemptsError) {
  auto held = listenTcp(at(0));
  ASSERT_TRUE(held);
  auto direct = listenTcp(at(0));
  ASSERT_FALSE(direct);

  // A configured address that is taken: every attempt fails with the listen
  // error and no other port is tried.
  addAttachment("1-1", at(0));
  for (int i = 0; i < 2; i++) {
    auto a = node_->d().serialAttach(attempt_, "board", "1-1", "1-1");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "listen " + at(0) + ": " + direct.error().text());
  }
  EXPECT_EQ(storedListen(node_->store(), "1-1"), at(0));
  EXPECT_TRUE(bool(listenTcp(at(1)))) << "another port was taken";

  // No port free in the range.
  auto s = settings_;
  s.firstPort = s.lastPort = base_;
  node_->d().SetSerialSettings(s);
  auto b = node_->d().serialAttach(attempt_, "board", "2-1", "2-1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), strprintf("no free local port from %d to %d", base_, base_));
}

// What the client sends first decides the mode announced to the board, and
// that first byte reaches the board before anything else.
TEST_F(SerialTest, ClientKindIsSniffedAndTheFirstByteForwarded) {
  struct Case {
    std::string name;
    std::string send;  // empty: stays silent
    std::string mode;
    std::string answer;  // what the client then reads
  };
  const std::string banner = "ESP-ROM:esp32\r\n";
  const Case cases[] = {
      {"telnet", "\xFF\xFB\x2C"s, "rfc2217", "\xFF\xFD\x2C"s},
      {"data", "hello \xFF there"s, "raw", "hello \xFF there"s},
      {"silent", "", "raw", ""},
  };
  auto a = attach();
  Script s = board_->script();
  s.banner = banner;
  board_->setScript(s);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(portOf(*a));
    if (!c.send.empty()) {
      ASSERT_FALSE(conn->writeAll(c.send));
    }
    n++;
    ASSERT_TRUE(waitUntil([&] { return board_->sessions().size() == n; }));
    auto ss = board_->sessions().back();
    EXPECT_EQ(ss.mode, c.mode);
    EXPECT_EQ(readN(*conn, banner.size()), banner);
    if (c.send.empty()) {
      // Silent past the sniff time: raw, and data flows unchanged after.
      const std::string late = "late\xFF\x00 data"s;
      ASSERT_FALSE(conn->writeAll(late));
      EXPECT_EQ(readN(*conn, late.size()), late);
      EXPECT_EQ(board_->sessions().back().first, late);
    } else {
      EXPECT_EQ(readN(*conn, c.answer.size()), c.answer);
      EXPECT_EQ(board_->sessions().back().first, c.send);
    }
  }
  EXPECT_NE(node_->log().find("serial port in use"), std::string::npos);
}

TEST_F(SerialTest, NewClientTakesThePortOver) {
  auto a = attach();
  auto first = connect(portOf(*a));
  ASSERT_FALSE(first->writeAll("one"));
  ASSERT_EQ(readN(*first, 3), "one");

  auto second = connect(portOf(*a));
  ASSERT_FALSE(second->writeAll("two"));
  EXPECT_EQ(readN(*second, 3), "two");
  EXPECT_TRUE(closedByPeer(*first));
  // The first client's tunnel is gone too.
  EXPECT_TRUE(waitUntil([&] { return board_->openStreams() == 1; }));
  EXPECT_FALSE(a->Done().done());
}

// A client that ends its sending side (a piped file) gets the board's whole
// answer, and the board gets everything it sent.
TEST_F(SerialTest, ClientThatEndsItsSendingGetsTheWholeAnswer) {
  auto a = attach();
  std::string data;
  for (int i = 0; data.size() < 3'000'000; i++) data += static_cast<char>('A' + i % 26);
  auto client = connect(portOf(*a));
  Task send([&] {
    EXPECT_FALSE(client->writeAll(data));
    EXPECT_FALSE(static_cast<SocketConn&>(*client).closeWrite());
  });
  std::string got;
  client->setReadDeadline(Clock::now() + std::chrono::seconds(60));
  char buf[65536];
  for (;;) {
    IoResult r = client->read(buf, sizeof buf);
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(r.err.is(ErrEOF)) << r.err.text();
      break;
    }
  }
  send.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(waitUntil([&] { return board_->openStreams() == 0; }));
  EXPECT_FALSE(a->Done().done());
}

// A client taken over while its tunnel is still being set up gives up at
// once: clients coming and going in turn while the board is slow do not
// pile up connections to it.
TEST_F(SerialTest, TakenOverClientStopsDialling) {
  // The board's address now answers TCP and nothing else.
  auto silent = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::mutex mu;
  std::vector<ConnPtr> dials;
  Task accept([&] {
    for (;;) {
      auto c = (*silent)->accept();
      if (!c) return;
      std::lock_guard lk(mu);
      dials.push_back(std::move(*c));
    }
  });
  ASSERT_FALSE(node_->store().Update([&](config::Config& c) {
    for (auto& p : c.peers) p.addr = (*silent)->addr();
    return Error();
  }));
  auto a = attach();
  std::vector<ConnPtr> clients;
  const size_t kClients = 4;
  for (size_t i = 0; i < kClients; i++) {
    clients.push_back(connect(portOf(*a)));
    ASSERT_FALSE(clients.back()->writeAll("x"));
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lk(mu);
      return dials.size() == i + 1;
    }));
  }
  // Every dial but the newest client's is closed by the node; the newest
  // is still waiting for the board.
  auto closed = [&](Conn& c) {
    c.setReadDeadline(Clock::now() + std::chrono::milliseconds(1));
    char b[512];
    for (;;) {
      IoResult r = c.read(b, sizeof b);
      if (r.err) return !r.err.is(ErrTimeout);
    }
  };
  EXPECT_TRUE(waitUntil(
      [&] {
        std::lock_guard lk(mu);
        for (size_t i = 0; i + 1 < kClients; i++)
          if (!closed(*dials[i])) return false;
        return true;
      },
      std::chrono::seconds(10)));  // well before the handshake's own limit
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(closed(*dials.back()));
  }
  (*silent)->close();
  accept.join();
}

TEST_F(SerialTest, WatcherEndsTheAttachmentWhenTheDeviceChanges) {
  struct Case {
    std::string name;
    std::string spec;
    std::function<void(Script&)> change;
    std::string err;
  };
  // A device named by bus id cannot be seen moving; by vid:pid it can.
  const Case cases[] = {
      {"usbip", "1-1", [](Script& s) { s.mode = ""; }, "the device is shared over USB/IP now"},
      {"moved", "303a:1001", [](Script& s) { s.busid = "1-4"; }, "the device moved to 1-4"},
      // The board's words reach terminals without their control codes.
      {"moved, odd id", "303a:1001", [](Script& s) { s.busid = "1-4\x1b[2J"; },
       "the device moved to 1-4\\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_->setScript(Script{});
    auto a = attach(c.spec, "1-1");
    // A pass with the device unchanged leaves the attachment alone.
    ticker_.tickAndWait(a->Done());
    EXPECT_FALSE(a->Done().done());

    // While a client uses the device, passes are skipped.
    auto client = connect(portOf(*a));
    ASSERT_FALSE(client->writeAll("x"));
    ASSERT_EQ(readN(*client, 1), "x");
    Script s = board_->script();
    c.change(s);
    board_->setScript(s);
    ticker_.tickAndWait(a->Done());
    EXPECT_FALSE(a->Done().done());
    client->close();

    // Once the client is gone, a pass sees the change.
    EXPECT_TRUE(waitUntil([&] {
      ticker_.tickAndWait(a->Done());
      return a->Done().done();
    }));
    EXPECT_EQ(a->Err().text(), c.err);
    // The port is closed with it.
    EXPECT_FALSE(dialTcp(Context::background(), portOf(*a), std::chrono::seconds(5)));
  }
}

// A refusal that says the device is gone or shared over USB/IP ends the
// attachment; any other refusal only ends that client.
TEST_F(SerialTest, BoardRefusals) {
  struct Case {
    std::string refuse;
    bool ends;
  };
  const Case cases[] = {
      {"this device is shared over USB/IP", true},
      {"no such device 1-1", true},
      {"the line is busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    Script s;
    s.refuse = c.refuse;
    board_->setScript(s);
    auto a = attach();
    auto client = connect(portOf(*a));
    ASSERT_FALSE(client->writeAll("x"));
    EXPECT_TRUE(closedByPeer(*client));
    // The client is closed before the end is signalled; a refusal that
    // does not end the attachment has been handled by then.
    if (c.ends) {
      EXPECT_TRUE(a->Done().waitFor(std::chrono::seconds(20)));
    } else {
      EXPECT_FALSE(a->Done().done());
    }
    if (c.ends) {
      EXPECT_NE(a->Err().text().find(c.refuse), std::string::npos) << a->Err().text();
    }
    EXPECT_NE(node_->log().find("serial port: refused"), std::string::npos);
    a->Detach();
  }
}

TEST_F(SerialTest, UnreachableBoardClosesOnlyTheClient) {
  auto a = attach();
  board_->stop();
  auto client = connect(portOf(*a));
  // Bytes the node has not read when it gives up must not turn the end
  // into a reset.
  ASSERT_FALSE(client->writeAll("hi"));
  client->setReadDeadline(Clock::now() + std::chrono::seconds(20));
  char b;
  IoResult r = client->read(&b, 1);
  EXPECT_TRUE(r.err.is(ErrEOF)) << r.err.text();
  EXPECT_FALSE(a->Done().done());
  EXPECT_TRUE(waitUntil([&] {
    return node_->log().find("serial port: cannot reach the peer") != std::string::npos;
  }));
}

// Detaching, or the attempt's token firing, closes the port and the client
// and leaves no error.
TEST_F(SerialTest, EndingClosesListenerAndClient) {
  for (bool viaToken : {false, true}) {
    SCOPED_TRACE(viaToken ? "token" : "detach");
    attempt_ = Context::background().child();
    auto a = attach();
    const std::string addr = portOf(*a);
    auto client = connect(addr);
    ASSERT_FALSE(client->writeAll("hi"));
    ASSERT_EQ(readN(*client, 2), "hi");
    if (viaToken) {
      attempt_.cancel();
      EXPECT_TRUE(a->Done().waitFor(std::chrono::seconds(20)));
    } else {
      EXPECT_FALSE(a->Detach());
      EXPECT_TRUE(a->Done().done());
    }
    EXPECT_FALSE(a->Err());
    EXPECT_TRUE(closedByPeer(*client));
    EXPECT_FALSE(dialTcp(Context::background(), addr, std::chrono::seconds(5)));
    EXPECT_TRUE(waitUntil([&] { return board_->openStreams() == 0; }));
  }
}

// The whole road through the attachment loop: the watcher sees the device
// shared over USB/IP, the loop reports the loss with that text, and its next
// attempt, 1 s later, attaches the device through the USB/IP client backend,
// whose import request reaches the USB/IP host behind the board.
TEST(SerialLoop, DeviceSharedOverUsbipIsAttachedThroughUsbip) {
  auto usbipHost = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(usbipHost);
  TempDir boardDir;
  auto board = Board::Start(boardDir.path(), "board", "127.0.0.1:0", (*usbipHost)->addr());
  ASSERT_TRUE(board) << board.error().text();
  FakeClient client;
  Ticker ticker;
  WaitLog waits;
  const int base = freePortRange(2);
  Node node("desk", true, nullptr, daemon::kSessionSlots, &client, {}, [&](daemon::Daemon& d) {
    daemon::Daemon::SerialSettings s;
    s.firstPort = base;
    s.lastPort = base + 1;
    s.watchTick = ticker.fn();
    d.SetSerialSettings(s);
    d.SetAttachWait(waits.fn());
  });
  auto code = (*board)->issueCode();
  ASSERT_TRUE(code);
  ASSERT_TRUE(node.d().Pair(Context::background(), (*board)->addr(), *code, false));
  auto row = [&]() -> api::AttachmentStatus {
    for (auto& a : node.d().Attachments())
      if (a.Device == "1-1") return a;
    return {};
  };

  ASSERT_FALSE(node.d().AddAttachment("board", "1-1"));
  ASSERT_TRUE(waitUntil([&] { return row().State == "attached"; })) << node.log();
  EXPECT_EQ(row().Where, strprintf("serial port tcp://127.0.0.1:%d (also rfc2217://)", base));

  Script s = (*board)->script();
  s.mode = "usbip";
  (*board)->setScript(s);
  ticker.tick();
  ASSERT_TRUE(waitUntil([&] {
    return node.log().find(
               "msg=\"attachment lost, reconnecting\" peer=board device=1-1 "
               "err=\"the device is shared over USB/IP now\"") != std::string::npos;
  })) << node.log();
  ASSERT_TRUE(waitUntil([&] { return row().State == "attached" && row().Where == "port 1"; }))
      << node.log();
  EXPECT_EQ(client.attaches, 1);
  EXPECT_EQ(row().LastError, "the device is shared over USB/IP now");
  // The pause after the loss was the 1 s of a first retry.
  auto secs = waits.seconds();
  ASSERT_FALSE(secs.empty());
  EXPECT_EQ(secs.front(), 1);

  auto imported = (*usbipHost)->accept();
  ASSERT_TRUE(imported) << imported.error().text();
  (*imported)->setReadDeadline(Clock::now() + std::chrono::seconds(20));
  auto h = usbip::ReadHeader(**imported);
  ASSERT_TRUE(h) << h.error().text();
  auto busid = usbip::ReadReqImportBody(**imported);
  ASSERT_TRUE(busid) << busid.error().text();
  EXPECT_EQ(*busid, "1-1");
  // The serial port is gone with the serial attachment.
  EXPECT_FALSE(
      dialTcp(Context::background(), strprintf("127.0.0.1:%d", base), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vc::testing
