// What serial mode shares with the command line: whether a serial port's
// listen address keeps it on this machine.
#pragma once

#include <string>

namespace vc::daemon {

// True for "localhost" and loopback addresses (127.0.0.0/8, ::1, and
// 127.x written as IPv4-mapped IPv6); false for every other host, the
// unspecified addresses and an empty host (all addresses) among them.
bool LoopbackListen(const std::string& addr);

// The warning for a serial port open beyond this machine.
std::string SerialExposedText(const std::string& addr);

}  // namespace vc::daemon
