/*
 * Builds errors as shared, immutable nodes and formats their text. The node's address is the
 * identity: make allocates a new one each time, copies of an Error share it, and is() walks the
 * causes comparing pointers, so equal texts alone do not match. format and sysError end in make,
 * while wrap goes through withCause to keep the cause reachable.
 */
#include "base/error.h"

#include <cstdio>
#include <system_error>
#include <vector>

namespace vc {

namespace {
const std::string kEmpty;
}

Error Error::make(std::string text) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), nullptr});
  return e;
}

Error Error::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return make(std::move(s));
}

Error Error::wrap(const std::string& prefix, const Error& cause) {
  // Wrapping a success still yields an error, with the bare prefix as its text.
  if (!cause) return make(prefix);
  return withCause(prefix + ": " + cause.text(), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(
      Rep{std::move(text), cause ? std::make_shared<const Error>(cause) : nullptr});
  return e;
}

const std::string& Error::text() const {
  return rep_ ? rep_->text : kEmpty;
}

const Error* Error::cause() const {
  return rep_ ? rep_->cause.get() : nullptr;
}

// For wrap("read", ErrEOF) the first node differs from the target and its cause matches, giving
// true. An empty target matches only a success.
bool Error::is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Error* e = this; e && e->rep_; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

std::string vstrprintf(const char* fmt, va_list ap) {
  va_list ap2;
  // The first vsnprintf uses up ap, so the second pass needs its own copy; each return must end
  // it.
  va_copy(ap2, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return fmt;
  }
  // n leaves out the terminator: 255 characters fit in small, 256 take the second pass with 257
  // bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, n);
  }
  std::vector<char> big(n + 1);
  vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  return std::string(big.data(), n);
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return s;
}

Error sysError(const std::string& op, int err) {
  std::string m = errnoText(err);
  // Lower-case first letter, as every error text of the system is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return Error::make(op + ": " + m);
}

const Error ErrEOF = Error::make("EOF");
const Error ErrUnexpectedEOF = Error::make("unexpected EOF");
const Error ErrClosed = Error::make("use of closed network connection");
const Error ErrTimeout = Error::make("i/o timeout");
const Error ErrCanceled = Error::make("context canceled");
const Error ErrDeadlineExceeded = Error::make("context deadline exceeded");

}  // namespace vc
