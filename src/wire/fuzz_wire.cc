// Feeds arbitrary bytes to the line reader and the hello and reply
// decoders, the parts of the link that read what any client sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/wire.h"

namespace {

// A stream over a fixed buffer.
class BufConn : public vc::Conn {
 public:
  BufConn(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  vc::IoResult read(void* buf, size_t n) override {
    if (off_ >= n_) return {0, vc::ErrEOF};
    size_t k = std::min(n, n_ - off_);
    std::memcpy(buf, p_ + off_, k);
    off_ += k;
    return {k, {}};
  }
  vc::IoResult write(const void*, size_t n) override { return {n, {}}; }
  vc::Error close() override { return {}; }
  void setReadDeadline(vc::TimePoint) override {}
  void setWriteDeadline(vc::TimePoint) override {}
  size_t offset() const { return off_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BufConn c(data, size);
  std::string line;
  vc::Error e = vc::wire::ReadRawLine(c, line);
  // Never past the line feed.
  if (!e && c.offset() != line.size() + 1) __builtin_trap();
  if (line.size() > vc::wire::kMaxLine) __builtin_trap();

  vc::wire::Hello h;
  if (!vc::wire::DecodeLine(line, h)) {
    // What decodes, encodes and decodes to the same record.
    vc::wire::Hello again;
    if (vc::wire::DecodeLine(vc::json::encode(vc::wire::toJson(h)), again) || !(again == h))
      __builtin_trap();
  }
  vc::wire::Reply r;
  if (!vc::wire::DecodeLine(line, r)) {
    vc::wire::Reply again;
    if (vc::wire::DecodeLine(vc::json::encode(vc::wire::toJson(r)), again) || !(again == r))
      __builtin_trap();
  }
  BufConn c2(data, size);
  vc::wire::Reply r2;
  (void)vc::wire::ReadLine(c2, r2);
  return 0;
}
