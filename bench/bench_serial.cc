// Serial attachments: round-trip time and echo throughput of a raw client
// through the node's serial port, against the same stream on a direct link
// to the stand-in board. A serial line at 921600 baud moves about 92 KB/s;
// the node must never be what limits it.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/spawn.h"
#include "board.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "identity/identity.h"
#include "wire/wire.h"

using namespace vc;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_serial: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Measure {
  double rttUs;
  double bytesPerSec;
};

// One-byte round trips, then a bulk echo with a writer task.
Measure measure(Conn& c, int trips, size_t bulk) {
  char b = 'x';
  auto t0 = Clock::now();
  for (int i = 0; i < trips; i++) {
    if (c.write(&b, 1).err || c.readFull(&b, 1)) die("round trip failed");
  }
  double rtt = seconds(Clock::now() - t0) / trips * 1e6;

  std::string chunk(16384, 'y');
  t0 = Clock::now();
  Task writer([&] {
    for (size_t sent = 0; sent < bulk; sent += chunk.size()) {
      if (c.write(chunk.data(), chunk.size()).err) return;
    }
  });
  std::string buf(65536, '\0');
  size_t got = 0;
  const size_t want = (bulk + chunk.size() - 1) / chunk.size() * chunk.size();
  while (got < want) {
    IoResult r = c.read(buf.data(), buf.size());
    if (r.err) die("bulk read failed: " + r.err.text());
    got += r.n;
  }
  writer.join();
  return {rtt, got / seconds(Clock::now() - t0)};
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t bulk = (argc > 2 ? std::atoi(argv[2]) : 32) * size_t(1) << 20;

  char tmpl[] = "/tmp/bench_serial.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  auto board = serialboard::Board::Start(dir + "/board", "board");
  if (!board) die(board.error().text());
  auto store = config::Store::Open(dir + "/config.json", "bench");
  if (!store) die(store.error().text());
  auto id = identity::LoadOrCreateReport(dir, "bench");
  if (!id) die(id.error().text());
  Logger log = Logger::discard();
  daemon::Daemon d(**store, id->id, log);
  auto code = (*board)->issueCode();
  if (!code) die(code.error().text());
  if (auto p = d.Pair(Context::background(), (*board)->addr(), *code, false); !p)
    die(p.error().text());
  // Any free port rather than 7000, which may be taken here.
  (*store)->Update([](config::Config& c) {
    c.attach.push_back({"board", "1-1", "127.0.0.1:0"});
    return Error();
  });
  Context attempt = Context::background().child();
  auto att = d.serialAttach(attempt, "board", "1-1", "1-1");
  if (!att) die(att.error().text());
  std::string where = (*att)->Where();
  const std::string addr = where.substr(18, where.find(' ', 18) - 18);

  // Direct: the node's own link to the board, without the serial port.
  auto direct = d.dialPeer(Context::background(), "board");
  if (!direct) die(direct.error().text());
  wire::Hello h;
  h.Op = "serial";
  h.Device = "1-1";
  h.Mode = "raw";
  wire::Reply rep;
  if (Error e = wire::RequestContext(Context::background(), *direct->conn, h, rep)) die(e.text());
  Measure m0 = measure(*direct->conn, trips, bulk);
  direct->conn->close();

  auto client = dialTcp(Context::background(), addr, std::chrono::seconds(10));
  if (!client) die(client.error().text());
  Measure m1 = measure(**client, trips, bulk);
  (*client)->close();
  (*att)->Detach();

  std::printf("%-28s %12s %16s\n", "path", "rtt (us)", "echo (MB/s)");
  std::printf("%-28s %12.1f %16.1f\n", "direct link to the board", m0.rttUs, m0.bytesPerSec / 1e6);
  std::printf("%-28s %12.1f %16.1f\n", "through the serial port", m1.rttUs, m1.bytesPerSec / 1e6);
  std::printf("921600 baud line: 0.092 MB/s; headroom through the node: %.0fx\n",
              m1.bytesPerSec / 92160.0);
  std::filesystem::remove_all(dir);
  return 0;
}
