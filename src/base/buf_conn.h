// A Conn that reads a fixed buffer and discards what is written: feeds
// arbitrary bytes to readers (fuzz targets).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/conn.h"

namespace vc {

class BufConn : public Conn {
 public:
  BufConn(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  IoResult read(void* buf, size_t n) override {
    if (off_ >= n_) return {0, ErrEOF};
    size_t k = std::min(n, n_ - off_);
    std::memcpy(buf, p_ + off_, k);
    off_ += k;
    return {k, {}};
  }
  IoResult write(const void*, size_t n) override { return {n, {}}; }
  Error close() override { return {}; }
  void setReadDeadline(TimePoint) override {}
  void setWriteDeadline(TimePoint) override {}
  // Bytes consumed so far.
  size_t offset() const { return off_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
};

}  // namespace vc
