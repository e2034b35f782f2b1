// Fuzzes the readers of the operation phase with arbitrary peer bytes.
#include <algorithm>
#include <cstring>

#include "usbip/usbip.h"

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
  using namespace vc::usbip;
  InputConn c(data, size);
  // As the sharing side reads a request: header, then an import body.
  auto h = ReadHeader(c);
  if (h.ok() && h->code == OpReqImport) {
    auto busid = ReadReqImportBody(c);
    if (busid.ok()) {
      InputConn sink(nullptr, 0);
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
