// UTF-16 at the Windows API, UTF-8 everywhere else; and the system's texts
// for its error codes.
#pragma once

#include <string>

#include "base/error.h"

namespace vc {

// Text that is not valid UTF-8 (or UTF-16) comes back empty with ok false.
std::wstring widen(const std::string& s, bool* ok = nullptr);
std::string narrow(const std::wstring& s, bool* ok = nullptr);
// widen, with text that is not UTF-8 as an error naming it.
Result<std::wstring> widenChecked(const std::string& s);
// The system's text for a Win32 or Winsock error code, without the trailing
// period and line break, first letter lower-case; the common socket errors
// in the words Linux uses for them.
std::string winErrorText(unsigned long code);
// "op: text" for a failed call that reported code.
Error winError(const std::string& op, unsigned long code);

}  // namespace vc
