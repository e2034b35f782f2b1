// The tool-driven backends: sharing through usbipd-win and attaching through
// usbip-win2. They only run programs, parse their output and open TCP
// connections, so they build and run on every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/backend.h"
#include "backend/tool.h"

namespace vc::backend {

// Asks the system whether a service runs.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool running(const std::string& name) = 0;
};
// The system's (svc_linux.cc, svc_windows.cc): on Windows the service
// control manager, where a service counts as running only in the state
// SERVICE_RUNNING and any failure to ask counts as not running; without a
// service manager to ask (Linux) every service counts as running.
std::shared_ptr<ServiceManager> systemServiceManager();

// A service's state, asked at most once per 5 seconds: availability is
// asked at every status request, share and attach attempt.
class SvcCheck {
 public:
  SvcCheck(std::string name, std::shared_ptr<ServiceManager> mgr,
           std::function<TimePoint()> now = Clock::now);
  bool running();

 private:
  const std::string name_;
  const std::shared_ptr<ServiceManager> mgr_;
  const std::function<TimePoint()> now_;
  std::mutex mu_;  // held during the query, so one query serves a burst
  bool checked_ = false;
  TimePoint at_{};
  bool ok_ = false;
};

inline constexpr char kUsbipdService[] = "usbipd";

struct WinHostOptions {
  ToolEnv tools;
  // usbipd-win's USB/IP server.
  std::string usbipdAddr = "127.0.0.1:3240";
  std::shared_ptr<ServiceManager> services;  // null: the system's
  std::function<TimePoint()> now;            // null: the steady clock
};

// Shares through usbipd-win: lists with "usbipd state", binds and unbinds
// with its command line, exports through its own USB/IP server.
class WinHost : public HostBackend, public Availability {
 public:
  explicit WinHost(WinHostOptions opts = {});

  Result<std::vector<HostDevice>> Devices() override;
  Error Prepare(const std::string& busid) override;
  Error Release(const std::string& busid) override;
  Error Export(const Context& ctx, ConnPtr conn, const std::string& busid) override;
  std::string Missing() override;
  Availability* availability() override { return this; }
  ReleaseOnStop* releaseOnStop() override;

  // The GUID recorded for busid, empty when none.
  std::string recordedGUID(const std::string& busid);

 private:
  Result<std::string> usbipdExe() const;
  ToolOutput usbipd(const std::string& exe, const std::vector<std::string>& args) const;
  void recordGUIDs(const std::string& output);

  const WinHostOptions opts_;
  std::mutex mu_;  // guards guids_; never held while a command runs
  std::map<std::string, std::string> guids_;
  SvcCheck svc_;
};

struct WinClientOptions {
  ToolEnv tools;
  // How long the driver may take to connect to the relay.
  Duration connectLimit = std::chrono::seconds(60);
};

// Attaches through usbip-win2: the driver imports through a one-shot
// loopback relay that is pumped into the peer tunnel.
class WinClient : public ClientBackend, public Availability {
 public:
  explicit WinClient(WinClientOptions opts = {}) : opts_(std::move(opts)) {}

  Result<std::unique_ptr<Attached>> Attach(const Context& ctx, ConnPtr conn,
                                           const std::string& busid) override;
  std::string Missing() override;
  Availability* availability() override { return this; }

 private:
  // Waits for the node's one attach at a time, unless ctx ends first.
  bool beginAttach(const Context& ctx);
  void endAttach();

  const WinClientOptions opts_;
  // One usbip-win2 attach at a time on this node; a caller waiting for its
  // turn can be stopped, as an attach command that hangs can take a minute.
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  bool attaching_ = false;  // guarded by turnMu_
};

extern const char kUsbipdMissingText[];
extern const char kUsbipdStoppedText[];
extern const char kUsbipMissingText[];

}  // namespace vc::backend
