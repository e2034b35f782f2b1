// Fuzzes the simulator's handling of what an importing driver sends: the
// operation phase, then the URB command stream.
#include <algorithm>
#include <cstring>

#include "sim.h"

namespace {

class InputConn : public vc::Conn {
 public:
  InputConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vc::IoResult read(void* buf, size_t n) override {
    if (pos_ >= n_) return {0, vc::ErrEOF};
    size_t k = std::min(n, n_ - pos_);
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  vc::IoResult write(const void*, size_t n) override { return {n, {}}; }
  vc::Error close() override { return {}; }
  void setReadDeadline(vc::TimePoint) override {}
  void setWriteDeadline(vc::TimePoint) override {}

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vc::sim;
  static const std::vector<VirtualDevice> devs = {
      *ParseDeviceSpec("1-1,vid=0403,pid=6001,serial=S1"), *ParseDeviceSpec("2-1,speed=super")};
  if (size >= kUrbHeaderSize) {
    uint8_t h[kUrbHeaderSize];
    std::memcpy(h, data, sizeof h);
    auto c = ParseCommand(h);
    if (!c.ok() && !c.error().is(vc::usbip::ErrProtocol)) __builtin_trap();
  }
  // The first byte picks the entry: a whole host connection, or a device
  // session right after the import.
  if (size == 0) return 0;
  InputConn c(data + 1, size - 1);
  if (data[0] & 1) {
    Host h(devs);
    h.handle(c);
  } else {
    ServeDevice(c, devs[data[0] & 2 ? 1 : 0]);
  }
  return 0;
}
