// The kernel's USB/IP drivers as the Linux backends use them: sysfs
// attribute files, and the few writes that hand a socket to the kernel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace vc::backend {

// A vhci port that another attachment took first; the next port may do.
extern const Error ErrPortBusy;
// No USB device with the given bus id (unplugged, or never there).
extern const Error ErrNoDevice;

// Bus ids as Linux names USB devices: digits "-" digits, then optional
// ".digits" groups, at most 31 bytes. Anything else never reaches a path.
bool ValidBusID(const std::string& busid);
Error checkBusID(const std::string& busid);

// One write() of text to a sysfs attribute: the kernel acts on each write
// as a whole, and its refusal comes back as that write's errno.
Error writeAttr(const std::string& path, const std::string& text);
// An attribute's text without the trailing white space the kernel adds.
Result<std::string> readAttr(const std::string& path);
bool exists(const std::string& path);

// The operations that give a socket to the kernel or take it back. The
// descriptor stays the caller's: the kernel holds its own reference.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // usbip-host serves the bound device busid on fd.
  virtual Error exportSocket(const std::string& busid, int fd) = 0;
  // vhci-hcd imports the device devid on the global port number port;
  // ErrPortBusy when the port is taken.
  virtual Error attach(int port, int fd, uint32_t devid, uint32_t speed) = 0;
  // vhci-hcd drops the device on port and closes its socket.
  virtual Error detach(int port) = 0;
};

// The real thing, through the files under a sysfs root ("/sys").
class SysfsKernel : public Kernel {
 public:
  explicit SysfsKernel(std::string root) : root_(std::move(root)) {}
  Error exportSocket(const std::string& busid, int fd) override;
  Error attach(int port, int fd, uint32_t devid, uint32_t speed) override;
  Error detach(int port) override;

 private:
  std::string root_;
};

// A tunnel socket in kernel TLS that usbip-host or vhci-hcd now owns. The
// node keeps only this duplicate: to see the link end (POLLRDHUP), to end
// it (shutdown, which makes the driver let the device go) and to read
// traffic figures (TCP_INFO). Nothing is ever read or written on it: a
// record of ours would end the device.
class KernelLink {
 public:
  // Duplicates fd, whose traffic so far does not count.
  static Result<std::shared_ptr<KernelLink>> make(int fd);
  ~KernelLink();
  KernelLink(const KernelLink&) = delete;
  KernelLink& operator=(const KernelLink&) = delete;

  // Returns once the link has ended, or end() was called; meanwhile tells
  // tunnel (Conn::carried) what the kernel carried, about once a second,
  // where the pump's traffic would have been counted. Ends the link itself
  // when a direction nears the records one key may protect, so that a
  // fresh handshake brings new keys. One caller at a time.
  void wait(Conn& tunnel);
  // Ends the link for the kernel too; any thread, any number of times.
  void end();
  bool ended() const { return ended_.load(); }
  // The link was ended for its record count.
  bool worn() const { return worn_.load(); }

 private:
  explicit KernelLink(int fd);
  bool nearRecordLimit() const;
  // Passes the bytes on the wire since the last call to tunnel.
  void report(Conn& tunnel);

  const int fd_;
  uint64_t in_ = 0, out_ = 0;  // counted so far, the waiter's
  std::atomic<bool> ended_{false};
  std::atomic<bool> worn_{false};
};

// What this node handed to the kernel (exports to usbip-host, vhci ports),
// kept in a file of the state directory: such a link outlives the process,
// and a later run must give back its own only, never one that someone made
// by hand with the usbip tool. One entry a line.
class HandoffRecord {
 public:
  // path "" keeps nothing and remembers nothing.
  explicit HandoffRecord(std::string path);
  Error add(const std::string& entry);
  Error remove(const std::string& entry);
  // What the file held when this was made, less what was removed since.
  std::set<std::string> entries();

 private:
  Error save();  // needs mu_

  const std::string path_;
  std::mutex mu_;
  std::set<std::string> entries_;
};

// AES-GCM keys must not protect many more than 2^24.5 records (RFC 8446
// section 5.5); a link is renewed well before.
inline constexpr uint64_t kRecordLimit = uint64_t{1} << 24;
// kRecordLimit, or a lower VELCORD_KTLS_RECORD_LIMIT (read once), which
// lets a test see a renewal without sending millions of records.
uint64_t recordLimit();

// Paths below a sysfs root; busid must have passed ValidBusID.
std::string usbDevicePath(const std::string& root, const std::string& busid);
std::string usbDriverPath(const std::string& root, const std::string& driver);
std::string vhciPath(const std::string& root);

}  // namespace vc::backend
