/*
 * Imports a USB device through the tunnel and gives the kernel's vhci-hcd a socket to carry it.
 * Attach checks the bus id and the driver, runs the import under a deadline, then takes one of two
 * paths. If the tunnel is in kernel TLS, its own socket goes to a port and KernelAttached watches
 * it; otherwise one end of a loopback pair goes there and VhciAttached pumps between the other end
 * and the tunnel. Ports handed over in kernel TLS are also recorded, so that GiveBackPorts can
 * detach leftovers at the next start.
 */
#include "backend/linux_client.h"

#include <fcntl.h>

#include <atomic>

#include "base/ktls.h"
#include "base/spawn.h"
#include "base/text.h"
#include "pump/pump.h"
#include "usbip/usbip.h"
#include "wire/wire.h"

namespace vc::backend {

namespace {

using namespace std::chrono_literals;

constexpr Duration kImportTimeout = 30s;
const Error ErrConnectionClosed = Error::make("connection closed");
const Error ErrRecordLimit =
    Error::make("kernel TLS: the keys reached their record limit; attaching again renews them");

// At most nine digits, so the value cannot overflow an int. Leading zeros are fine: "004" gives 4.
bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Sends the request and checks the reply in wire order: code, status, then the device record,
// which is read only when the status is OK. A missing device carries ErrNoDevice as its cause, so
// callers can tell it from a protocol error.
Result<usbip::Device> importDevice(Conn& c, const std::string& busid) {
  std::string what = "import " + busid;
  if (Error e = usbip::WriteReqImport(c, busid)) return Error::wrap(what, e);
  auto h = usbip::ReadHeader(c);
  if (!h) return Error::wrap(what, h.error());
  if (h->code != usbip::OpRepImport)
    return Error::withCause(strprintf("%s: %s: reply code 0x%04x is not an import reply",
                                      what.c_str(), usbip::ErrProtocol.text().c_str(), h->code),
                            usbip::ErrProtocol);
  if (h->status == usbip::StatusNoDevice)
    return Error::withCause(what + ": the peer has no such device", ErrNoDevice);
  if (h->status != usbip::StatusOK)
    return Error::format("%s: the peer failed it with status %u", what.c_str(), h->status);
  uint8_t rec[usbip::kDeviceSize];
  if (Error e = c.readFull(rec, sizeof rec)) return Error::wrap(what, e);
  usbip::Device d = usbip::UnmarshalDevice(rec);
  // A record for another device would attach the wrong one, so the name must match the request
  // exactly.
  if (d.BusID != busid)
    return Error::withCause(
        what + ": " + usbip::ErrProtocol.text() + ": the reply names busid " + quote(d.BusID),
        usbip::ErrProtocol);
  return d;
}

// An attachment whose traffic the node pumps between the loopback socket and the tunnel. The pump
// task sets err_ before it cancels done_, and Err() waits for done_ before reading it, so no lock
// is needed.
class VhciAttached : public Attached {
 public:
  VhciAttached(std::shared_ptr<Kernel> kernel, int port, ConnPtr local, ConnPtr tunnel)
      : kernel_(std::move(kernel)),
        port_(port),
        local_(std::move(local)),
        tunnel_(std::move(tunnel)) {
    pump_ = Task([this] {
      Error e = pump::Run(*local_, *tunnel_);
      // An end that nobody asked for is always an error, even when the pump returned none; after
      // Detach() err_ stays empty.
      if (!detaching_.load()) err_ = e ? e : ErrConnectionClosed;
      done_.cancel();
    });
  }

  // Detach() makes the pump finish, and the join keeps the members alive until the task no longer
  // uses them.
  ~VhciAttached() override {
    Detach();
    pump_.join();
  }

  std::string Where() override { return strprintf("vhci_hcd port %d", port_); }
  Context Done() override { return done_; }
  Error Err() override {
    done_.wait();
    return err_;
  }

  // The first call does the work; later or concurrent ones wait and get the same result.
  // detaching_ is set first, so that the pump's end is not taken for a lost connection.
  Error Detach() override {
    std::call_once(once_, [this] {
      detaching_.store(true);
      // Once the pump has ended the kernel has let the port go by itself,
      // and it may already belong to another attachment.
      if (!done_.done()) detachErr_ = kernel_->detach(port_);
      // The pump then closes the tunnel in order, with its closing alert.
      local_->close();
    });
    done_.wait();
    return detachErr_;
  }

 private:
  std::shared_ptr<Kernel> kernel_;
  int port_;
  ConnPtr local_;
  ConnPtr tunnel_;
  Context done_ = Context::background().child();
  std::atomic<bool> detaching_{false};
  Error err_;
  std::once_flag once_;
  Error detachErr_;
  Task pump_;
};

// The tunnel's own socket in kernel TLS, held by vhci-hcd; the node only
// watches its duplicate.
class KernelAttached : public Attached {
 public:
  KernelAttached(std::shared_ptr<Kernel> kernel, int port, std::shared_ptr<KernelLink> link,
                 ConnPtr tunnel, std::shared_ptr<HandoffRecord> record, std::string entry)
      : kernel_(std::move(kernel)),
        port_(port),
        link_(std::move(link)),
        tunnel_(std::move(tunnel)),
        record_(std::move(record)),
        entry_(std::move(entry)) {
    // Runs until the link ends. The entry is removed before done_ is cancelled, so whoever waited
    // for the end finds the record already updated.
    watch_ = Task([this] {
      link_->wait(*tunnel_);
      // vhci-hcd frees the port once the socket ends.
      record_->remove(entry_);
      // A worn link gets its own error, which tells the caller that attaching again brings fresh
      // keys.
      if (!detaching_.load()) err_ = link_->worn() ? ErrRecordLimit : ErrConnectionClosed;
      done_.cancel();
    });
  }

  ~KernelAttached() override {
    Detach();
    watch_.join();
  }

  std::string Where() override { return strprintf("vhci_hcd port %d", port_); }
  Context Done() override { return done_; }
  Error Err() override {
    done_.wait();
    return err_;
  }

  Error Detach() override {
    std::call_once(once_, [this] {
      detaching_.store(true);
      // As with the pump, a port whose link has already ended is left alone, since another
      // attachment may hold it by now.
      if (!done_.done()) detachErr_ = kernel_->detach(port_);
      // vhci-hcd shuts its socket down on detach; this covers a failed
      // detach, and ends the watch.
      link_->end();
    });
    done_.wait();
    return detachErr_;
  }

 private:
  std::shared_ptr<Kernel> kernel_;
  int port_;
  std::shared_ptr<KernelLink> link_;
  ConnPtr tunnel_;  // handed off: closing it sends nothing
  std::shared_ptr<HandoffRecord> record_;
  // The port number as text, such as "3", as written to the record.
  std::string entry_;
  Context done_ = Context::background().child();
  std::atomic<bool> detaching_{false};
  Error err_;
  std::once_flag once_;
  Error detachErr_;
  Task watch_;
};

}  // namespace

Result<std::vector<VhciPort>> ReadVhciPorts(const std::string& root) {
  std::vector<VhciPort> out;
  std::string dir = vhciPath(root);
  for (int i = 0;; i++) {
    std::string path = dir + (i == 0 ? "/status" : "/status." + std::to_string(i));
    // Only the first file must exist; the first gap in the numbered ones ends the list.
    if (i > 0 && !exists(path)) break;
    auto text = readAttr(path);
    if (!text) return Error::wrap("vhci ports", text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = std::min(rest.find('\n'), rest.size());
      auto f = words(rest.substr(0, nl));
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      // A line starting "hs 0000 004" gives hub "hs", port 0 and state 4. Lines with too few words
      // or unreadable numbers are skipped.
      if (f.size() < 3) continue;
      VhciPort p;
      p.hub = f[0];
      if (p.hub != "hs" && p.hub != "ss") continue;  // the heading, or a form we do not know
      if (!parseInt(f[1], p.port) || !parseInt(f[2], p.state)) continue;
      out.push_back(p);
    }
  }
  return out;
}

std::vector<int> FreePorts(const std::vector<VhciPort>& ports, uint32_t speed) {
  // Speed 3 looks for "hs" ports, speed 5 and above for "ss" ports.
  const char* hub = speed >= 5 ? "ss" : "hs";
  std::vector<int> out;
  for (const auto& p : ports) {
    if (p.hub == hub && p.state == 4) out.push_back(p.port);
  }
  return out;
}

std::string LinuxClient::Missing() {
  if (exists(vhciPath(root_))) return {};
  return "Using devices from other machines needs the kernel's vhci-hcd driver, which is not "
         "loaded. Load it with \"sudo modprobe vhci-hcd\" (and list vhci-hcd in "
         "/etc/modules-load.d/ to load it at every start).";
}

Result<std::unique_ptr<Attached>> LinuxClient::Attach(const Context& ctx, ConnPtr conn,
                                                      const std::string& busid) {
  // Closes the tunnel on each failure path. It refers to conn itself, so it must not be used once
  // conn has been moved into an attachment.
  auto fail = [&conn](Error e) {
    conn->close();
    return e;
  };
  if (Error e = checkBusID(busid)) return fail(e);
  if (!exists(vhciPath(root_)))
    return fail(Error::make("vhci-hcd is not loaded (sudo modprobe vhci-hcd)"));

  Result<usbip::Device> dev = Error();
  {
    Conn& c = *conn;
    // Cancelling ctx closes the connection, which gets a blocked import out of its read or write
    // before the deadline.
    AfterCancel reg = ctx.afterCancel([&c] { wire::hardClose(c); });
    c.setDeadline(Clock::now() + kImportTimeout);
    dev = importDevice(c, busid);
    // The deadline was for the import alone; the device's traffic may run or idle for much longer.
    c.setDeadline(TimePoint{});
    reg.stop();
  }
  // After a cancel the import fails only because its connection was closed, so the context's error
  // is reported instead.
  if (!dev) return fail(ctx.done() ? Error::wrap("import " + busid, ctx.err()) : dev.error());

  if (ktls::active(conn->fd())) {
    // The tunnel itself goes to vhci-hcd: the kernel has its records.
    const int fd = conn->fd();
    // Made before the port is attached, so the byte count starts ahead of the device's traffic and
    // a failed attach can still shut the socket down.
    auto link = KernelLink::make(fd);
    if (!link) return fail(link.error());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto port = attachPort(fd, *dev, busid);
    if (!port) {
      (*link)->end();
      return fail(port.error());
    }
    // Recorded before the watcher exists, because the watcher removes the entry when the link ends
    // and must not run ahead of this.
    std::string entry = std::to_string(*port);
    (void)record_->add(entry);
    auto att = std::make_unique<KernelAttached>(kernel_, *port, *link, std::move(conn), record_,
                                                std::move(entry));
    std::lock_guard lk(linksMu_);
    // The map holds a weak pointer and does not keep the link alive. A port used again replaces
    // its old entry.
    links_[att->Where()] = *link;
    return std::unique_ptr<Attached>(std::move(att));
  }

  auto pair = tcpPair();
  if (!pair) return fail(pair.error());
  ConnPtr local = std::move(pair->first);
  Result<int> port = Error();
  {
    ConnPtr kernelEnd = std::move(pair->second);
    int fd = kernelEnd->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    port = attachPort(fd, *dev, busid);
  }  // our copy of the kernel's end closes here; the kernel holds its own
  if (!port) return fail(port.error());
  return std::unique_ptr<Attached>(
      new VhciAttached(kernel_, *port, std::move(local), std::move(conn)));
}

Result<int> LinuxClient::attachPort(int fd, const usbip::Device& dev, const std::string& busid) {
  // Held from reading the status to the attach, so two attachments of this client do not choose
  // the same port.
  std::lock_guard lk(portMu_);
  auto ports = ReadVhciPorts(root_);
  if (!ports) return ports.error();
  auto free = FreePorts(*ports, dev.Speed);
  const char* cls = dev.Speed >= 5 ? "SuperSpeed" : "high-speed";
  if (free.empty()) return Error::format("attach %s: no free %s vhci port", busid.c_str(), cls);
  for (int p : free) {
    Error e = kernel_->attach(p, fd, dev.DevID(), dev.Speed);
    if (!e) return p;
    // Only a busy port leads to the next one: with 2 and 3 free and 2 just taken by another
    // process, 3 is tried. Other errors would not go away on another port.
    if (!e.is(ErrPortBusy)) return Error::wrap("attach " + busid, e);
  }
  return Error::withCause(
      strprintf("attach %s: every free %s vhci port was taken meanwhile", busid.c_str(), cls),
      ErrPortBusy);
}

std::shared_ptr<KernelLink> LinuxClient::kernelLink(const std::string& where) {
  std::lock_guard lk(linksMu_);
  auto it = links_.find(where);
  if (it == links_.end()) return nullptr;
  auto l = it->second.lock();
  // Entries of finished attachments are dropped here, when they are next asked for.
  if (!l) links_.erase(it);
  return l;
}

int LinuxClient::GiveBackPorts() {
  auto ports = ReadVhciPorts(root_);
  // The record stays as it was when the ports cannot be read, so a later start can try again.
  if (!ports) return 0;
  int n = 0;
  for (const auto& entry : record_->entries()) {
    for (const auto& p : *ports) {
      // Entry "3" matches port 3 only while a device is on it. detach() returns an error or
      // nothing, so the negation counts successes.
      if (p.state == kPortUsed && entry == std::to_string(p.port) && !kernel_->detach(p.port)) ++n;
    }
    record_->remove(entry);
  }
  return n;
}

std::unique_ptr<ClientBackend> NewLinuxClient(const std::string& root,
                                              const std::string& handoffs) {
  auto c = std::make_unique<LinuxClient>(root, std::make_shared<SysfsKernel>(root));
  // The record must be loaded before GiveBackPorts, which would otherwise find no entries, and
  // both come before the first attachment adds a port of this run.
  c->keepHandoffs(handoffs);
  c->GiveBackPorts();
  return c;
}

}  // namespace vc::backend
