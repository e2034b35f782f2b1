/*
 * Turns each event into one line of text and hands it to a sink. A call passes the level check,
 * its message, keys and values go through logValue, and the time stamp goes in front last, in the
 * same locked stretch as the sink call. Level, clock and offset are guarded by that lock as well,
 * so they can change while other threads log.
 */
#include "base/log.h"

namespace vc {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

namespace {

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  while (!v.empty()) {
    auto c = static_cast<unsigned char>(v[0]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      v.remove_prefix(1);
      continue;
    }
    // Wide spaces, C1 controls and broken bytes would make a line
    // ambiguous to a reader or a parser just as much as ASCII ones.
    Rune r = decodeRune(v);
    if (r.rune < 0 || !isPrintable(r.rune)) return true;
    v.remove_prefix(r.width);
  }
  return false;
}

}  // namespace

std::string logValue(std::string_view v) {
  return needsQuoting(v) ? quote(v) : std::string(v);
}

Logger::Logger(Sink out, Level min)
    : out_(std::move(out)), min_(min), now_([] { return std::chrono::system_clock::now(); }) {}

Logger Logger::discard() {
  return Logger(Sink());
}

void Logger::setLevel(Level min) {
  std::lock_guard lock(mu_);
  min_ = min;
}

bool Logger::enabled(Level l) const {
  std::lock_guard lock(mu_);
  return out_ && l >= min_;
}

void Logger::setClock(Now now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Logger::setOffset(std::optional<std::chrono::seconds> offset) {
  std::lock_guard lock(mu_);
  offset_ = offset;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Checked here as well, so that a dropped event does not pay for copying its attributes.
  if (!enabled(l)) return;
  logList(l, msg, std::vector<Attr>(attrs));
}

void Logger::logList(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
  // enabled() locks mu_ itself, so it must run before the lock below is taken; one thread cannot
  // lock a std::mutex twice.
  if (!enabled(l)) return;
  std::string line = " level=";
  line += levelName(l);
  line += " msg=";
  line += logValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += logValue(a.key);
    line += '=';
    line += logValue(a.value);
  }
  line += '\n';
  // The time is read under the lock, so that lines appear in time order.
  std::lock_guard lock(mu_);
  auto t = now_();
  std::string stamp = "time=" + (offset_ ? formatTimeLog(t, *offset_) : formatTimeLog(t));
  line.insert(0, stamp);
  out_(line);
}

LogBuffer::LogBuffer(Level min)
    : logger_(
          [this](std::string_view s) {
            // This is the buffer's own mutex, not the logger's: text() takes it and may run while
            // another thread logs.
            std::lock_guard lock(mu_);
            text_.append(s);
          },
          min) {}

std::string LogBuffer::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace vc
