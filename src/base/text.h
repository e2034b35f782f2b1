// Text forms shared by every user-visible output: quoted strings,
// durations, timestamps, and the sinks that texts are written to.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vc {

// Where finished text goes: a whole line of a log, a flushed table.
using Sink = std::function<void(std::string_view)>;

// Writes everything (retrying short writes); failures are dropped, since
// there is nowhere left to report them.
Sink fdSink(int fd);
Sink fileSink(std::FILE* f);
// Appends to *out, which must outlive the sink; not synchronised.
Sink stringSink(std::string* out);

// One decoded code point. Invalid UTF-8 decodes as rune -1 with width 1,
// so every byte of a broken sequence is seen on its own.
struct Rune {
  int32_t rune;
  size_t width;
};
Rune decodeRune(std::string_view s);
// Code points in s, counting each invalid byte as one.
size_t runeCount(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(int32_t rune);

// The pieces of s between runs of ASCII white space (space, \t, \n, \v,
// \f, \r), as a stream would read them word by word.
std::vector<std::string_view> words(std::string_view s);
// s without leading and trailing ASCII white space.
std::string trimSpace(std::string_view s);
// s with its ASCII letters in lower case; other bytes kept.
std::string asciiLower(std::string s);
// bytes as lower-case hexadecimal, two digits each.
std::string hexLower(std::string_view bytes);

// s in double quotes: \" and \\, the C escapes \a \b \f \n \r \t \v,
// other non-printable code points as \xHH (below 0x80), \uHHHH or
// \UHHHHHHHH, invalid UTF-8 bytes as \xHH; printable text kept as it is.
std::string quote(std::string_view s);
// s as quote() escapes it, without the quotes and leaving " and \ alone:
// for text from elsewhere (another node, a device, the network) on its way
// to a terminal, where control characters would act.
std::string visible(std::string_view s);

// "0s", "250ms", "1.5s", "2m0s", "1h2m3s", with the smallest unit that
// keeps the value exact below one second (ns, µs, ms).
std::string formatDuration(std::chrono::nanoseconds d);

// The local zone's offset from UTC at t.
std::chrono::seconds localOffset(std::chrono::system_clock::time_point t);

// RFC 3339 with the fraction only when non-zero and without trailing
// zeros, "Z" for a zero offset: 2026-12-15T04:15:02.5Z.
std::string formatTimeJson(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
std::string formatTimeJson(std::chrono::system_clock::time_point t);

// RFC 3339 with exactly three decimals (truncated): 2026-12-15T04:15:02.123Z.
std::string formatTimeLog(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
std::string formatTimeLog(std::chrono::system_clock::time_point t);

}  // namespace vc
