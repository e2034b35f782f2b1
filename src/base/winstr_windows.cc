/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages. Each
 * conversion asks the system twice, first for the length and then for the text. An error code goes
 * through a fixed table first; what the table lacks is looked up in the system, and that UTF-16
 * answer comes back through narrow.
 */
#include "base/winstr_windows.h"

#include <windows.h>
#include <winsock2.h>

#include "base/text.h"

namespace vc {

std::wstring widen(const std::string& s, bool* ok) {
  if (ok) *ok = true;
  // The API fails on a length of 0, so without this return empty text would be reported as
  // invalid.
  if (s.empty()) return {};
  // Passing the length keeps embedded NULs and adds no terminator to n, which counts UTF-16 units:
  // the two bytes of "é" give 1. The flag makes malformed bytes fail here instead of being
  // replaced.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) {
    if (ok) *ok = false;
    return {};
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s, bool* ok) {
  if (ok) *ok = true;
  if (s.empty()) return {};
  // Here the flag makes an unpaired surrogate fail. The last two arguments must be null for
  // CP_UTF8.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    if (ok) *ok = false;
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

Result<std::wstring> widenChecked(const std::string& s) {
  bool ok = true;
  // An empty result is ambiguous, so ok decides: empty input is valid and comes back as an empty
  // string.
  std::wstring w = widen(s, &ok);
  if (!ok) return Error::make(quote(s) + " is not valid UTF-8");
  return w;
}

namespace {

// The socket errors a user meets most, in the words the same failure has
// on Linux, so that messages (and scripts reading them) do not depend on
// the platform or on the system's language.
const char* socketErrorText(unsigned long code) {
  switch (code) {
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAEMFILE:
      return "too many open files";
    case WSAENOTCONN:
      return "transport endpoint is not connected";
    case WSAESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case WSAEACCES:
      return "permission denied";
    case WSAHOST_NOT_FOUND:
      return "no such host";
    // Null sends winErrorText on to the system's own message.
    default:
      return nullptr;
  }
}

}  // namespace

std::string winErrorText(unsigned long code) {
  if (const char* t = socketErrorText(code)) return t;
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast.
  // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring(buf, n));
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" loses the line break and then the period, so a caller can put the text
  // inside a longer message.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // Reached for a code the system has no text for, and also when narrow could not convert the
  // text.
  if (text.empty()) return "error " + std::to_string(code);
  // Only ASCII capitals change; the first byte of a longer UTF-8 character lies outside the range.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error winError(const std::string& op, unsigned long code) {
  return Error::make(op + ": " + winErrorText(code));
}

}  // namespace vc
