// velcord-kernel-check BUSID: shares the local device BUSID through
// usbip-host with the Linux share backend and attaches it again through
// vhci-hcd with the Linux attach backend, over a TLS tunnel on loopback.
// Prints "attached ..." once the copy is attached, holds it until SIGTERM
// or SIGINT, then detaches and gives the device back. Exit status 0 when
// every step worked.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/spawn.h"
#include "base/text.h"
#include "backend/kernel.h"
#include "backend/linux_client.h"
#include "backend/linux_host.h"
#include "identity/identity.h"
#include "usbip/usbip.h"
#include "wire/wire.h"

namespace {

using namespace vc;
using namespace std::chrono_literals;

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int fail(const std::string& what, const Error& e) {
  say("FAIL " + what + ": " + e.text());
  return 1;
}

// The condition is tested before the clock, so one that already holds costs no pause and one that
// turns true during the last pause still counts. The wait can therefore run past the limit by
// about one 100 ms step.
bool waitFor(const std::function<bool()>& cond, Duration limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    Context::background().child().withTimeout(100ms).wait();
  }
  return true;
}

// A device that can't be read gives an empty string, so callers compare driver names without
// handling an error.
std::string driverOf(const std::string& busid) {
  auto d = backend::ReadDevice("/sys", busid);
  return d ? d->Driver : "";
}

int run(const std::string& busid, const sigset_t& stop) {
  auto kernel = std::make_shared<backend::SysfsKernel>("/sys");
  backend::LinuxHost host("/sys", kernel);
  backend::LinuxClient client("/sys", kernel);
  // A non-empty text from Missing() ends the run here, before anything is done to the device.
  if (auto m = host.Missing(); !m.empty()) return fail("share backend", Error::make(m));
  if (auto m = client.Missing(); !m.empty()) return fail("attach backend", Error::make(m));

  auto list = host.Devices();
  if (!list) return fail("list", list.error());
  bool found = false;
  for (const auto& d : *list) {
    say(strprintf("device %s key=%s speed=%u class=%s driver=%s manufacturer=%s product=%s",
                  d.Remote.BusID.c_str(), d.Remote.Key.c_str(), d.Remote.Speed,
                  quote(d.Remote.Class).c_str(), d.Driver.c_str(),
                  quote(d.Remote.Manufacturer).c_str(), quote(d.Remote.Product).c_str()));
    // The whole list is printed even after a match, and an unlisted bus ID stops the run before
    // Prepare.
    found = found || d.Remote.BusID == busid;
  }
  if (!found) return fail("list", Error::make(busid + " not listed"));

  if (Error e = host.Prepare(busid)) return fail("prepare", e);
  // The binding is confirmed by reading the driver back from sysfs, and the export below starts
  // only once it is seen.
  if (!waitFor([&] { return driverOf(busid) == backend::kUsbipHost; }, 10s))
    return fail("prepare", Error::make("not bound to usbip-host after 10s"));
  say("prepared " + busid);

  char tmpl[] = "/tmp/velcord-kc-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("mkdtemp", sysError("mkdtemp", errno));
  std::string dir = tmpl;
  // Identity a serves and b dials. Each end checks the other's fingerprint: the server compares it
  // with peerFP, the client is given a's.
  auto a = identity::LoadOrCreateReport(dir + "/a", "a");
  auto b = identity::LoadOrCreateReport(dir + "/b", "b");
  if (!a || !b) return fail("identity", a ? b.error() : a.error());
  auto serverTls = wire::ServerTLS(a->id);
  if (!serverTls) return fail("tls", serverTls.error());
  auto ln = listenTcp("127.0.0.1:0");
  if (!ln) return fail("listen", ln.error());

  std::string peerFP = b->id.fp;
  // This starts as an error so that a task which returns early, for example because accept failed,
  // still counts as a failed export. The task writes it and run() reads it only after join().
  Error exported = Error::make("no import arrived");
  std::atomic<bool> exportDone{false};
  Task server([&] {
    auto raw = (*ln)->accept();
    if (!raw) return;
    auto conn = wire::ServerConn(std::move(*raw), *serverTls, [&](const std::string& fp) {
      return fp == peerFP ? Error() : Error::make("unknown key");
    });
    // Each step runs only if the one before it worked, and the first failure is what gets stored.
    // The connection is handed over to Export only in the last branch.
    if (Error e = conn->handshake(Context::background())) {
      exported = Error::wrap("handshake", e);
    } else if (auto h = usbip::ReadHeader(*conn); !h || h->code != usbip::OpReqImport) {
      exported = Error::make("no import request");
    } else if (auto body = usbip::ReadReqImportBody(*conn); !body) {
      exported = body.error();
    } else {
      exported = host.Export(Context::background(), std::move(conn), *body);
    }
    exportDone = true;
  });

  auto settings = wire::ClientTLS(b->id, a->id.fp);
  if (!settings) return fail("tls", settings.error());
  auto tunnel = wire::Dial(Context::background(), (*ln)->addr(), *settings);
  if (!tunnel) return fail("dial", tunnel.error());
  auto att = client.Attach(Context::background(), std::move(*tunnel), busid);
  (*ln)->close();
  // The task accepts a single connection, so the listener is closed by now whether or not the
  // attach worked.
  if (!att) {
    server.join();
    return fail("attach", att.error());
  }
  say("attached " + busid + " at " + (*att)->Where());

  timespec tick{0, 200 * 1000 * 1000};
  // sigtimedwait returns -1 when the 200,000,000 ns (0.2 s) tick runs out and the signal number
  // once a stop signal is pending. Each tick also checks whether the attachment ended by itself.
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    if ((*att)->Done().done()) return fail("attachment ended early", (*att)->Err());
  }
  int rc = 0;
  // From here errors only set rc instead of returning, so a failed detach or export still reaches
  // Release.
  if (Error e = (*att)->Detach()) rc = fail("detach", e);
  if (Error e = (*att)->Err()) rc = fail("attachment", e);
  // The join has to come before exported is read, since the task may still be writing it.
  server.join();
  if (exported) rc = fail("export", exported);
  say("detached");
  if (Error e = host.Release(busid)) return fail("release", e);
  if (!waitFor([&] { return driverOf(busid) != backend::kUsbipHost; }, 10s))
    return fail("release", Error::make("still bound to usbip-host after 10s"));
  say("released " + busid + ", driver now " + driverOf(busid));
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUSID\n", argv[0]);
    return 2;
  }
  // Blocked before any task starts, so that only sigtimedwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
  // process before the device is given back.
  signal(SIGPIPE, SIG_IGN);
  return run(argv[1], stop);
}
