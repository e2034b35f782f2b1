// An in-memory Conn for codec tests: reads come from a fixed buffer, writes
// are recorded (or fail after a set number of bytes).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/conn.h"

namespace vc::testing {

class MemConn : public Conn {
 public:
  explicit MemConn(std::string input = {}) : in_(std::move(input)) {}

  IoResult read(void* buf, size_t n) override {
    if (closed_) return {0, ErrClosed};
    if (pos_ >= in_.size()) return {0, ErrEOF};
    // Small pieces, so readers must cope with short reads.
    size_t k = std::min({n, in_.size() - pos_, chunk});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  IoResult write(const void* buf, size_t n) override {
    if (closed_) return {0, ErrClosed};
    writes++;
    size_t k = std::min(n, writeLimit - std::min(writeLimit, out.size()));
    out.append(static_cast<const char*>(buf), k);
    if (k < n) return {k, writeError};
    return {n, {}};
  }
  Error close() override {
    if (closed_) return ErrClosed;
    closed_ = true;
    return {};
  }
  void setReadDeadline(TimePoint) override {}
  void setWriteDeadline(TimePoint) override {}

  std::string out;
  int writes = 0;
  size_t chunk = 5;
  size_t writeLimit = SIZE_MAX;
  Error writeError = Error::make("write: broken pipe");

 private:
  std::string in_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace vc::testing
