/*
 * Serves whole lines and raw bytes from one string and a read position, going to the wrapped
 * connection only when the string is used up.
 */
#include "base/buffered_conn.h"

#include <cstring>

namespace vc {

Error BufferedConn::readLine(std::string& line, size_t max, const Error& tooLong) {
  line.clear();
  for (;;) {
    size_t avail = buf_.size() - pos_;
    const char* start = buf_.data() + pos_;
    const void* nl = avail ? std::memchr(start, '\n', avail) : nullptr;
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : avail;
    // Checked before appending, so line never exceeds max. With max 10, 8 bytes held and 5 more
    // found, 3 are skipped, which is one past the limit.
    if (line.size() + take > max) {
      pos_ += max + 1 - line.size();
      return tooLong;
    }
    line.append(start, take);
    if (nl) {
      pos_ += take + 1;
      return {};
    }
    // Everything buffered is already in line, so the refill overwrites nothing unread.
    buf_.clear();
    pos_ = 0;
    buf_.resize(kChunk);
    IoResult r = c_.read(buf_.data(), buf_.size());
    buf_.resize(r.n);
    if (r.err) {
      if (r.err.same(ErrEOF)) return line.empty() ? ErrEOF : ErrUnexpectedEOF;
      return r.err;
    }
  }
}

IoResult BufferedConn::read(void* buf, size_t n) {
  size_t avail = buf_.size() - pos_;
  if (avail == 0) return c_.read(buf, n);
  size_t k = std::min(n, avail);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return {k, {}};
}

void BufferedConn::trimRead() {
  if (buffered() == 0) {
    std::string().swap(buf_);
    pos_ = 0;
  }
  c_.trimRead();
}

}  // namespace vc
