/*
 * Shares local USB devices by moving them to the kernel's usbip-host driver through sysfs and
 * handing that driver a connected socket. Prepare binds a device, Export serves one peer
 * connection and refuses a device that is not bound, and Release gives the device back. With
 * kernel TLS active on the peer's socket, Export hands over that socket itself; otherwise the
 * kernel gets one end of a local pair and the pump carries bytes between the other end and the
 * tunnel. Binding state is read from sysfs on each call; the object keeps only the kernel links,
 * under a mutex, and the record of handed-over exports.
 */
#include "backend/linux_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/ktls.h"
#include "base/text.h"
#include "pump/pump.h"
#include "usbip/usbip.h"
#include "wire/wire.h"

namespace vc::backend {

namespace {

// Stricter than strtoul alone, which would accept leading blanks, a sign or "0x". The digit test
// lets "1a" through even for base 10, but strtoul then stops at the "a" and the check of *end
// refuses it. out is written only on success.
bool parseNum(const std::string& s, int base, unsigned long max, unsigned long& out) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, base);
  if (*end != 0 || v > max) return false;
  out = v;
  return true;
}

// A missing attribute and an empty one look the same to callers: both give an empty string.
std::string attr(const std::string& dir, const char* name) {
  auto r = readAttr(dir + "/" + name);
  return r ? *r : std::string();
}

// Missing or unreadable numbers count as 0: the record is filled as far as
// the kernel tells.
unsigned long num(const std::string& dir, const char* name, int base, unsigned long max) {
  unsigned long v = 0;
  std::string s = attr(dir, name);
  // parseNum refuses blanks, so they are skipped here: " 3" has b = 1 and gives 3. A value above
  // max gives 0 instead of being cut, so the narrowing casts in ReadDevice lose no bits.
  size_t b = s.find_first_not_of(' ');  // bNumInterfaces is "%2d"
  if (b == std::string::npos || !parseNum(s.substr(b), base, max, v)) return 0;
  return v;
}

std::string hex4(unsigned v) {
  return strprintf("%04x", v);
}

// The entry in bus/usb/devices is a symlink; only its resolved path shows the controller the
// device hangs on. A path that cannot be resolved counts as not imported.
bool importedHere(const std::string& root, const std::string& busid) {
  std::error_code ec;
  auto real = std::filesystem::canonical(root + "/bus/usb/devices/" + busid, ec);
  return !ec && real.string().find("/vhci_hcd.") != std::string::npos;
}

// Without err, a directory that cannot be opened looks like an empty one. Names come in readdir's
// order, which is arbitrary, so callers sort them.
std::vector<std::string> listDir(const std::string& dir, Error* err = nullptr) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = sysError("open " + dir, errno);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// 1-2.10 after 1-2.9: compare the numbers, not the text.
std::vector<unsigned long> busidOrder(const std::string& b) {
  // "1-2.10" becomes {1, 2, 10} and "1-2.9" becomes {1, 2, 9}, which vectors compare number by
  // number. Any other character separates, so interface names work too: "1-2:1.0" gives {1, 2, 1,
  // 0}.
  std::vector<unsigned long> v;
  unsigned long cur = 0;
  for (char c : b) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<unsigned long>(c - '0');
    } else {
      v.push_back(cur);
      cur = 0;
    }
  }
  v.push_back(cur);
  return v;
}

// The driver's name from the "driver" link; empty when none holds it.
std::string driverOf(const std::string& dir) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. A missing
  // link gives -1 and ends as no driver.
  ssize_t n = ::readlink((dir + "/driver").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  auto slash = target.find_last_of('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // Prepare joins this name into a driver's path, where "." or ".." would lead to another
  // directory.
  if (name == "." || name == "..") return {};
  return name;
}

// The device path as the kernel names it, under /sys whatever the root.
std::string devicePath(const std::string& root, const std::string& busid) {
  // Used when a path does not resolve, lies outside the root or is too long for the reply.
  // Otherwise the root's prefix is swapped for /sys: with root /tmp/t, /tmp/t/devices/x/1-2
  // becomes /sys/devices/x/1-2.
  std::string fallback = "/sys/bus/usb/devices/" + busid;
  char real[PATH_MAX], rootReal[PATH_MAX];
  if (!::realpath(usbDevicePath(root, busid).c_str(), real) || !::realpath(root.c_str(), rootReal))
    return fallback;
  std::string r = real, rr = rootReal;
  // With root "/" the prefix tested below must be "/", not "//", which no resolved path begins
  // with.
  if (rr == "/") rr.clear();
  if (r.compare(0, rr.size() + 1, rr + "/") != 0) return fallback;
  std::string p = "/sys" + r.substr(rr.size());
  return p.size() < usbip::kPathSize ? p : fallback;
}

// Tells the peer of the refusal and closes the connection. The result of that write is dropped, so
// the caller gets the reason for the refusal and not a later network error.
Error replyFailure(Conn& conn, uint32_t status, Error e) {
  usbip::WriteRepImport(conn, status, nullptr);
  conn.close();
  return e;
}

}  // namespace

// Compares the whole text, so the attribute must come without a newline. 10000 and 20000 share
// code 6.
uint32_t SpeedCode(const std::string& s) {
  if (s == "1.5") return 1;
  if (s == "12") return 2;
  if (s == "480") return 3;
  if (s == "5000") return 5;
  if (s == "10000" || s == "20000") return 6;
  return 0;
}

std::string ClassText(uint8_t c) {
  switch (c) {
    case 0x00:
      return {};
    case 0x01:
      return "Audio";
    case 0x02:
      return "Communications";
    case 0x03:
      return "Human Interface Device";
    case 0x05:
      return "Physical Interface Device";
    case 0x06:
      return "Imaging";
    case 0x07:
      return "Printer";
    case 0x08:
      return "Mass Storage";
    case 0x09:
      return "Hub";
    case 0x0a:
      return "CDC Data";
    case 0x0b:
      return "Smart Card";
    case 0x0d:
      return "Content Security";
    case 0x0e:
      return "Video";
    case 0x0f:
      return "Personal Healthcare";
    case 0x10:
      return "Audio/Video";
    case 0x11:
      return "Billboard";
    case 0x12:
      return "USB Type-C Bridge";
    case 0xdc:
      return "Diagnostic";
    case 0xe0:
      return "Wireless Controller";
    case 0xef:
      return "Miscellaneous";
    case 0xfe:
      return "Application Specific";
    case 0xff:
      return "Vendor Specific";
    default:
      // A class without a name here still shows its number: 0x0c gives "Class 0c".
      return strprintf("Class %02x", c);
  }
}

Result<HostDevice> ReadDevice(const std::string& root, const std::string& busid) {
  // Checked before busid becomes part of a path.
  if (Error e = checkBusID(busid)) return e;
  std::string dir = usbDevicePath(root, busid);
  if (!exists(dir)) return Error::withCause("no USB device with busid " + busid, ErrNoDevice);
  unsigned long vid = 0, pid = 0;
  // The two ids are the only attributes a device must have; the numbers read through num() below
  // fall back to 0.
  if (!parseNum(attr(dir, "idVendor"), 16, 0xffff, vid) ||
      !parseNum(attr(dir, "idProduct"), 16, 0xffff, pid))
    return Error::withCause("busid " + busid + ": no vendor and product id in sysfs", ErrNoDevice);

  HostDevice h;
  usbip::Device& d = h.Dev;
  d.Path = devicePath(root, busid);
  d.BusID = busid;
  d.BusNum = static_cast<uint32_t>(num(dir, "busnum", 10, 0xffff));
  d.DevNum = static_cast<uint32_t>(num(dir, "devnum", 10, 0xffff));
  d.Speed = SpeedCode(attr(dir, "speed"));
  d.IDVendor = static_cast<uint16_t>(vid);
  d.IDProduct = static_cast<uint16_t>(pid);
  d.BCDDevice = static_cast<uint16_t>(num(dir, "bcdDevice", 16, 0xffff));
  d.DeviceClass = static_cast<uint8_t>(num(dir, "bDeviceClass", 16, 0xff));
  d.DeviceSubClass = static_cast<uint8_t>(num(dir, "bDeviceSubClass", 16, 0xff));
  d.DeviceProtocol = static_cast<uint8_t>(num(dir, "bDeviceProtocol", 16, 0xff));
  d.ConfigurationValue = static_cast<uint8_t>(num(dir, "bConfigurationValue", 10, 0xff));
  d.NumConfigurations = static_cast<uint8_t>(num(dir, "bNumConfigurations", 10, 0xff));
  d.NumInterfaces = static_cast<uint8_t>(num(dir, "bNumInterfaces", 10, 0xff));

  // Interfaces of the active configuration: "BUSID:CONFIG.N".
  std::vector<std::string> ifs;
  // The directory also holds attributes and, for a hub, child devices. For busid 1-2 the prefix
  // "1-2:" takes "1-2:1.0" but not the child "1-2.1".
  for (const auto& n : listDir(dir)) {
    if (n.size() > busid.size() + 1 && n.compare(0, busid.size() + 1, busid + ":") == 0)
      ifs.push_back(n);
  }
  // Interface 10 has to follow 9, and the first entry may decide the class text below.
  std::sort(ifs.begin(), ifs.end(), [](const std::string& a, const std::string& b) {
    return busidOrder(a) < busidOrder(b);
  });
  for (const auto& n : ifs) {
    std::string idir = dir + "/" + n;
    d.Interfaces.push_back({static_cast<uint8_t>(num(idir, "bInterfaceClass", 16, 0xff)),
                            static_cast<uint8_t>(num(idir, "bInterfaceSubClass", 16, 0xff)),
                            static_cast<uint8_t>(num(idir, "bInterfaceProtocol", 16, 0xff))});
  }

  wire::RemoteDevice& r = h.Remote;
  r.BusID = busid;
  r.VID = hex4(d.IDVendor);
  r.PID = hex4(d.IDProduct);
  r.Serial = attr(dir, "serial");
  // Gives "1234:5678:ABC", or "1234:5678" without a serial number; two devices of the same model
  // without serials therefore share a key.
  r.Key = r.VID + ":" + r.PID + (r.Serial.empty() ? "" : ":" + r.Serial);
  r.Manufacturer = attr(dir, "manufacturer");
  r.Product = attr(dir, "product");
  r.Speed = d.Speed;
  uint8_t cls = d.DeviceClass;
  // Class 0 leaves the class to the interfaces, so the first one speaks for the device: 0 with a
  // first interface of class 3 reads "Human Interface Device".
  if (cls == 0 && !d.Interfaces.empty()) cls = d.Interfaces[0].Class;
  r.Class = ClassText(cls);
  // A device not held by usbip-host normally lacks this attribute; it then reads as empty, which
  // means not in use.
  r.InUse = attr(dir, "usbip_status") == "2";
  r.Present = true;
  h.Driver = driverOf(dir);
  return h;
}

// Fails only when the directory itself cannot be opened; a device that cannot be read is left out
// and the rest are still listed.
Result<std::vector<HostDevice>> LinuxHost::Devices() {
  Error err;
  auto names = listDir(root_ + "/bus/usb/devices", &err);
  if (err) return Error::wrap("list USB devices", err);
  std::vector<HostDevice> out;
  for (const auto& n : names) {
    if (!ValidBusID(n)) continue;  // root hubs (usbN) and interfaces (N-N:C.I)
    // A device attached here through vhci-hcd is another machine's: offering
    // it again would hand the attached copy to usbip-host.
    if (importedHere(root_, n)) continue;
    auto d = ReadDevice(root_, n);
    if (!d) continue;                          // gone while listing
    if (d->Dev.DeviceClass == 0x09) continue;  // usbip-host refuses hubs
    out.push_back(std::move(*d));
  }
  std::sort(out.begin(), out.end(), [](const HostDevice& a, const HostDevice& b) {
    return busidOrder(a.Remote.BusID) < busidOrder(b.Remote.BusID);
  });
  return out;
}

// An empty text means sharing can work. The driver's directory in sysfs exists only while the
// driver is loaded.
std::string LinuxHost::Missing() {
  if (exists(usbDriverPath(root_, kUsbipHost))) return {};
  return "Sharing needs the kernel's usbip-host driver, which is not loaded. "
         "Load it with \"sudo modprobe usbip-host\" (and list usbip-host in "
         "/etc/modules-load.d/ to load it at every start).";
}

// Walks the blank-separated list and compares whole entries, so "1-2" is not found in "1-2.1". If
// the driver is not loaded the text is empty and the answer is false.
bool LinuxHost::matchListed(const std::string& busid) {
  std::string s = attr(usbDriverPath(root_, kUsbipHost), "match_busid");
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(" \t\n", i);
    if (j == std::string::npos) j = s.size();
    if (s.compare(i, j - i, busid) == 0 && j - i == busid.size()) return true;
    i = j + 1;
  }
  return false;
}

Error LinuxHost::Prepare(const std::string& busid) {
  auto dev = ReadDevice(root_, busid);
  if (!dev) return dev.error();
  // Already bound: a repeated Prepare succeeds without disturbing a running export.
  if (dev->Driver == kUsbipHost) return {};
  if (dev->Dev.DeviceClass == 0x09)
    return Error::format("busid %s is a hub, and hubs cannot be shared", busid.c_str());
  std::string host = usbDriverPath(root_, kUsbipHost);
  if (!exists(host)) return Error::make("usbip-host is not loaded (sudo modprobe usbip-host)");

  // usbip-host accepts only devices on its match list, so the busid goes there before the bind. If
  // this write fails, the device still has its old driver.
  if (Error e = writeAttr(host + "/match_busid", "add " + busid)) return e;
  // Remembers whether the old driver was really detached, since only then does the undo below need
  // a new probe.
  bool unbound = false;
  Error e;
  if (!dev->Driver.empty()) {
    e = writeAttr(usbDriverPath(root_, dev->Driver) + "/unbind", busid);
    unbound = !e;
  }
  // Skipped after a failed unbind, because the kernel does not bind a device that still has a
  // driver.
  if (!e) e = writeAttr(host + "/bind", busid);
  if (!e) return {};
  // Leave the device as it was rather than without any driver.
  writeAttr(host + "/match_busid", "del " + busid);
  // Comes after the "del", so that the probe does not offer the device to usbip-host again. The
  // results of both undo writes are ignored; the caller gets the error that started the undo.
  if (unbound) writeAttr(root_ + "/bus/usb/drivers_probe", busid);
  return e;
}

Error LinuxHost::Release(const std::string& busid) {
  if (Error e = checkBusID(busid)) return e;
  std::string host = usbDriverPath(root_, kUsbipHost);
  std::string dir = usbDevicePath(root_, busid);
  // Looks at the driver link and not at the match list, which can still name a device that has
  // left.
  bool bound = exists(dir) && driverOf(dir) == kUsbipHost;
  if (!bound) {
    // Gone while shared: forget the claim, so a device plugged in later
    // at that port keeps its own driver.
    if (matchListed(busid)) return writeAttr(host + "/match_busid", "del " + busid);
    return {};
  }
  // The order matters: the device is detached, then taken off the match list, and only then probed
  // again, so that usbip-host does not claim it back. A failed unbind returns with the claim still
  // listed, and Release can be called again.
  if (Error e = writeAttr(host + "/unbind", busid)) return e;
  if (Error e = writeAttr(host + "/match_busid", "del " + busid)) return e;
  // Uses the driver's own rebind attribute where there is one, else the general USB probe.
  if (exists(host + "/rebind")) return writeAttr(host + "/rebind", busid);
  return writeAttr(root_ + "/bus/usb/drivers_probe", busid);
}

// Until the OK reply is tried, each failure goes through replyFailure, so the peer gets a status
// before the connection closes.
Error LinuxHost::Export(const Context& ctx, ConnPtr conn, const std::string& busid) {
  if (Error e = checkBusID(busid)) return replyFailure(*conn, usbip::StatusNoDevice, e);
  auto dev = ReadDevice(root_, busid);
  if (!dev) return replyFailure(*conn, usbip::StatusNoDevice, dev.error());
  if (dev->Driver != kUsbipHost)
    return replyFailure(*conn, usbip::StatusError,
                        Error::format("busid %s is not bound to usbip-host", busid.c_str()));
  const std::string status = root_ + "/bus/usb/devices/" + busid;
  // A free device passes without waiting. A busy one is read again about every 50 ms, until it is
  // free, exportWait_ has run out or the context's wait reports a cancel; one still busy is
  // refused below.
  for (TimePoint end = Clock::now() + exportWait_;
       dev->Remote.InUse && Clock::now() < end && !ctx.waitFor(std::chrono::milliseconds(50));) {
    dev->Remote.InUse = attr(status, "usbip_status") == "2";
  }
  if (dev->Remote.InUse)
    return replyFailure(*conn, usbip::StatusError,
                        Error::format("busid %s is already exported", busid.c_str()));

  if (ktls::active(conn->fd())) return exportKernel(ctx, *conn, busid, dev->Dev);

  auto pair = tcpPair();
  if (!pair) return replyFailure(*conn, usbip::StatusError, pair.error());
  ConnPtr local = std::move(pair->first);
  {
    // Lives only in this block: a copy kept open during the pump would hold the connection open
    // after the kernel let go of its end.
    ConnPtr kernelEnd = std::move(pair->second);
    // The kernel reads and writes it with blocking calls of its own.
    int fd = kernelEnd->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Done before the OK reply, so a refusal by the kernel can still reach the peer as an error
    // status.
    if (Error e = kernel_->exportSocket(busid, fd))
      return replyFailure(*conn, usbip::StatusError, Error::wrap("export " + busid, e));
  }  // our copy of the kernel's end closes here; the kernel holds its own

  // Anything the kernel has already written waits in the pair until the pump starts, so this reply
  // is the first thing the peer reads.
  if (Error e = usbip::WriteRepImport(*conn, usbip::StatusOK, &dev->Dev)) {
    local->close();
    conn->close();
    return e;
  }
  Conn& tunnel = *conn;
  Conn& near = *local;
  // pump::Run blocks this thread, so a cancel has to close both connections from outside to make
  // it return.
  AfterCancel reg = ctx.afterCancel([&] {
    wire::hardClose(tunnel);
    near.close();
  });
  Error e = pump::Run(near, tunnel);
  // The callback holds references to both connections, so it must be withdrawn before they go away
  // on return.
  reg.stop();
  return e;
}

// Here OK is sent before the kernel takes the socket, the reverse of the pumped path: once
// usbip-host owns it, a reply written from here would mix with the driver's own traffic.
Error LinuxHost::exportKernel(const Context& ctx, Conn& conn, const std::string& busid,
                              const usbip::Device& dev) {
  const int fd = conn.fd();
  auto link = KernelLink::make(fd);
  // The link is made before the reply, so this failure can still be answered with a status.
  if (!link) return replyFailure(conn, usbip::StatusError, link.error());
  // The reply goes through the kernel's records like everything after it;
  // usbip-host then owns the socket.
  if (Error e = usbip::WriteRepImport(conn, usbip::StatusOK, &dev)) {
    (*link)->end();
    return e;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Recorded first, so that a crash at any point leaves it to be given
  // back; unrecorded, it would only stay until the peer ends it.
  (void)record_->add(busid);
  // The peer has already read OK, so no error status can follow; ending the link is what tells it.
  if (Error e = kernel_->exportSocket(busid, fd)) {
    (*link)->end();
    record_->remove(busid);
    return Error::wrap("export " + busid, e);
  }
  {
    std::lock_guard lk(linksMu_);
    // Stored as a weak pointer, so the map does not keep a finished link alive. The next export of
    // the same busid replaces the entry.
    links_[busid] = *link;
  }
  std::shared_ptr<KernelLink> l = *link;
  AfterCancel reg = ctx.afterCancel([l] { l->end(); });
  // Blocks for the whole life of the export; the callback above ends the link on a cancel.
  l->wait(conn);
  reg.stop();
  // Worn keys are the only ending reported as an error from here on; any other returns success.
  const bool worn = l->worn();
  // usbip-host lets the device go when its socket ends.
  l->end();
  // The export ended in this run, so the next start has nothing to give back.
  record_->remove(busid);
  if (worn)
    return Error::make("kernel TLS: the keys reached their record limit; a new link renews them");
  return {};
}

// Entries of finished exports stay in the map until asked for and are erased here. Lookup, lock
// and erase share one hold of the mutex, so a link stored meanwhile by exportKernel is not lost.
std::shared_ptr<KernelLink> LinuxHost::kernelLink(const std::string& busid) {
  std::lock_guard lk(linksMu_);
  auto it = links_.find(busid);
  if (it == links_.end()) return nullptr;
  auto l = it->second.lock();
  if (!l) links_.erase(it);
  return l;
}

int LinuxHost::GiveBackExports() {
  int n = 0;
  for (const auto& busid : record_->entries()) {
    // Whatever is no longer exported (or never was: a line from elsewhere)
    // is only forgotten.
    if (ValidBusID(busid)) {
      std::string dir = usbDevicePath(root_, busid);
      // usbip-host shuts the connection down; the peer then attaches again.
      if (driverOf(dir) == kUsbipHost && attr(dir, "usbip_status") == "2" &&
          !writeAttr(dir + "/usbip_sockfd", "-1"))
        ++n;
    }
    // Forgotten even when the write above failed, so one entry is tried once; only successful
    // writes are counted in n.
    record_->remove(busid);
  }
  return n;
}

// The record must be set before GiveBackExports, which reads it, and both come before the backend
// can take a new export, so only exports of an earlier run are ended.
std::unique_ptr<HostBackend> NewLinuxHost(const std::string& root, const std::string& handoffs) {
  auto h = std::make_unique<LinuxHost>(root, std::make_shared<SysfsKernel>(root));
  h->keepHandoffs(handoffs);
  h->GiveBackExports();
  return h;
}

}  // namespace vc::backend
