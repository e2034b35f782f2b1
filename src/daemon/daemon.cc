#include "daemon/daemon.h"

namespace vc::daemon {

std::string Version = "dev";

Daemon::Daemon(config::Store& store, identity::Identity id, Logger& log)
    : Store(store), ID(std::move(id)), Log(log) {}

Daemon::~Daemon() = default;

Error Daemon::Run(const Context& ctx) {
  config::Config cfg = Store.Get();
  auto ln = listenTcp(cfg.listen);
  if (!ln) return Error::wrap("listen " + cfg.listen, ln.error());
  {
    std::lock_guard lk(mu_);
    ln_ = ln->get();
    runCtx_ = ctx;
  }
  Log.info("listening", {{"addr", (*ln)->addr()},
                         {"name", cfg.name},
                         {"fingerprint", identity::ShortFP(ID.fp)},
                         {"version", Version},
                         {"paired_only", cfg.PairedOnlyOn()}});
  Listener* raw = ln->get();
  AfterCancel stop = ctx.afterCancel([raw] { raw->close(); });
  for (;;) {
    auto c = (*ln)->accept();
    if (!c) {
      if (ctx.done()) break;
      if (c.error().is(ErrClosed)) return c.error();
      Log.warn("accept", {{"err", c.error()}});
      ctx.waitFor(std::chrono::milliseconds(100));
      continue;
    }
    // Peers are not served yet; the connection closes here.
  }
  stop.stop();
  {
    std::lock_guard lk(mu_);
    ln_ = nullptr;
  }
  return {};
}

std::string Daemon::Addr() const {
  std::lock_guard lk(mu_);
  return ln_ ? ln_->addr() : std::string();
}

Context Daemon::baseCtx() const {
  std::lock_guard lk(mu_);
  return runCtx_ ? *runCtx_ : Context::background();
}

Error Daemon::SetPairedOnly(bool on) {
  Error e = Store.Update([on](config::Config& c) {
    c.pairedOnly = on;
    return Error();
  });
  if (!e) Log.info("paired only listener changed", {{"paired_only", on}});
  return e;
}

std::string Daemon::ShareMissing() const { return "Sharing is not supported on this platform."; }

std::string Daemon::AttachMissing() const {
  return "Using devices from other machines is not supported on this platform.";
}

}  // namespace vc::daemon
