// Winsock pieces that the socket runtime and the mDNS socket share.
#pragma once

#include <winsock2.h>

#include <string>

#include "base/error.h"

namespace vc::winsock {

// A socket that no child process inherits.
SOCKET newSocket(int family, int type, int proto);
void setNonBlocking(SOCKET s);
// A non-blocking UDP socket on loopback connected to itself: a byte sent
// by wake() makes it readable, which ends a WSAPoll that includes it.
// INVALID_SOCKET with *err set when it cannot be made.
SOCKET makeWake(int* err);
void wake(SOCKET w);
// Reads every byte that wake() sent.
void drain(SOCKET w);
// "op: text" for a failed Winsock call that reported code.
Error wsaError(const std::string& op, int code);

}  // namespace vc::winsock
