/*
 * Reads and writes the sysfs attributes that drive the kernel's USB/IP drivers. The path helpers
 * join the caller's root with fixed subpaths, so a directory tree in a test can take the place of
 * /sys. SysfsKernel turns an operation into one attribute write and closes the attribute again,
 * keeping no state but the root. A failed system call comes back as an Error built from errno.
 */
#include "backend/kernel.h"

#include "usbip/usbip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/text.h"

namespace vc::backend {

const Error ErrPortBusy = Error::make("vhci port busy");
const Error ErrNoDevice = Error::make("no such USB device");

bool ValidBusID(const std::string& b) {
  return usbip::ValidBusID(b);
}

Error checkBusID(const std::string& busid) {
  if (ValidBusID(busid)) return {};
  return Error::format("invalid busid %s", quote(busid).c_str());
}

Error writeAttr(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // close() may change errno, so the write's value is saved first.
  int err = errno;
  ::close(fd);
  if (n < 0) return sysError("write " + quote(text) + " to " + path, err);
  // The rest is not sent after a short write, because the kernel would take it as a separate
  // command.
  if (static_cast<size_t>(n) != text.size())
    return Error::format("write %s to %s: short write", quote(text).c_str(), path.c_str());
  return {};
}

Result<std::string> readAttr(const std::string& path) {
  auto r = readFile(path);
  if (!r) return r.error();
  std::string s = std::move(*r);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string usbDevicePath(const std::string& root, const std::string& busid) {
  return root + "/bus/usb/devices/" + busid;
}

std::string usbDriverPath(const std::string& root, const std::string& driver) {
  return root + "/bus/usb/drivers/" + driver;
}

std::string vhciPath(const std::string& root) {
  return root + "/devices/platform/vhci_hcd.0";
}

Error SysfsKernel::exportSocket(const std::string& busid, int fd) {
  if (Error e = checkBusID(busid)) return e;
  return writeAttr(usbDevicePath(root_, busid) + "/usbip_sockfd", std::to_string(fd));
}

Error SysfsKernel::attach(int port, int fd, uint32_t devid, uint32_t speed) {
  std::string path = vhciPath(root_) + "/attach";
  // Device 7 on bus 3 at speed 3, sent to port 1 on descriptor 9, gives "1 9 196615 3".
  std::string text = strprintf("%d %d %u %u", port, fd, devid, speed);
  int f = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (f < 0) return sysError("open " + path, errno);
  ssize_t n;
  do {
    n = ::write(f, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(f);
  if (n >= 0) return {};
  Error e = sysError(strprintf("attach to vhci port %d", port), err);
  // EBUSY alone gets ErrPortBusy as its cause, which tells LinuxClient::Attach to try the next
  // port; other errors end its search.
  if (err == EBUSY) return Error::withCause(e.text(), ErrPortBusy);
  return e;
}

Error SysfsKernel::detach(int port) {
  return writeAttr(vhciPath(root_) + "/detach", std::to_string(port));
}

}  // namespace vc::backend
