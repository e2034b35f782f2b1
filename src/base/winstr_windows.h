// UTF-16 at the Windows calls, UTF-8 everywhere else; and Windows error
// codes as our error values. Windows builds only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vc {

// UTF-8 to UTF-16; bytes that are not UTF-8 give an error, so that a name
// never reaches the system as something other than what was written.
Result<std::wstring> widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The system's text for a Win32 or Winsock error code, without the final
// period, first letter lower-case; the common socket errors in the words
// Linux uses for them, so that messages read the same on both.
std::string winErrorText(unsigned long code);
// "op: text" for a Windows error code (GetLastError, a registry or security
// call's result), with the system's own text in lower case first.
Error winError(const std::string& op, unsigned long code);
// The same for GetLastError().
Error lastWinError(const std::string& op);

}  // namespace vc
