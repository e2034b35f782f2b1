// Fuzzes the simulator's handling of what an importing driver sends: the
// operation phase, then the URB command stream.
#include <cstring>

#include "base/buf_conn.h"
#include "sim.h"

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
  vc::BufConn c(data + 1, size - 1);
  if (data[0] & 1) {
    Host h(devs);
    h.handle(c);
  } else {
    ServeDevice(c, devs[data[0] & 2 ? 1 : 0]);
  }
  return 0;
}
