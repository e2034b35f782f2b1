// One line per event of key=value pairs:
//   time=2026-12-15T05:15:02.123+01:00 level=INFO msg="peer connected" peer=alice
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vc {

enum class Level { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR".
const char* levelName(Level l);

// One attribute; the value is turned into its text when the Attr is made.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Attr(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> v)
      : key(k), value(formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v))) {}
  Attr(std::string_view k, const vc::Error& e) : key(k), value(e.text()) {}
  // Without these a char, a float or a pointer would quietly become a bool.
  Attr(std::string_view k, char v) = delete;
  template <std::floating_point F>
  Attr(std::string_view k, F v) = delete;
  template <class T>
  Attr(std::string_view k, const T* v) = delete;

  std::string key;
  std::string value;
};

// A key or value as it appears in a line: bare, or quoted (quote()) when
// it is empty or holds a space, "=", a double quote, a control character,
// any other non-printable code point, or invalid UTF-8.
std::string logValue(std::string_view v);

class Logger {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Each line goes to out in one call, under the logger's lock; an empty
  // out drops everything.
  explicit Logger(Sink out, Level min = Level::Info);
  // A logger that drops everything, for code whose logging is not the
  // point (tests of other modules).
  static Logger discard();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(Level min);
  bool enabled(Level l) const;
  // Tests fix the clock and the zone; by default the wall clock in the
  // local zone.
  void setClock(Now now);
  void setOffset(std::optional<std::chrono::seconds> offset);

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // For attribute lists built at run time.
  void logList(Level l, std::string_view msg, const std::vector<Attr>& attrs);
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    log(Level::Error, msg, attrs);
  }

 private:
  mutable std::mutex mu_;
  Sink out_;
  Level min_;
  Now now_;
  std::optional<std::chrono::seconds> offset_;
};

// A logger whose lines are kept in memory, for tests.
class LogBuffer {
 public:
  explicit LogBuffer(Level min = Level::Debug);
  Logger& logger() { return logger_; }
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
  Logger logger_;
};

}  // namespace vc
