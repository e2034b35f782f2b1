// The system calls under the socket runtime, one set in conn_linux.cc and
// one in conn_windows.cc, each translated into these terms, so that conn.cc
// holds every loop, deadline and state flag once. Only the socket runtime
// includes this.
#pragma once

#include <cstddef>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace vc::sock {

// What one call on a socket came to.
enum class Status : unsigned char {
  kDone,          // n bytes moved (a read of 0 at the end of the stream)
  kWouldBlock,    // nothing can move now: wait, then try again
  kInterrupted,   // try again at once
  kOutOfSockets,  // accept only: the process or the system has no more
  kFailed,        // code holds the system's error
};

struct SysIo {
  size_t n = 0;
  Status status = Status::kDone;
  int code = 0;
};

// One non-blocking recv or send (never raising a signal for a gone peer).
SysIo sysRead(NativeSocket s, void* buf, size_t n);
SysIo sysWrite(NativeSocket s, const void* buf, size_t n);
// Where each call costs much (wine), a read that filled its buffer tries
// the next recv before polling.
extern const bool kRecvFirstAfterFullRead;

enum class Dir : unsigned char { kRead, kWrite };
enum class Ready : unsigned char { kSocket, kWake, kNeither, kInterrupted, kFailed };
// Waits at most timeoutMs (-1: no limit) until s can move data in dir or
// wake is readable; *code is set on kFailed.
Ready waitReady(NativeSocket s, Dir dir, NativeSocket wake, int timeoutMs, int* code);
// Waits at most ms for wake alone.
void waitWake(NativeSocket wake, int ms);

// A wake-up: readable after wakeUp until drainWake. kNoSocket and the
// error when it cannot be made.
NativeSocket makeWake(Error* err);
void wakeUp(NativeSocket w);
void drainWake(NativeSocket w);

void setNonBlocking(NativeSocket s);
void closeSocket(NativeSocket s);
// Tells the other side now and ends calls blocked on s, keeping s valid.
void shutdownBoth(NativeSocket s);
Error shutdownSend(NativeSocket s);
// What a closing listener does to its socket besides the wake-up.
void stopListening(NativeSocket s);
// Whether that refuses new connections (a shut-down socket on Linux); where
// it does not (Windows), a closed listener closes its socket as soon as no
// accept is using it, so that its port refuses at once.
extern const bool kStopListeningRefuses;
void removeSocketFile(const std::string& path);
// The local or remote address of s; empty when the system does not say.
std::string sockName(NativeSocket s, bool peer);
// "op: text" for a failed call that reported code.
Error sockError(const std::string& op, int code);
// What the system's resolver makes of addr for listening.
Error resolveForListen(const std::string& addr);

struct Accepted {
  NativeSocket s = kNoSocket;
  Status status = Status::kDone;
  int code = 0;
  bool tcp = false;
  std::string ip;  // of a TCP peer, when asked for
};
// One non-blocking accept; the new socket is not inherited by children.
Accepted sysAccept(NativeSocket listener, bool wantIp);

}  // namespace vc::sock
