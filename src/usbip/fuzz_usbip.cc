// Fuzzes the readers of the operation phase with arbitrary peer bytes.
#include <cstring>

#include "base/buf_conn.h"
#include "usbip/usbip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vc::usbip;
  vc::BufConn c(data, size);
  // As the sharing side reads a request: header, then an import body.
  auto h = ReadHeader(c);
  if (h.ok() && h->code == OpReqImport) {
    auto busid = ReadReqImportBody(c);
    if (busid.ok()) {
      vc::BufConn sink(nullptr, 0);
      vc::Error e = WriteReqImport(sink, *busid);
      if (e && !e.is(ErrProtocol)) __builtin_trap();
    }
  }
  if (size >= kDeviceSize) {
    uint8_t rec[kDeviceSize];
    std::memcpy(rec, data, kDeviceSize);
    Device d = UnmarshalDevice(rec);
    auto m = MarshalDevice(d);
    // What decodes with both texts terminated encodes back to the same device.
    if (m.ok()) {
      std::memcpy(rec, m->data(), kDeviceSize);
      if (!(UnmarshalDevice(rec) == d)) __builtin_trap();
    }
  }
  return 0;
}
