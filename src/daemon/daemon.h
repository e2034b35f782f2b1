// The node object: everything a running node has, and its run loop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"

namespace vc::daemon {

// "dev" until the program entry sets the release version.
extern std::string Version;

class Daemon {
 public:
  Daemon(config::Store& store, identity::Identity id, Logger& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves peers until ctx fires.
  Error Run(const Context& ctx);

  // The listener's host:port, empty before Run.
  std::string Addr() const;
  // The run token once Run has started, else one that never fires.
  Context baseCtx() const;
  Error SetPairedOnly(bool on);
  // Why sharing or attaching is unavailable now; empty when it works.
  std::string ShareMissing() const;
  std::string AttachMissing() const;

  config::Store& Store;
  const identity::Identity ID;
  Logger& Log;

 private:
  mutable std::mutex mu_;
  Listener* ln_ = nullptr;
  std::optional<Context> runCtx_;
};

}  // namespace vc::daemon
