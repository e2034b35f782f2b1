// A userspace USB/IP host with virtual echo devices, and an importing
// driver that runs workloads against one. Used by tests, the fake outside
// tools and benchmarks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spawn.h"
#include "usbip/usbip.h"

namespace vc::sim {

// USB/IP speed codes.
enum Speed : uint32_t { Low = 1, Full = 2, High = 3, Super = 5, SuperPlus = 6 };

struct VirtualDevice {
  std::string busid = "1-1";
  uint16_t vendor = 0x1d6b;
  uint16_t product = 0x0104;
  uint16_t bcdDevice = 0x0100;
  std::string serial;
  std::string manufacturer = "velcord";
  std::string productName = "usbip-sim echo";
  uint32_t speed = High;
  uint8_t ifClass = 0xff;
  uint8_t ifSubClass = 0;
  uint8_t ifProtocol = 0;

  uint32_t busnum() const;
  uint32_t devnum() const;
  usbip::Device record() const;  // with its one interface
};

// "BUSID[,vid=HHHH][,pid=HHHH][,serial=S][,speed=low|full|high|super|super+|N]
//  [,class=HH][,subclass=HH][,protocol=HH][,product=TEXT][,manufacturer=TEXT]"
Result<VirtualDevice> ParseDeviceSpec(const std::string& spec);
// Bus ids as Linux writes them: digits "-" digits, then optional ".digits".
bool ValidBusID(const std::string& busid);

// Standard descriptors of the virtual device (little-endian, as USB has them).
std::string DeviceDescriptor(const VirtualDevice& d);
std::string ConfigDescriptor(const VirtualDevice& d);
// Index 0 is the language list; missing strings give an empty result.
std::string StringDescriptor(const VirtualDevice& d, uint8_t index);

// URB stream.
inline constexpr size_t kUrbHeaderSize = 48;
inline constexpr uint32_t CmdSubmit = 1, CmdUnlink = 2, RetSubmit = 3, RetUnlink = 4;
inline constexpr uint32_t DirOut = 0, DirIn = 1;
// Largest transfer either side accepts; bigger ones end the session.
inline constexpr uint32_t kMaxTransfer = 16u << 20;

struct Command {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  // CMD_SUBMIT
  uint32_t transferFlags = 0;
  uint32_t length = 0;
  int32_t numberOfPackets = 0;
  uint8_t setup[8] = {};
  // CMD_UNLINK
  uint32_t unlinkSeqnum = 0;
};

// Checks a command header from the importing side; errors wrap
// usbip::ErrProtocol.
Result<Command> ParseCommand(const uint8_t (&h)[kUrbHeaderSize]);

// Serves one imported device on c (the stream after a successful import)
// until the other side ends it. No error for an orderly end of stream.
Error ServeDevice(Conn& c, const VirtualDevice& d);

// Answers the operation phase on one connection and, after an import,
// serves the device. busy holds bus ids that are imported right now.
class Host {
 public:
  explicit Host(std::vector<VirtualDevice> devices) : devices_(std::move(devices)) {}
  ~Host() { stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Error listen(const std::string& addr);
  std::string addr() const { return listener_ ? listener_->addr() : std::string(); }
  int port() const { return listener_ ? listener_->port() : 0; }
  // Blocks until stop() (or a failed accept).
  Error serve();
  Error start(const std::string& addr);  // listen, then serve in a task
  void stop();
  // One connection, as serve() handles it; the caller keeps c open.
  Error handle(Conn& c);
  const std::vector<VirtualDevice>& devices() const { return devices_; }
  // Whether a client holds the device: a closed client's import is released
  // only once the host has read the end of its connection.
  bool busy(const std::string& busid) {
    std::lock_guard lk(mu_);
    return busy_.count(busid) != 0;
  }

 private:
  std::vector<VirtualDevice> devices_;
  ListenerPtr listener_;
  Task acceptTask_;
  std::mutex mu_;
  std::set<std::string> busy_;
  std::set<Conn*> conns_;
  bool stopping_ = false;
  WaitGroup wg_;
};

// Importing side.
Result<std::vector<usbip::Device>> ListDevices(Conn& c);
Result<usbip::Device> Import(Conn& c, const std::string& busid);

struct Ret {
  int32_t status = 0;
  std::string data;  // IN data, or for OUT the length accepted is data.size()
  uint32_t actual = 0;
};

// Submits URBs on an imported device; a reader task delivers the replies.
class Driver {
 public:
  Driver(Conn& c, uint32_t devid);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Returns the sequence number, or an error when the stream has failed.
  // Without keep the reply is dropped (a failed one fails the driver).
  // With more the URB waits and goes out in one write with the next one
  // submitted without more.
  Result<uint32_t> submit(uint32_t dir, uint32_t ep, std::string_view out, uint32_t inLength,
                          const uint8_t* setup = nullptr, bool keep = true, bool more = false);
  // Gives back the data of a reply once read, so that the next replies
  // reuse its memory.
  void recycle(std::string data);
  Result<Ret> wait(uint32_t seqnum);
  // Sends what submits with more have queued, waiting at most `wait` for
  // the other end: whether all went out (the rest stays queued).
  Result<bool> tryFlush(Duration wait);
  // With a hook set, the reader task hands it each kept reply instead of
  // keeping it for wait(), and the stream's failure (reply null) once.
  // The hook may submit; it runs with no lock of the driver held.
  using ReplyHook = std::function<void(uint32_t seqnum, Ret* reply, const Error& failed)>;
  void setReplyHook(ReplyHook hook);
  // Sends CMD_UNLINK for seqnum; gives the status of RET_UNLINK.
  Result<int32_t> unlink(uint32_t seqnum);
  Result<std::string> control(uint8_t reqType, uint8_t req, uint16_t value, uint16_t index,
                              uint16_t length);
  // Blocks until the stream has ended or failed, and gives why.
  Error waitEnd();
  // Closes the connection and waits for the reader.
  void stop();

 private:
  void readLoop();
  Result<uint32_t> send(Command cmd, std::string_view out, bool keep, bool more);

  Conn& c_;
  uint32_t devid_;
  std::mutex wmu_;
  std::string wbuf_;  // under wmu_
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t next_ = 1;
  struct Slot {
    bool in = false;
    bool keep = true;
    bool done = false;
    Ret ret;
  };
  std::map<uint32_t, Slot> slots_;
  std::vector<std::string> spare_;   // recycled reply buffers
  std::shared_ptr<ReplyHook> hook_;  // under mu_; copied to be called
  Error failed_;
  Task reader_;
};

struct RoundTripResult {
  uint32_t size = 0;
  int iterations = 0;
  double seconds = 0;
  double minUs = 0, meanUs = 0, p50Us = 0, p99Us = 0, maxUs = 0;
  nlohmann::json json() const;
};

struct ThroughputResult {
  uint32_t chunk = 0;
  double seconds = 0;
  uint64_t bytes = 0;  // echoed back, each byte counted once
  double mbPerSec() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
  nlohmann::json json() const;
};

// Writes size bytes to the bulk OUT endpoint and reads them back from
// bulk IN, iterations times, checking the data.
Result<RoundTripResult> RunRoundTrips(Driver& d, uint32_t size, int iterations);
// Keeps window OUT/IN pairs of chunk bytes in flight for the given time.
Result<ThroughputResult> RunThroughput(Driver& d, Duration duration, uint32_t chunk = 64 * 1024,
                                       int window = 8);

// The document `usbipd state` prints for these devices; bound devices get a
// persisted GUID.
nlohmann::ordered_json UsbipdState(const std::vector<VirtualDevice>& devices,
                                   const std::set<std::string>& bound = {});

}  // namespace vc::sim
