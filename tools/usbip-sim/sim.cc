/*
 * Plays both ends of a USB/IP connection in user space: devices that exist only as data, a host
 * that exports them over TCP, and a driver that imports one and measures it. Host spawns a handler
 * per accepted connection; a successful import turns that connection into a URB stream, where
 * Session answers control requests from generated descriptors and echoes bulk data on endpoint 1.
 * The other end calls Import() first and then gives the connection to a Driver, whose reader task
 * matches replies to slots by sequence number. RunRoundTrips() takes replies through wait(),
 * RunThroughput() through a reply hook on the reader task.
 */
#include "sim.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include "base/text.h"

namespace vc::sim {

using usbip::ErrProtocol;
using usbip::get32;
using usbip::put32;

namespace {

// Keeps ErrProtocol as the cause as well as in the text, so the kind of failure is not lost in the
// message.
Error protocolError(const std::string& what) {
  return Error::withCause(ErrProtocol.text() + ": " + what, ErrProtocol);
}

// Appends the low byte first, the order USB descriptors use: 0x0200 becomes 00 02.
void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// Accepts a number only if it fills the whole string: "0x12" in base 16 stops at the x and fails,
// and so do a sign, a space or a value above max. On failure out keeps its old value.
bool parseNumber(const std::string& s, int base, uint32_t max, uint32_t& out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// The first number of the bus id, as Linux numbers buses.
uint32_t leadingNumber(const std::string& s) {
  uint32_t v = 0;
  // The result is not checked: without leading digits, or when they overflow, from_chars leaves v
  // at 0. "3-1.2" gives 3.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

uint16_t maxPacket(uint32_t speed) {
  if (speed >= Super) return 1024;
  if (speed == High) return 512;
  return 64;
}

}  // namespace

// Devices

bool ValidBusID(const std::string& b) {
  return usbip::ValidBusID(b);
}

uint32_t VirtualDevice::busnum() const {
  return leadingNumber(busid);
}

uint32_t VirtualDevice::devnum() const {
  // Stable per bus id, distinct for the ports of one bus.
  uint32_t h = 2;
  // Hashes the part after the dash; without a dash, npos + 1 wraps to 0 and the whole id is
  // hashed. The result lies between 2 and 127: for "1-1", h = 2 * 31 + 49 = 111, and 111 % 126 + 2
  // = 113.
  for (char c : busid.substr(busid.find('-') + 1)) h = h * 31 + static_cast<uint8_t>(c);
  return h % 126 + 2;
}

usbip::Device VirtualDevice::record() const {
  usbip::Device d;
  d.Path = "/sys/devices/platform/usbip-sim/usb" + std::to_string(busnum()) + "/" + busid;
  d.BusID = busid;
  d.BusNum = busnum();
  d.DevNum = devnum();
  d.Speed = speed;
  d.IDVendor = vendor;
  d.IDProduct = product;
  d.BCDDevice = bcdDevice;
  d.ConfigurationValue = 1;
  d.NumConfigurations = 1;
  // Must agree with the size of Interfaces below and with the single interface in
  // ConfigDescriptor(): ListDevices() reads as many interface records as this count says.
  d.NumInterfaces = 1;
  d.Interfaces = {{ifClass, ifSubClass, ifProtocol}};
  return d;
}

// Parses a bus id followed by comma-separated key=value pairs, such as "1-1,vid=1234,speed=high".
// Keys that are left out keep the defaults of VirtualDevice, and a repeated key takes its last
// value. A comma always separates, so text values cannot contain one.
Result<VirtualDevice> ParseDeviceSpec(const std::string& spec) {
  VirtualDevice d;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = spec.find(',', start);
    // On the last part comma is npos, and substr() cuts the oversized count down to the rest of
    // the string. An empty spec still yields one empty part, so parts[0] exists.
    parts.push_back(spec.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  auto bad = [&](const std::string& why) {
    return Error::make("device " + vc::quote(spec) + ": " + why);
  };
  if (!ValidBusID(parts[0])) return bad("invalid bus id " + vc::quote(parts[0]));
  d.busid = parts[0];
  for (size_t i = 1; i < parts.size(); i++) {
    size_t eq = parts[i].find('=');
    if (eq == std::string::npos) return bad("expected key=value, got " + vc::quote(parts[i]));
    std::string k = parts[i].substr(0, eq), v = parts[i].substr(eq + 1);
    uint32_t n = 0;
    auto hex = [&](uint32_t max) {
      if (!parseNumber(v, 16, max, n)) return false;
      return true;
    };
    // Each condition tests the key and its value together, so a known key with a bad value falls
    // through to the final else. "vid=10000" is above 0xffff and ends there, like an unknown key.
    if (k == "vid" && hex(0xffff)) {
      d.vendor = static_cast<uint16_t>(n);
    } else if (k == "pid" && hex(0xffff)) {
      d.product = static_cast<uint16_t>(n);
    } else if (k == "class" && hex(0xff)) {
      d.ifClass = static_cast<uint8_t>(n);
    } else if (k == "subclass" && hex(0xff)) {
      d.ifSubClass = static_cast<uint8_t>(n);
    } else if (k == "protocol" && hex(0xff)) {
      d.ifProtocol = static_cast<uint8_t>(n);
    } else if (k == "serial" && v.size() < 127) {
      d.serial = v;
    } else if (k == "product" && v.size() < 127) {
      d.productName = v;
    } else if (k == "manufacturer" && v.size() < 127) {
      d.manufacturer = v;
    } else if (k == "speed") {
      static const std::map<std::string, uint32_t> names = {
          {"low", Low}, {"full", Full}, {"high", High}, {"super", Super}, {"super+", SuperPlus}};
      auto it = names.find(v);
      if (it != names.end()) {
        d.speed = it->second;
      } else if (parseNumber(v, 10, 6, n) && n >= 1 && n != 4) {
        d.speed = n;
      } else {
        return bad("invalid speed " + vc::quote(v));
      }
    } else {
      return bad("invalid " + vc::quote(parts[i]));
    }
  }
  return d;
}

// Builds the 18 bytes announced in the first one. The string indexes near the end (1, 2 and 3) are
// the ones StringDescriptor() resolves, so both must change together.
std::string DeviceDescriptor(const VirtualDevice& d) {
  std::string s;
  s += static_cast<char>(18);
  s += static_cast<char>(1);
  le16(s, d.speed >= Super ? 0x0300 : 0x0200);
  s += std::string(3, '\0');  // class, subclass and protocol per interface
  // From SuperSpeed on this byte is an exponent, 2^9 = 512; below that it is the size in bytes.
  s += static_cast<char>(d.speed >= Super ? 9 : 64);
  le16(s, d.vendor);
  le16(s, d.product);
  le16(s, d.bcdDevice);
  s += static_cast<char>(1);
  s += static_cast<char>(2);
  // Index 0 tells the host that there is no serial number, so it does not ask for string 3.
  s += static_cast<char>(d.serial.empty() ? 0 : 3);
  s += static_cast<char>(1);
  return s;
}

// Returns the configuration with its interface and endpoints in one block, since a host reads them
// with a single request. The endpoints are built first because the head carries the total length.
std::string ConfigDescriptor(const VirtualDevice& d) {
  bool ss = d.speed >= Super;
  std::string eps;
  // One OUT and one IN endpoint, both number 1, which is the bulk endpoint Session::submit()
  // serves. The interface below announces two endpoints, so the count and this list belong
  // together.
  for (uint8_t addr : {0x01, 0x81}) {
    eps += std::string{7, 5, static_cast<char>(addr), 2};
    le16(eps, maxPacket(d.speed));
    eps += '\0';
    // SuperSpeed wants a companion descriptor directly after each endpoint, so it is added inside
    // the loop and not at the end.
    if (ss) eps += std::string{6, 0x30, 0, 0, 0, 0};
  }
  std::string iface{9,
                    4,
                    0,
                    0,
                    2,
                    static_cast<char>(d.ifClass),
                    static_cast<char>(d.ifSubClass),
                    static_cast<char>(d.ifProtocol),
                    0};
  std::string s{9, 2};
  // The total covers the 9 bytes of this head too: 9 + 9 + 2 * 7 = 32 below SuperSpeed, and 9 + 9
  // + 2 * (7 + 6) = 44 from there on.
  le16(s, static_cast<uint16_t>(9 + iface.size() + eps.size()));
  s += std::string{1, 1, 0, static_cast<char>(0x80), 50};
  return s + iface + eps;
}

std::string StringDescriptor(const VirtualDevice& d, uint8_t index) {
  // Index 0 is not a text: it lists the language ids, here just 0x0409.
  if (index == 0) return std::string{4, 3, 0x09, 0x04};
  const std::string* text = index == 1   ? &d.manufacturer
                            : index == 2 ? &d.productName
                            : index == 3 ? &d.serial
                                         : nullptr;
  // An empty result means that there is no such string; Session::control() turns it into a stall.
  if (!text || text->empty()) return {};
  std::string s{static_cast<char>(2 + 2 * text->size()), 3};
  // Widens each byte to one 16-bit unit, so "AB" becomes a descriptor of 2 + 2 * 2 = 6 bytes.
  for (char c : *text) le16(s, static_cast<uint8_t>(c));
  return s;
}

// Device side of the URB stream

Result<Command> ParseCommand(const uint8_t (&h)[kUrbHeaderSize]) {
  Command c;
  c.command = get32(h);
  c.seqnum = get32(h + 4);
  c.devid = get32(h + 8);
  c.direction = get32(h + 12);
  c.ep = get32(h + 16);
  if (c.command == CmdSubmit) {
    c.transferFlags = get32(h + 20);
    c.length = get32(h + 24);
    c.numberOfPackets = static_cast<int32_t>(get32(h + 32));
    std::memcpy(c.setup, h + 40, 8);
    if (c.direction != DirOut && c.direction != DirIn)
      return protocolError(strprintf("invalid direction %u", c.direction));
    if (c.ep > 15) return protocolError(strprintf("invalid endpoint %u", c.ep));
    // Session::serve() makes its read buffer large enough for the data of an OUT transfer, so this
    // limit has to be checked before that data is awaited.
    if (c.length > kMaxTransfer)
      return protocolError(strprintf("transfer of %u bytes is too long", c.length));
    // Both 0 and -1 are accepted as "not isochronous": Driver::send() leaves the field at 0, and
    // other senders may use -1.
    if (c.numberOfPackets != 0 && c.numberOfPackets != -1)
      return protocolError("isochronous transfers are not supported");
    return c;
  }
  if (c.command == CmdUnlink) {
    c.unlinkSeqnum = get32(h + 20);
    return c;
  }
  return protocolError(strprintf("unknown command 0x%x", c.command));
}

namespace {

// Status of a stalled transfer. It fails that one transfer, and the session carries on.
constexpr int32_t kStall = -EPIPE;
// Going over this limit ends the session with a protocol error, while going over kMaxEchoBytes
// only stalls the OUT transfer that would do so.
constexpr size_t kMaxPendingIn = 1024;
constexpr size_t kMaxEchoBytes = 64u << 20;

// Reads a stream through one large buffer, so that a burst of URBs costs
// one read rather than two per URB (header, then data).
class StreamReader {
 public:
  explicit StreamReader(Conn& c) : c_(c), buf_(kChunk, '\0') {}

  // Makes n bytes available at data(), calling beforeWait before each read
  // of the stream. ErrEOF when the stream ends before the first of them,
  // ErrUnexpectedEOF when it ends inside.
  template <class F>
  Error need(size_t n, F&& beforeWait) {
    while (end_ - pos_ < n) {
      // With nothing left over, reading restarts at the front without a copy. Otherwise the
      // remainder moves to the front when n bytes would not fit behind pos_ or when less than 32
      // KiB is free for the next read. Either step, like the resize below, makes pointers from an
      // earlier data() stale.
      if (pos_ == end_) {
        pos_ = end_ = 0;
      } else if (buf_.size() - pos_ < n || buf_.size() - end_ < kChunk / 8) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      // Leaves room for n bytes from pos_. As fewer than n are present here, the read below has a
      // length above zero.
      if (buf_.size() - pos_ < n) buf_.resize(pos_ + n);
      if (Error e = beforeWait()) return e;
      IoResult r = c_.read(buf_.data() + end_, buf_.size() - end_);
      // Bytes already buffered mean that the stream broke off inside a unit, which is reported
      // differently from an end between two units.
      if (r.err) return r.err.same(ErrEOF) && end_ > pos_ ? ErrUnexpectedEOF : r.err;
      end_ += r.n;
    }
    return {};
  }
  // Valid until the next need(). consume() moves only the position, so the bytes stay in place
  // until then.
  const char* data() const { return buf_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }

 private:
  static constexpr size_t kChunk = 256 * 1024;

  Conn& c_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
};

// The device end of one connection, run by a single thread without locks. It keeps references to
// the connection and the device, so both must outlive it. OUT data on endpoint 1 is appended to
// echo_, and IN transfers wait in pending_ until echo_ has bytes for them.
class Session {
 public:
  Session(Conn& c, const VirtualDevice& d) : c_(c), d_(d), in_(c) {}

  // An error from serve() wins over one from the last flush, because it came first.
  Error run() {
    Error e = serve();
    // Replies to the commands before a bad one still go out.
    Error f = flush();
    return e ? e : f;
  }

 private:
  // Replies collect in out_ and go out in one write once no further
  // command has arrived (or out_ is large).
  static constexpr size_t kFlushAt = 256 * 1024;

  Error serve() {
    // Passed to need(), which calls it just before a read that may block. Without it the peer
    // could wait for replies still held in out_ while this side waits for its next command.
    // Commands already buffered are handled without a write in between.
    auto flushFirst = [this] { return flush(); };
    for (;;) {
      // An end of stream between two commands is the normal way for a session to finish, so it is
      // not an error.
      if (Error e = in_.need(kUrbHeaderSize, flushFirst)) return e.same(ErrEOF) ? Error() : e;
      uint8_t h[kUrbHeaderSize];
      // Copied out because the need() for the payload may move the buffer.
      std::memcpy(h, in_.data(), sizeof h);
      auto cmd = ParseCommand(h);
      if (!cmd) return cmd.error();
      if (cmd->command == CmdUnlink) {
        in_.consume(kUrbHeaderSize);
        if (Error e = unlink(*cmd)) return e;
        continue;
      }
      size_t len = cmd->direction == DirOut ? cmd->length : 0;
      if (Error e = in_.need(kUrbHeaderSize + len, flushFirst))
        return e.same(ErrEOF) ? ErrUnexpectedEOF : e;
      // Points into the reader's buffer, so submit() has to copy what it wants to keep before the
      // next need().
      std::string_view payload(in_.data() + kUrbHeaderSize, len);
      Error e = submit(*cmd, payload);
      in_.consume(kUrbHeaderSize + len);
      if (e) return e;
    }
  }

  Error flush() {
    if (out_.empty()) return {};
    Error e = c_.write(out_.data(), out_.size()).err;
    // Cleared after a failed write too: run() flushes once more after an error and would otherwise
    // send the same bytes again.
    out_.clear();
    return e;
  }

  // Queues one reply. For an OUT transfer actual is the count taken and data stays null, as no
  // bytes follow the header; for an IN transfer actual bytes of data are copied, so the caller may
  // change its buffer afterwards.
  Error reply(uint32_t kind, uint32_t seqnum, int32_t status, uint32_t actual = 0,
              const char* data = nullptr) {
    uint8_t h[kUrbHeaderSize] = {};
    put32(h, kind);
    put32(h + 4, seqnum);
    put32(h + 20, static_cast<uint32_t>(status));
    if (kind == RetSubmit) {
      put32(h + 24, actual);
      put32(h + 32, 0xffffffff);  // no isochronous packets
    }
    out_.append(reinterpret_cast<const char*>(h), sizeof h);
    if (data) out_.append(data, actual);
    return out_.size() >= kFlushAt ? flush() : Error();
  }

  // Only IN transfers on endpoint 1 can be pending; others are answered as they are submitted. A
  // transfer removed here gets no reply of its own, and -ECONNRESET tells the driver so. Status 0
  // means that nothing was pending under that number.
  Error unlink(const Command& cmd) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.seqnum == cmd.unlinkSeqnum; });
    int32_t status = 0;  // already completed
    if (it != pending_.end()) {
      pending_.erase(it);
      status = -ECONNRESET;
    }
    return reply(RetUnlink, cmd.seqnum, status);
  }

  // Sends endpoint 0 to control(), stalls endpoints other than 1, and runs the echo on endpoint 1.
  // Both directions end in completeIns(), since new data may satisfy a waiting IN and a new IN may
  // find data waiting.
  Error submit(const Command& cmd, std::string_view payload) {
    if (cmd.ep == 0) return control(cmd, payload);
    if (cmd.ep != 1) return reply(RetSubmit, cmd.seqnum, kStall);
    if (cmd.direction == DirOut) {
      // Counts the bytes not yet handed out; those before off_ have been sent back already.
      if (echo_.size() - off_ + payload.size() > kMaxEchoBytes)
        return reply(RetSubmit, cmd.seqnum, kStall);
      echo_ += payload;
      if (Error e = reply(RetSubmit, cmd.seqnum, 0, cmd.length)) return e;
      return completeIns();
    }
    if (pending_.size() >= kMaxPendingIn) return protocolError("too many pending transfers");
    pending_.push_back({cmd.seqnum, cmd.length});
    return completeIns();
  }

  // Matches waiting IN transfers with echoed bytes, oldest first. A transfer completes with what
  // is there and does not wait to be full: with 120 bytes and INs of 100 and 50 waiting, the first
  // gets 100 and the second 20.
  Error completeIns() {
    while (!pending_.empty()) {
      size_t avail = echo_.size() - off_;
      Pending p = pending_.front();
      // An IN of length zero needs no data and completes even when echo_ is empty.
      if (avail == 0 && p.length > 0) break;
      pending_.pop_front();
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(p.length, avail));
      if (Error e = reply(RetSubmit, p.seqnum, 0, n, echo_.data() + off_)) return e;
      off_ += n;
      // Space is reclaimed once all bytes are handed out, which avoids moving the rest after each
      // transfer.
      if (off_ == echo_.size()) {
        echo_.clear();
        off_ = 0;
      }
    }
    return {};
  }

  // Answers a request on endpoint 0 at once. Each branch either fills data, accepts the request
  // with no data, or clears ok, which leads to a stall.
  Error control(const Command& cmd, std::string_view payload) {
    const uint8_t* s = cmd.setup;
    uint8_t type = s[0], req = s[1];
    // Setup fields are little-endian: the bytes 00 01 give 0x0100, so kind is 1 and index 0 below.
    uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
    uint16_t length = static_cast<uint16_t>(s[6] | s[7] << 8);
    std::string data;
    bool ok = true;
    if (type == 0x80 && req == 6) {
      uint8_t kind = value >> 8, index = value & 0xff;
      if (kind == 1) {
        data = DeviceDescriptor(d_);
      } else if (kind == 2 && index == 0) {
        data = ConfigDescriptor(d_);
      } else if (kind == 3) {
        data = StringDescriptor(d_, index);
      } else if (kind == 6 && d_.speed == High) {
        data = std::string{10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
      } else if (kind == 0x0f && d_.speed >= Super) {
        data = std::string{5, 0x0f, 15, 0, 1, 10, 0x10, 3, 0, 0x0e, 0, 1, 0, 0, 0};
      }
      // Kinds that do not apply, such as kind 6 at a speed other than High, leave data empty and
      // are stalled.
      ok = !data.empty();
    } else if ((type & 0x80) && req == 0 && (type & 0x7f) <= 2) {
      data = std::string(2, '\0');  // GET_STATUS
    } else if (type == 0x80 && req == 8) {
      data = std::string(1, static_cast<char>(config_));
    } else if (type == 0x81 && req == 10) {
      data = std::string(1, '\0');
    } else if (type == 0x00 && req == 9) {
      // Kept just to be read back by request 8; the echo on endpoint 1 does not depend on it.
      config_ = static_cast<uint8_t>(value);
    } else if (!(type & 0x80) && (req == 1 || req == 3 || req == 5 || req == 11)) {
      // CLEAR_FEATURE, SET_FEATURE, SET_ADDRESS, SET_INTERFACE: nothing to keep.
    } else {
      ok = false;
    }
    if (!ok) return reply(RetSubmit, cmd.seqnum, kStall);
    if (cmd.direction == DirOut)
      return reply(RetSubmit, cmd.seqnum, 0, static_cast<uint32_t>(payload.size()));
    // The answer is cut to the shorter of the two lengths the host gave. A host that asks for 9
    // bytes of a 32-byte configuration gets 9, and learns the full length from them.
    size_t n = std::min<size_t>({data.size(), length, cmd.length});
    return reply(RetSubmit, cmd.seqnum, 0, static_cast<uint32_t>(n), data.data());
  }

  struct Pending {
    uint32_t seqnum;
    uint32_t length;
  };

  Conn& c_;
  const VirtualDevice& d_;
  StreamReader in_;
  std::string out_;
  std::string echo_;
  size_t off_ = 0;
  std::deque<Pending> pending_;
  uint8_t config_ = 0;
};

}  // namespace

Error ServeDevice(Conn& c, const VirtualDevice& d) {
  return Session(c, d).run();
}

// Host

Error Host::listen(const std::string& addr) {
  auto l = listenTcp(addr);
  if (!l) return Error::wrap("listen " + addr, l.error());
  listener_ = std::move(*l);
  return {};
}

// Listens in the calling thread, so that a bad address is reported here and not lost in the accept
// task.
Error Host::start(const std::string& addr) {
  if (Error e = listen(addr)) return e;
  acceptTask_ = Task([this] { serve(); });
  return {};
}

Error Host::serve() {
  for (;;) {
    auto c = listener_->accept();
    if (!c) return c.error().same(ErrClosed) ? Error() : Error::wrap("accept", c.error());
    std::shared_ptr<Conn> conn(std::move(*c));
    {
      std::lock_guard lk(mu_);
      // A connection accepted while stop() runs is either in conns_ when stop() walks it or sees
      // stopping_ here. Both are decided under mu_, so none is left open.
      if (stopping_) {
        conn->close();
        continue;
      }
      conns_.insert(conn.get());
    }
    // The lambda owns the connection while conns_ holds a bare pointer. The pointer is erased
    // under mu_ before the lambda lets go, so stop() does not meet one that is gone.
    wg_.spawn([this, conn] {
      handle(*conn);
      conn->close();
      std::lock_guard lk(mu_);
      conns_.erase(conn.get());
    });
  }
}

// The order matters: closing the listener ends serve(), and joining it means no further handler is
// spawned by that task. Closing the connections then ends handlers blocked in a read, which
// wg_.wait() depends on.
void Host::stop() {
  if (listener_) listener_->close();
  acceptTask_.join();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (Conn* c : conns_) c->close();
  }
  wg_.wait();
}

// Serves one operation and returns, or after an import stays for the whole session. It reads
// devices_ without mu_ and keeps an iterator into it, so the list must not change while
// connections are served.
Error Host::handle(Conn& c) {
  auto h = usbip::ReadHeader(c);
  if (!h) return h.error();
  if (h->code == usbip::OpReqDevlist) {
    std::vector<usbip::Device> recs;
    for (const VirtualDevice& d : devices_) recs.push_back(d.record());
    return usbip::WriteRepDevlist(c, recs);
  }
  if (h->code != usbip::OpReqImport)
    return protocolError(strprintf("unexpected operation 0x%04x", h->code));
  auto busid = usbip::ReadReqImportBody(c);
  if (!busid) return busid.error();
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const VirtualDevice& d) { return d.busid == *busid; });
  if (it == devices_.end()) return usbip::WriteRepImport(c, usbip::StatusNoDevice, nullptr);
  {
    std::lock_guard lk(mu_);
    // The insert tests and claims in one step: of two connections that import "1-1" at the same
    // time, one gets it and the other is told that it is busy.
    if (!busy_.insert(*busid).second) {
      constexpr uint32_t kStatusBusy = 2;
      return usbip::WriteRepImport(c, kStatusBusy, nullptr);
    }
  }
  usbip::Device rec = it->record();
  Error e = usbip::WriteRepImport(c, usbip::StatusOK, &rec);
  if (!e) e = ServeDevice(c, *it);
  // Taken only now, since holding mu_ through the session would block the other connections. The
  // claim is given up after a failed reply as well.
  std::lock_guard lk(mu_);
  busy_.erase(*busid);
  return e;
}

// Importing side

Result<std::vector<usbip::Device>> ListDevices(Conn& c) {
  if (Error e = usbip::WriteHeader(c, usbip::OpReqDevlist, 0)) return e;
  auto h = usbip::ReadHeader(c);
  if (!h) return h.error();
  if (h->code != usbip::OpRepDevlist) return protocolError("not a device list reply");
  if (h->status != 0) return Error::format("device list: status %u", h->status);
  uint8_t cnt[4];
  if (Error e = c.readFull(cnt, 4)) return e;
  uint32_t n = get32(cnt);
  if (n > 4096) return protocolError(strprintf("%u devices", n));
  std::vector<usbip::Device> out;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t rec[usbip::kDeviceSize];
    if (Error e = c.readFull(rec, sizeof rec)) return e;
    usbip::Device d = usbip::UnmarshalDevice(rec);
    // The interfaces have to be read even by a caller that ignores them, as the next device record
    // starts after the last one.
    for (int k = 0; k < d.NumInterfaces; k++) {
      uint8_t ir[usbip::kInterfaceSize];
      if (Error e = c.readFull(ir, sizeof ir)) return e;
      d.Interfaces.push_back(usbip::UnmarshalInterface(ir));
    }
    out.push_back(std::move(d));
  }
  return out;
}

// After success the next bytes on the connection belong to the URB stream, so it can be given to a
// Driver as it is.
Result<usbip::Device> Import(Conn& c, const std::string& busid) {
  if (Error e = usbip::WriteReqImport(c, busid)) return e;
  auto h = usbip::ReadHeader(c);
  if (!h) return Error::wrap("import " + busid, h.error());
  if (h->code != usbip::OpRepImport) return protocolError("not an import reply");
  if (h->status != 0)
    return Error::format("import %s: refused with status %u", busid.c_str(), h->status);
  uint8_t rec[usbip::kDeviceSize];
  if (Error e = c.readFull(rec, sizeof rec)) return Error::wrap("import " + busid, e);
  usbip::Device d = usbip::UnmarshalDevice(rec);
  if (d.BusID != busid)
    return protocolError("import " + busid + ": reply names " + vc::quote(d.BusID));
  return d;
}

// Driver

Driver::Driver(Conn& c, uint32_t devid) : c_(c), devid_(devid) {
  reader_ = Task([this] { readLoop(); });
}

Driver::~Driver() {
  stop();
}

// Must not be called from a reply hook, which runs on the reader task and would wait for itself.
// The close comes first, because it is what gets readLoop() out of a blocking read.
void Driver::stop() {
  c_.close();
  reader_.join();
}

// Returns the first failure, since later ones do not replace it. An end of stream counts as one.
Error Driver::waitEnd() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !failed_.ok(); });
  return failed_;
}

void Driver::readLoop() {
  StreamReader in(c_);
  auto noWait = [] { return Error(); };
  auto fail = [&](Error e) {
    std::shared_ptr<ReplyHook> hook;
    Error why;
    {
      std::lock_guard lk(mu_);
      if (!failed_) failed_ = e ? e : ErrEOF;
      why = failed_;
      hook = hook_;
      cv_.notify_all();
    }
    // Called without mu_, because a hook may submit transfers and send() takes that mutex. The
    // null Ret marks the end of the stream.
    if (hook) (*hook)(0, nullptr, why);
  };
  for (;;) {
    if (Error e = in.need(kUrbHeaderSize, noWait)) return fail(e);
    uint8_t h[kUrbHeaderSize];
    std::memcpy(h, in.data(), sizeof h);
    uint32_t cmd = get32(h), seq = get32(h + 4);
    int32_t status = static_cast<int32_t>(get32(h + 20));
    uint32_t actual = get32(h + 24);
    if (cmd != RetSubmit && cmd != RetUnlink)
      return fail(protocolError(strprintf("unknown reply 0x%x", cmd)));
    bool isIn;
    Ret r;
    {
      std::lock_guard lk(mu_);
      auto it = slots_.find(seq);
      if (it == slots_.end())
        return fail(protocolError(strprintf("reply for unknown sequence number %u", seq)));
      // The slot remembers the direction, which decides whether data follows the header: a reply
      // to an OUT transfer gives a count as well, but no bytes.
      isIn = it->second.in;
      if (isIn && actual > 0 && !spare_.empty()) {
        r.data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    r.status = status;
    size_t len = 0;
    if (cmd == RetSubmit) {
      r.actual = actual;
      if (isIn && actual > 0) {
        if (actual > kMaxTransfer) return fail(protocolError("reply too long"));
        len = actual;
        if (Error e = in.need(kUrbHeaderSize + len, noWait)) return fail(e);
        r.data.assign(in.data() + kUrbHeaderSize, len);
      }
    }
    in.consume(kUrbHeaderSize + len);
    std::shared_ptr<ReplyHook> hook;
    {
      std::lock_guard lk(mu_);
      auto it = slots_.find(seq);
      // mu_ was free while the data was read, so the slot is looked up again; unlink() may have
      // removed it in the meantime.
      if (it == slots_.end()) continue;
      if (!it->second.keep) {
        slots_.erase(it);
        // Nobody waits for a dropped reply; only its failure wakes them.
        if (status == 0 || failed_) continue;
        // The loop goes on reading, but send() now refuses new transfers, and those blocked in
        // wait() or waitEnd() wake up.
        failed_ = Error::format("transfer %u failed: status %d", seq, status);
      } else if (hook_) {
        // With a hook set the slot is gone before anyone can wait for it. wait(), and with it
        // unlink() and control(), therefore cannot collect replies that arrive during that time.
        slots_.erase(it);
        hook = hook_;
      } else {
        it->second.ret = std::move(r);
        it->second.done = true;
      }
      cv_.notify_all();
    }
    if (hook) (*hook)(seq, &r, {});
  }
}

// Assigns the sequence number, registers the slot and appends the URB to wbuf_; more leaves it
// there for a later write. Numbering and appending are under different locks, so callers that need
// both in the same order must take turns, as RunThroughput() does with its own mutex.
Result<uint32_t> Driver::send(Command cmd, std::string_view out, bool keep, bool more) {
  uint8_t h[kUrbHeaderSize] = {};
  {
    std::lock_guard lk(mu_);
    if (failed_) return failed_;
    cmd.seqnum = next_++;
    // Registered before anything is written, as the reply may reach the reader task before the
    // write returns.
    Slot& s = slots_[cmd.seqnum];
    s.in = cmd.command == CmdSubmit && cmd.direction == DirIn;
    s.keep = keep;
  }
  put32(h, cmd.command);
  put32(h + 4, cmd.seqnum);
  put32(h + 8, devid_);
  put32(h + 12, cmd.direction);
  put32(h + 16, cmd.ep);
  // Fields not set here stay zero from the initialiser, among them the packet count, which
  // ParseCommand() accepts as not isochronous.
  if (cmd.command == CmdSubmit) {
    put32(h + 24, cmd.length);
    std::memcpy(h + 40, cmd.setup, 8);
  } else {
    put32(h + 20, cmd.unlinkSeqnum);
  }
  // Header and data in one write, through a buffer that keeps its size.
  std::lock_guard wl(wmu_);
  wbuf_.append(reinterpret_cast<const char*>(h), sizeof h);
  wbuf_ += out;
  if (more) return cmd.seqnum;
  // Also sends what earlier calls left queued with more, in the order it was appended.
  Error e = c_.write(wbuf_.data(), wbuf_.size()).err;
  wbuf_.clear();
  if (e) return e;
  return cmd.seqnum;
}

void Driver::recycle(std::string data) {
  constexpr size_t kMaxSpare = 64;
  std::lock_guard lk(mu_);
  // Beyond 64 spare buffers the string is simply freed. Old contents do not matter, because
  // readLoop() assigns over them.
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(data));
}

// For OUT the length comes from the data and inLength is ignored; for IN it is the other way
// round. A non-null setup must point to 8 bytes.
Result<uint32_t> Driver::submit(uint32_t dir, uint32_t ep, std::string_view out, uint32_t inLength,
                                const uint8_t* setup, bool keep, bool more) {
  Command c;
  c.command = CmdSubmit;
  c.direction = dir;
  c.ep = ep;
  c.length = dir == DirOut ? static_cast<uint32_t>(out.size()) : inLength;
  if (setup) std::memcpy(c.setup, setup, 8);
  return send(c, dir == DirOut ? out : std::string_view(), keep, more);
}

Result<Ret> Driver::wait(uint32_t seqnum) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Looked up again after each wake-up, since the slot may have been erased while mu_ was
    // released.
    auto it = slots_.find(seqnum);
    if (it == slots_.end()) return Error::format("no transfer %u", seqnum);
    // Checked before failed_, so a reply that arrived before the connection broke is still
    // delivered. Taking it erases the slot: a second wait for the same number finds no transfer.
    if (it->second.done) {
      Ret r = std::move(it->second.ret);
      slots_.erase(it);
      return r;
    }
    if (failed_) return failed_;
    cv_.wait(lk);
  }
}

Result<bool> Driver::tryFlush(Duration wait) {
  std::lock_guard wl(wmu_);
  IoResult r = c_.writeWithin(wbuf_.data(), wbuf_.size(), wait);
  // Keeps what was not taken, possibly from the middle of a URB, and later sends append behind it.
  // If 200 of 300 queued bytes go out in time, 100 stay and the result is false, not an error.
  wbuf_.erase(0, r.n);
  if (r.err && !r.err.same(ErrTimeout)) return r.err;
  return wbuf_.empty();
}

void Driver::setReplyHook(ReplyHook hook) {
  std::lock_guard lk(mu_);
  // Shared so that readLoop() can go on calling its copy after the hook is replaced. Returning
  // from here thus does not mean that the old hook has finished.
  hook_ = hook ? std::make_shared<ReplyHook>(std::move(hook)) : nullptr;
}

Result<int32_t> Driver::unlink(uint32_t seqnum) {
  Command c;
  c.command = CmdUnlink;
  c.unlinkSeqnum = seqnum;
  auto s = send(c, {}, true, false);
  if (!s) return s.error();
  auto r = wait(*s);
  if (!r) return r.error();
  // A cancelled transfer gets no reply, so its slot is dropped here. With status 0 the slot is
  // left for wait() to collect, as the transfer had completed.
  if (r->status == -ECONNRESET) {
    std::lock_guard lk(mu_);
    slots_.erase(seqnum);
  }
  return r->status;
}

Result<std::string> Driver::control(uint8_t reqType, uint8_t req, uint16_t value, uint16_t index,
                                    uint16_t length) {
  uint8_t setup[8] = {reqType,
                      req,
                      static_cast<uint8_t>(value),
                      static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(index),
                      static_cast<uint8_t>(index >> 8),
                      static_cast<uint8_t>(length),
                      static_cast<uint8_t>(length >> 8)};
  bool in = reqType & 0x80;
  // For a request to the device the length goes into the setup bytes, but no data is sent.
  auto s = submit(in ? DirIn : DirOut, 0, {}, in ? length : 0, setup);
  if (!s) return s.error();
  auto r = wait(*s);
  if (!r) return r.error();
  if (r->status != 0)
    return Error::format("control request %02x/%02x: status %d", reqType, req, r->status);
  return r->data;
}

// Workloads

namespace {

// Bytes that differ from one offset to the next and repeat only rarely.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Without the i / 251 term the bytes would repeat every 256 offsets. With it offset 0 gives 0
  // and offset 256 gives 1, so data shifted by a block is noticed.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

double micros(Duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

nlohmann::json RoundTripResult::json() const {
  return {{"mode", "roundtrip"},
          {"size", size},
          {"iterations", iterations},
          {"seconds", seconds},
          {"rtt_us",
           {{"min", minUs}, {"mean", meanUs}, {"p50", p50Us}, {"p99", p99Us}, {"max", maxUs}}}};
}

nlohmann::json ThroughputResult::json() const {
  return {{"mode", "throughput"},
          {"chunk", chunk},
          {"seconds", seconds},
          {"bytes", bytes},
          {"mb_per_s", mbPerSec()}};
}

// Sends one chunk, reads it back and times the pair, one at a time. It relies on wait(), so no
// reply hook may be set.
Result<RoundTripResult> RunRoundTrips(Driver& d, uint32_t size, int iterations) {
  if (size == 0 || size > kMaxTransfer || iterations <= 0)
    return Error::make("round trips need a size of 1 to 16777216 bytes and iterations above 0");
  const std::string pat = pattern(size + 256);
  std::vector<double> lat;
  lat.reserve(iterations);
  TimePoint begin = Clock::now();
  for (int i = 0; i < iterations; i++) {
    // Starts one byte further in each round, so data left from the round before does not match.
    // The offset is at most 255, which the 256 extra bytes of the pattern cover.
    std::string_view out = std::string_view(pat).substr(i % 256, size);
    TimePoint t0 = Clock::now();
    auto o = d.submit(DirOut, 1, out, 0);
    if (!o) return o.error();
    auto orr = d.wait(*o);
    if (!orr) return orr.error();
    if (orr->status != 0) return Error::format("bulk out: status %d", orr->status);
    std::string got;
    while (got.size() < size) {
      // The device may answer with less than was asked for, so the rest is requested until the
      // chunk is complete.
      auto in = d.submit(DirIn, 1, {}, size - static_cast<uint32_t>(got.size()));
      if (!in) return in.error();
      auto ir = d.wait(*in);
      if (!ir) return ir.error();
      if (ir->status != 0) return Error::format("bulk in: status %d", ir->status);
      got += ir->data;
    }
    // Taken before the comparison, which should not count as transfer time.
    lat.push_back(micros(Clock::now() - t0));
    if (got != out) return Error::format("echo mismatch in round trip %d", i);
  }
  RoundTripResult r;
  r.size = size;
  r.iterations = iterations;
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (double v : lat) sum += v;
  r.minUs = lat.front();
  r.maxUs = lat.back();
  r.meanUs = sum / static_cast<double>(lat.size());
  r.p50Us = lat[lat.size() / 2];
  // An index into the sorted times: 1000 rounds give index 990, while 100 rounds give 99, which is
  // the maximum.
  r.p99Us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return r;
}

// How long the reader may wait to refill a slot itself; past it the rest
// goes out from the thread that runs the workload. Two ends that each stop
// reading to write would otherwise wait for each other for good.
constexpr auto kReaderWriteWait = std::chrono::milliseconds(10);

Result<ThroughputResult> RunThroughput(Driver& d, Duration duration, uint32_t chunk, int window) {
  if (chunk == 0 || chunk > kMaxTransfer || window <= 0)
    return Error::make("throughput needs a chunk of 1 to 16777216 bytes and a window above 0");
  // The reader task checks each reply as it arrives and refills its slot
  // of the window itself: a hand-over to another thread per transfer made
  // the driver the limit of what it measures. Every write waits at most
  // kReaderWriteWait; what the other end has not taken by then this thread
  // sends on, so that the reader goes back to draining replies.
  struct State {
    explicit State(std::string p) : pat(std::move(p)) {}
    std::mutex mu;
    std::condition_variable cv;
    const std::string pat;
    std::deque<std::pair<uint32_t, uint32_t>> ins;  // seqnum, chunk index
    uint32_t sent = 0;
    bool unsent = false;  // the driver holds URBs that still need a write
    bool sending = true;
    uint64_t bytes = 0;
    Error err;
  };
  // Shared with the hook, which may still be running on the reader task when this function
  // returns.
  auto st = std::make_shared<State>(pattern(static_cast<size_t>(chunk) + 256));
  // Queues the URBs of one slot in the driver; needs st->mu.
  auto queue = [&d, chunk](State& s) -> Error {
    // The OUT reply is not kept, so a failed OUT shows up as the driver's failure. Both URBs are
    // only queued; tryFlush() writes them.
    auto o = d.submit(DirOut, 1, std::string_view(s.pat).substr(s.sent % 256, chunk), 0, nullptr,
                      false, true);
    if (!o) return o.error();
    auto i = d.submit(DirIn, 1, {}, chunk, nullptr, true, true);
    if (!i) return i.error();
    s.ins.emplace_back(*i, s.sent++);
    return {};
  };
  const TimePoint begin = Clock::now(), end = begin + duration;
  d.setReplyHook([st, chunk, end, queue, &d](uint32_t seq, Ret* r, const Error& failed) {
    std::lock_guard lk(st->mu);
    if (st->err) return;
    if (!r) {
      // The stream ended or failed before the run was over.
      st->err = failed;
    } else if (st->ins.empty() || st->ins.front().first != seq) {
      st->err = Error::format("reply %u out of order", seq);
    } else {
      uint32_t idx = st->ins.front().second;
      st->ins.pop_front();
      if (r->status != 0) {
        st->err = Error::format("bulk in: status %d", r->status);
      } else if (r->data.size() != chunk ||
                 std::memcmp(r->data.data(), st->pat.data() + idx % 256, chunk) != 0) {
        st->err = Error::format("echo mismatch in chunk %u", idx);
      } else {
        // Counts a chunk once, when it has come back and matched, not once per direction.
        st->bytes += chunk;
        d.recycle(std::move(r->data));
        // After the deadline no slot is refilled. The run ends when the transfers still in flight
        // have drained from ins.
        if (st->sending && Clock::now() >= end) st->sending = false;
        if (st->sending) st->err = queue(*st);
        if (st->sending && !st->err) {
          auto all = d.tryFlush(kReaderWriteWait);
          if (!all)
            st->err = all.error();
          else if (!*all)
            st->unsent = true;
        }
      }
    }
    // The workload's thread only has a part when something is left to send
    // or the run is over.
    if (st->err || st->unsent || (!st->sending && st->ins.empty())) st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  for (int i = 0; i < window && !st->err; i++) st->err = queue(*st);
  // Nothing has been written yet, so this makes the loop below send the first window.
  st->unsent = true;
  for (;;) {
    st->cv.wait(lk, [&] { return st->err || st->unsent || (!st->sending && st->ins.empty()); });
    if (st->err || !st->unsent) break;
    // Cleared before the lock is released, so that a true set by the hook during the flush is not
    // lost.
    st->unsent = false;
    // Without st->mu, which the reader needs; the driver's write lock is
    // held only for the bounded wait, so the reader's own refills go on.
    lk.unlock();
    auto all = d.tryFlush(kReaderWriteWait);
    lk.lock();
    if (!all) {
      st->err = all.error();
      break;
    }
    if (!*all) st->unsent = true;
  }
  Error err = st->err;
  lk.unlock();
  d.setReplyHook(nullptr);
  if (err) return err;
  ThroughputResult r;
  r.chunk = chunk;
  r.bytes = st->bytes;
  // Includes the draining after the deadline, as bytes does too, so the rate covers the same span
  // as the data.
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return r;
}

nlohmann::ordered_json UsbipdState(const std::vector<VirtualDevice>& devices,
                                   const std::set<std::string>& bound) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const VirtualDevice& d : devices) {
    // Without a serial number a tail is made from the device number, which keeps it the same from
    // call to call.
    std::string tail = d.serial.empty() ? "5&1a2b3c4d&0&" + std::to_string(d.devnum()) : d.serial;
    nlohmann::ordered_json guid = nullptr;
    if (bound.count(d.busid)) {
      // FNV-1a over the bus id, so a bound device has the same GUID in each call. The device
      // number fills the last group: for "1-1" it is 113, giving 000000000071. Devices that are
      // not bound keep null.
      uint32_t h = 2166136261u;
      for (char c : d.busid) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
      guid = strprintf("%08x-0000-4000-8000-%012x", h, d.devnum());
    }
    list.push_back(
        {{"BusId", d.busid},
         {"ClientIPAddress", nullptr},
         {"Description", d.productName},
         {"InstanceId", strprintf("USB\\VID_%04X&PID_%04X\\", d.vendor, d.product) + tail},
         {"IsForced", false},
         {"PersistedGuid", guid},
         {"StubInstanceId", nullptr}});
  }
  return {{"Devices", list}};
}

}  // namespace vc::sim
