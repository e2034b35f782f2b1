// Errors are values: an empty Error means success. Each error has a
// user-facing text and an optional wrapped cause, so callers can test
// identity through any number of wrapping layers.
#pragma once

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// printf-style checking of a format argument. mingw's GCC reads "printf" as
// the Microsoft runtime's dialect; the Windows build formats with mingw's C99
// functions (__USE_MINGW_ANSI_STDIO), which take %zu and %lld.
#ifdef __MINGW32__
#define VC_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define VC_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

namespace vc {

class Error {
 public:
  Error() = default;

  // A fresh error with its own identity.
  static Error make(std::string text);
  // printf-style text; "%w" is not special here (use wrap for that).
  static Error format(const char* fmt, ...) VC_PRINTF_FORMAT(1, 2);
  // "prefix: cause", keeping cause reachable for is().
  static Error wrap(const std::string& prefix, const Error& cause);
  // A text that embeds cause's text but keeps its identity reachable.
  static Error withCause(std::string text, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& text() const;

  // True when this error is target, or wraps it somewhere in its chain.
  bool is(const Error& target) const;
  const Error* cause() const;
  // Compares identity, not text.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

std::string strprintf(const char* fmt, ...) VC_PRINTF_FORMAT(1, 2);
std::string vstrprintf(const char* fmt, va_list ap);

// An error built from errno for a failed system call: "op: strerror".
Error sysError(const std::string& op, int err);
// The C library's text for errno err.
std::string errnoText(int err);

// Well-known errors shared across modules.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrTimeout;           // "i/o timeout"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A value or an error.
template <class T>
class Result {
 public:
  Result(T v) : val_(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return val_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *val_; }
  const T& value() const& { return *val_; }
  T&& value() && { return std::move(*val_); }
  T* operator->() { return &*val_; }
  const T* operator->() const { return &*val_; }
  T& operator*() & { return *val_; }
  const T& operator*() const& { return *val_; }

 private:
  std::optional<T> val_;
  Error err_;
};

}  // namespace vc
