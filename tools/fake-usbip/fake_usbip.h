// The parts of the usbip.exe stand-in that its two platform halves
// (sys_linux.cc, sys_windows.cc) share with main.cc.
#pragma once

#include <memory>
#include <string>

#include "base/conn.h"

namespace fakeusbip {

[[noreturn]] void fail(const std::string& msg, int code = 1);
std::string env(const char* name);
std::string portFile(int port);

struct AttachRequest {
  std::string host, tcpPort, busid;
  bool terse = false;
  std::string failure;  // FAKE_USBIP_FAIL
};

// A port number's file; its lock is held for as long as the holder of the
// imported device lives, and it holds the holder's process id.
class PortFile {
 public:
  // Opens (with create, makes) the file; null when it cannot.
  static std::unique_ptr<PortFile> open(const std::string& path, bool create);
  ~PortFile();
  PortFile(const PortFile&) = delete;
  PortFile& operator=(const PortFile&) = delete;

  bool tryLock();
  bool lock();  // waits for the holder to go
  // Replaces the content.
  bool put(const std::string& text);
  std::string content();

 private:
#ifdef _WIN32
  explicit PortFile(void* h) : h_(h) {}
  void* h_;
#else
  explicit PortFile(int fd) : fd_(fd) {}
  int fd_;
#endif
};

// Takes the lowest free port number, its file locked and emptied.
int claimPort(std::unique_ptr<PortFile>& file);

// Dials the host, imports the bus id and claims a port: what the driver
// does before the device is attached. Empty error text on success.
struct Imported {
  vc::ConnPtr conn;
  uint32_t devid = 0;
  int port = 0;
  std::unique_ptr<PortFile> file;
  std::string error;
};
Imported connectAndImport(const AttachRequest& req);

// What attach prints for a port.
void printAttached(const AttachRequest& req, int port);

// The holder, once detached from the caller: runs the workload if asked
// and keeps the device until the connection ends; never returns.
[[noreturn]] void hold(Imported im);

// Platform halves.
int attachAndHold(const AttachRequest& req);
long selfPid();
void endProcess(long pid);

}  // namespace fakeusbip
