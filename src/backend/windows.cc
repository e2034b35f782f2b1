/*
 * Shares and attaches USB devices by running the command-line tools of usbipd-win and usbip-win2
 * and pumping USB/IP traffic between sockets. WinHost lists, binds and unbinds through usbipd,
 * remembers the GUIDs it has seen, and joins a peer's connection to usbipd's server for an export.
 * WinClient opens a loopback listener, has usbip.exe point the driver at it, and hands the
 * accepted connection and the tunnel to a WinAttached, which pumps between them until one ends or
 * Detach is called. Both look their program up again on each call.
 */
#include "backend/windows.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <utility>

#include "backend/winparse.h"
#include "base/spawn.h"
#include "base/text.h"
#include "pump/pump.h"
#include "usbip/usbip.h"
#include "wire/wire.h"

namespace vc::backend {

using namespace std::chrono_literals;

const char kUsbipdMissingText[] =
    "Sharing needs usbipd-win, which is not installed. Install it from "
    "https://github.com/dorssel/usbipd-win/releases, or open Settings, Apps, velcord, Modify, tick "
    "\"Share this computer's USB devices\" and choose Change. velcord finds it without a restart.";
const char kUsbipdStoppedText[] =
    "usbipd-win is installed but its service (USBIP Device Host) is not running. Restart Windows "
    "to finish its installation, or start the service.";
const char kUsbipMissingText[] =
    "Using devices from other machines needs usbip-win2, which is not installed. Install it from "
    "https://github.com/vadimgrn/usbip-win2/releases, or open Settings, Apps, velcord, Modify and "
    "choose Change. velcord finds it without a restart.";

namespace {

class AlwaysRelease : public ReleaseOnStop {
 public:
  bool releaseOnStop() override { return true; }
};

Result<std::string> findUsbip(const ToolEnv& tools) {
  return findExe("usbip.exe", programFilesFallback("USBip", "usbip.exe"), tools.searchPath);
}

Error invalidBusID(const std::string& busid) {
  return Error::make("invalid busid " + quote(busid));
}

}  // namespace

SvcCheck::SvcCheck(std::string name, std::shared_ptr<ServiceManager> mgr,
                   std::function<TimePoint()> now)
    : name_(std::move(name)), mgr_(std::move(mgr)), now_(std::move(now)) {}

// An answer, yes or no, is reused while it is younger than 5 seconds: at 4.9 s it is the cached
// one, at exactly 5 s the service is asked again. checked_ marks the first call, when at_ holds no
// real time yet.
bool SvcCheck::running() {
  std::lock_guard lock(mu_);
  TimePoint t = now_();
  if (checked_ && t - at_ < 5s) return ok_;
  ok_ = mgr_->running(name_);
  at_ = t;
  checked_ = true;
  return ok_;
}

// ---- share backend ----

WinHost::WinHost(WinHostOptions opts)
    : opts_(std::move(opts)),
      svc_(kUsbipdService, opts_.services ? opts_.services : systemServiceManager(),
           opts_.now ? opts_.now : std::function<TimePoint()>(Clock::now)) {}

// The object has no state, so one static instance serves every WinHost; the caller does not own
// it.
ReleaseOnStop* WinHost::releaseOnStop() {
  static AlwaysRelease always;
  return &always;
}

Result<std::string> WinHost::usbipdExe() const {
  return findExe("usbipd.exe", programFilesFallback("usbipd-win", "usbipd.exe"),
                 opts_.tools.searchPath);
}

// Runs under the background context, so no caller's cancel interrupts a bind or unbind halfway.
ToolOutput WinHost::usbipd(const std::string& exe, const std::vector<std::string>& args) const {
  return runTool(Context::background(), exe, args, opts_.tools.env);
}

// Adds and overwrites but never removes: a device missing from the output keeps its GUID, which
// Release needs after an unplug. Output that cannot be parsed changes nothing.
void WinHost::recordGUIDs(const std::string& output) {
  auto pairs = ParseUsbipdGUIDs(output);
  if (!pairs) return;
  std::lock_guard lock(mu_);
  for (auto& [busid, guid] : *pairs) guids_[busid] = guid;
}

std::string WinHost::recordedGUID(const std::string& busid) {
  std::lock_guard lock(mu_);
  auto it = guids_.find(busid);
  return it == guids_.end() ? std::string() : it->second;
}

Result<std::vector<HostDevice>> WinHost::Devices() {
  auto exe = usbipdExe();
  if (!exe) return exe.error();
  ToolOutput r = usbipd(*exe, {"state"});
  if (r.err) return r.err;
  recordGUIDs(r.output);
  return ParseUsbipdState(r.output);
}

Error WinHost::Prepare(const std::string& busid) {
  if (!validWinBusID(busid)) return invalidBusID(busid);
  auto exe = usbipdExe();
  if (!exe) return exe.error();
  if (Error e = usbipd(*exe, {"bind", "--busid", busid}).err) return e;
  // Learn the GUID now, so the device can be given back even if it is
  // unplugged before the next listing.
  ToolOutput st = usbipd(*exe, {"state"});
  // A failed listing is no error here: the bind has succeeded, and a later Devices call can still
  // record the GUID.
  if (!st.err) recordGUIDs(st.output);
  return {};
}

// Gives a device back by the best name at hand. If 1-2 is listed, it runs "unbind --busid 1-2"; if
// it is not but its GUID is known, "unbind --guid" with that GUID; with neither there is nothing
// to undo and the call succeeds without a command.
Error WinHost::Release(const std::string& busid) {
  if (!validWinBusID(busid)) return invalidBusID(busid);
  auto exe = usbipdExe();
  if (!exe) return exe.error();
  bool present = false;
  // Also refreshes the GUIDs, so the lookup comes after it. A failed listing counts as not
  // present.
  if (auto devs = Devices()) {
    for (const HostDevice& d : *devs) present = present || d.Remote.BusID == busid;
  }
  std::string guid = recordedGUID(busid);
  std::vector<std::string> args;
  if (present) {
    args = {"unbind", "--busid", busid};
  } else if (!guid.empty() && ValidGUID(guid)) {
    args = {"unbind", "--guid", guid};
  } else {
    return {};
  }
  // On failure the GUID stays recorded, so the release can be tried again.
  if (Error e = usbipd(*exe, args).err) return e;
  std::lock_guard lock(mu_);
  guids_.erase(busid);
  return {};
}

// Owns conn and blocks until the session ends. If usbipd cannot be reached or asked, the peer gets
// a StatusError reply before the close instead of waiting for an answer.
Error WinHost::Export(const Context& ctx, ConnPtr conn, const std::string& busid) {
  auto up = dialTcp(ctx, opts_.usbipdAddr, 5s);
  if (!up) {
    usbip::WriteRepImport(*conn, usbip::StatusError, nullptr);
    conn->close();
    return Error::wrap("usbipd-win not reachable on " + opts_.usbipdAddr, up.error());
  }
  Conn& host = **up;
  if (Error e = usbip::WriteReqImport(host, busid)) {
    host.close();
    usbip::WriteRepImport(*conn, usbip::StatusError, nullptr);
    conn->close();
    return e;
  }
  // The tunnel first, so that no closing alert goes out while the pump
  // winds down.
  AfterCancel stop = ctx.afterCancel([&host, peer = conn.get()] {
    wire::hardClose(*peer);
    host.close();
  });
  // usbipd's reply to the import is not read here; it reaches the peer as the first bytes pumped.
  Error e = pump::Run(*conn, host);
  // The callback borrows both connections, so it is withdrawn before they are destroyed.
  stop.stop();
  return e;
}

std::string WinHost::Missing() {
  if (!usbipdExe()) return kUsbipdMissingText;
  if (!svc_.running()) return kUsbipdStoppedText;
  return {};
}

// ---- attach backend ----

namespace {

// One live attachment: it owns both connections and the task that pumps between them. The pump
// task writes err_ and then fires done_; Err waits for done_ before reading, so err_ needs no
// lock.
class WinAttached : public Attached {
 public:
  WinAttached(ToolEnv tools, ConnPtr local, ConnPtr conn)
      : tools_(std::move(tools)), local_(std::move(local)), conn_(std::move(conn)) {
    pumpTask_ = Task([this] { pumpMain(); });
  }
  // Closing ends the pump; a live device goes with its connection.
  ~WinAttached() override {
    closeBoth();
    pumpTask_.join();
  }

  // The port the driver reported; set before the attachment is handed out.
  void setPort(int port) { port_ = port; }

  std::string Where() override { return strprintf("usbip-win2 port %d", port_); }
  Context Done() override { return done_; }
  Error Err() override {
    done_.wait();
    return err_;
  }
  // The first caller runs the command; later ones wait for it and return the same result. The lock
  // is dropped while the command runs, so they can queue on detachCv_.
  Error Detach() override {
    std::unique_lock lock(detachMu_);
    if (!detachBegun_) {
      detachBegun_ = true;
      lock.unlock();
      // Set before anything can end the pump, so that pumpMain reports a wanted end as no error.
      detached_ = true;
      Error e;
      if (auto exe = findUsbip(tools_)) {
        e = runTool(Context::background(), *exe, {"detach", "-p", std::to_string(port_)},
                    tools_.env)
                .err;
      }
      // Done even when the command failed, otherwise the wait for done_ below might not end.
      closeBoth();
      lock.lock();
      detachErr_ = e;
      detachEnded_ = true;
      detachCv_.notify_all();
    }
    detachCv_.wait(lock, [this] { return detachEnded_; });
    Error result = detachErr_;
    lock.unlock();
    done_.wait();
    return result;
  }

  void closeBoth() {
    local_->close();
    conn_->close();
  }

 private:
  void pumpMain() {
    Error e = pump::Run(*local_, *conn_);
    if (detached_) {
      err_ = {};
    } else {
      // A clean end gives no pump error, so one is made: without a Detach, Err is never empty.
      err_ = e ? e : Error::make("connection closed");
    }
    done_.cancel();
  }

  const ToolEnv tools_;
  int port_ = 0;
  ConnPtr local_;
  ConnPtr conn_;
  Context done_ = Context::background().child();
  Error err_;  // written before done_ fires
  std::atomic<bool> detached_{false};
  std::mutex detachMu_;
  std::condition_variable detachCv_;
  bool detachBegun_ = false;
  bool detachEnded_ = false;
  Error detachErr_;
  Task pumpTask_;
};

}  // namespace

std::string WinClient::Missing() {
  if (!findUsbip(opts_.tools)) return kUsbipMissingText;
  return {};
}

// True means the caller holds the turn and owes an endAttach. If ctx has ended the turn is not
// taken, even when it is free.
bool WinClient::beginAttach(const Context& ctx) {
  // Registered before the lock is taken: an ended ctx runs it at once.
  AfterCancel wake = ctx.afterCancel([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check and its sleep.
    std::lock_guard lk(turnMu_);
    turnCv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lk(turnMu_);
    turnCv_.wait(lk, [&] { return !attaching_ || ctx.done(); });
    if (!ctx.done()) got = attaching_ = true;
  }
  wake.stop();
  return got;
}

void WinClient::endAttach() {
  std::lock_guard lk(turnMu_);
  attaching_ = false;
  // Wakes all: a single wake-up could go to a waiter whose ctx has ended, and the next one would
  // sleep on.
  turnCv_.notify_all();
}

// Runs two tasks, one accepting the driver's connection and one running the command, and needs
// both to succeed. conn is closed on each failure. Once an attachment is returned, ctx no longer
// affects it.
Result<std::unique_ptr<Attached>> WinClient::Attach(const Context& ctx, ConnPtr conn,
                                                    const std::string& busid) {
  auto exe = findUsbip(opts_.tools);
  if (!exe) {
    conn->close();
    return exe.error();
  }
  if (!beginAttach(ctx)) {
    conn->close();
    return ctx.err();
  }
  // Declared before cleanup and so destroyed after it: the next attach starts when both tasks have
  // ended.
  struct Turn {
    WinClient& c;
    ~Turn() { c.endAttach(); }
  } turn{*this};
  auto lis = listenTcp("127.0.0.1:0");
  if (!lis) {
    conn->close();
    return lis.error();
  }
  Listener& listener = **lis;
  const std::string relayAddr = listener.addr();

  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<ConnPtr>> acc;
    std::optional<ToolOutput> res;
  } r;

  Context acceptLimit = Context::background().withTimeout(opts_.connectLimit);
  AfterCancel limitHook = acceptLimit.afterCancel([&listener] { listener.close(); });
  // The command is stopped when Attach gives up early, so no task outlives it.
  Context cmdCtx = ctx.child();

  Task acceptTask([&] {
    auto c = listener.accept();
    Result<ConnPtr> out = std::move(c);
    // The limit works by closing the listener, so the accept error is replaced by a timeout.
    if (!out && acceptLimit.err().is(ErrDeadlineExceeded))
      out = Error::wrap("accept tcp " + relayAddr, ErrTimeout);
    std::lock_guard lock(r.mu);
    r.acc.emplace(std::move(out));
    r.cv.notify_all();
  });
  Task cmdTask([&] {
    ToolOutput out = runTool(cmdCtx, *exe,
                             {"--tcp-port", std::to_string(listener.port()), "attach", "-r",
                              "127.0.0.1", "-b", busid, "--once", "--terse"},
                             opts_.tools.env);
    std::lock_guard lock(r.mu);
    r.res.emplace(std::move(out));
    r.cv.notify_all();
  });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    // Closing and cancelling come first, as they unblock the tasks joined next.
    listener.close();
    cmdCtx.cancel();
    acceptTask.join();
    cmdTask.join();
    limitHook.stop();
    acceptLimit.cancel();
  }};

  // Declared after cleanup, so an early return unlocks it before the joins; the tasks need r.mu to
  // store their results.
  std::unique_lock lock(r.mu);
  r.cv.wait(lock, [&] { return r.acc || r.res; });
  if (!r.acc) {
    // The command ended first. A driver connects before the command reports
    // back, so its connection may still sit in the queue or in the accept
    // task's hands; only without one is the listener closed.
    lock.unlock();
    if (!listener.pending()) listener.close();
    lock.lock();
    r.cv.wait(lock, [&] { return r.acc.has_value(); });
    if (!*r.acc) {
      conn->close();
      if (r.res->err) return r.res->err;
      return Error::make("usbip attach returned without connecting: " + outputTail(r.res->output));
    }
  }
  if (!*r.acc) {
    conn->close();
    return Error::wrap("usbip-win2 driver did not connect", r.acc->error());
  }
  // Pumping starts before the command's result is awaited, so the driver's traffic flows while the
  // command still runs.
  auto att = std::make_unique<WinAttached>(opts_.tools, std::move(r.acc->value()), std::move(conn));
  r.cv.wait(lock, [&] { return r.res.has_value(); });
  ToolOutput res = std::move(*r.res);
  lock.unlock();
  if (res.err) {
    att->closeBoth();
    att->Done().wait();
    return res.err;
  }
  int port = ParseAttachPort(res.output);
  // Without a port Detach could not name the attachment, so a successful command still counts as
  // failed.
  if (port <= 0) {
    att->closeBoth();
    att->Done().wait();
    return Error::make("usbip attach: could not read the port number from " +
                       quote(outputTail(res.output)));
  }
  att->setPort(port);
  return std::unique_ptr<Attached>(std::move(att));
}

}  // namespace vc::backend
