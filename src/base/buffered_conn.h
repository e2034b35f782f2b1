// A Conn read through a small buffer: lines come out whole without a read
// per byte, and whatever arrived after a line is what the next read returns,
// so the stream that follows a line (USB/IP, serial bytes) loses nothing.
#pragma once

#include <string>

#include "base/conn.h"

namespace vc {

// Borrows c, which must outlive it; writes, deadlines and close pass through.
class BufferedConn : public Conn {
 public:
  explicit BufferedConn(Conn& c) : c_(c) {}

  // Reads up to the line feed, which is left out of line. ErrEOF when the
  // stream ends before the first byte, ErrUnexpectedEOF inside a line,
  // tooLong once the line passes max bytes (without reading much further).
  Error readLine(std::string& line, size_t max, const Error& tooLong);

  IoResult read(void* buf, size_t n) override;
  IoResult write(const void* buf, size_t n) override { return c_.write(buf, n); }
  Error waitReadable(TimePoint limit) override {
    return buffered() ? Error() : c_.waitReadable(limit);
  }
  void trimRead() override;
  void trimWrite() override { c_.trimWrite(); }
  Error close() override { return c_.close(); }
  void setReadDeadline(TimePoint t) override { c_.setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { c_.setWriteDeadline(t); }
  std::string localAddr() const override { return c_.localAddr(); }
  std::string remoteAddr() const override { return c_.remoteAddr(); }
  NativeSocket fd() const override { return c_.fd(); }

  // Bytes received but not yet read.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  // One TLS record's worth; a line costs a few reads, not one per byte.
  static constexpr size_t kChunk = 16 * 1024;

  Conn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace vc
