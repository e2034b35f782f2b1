/*
 * Writes the sysfs attributes that give sockets to the kernel's USB/IP drivers, and follows those
 * sockets afterwards. SysfsKernel turns an export, attach or detach into one line of text for an
 * attribute. KernelLink then polls its duplicate of the socket and passes byte counts on until the
 * connection hangs up, end() is called or a TLS record number reaches the limit. HandoffRecord
 * loads its set of entries from a file once and rewrites that file whole after each change.
 */
#include "backend/kernel.h"

#include "usbip/usbip.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Only a write interrupted by a signal is repeated. A short write is an error and is not
// continued, because the kernel would take the rest as a separate command.
Error writeAttr(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return sysError("write " + quote(text) + " to " + path, err);
  if (static_cast<size_t>(n) != text.size())
    return Error::format("write %s to %s: short write", quote(text).c_str(), path.c_str());
  return {};
}

// Only the end is trimmed: line breaks inside the text stay, and ReadVhciPorts splits on them.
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

// The kernel looks the number up in the calling process's descriptor table, so fd must be open
// here during the write.
Error SysfsKernel::exportSocket(const std::string& busid, int fd) {
  if (Error e = checkBusID(busid)) return e;
  return writeAttr(usbDevicePath(root_, busid) + "/usbip_sockfd", std::to_string(fd));
}

// Port 2, fd 9, devid 65538 and speed 3 go out as "2 9 65538 3". The errno is needed here to tell
// a taken port from other failures, which writeAttr's result does not single out.
Error SysfsKernel::attach(int port, int fd, uint32_t devid, uint32_t speed) {
  std::string path = vhciPath(root_) + "/attach";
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
  // Keeps the message but makes ErrPortBusy the cause, which attachPort tests for before it tries
  // the next port.
  if (err == EBUSY) return Error::withCause(e.text(), ErrPortBusy);
  return e;
}

Error SysfsKernel::detach(int port) {
  return writeAttr(vhciPath(root_) + "/detach", std::to_string(port));
}

namespace {

#ifndef SOL_TLS
constexpr int SOL_TLS = 282;
#endif

// How often a waiting link looks at its record counts.
constexpr int kRecordCheckMs = 10'000;

bool tcpInfo(int fd, tcp_info& info) {
  socklen_t len = sizeof info;
  // A kernel that fills in a shorter structure leaves the remaining fields at zero.
  std::memset(&info, 0, sizeof info);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

// The sequence number of the next record in direction dir (TLS_TX,
// TLS_RX); 0 when the kernel does not tell.
uint64_t recordSeq(int fd, int dir) {
  // The bare header comes first: its cipher type decides which structure, and so which exact size,
  // the second call asks for.
  tls_crypto_info head{};
  socklen_t len = sizeof head;
  if (::getsockopt(fd, SOL_TLS, dir, &head, &len) != 0) return 0;
  // The full answer repeats the key: asked for at its exact size, read
  // for the sequence number only and wiped.
  union {
    tls12_crypto_info_aes_gcm_128 g128;
    tls12_crypto_info_aes_gcm_256 g256;
    tls12_crypto_info_chacha20_poly1305 cc;
  } u;
  const unsigned char* seq;
  switch (head.cipher_type) {
    case TLS_CIPHER_AES_GCM_128:
      len = sizeof u.g128;
      seq = u.g128.rec_seq;
      break;
    case TLS_CIPHER_AES_GCM_256:
      len = sizeof u.g256;
      seq = u.g256.rec_seq;
      break;
    case TLS_CIPHER_CHACHA20_POLY1305:
      len = sizeof u.cc;
      seq = u.cc.rec_seq;
      break;
    default:
      return 0;
  }
  uint64_t n = 0;
  if (::getsockopt(fd, SOL_TLS, dir, &u, &len) == 0) {
    // The sequence number is big-endian: bytes 0 0 0 0 0 0 1 2 give 1 * 256 + 2 = 258.
    for (int i = 0; i < 8; i++) n = n << 8 | seq[i];
  }
  OPENSSL_cleanse(&u, sizeof u);
  return n;
}

}  // namespace

Result<std::shared_ptr<KernelLink>> KernelLink::make(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return sysError("kernel TLS: keep the socket", errno);
  return std::shared_ptr<KernelLink>(new KernelLink(dup));
}

// Takes the current counters as the starting point, so the handshake and import bytes are not
// reported again.
KernelLink::KernelLink(int fd) : fd_(fd) {
  tcp_info info;
  if (tcpInfo(fd_, info)) {
    in_ = info.tcpi_bytes_received;
    out_ = info.tcpi_bytes_acked;
  }
}

KernelLink::~KernelLink() {
  ::close(fd_);
}

void KernelLink::wait(Conn& tunnel) {
  int sinceCheck = 0;
  while (!ended_.load()) {
    report(tunnel);
    pollfd p{fd_, POLLRDHUP, 0};
    constexpr int kSliceMs = 1000;
    int n = ::poll(&p, 1, kSliceMs);
    if ((n < 0 && errno != EINTR) ||
        (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))) {
      // Passes on what arrived since the last slice, which would otherwise go uncounted.
      report(tunnel);
      return;
    }
    sinceCheck += kSliceMs;
    if (sinceCheck >= kRecordCheckMs) {
      sinceCheck = 0;
      if (nearRecordLimit()) {
        worn_.store(true);
        end();
        return;
      }
    }
  }
}

// shutdown() acts on the socket itself, not just this descriptor, so it reaches the driver's
// reference too and wakes a poll in wait().
void KernelLink::end() {
  ended_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

uint64_t recordLimit() {
  static const uint64_t limit = [] {
    const char* v = std::getenv("VELCORD_KTLS_RECORD_LIMIT");
    char* end = nullptr;
    unsigned long long n = v ? std::strtoull(v, &end, 10) : 0;
    // "1000" gives 1000; an empty value, "12x", "0" or anything not below kRecordLimit falls back
    // to kRecordLimit.
    return v && *v && *end == 0 && n > 0 && n < kRecordLimit ? n : kRecordLimit;
  }();
  return limit;
}

// Each direction has its own key and count, so either one can trip the limit. A count the kernel
// does not tell reads as 0 and never does.
bool KernelLink::nearRecordLimit() const {
  const uint64_t limit = recordLimit();
  return recordSeq(fd_, TLS_TX) >= limit || recordSeq(fd_, TLS_RX) >= limit;
}

void KernelLink::report(Conn& tunnel) {
  tcp_info info;
  if (!tcpInfo(fd_, info)) return;
  // With in_ at 1000 and a new reading of 1500, 500 received bytes are reported. Sent bytes count
  // once the other end has acknowledged them.
  const uint64_t in = info.tcpi_bytes_received, out = info.tcpi_bytes_acked;
  if (in > in_ || out > out_) {
    tunnel.carried(static_cast<size_t>(in > in_ ? in - in_ : 0),
                   static_cast<size_t>(out > out_ ? out - out_ : 0));
  }
  in_ = std::max(in_, in);
  out_ = std::max(out_, out);
}

// A file that cannot be read leaves the set empty. Blank lines are skipped, and a last line
// without a line break still counts.
HandoffRecord::HandoffRecord(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto text = readFile(path_);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string e = trimSpace(rest.substr(0, nl));
    if (!e.empty()) entries_.insert(e);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
}

Error HandoffRecord::add(const std::string& entry) {
  std::lock_guard lk(mu_);
  // An entry already present needs no write to the file.
  if (!entries_.insert(entry).second) return {};
  return save();
}

Error HandoffRecord::remove(const std::string& entry) {
  std::lock_guard lk(mu_);
  if (entries_.erase(entry) == 0) return {};
  return save();
}

std::set<std::string> HandoffRecord::entries() {
  std::lock_guard lk(mu_);
  return entries_;
}

Error HandoffRecord::save() {
  if (path_.empty()) return {};
  std::string text;
  for (const auto& e : entries_) text += e + "\n";
  if (Error e = writeFileAtomic(path_, text, 0600)) return Error::wrap("kernel hand-offs", e);
  return {};
}

}  // namespace vc::backend
