/*
 * Runs the node from its command-line options to an orderly end. daemonSettings turns the words
 * into checked values; runDaemon then locks the state directory, saves the options that persist,
 * loads the identity and the backends, and hands a Daemon to nodeMain. There the control API, web
 * page, metrics, announcer, watch and event hook run as tasks beside node.Run. One Context ties
 * them together: a stop signal, the service manager or the end of node.Run cancels it, and the
 * tasks are then joined. checkDaemonArgs applies the same option checks without starting a node.
 */
#include <unistd.h>  // gethostname

#include <cctype>
#include <cstdlib>

#include "backend/select.h"
#include "backend/tool.h"
#include "base/conn.h"
#include "base/file.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/options.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/daemon_host.h"
#include "cmd/service.h"
#include "cmd/stop_signal.h"
#include "cmd/wording.h"
#include "config/config.h"
#include "daemon/ctl.h"
#include "daemon/daemon.h"
#include "daemon/hook.h"
#include "daemon/metrics.h"
#include "daemon/watch.h"
#include "identity/identity.h"
#include "mdns/mdns.h"
#include "paths/paths.h"
#include "ui/app.h"
#include "ui/tlsconf.h"
#include "ui/web.h"

namespace vc::cmd {

namespace {

enum class Switch { Unset, On, Off };

// Case matters: "ON" gives Unset, as do "auto" and an empty text. What Unset means is the caller's
// to decide: --paired-only refuses it, while the web switches go on to look for auto.
Switch onOff(const std::string& v) {
  if (v == "on" || v == "yes" || v == "true") return Switch::On;
  if (v == "off" || v == "no" || v == "false") return Switch::Off;
  return Switch::Unset;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result holds at least one element.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(',', start);
    // At the last part pos is npos, and npos - start is still at least the length left, which
    // substr cuts to the end of the text. For "a,bc" the first round takes "a" and sets start to
    // 2, the second takes "bc" and leaves the loop.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Values as typed. For the saved options an empty text or a zero means not given, and runDaemon
// then leaves the stored setting alone; an explicit --link-timeout 0 therefore changes nothing.
struct DaemonOptions {
  std::string listen, name, web, webAllow, webLogin, webTls, webCert, webKey, pairedOnly;
  std::string onEvent, metrics;
  bool debug = false, noShare = false, noMdns = false;
  int64_t linkTimeout = 0;
  int64_t maxWaiting = 0;
};

// Serves both the parser in daemonSettings and the listing in daemonOptionList, so the help and
// the accepted options cannot drift apart. fs is given pointers into o, so o has to live until the
// parse is over.
void addDaemonOptions(OptionSet& fs, DaemonOptions& o) {
  fs.addText("listen", &o.listen, "", "listen address (default from config, :3241)");
  fs.addText("name", &o.name, "", "node name on first run (default: host name)");
  fs.addSwitch("debug", &o.debug, false, "debug logging");
  fs.addInt("link-timeout", &o.linkTimeout, 0,
            "seconds a stalled link is kept before reconnecting (default 120; saved)");
  fs.addInt("max-waiting", &o.maxWaiting, 0,
            "waiting connections kept for peers that connect here with reverse on, all "
            "together (default 64; saved)");
  fs.addText("web", &o.web, "", "also serve the web interface on this address (for example :8443)");
  fs.addText("web-allow", &o.webAllow, "",
             "comma separated addresses or ranges (CIDR), besides loopback, allowed to use the "
             "web interface; any for all");
  fs.addText("web-login", &o.webLogin, "auto",
             "web page password: on, off, or auto (off only behind Home Assistant ingress)");
  fs.addText("web-tls", &o.webTls, "auto",
             "HTTPS for the web page: on, off, or auto (off only behind Home Assistant ingress)");
  fs.addText("web-cert", &o.webCert, "",
             "certificate file (PEM) for the web page instead of the self-signed one");
  fs.addText("web-key", &o.webKey, "", "key file (PEM) for --web-cert");
  fs.addSwitch("no-share", &o.noShare, false, noShareHelp());
  fs.addText("paired-only", &o.pairedOnly, "",
             "on: only paired keys finish the connection, new keys only while a pairing code "
             "is active (default); off: any key (saved)");
  fs.addSwitch("no-mdns", &o.noMdns, false,
               "do not announce this node on the local network (mDNS)");
  fs.addText("on-event", &o.onEvent, "",
             "program run for each event (see 'velcord events'), with the event in its "
             "environment; off for none (saved)");
  fs.addText("metrics", &o.metrics, "",
             "serve Prometheus metrics on this address (for example 127.0.0.1:9641); off for "
             "none (saved)");
}

// Permission problems of a user who is not root, with the two ways out.
Error stateDirHint(const std::string& dir, const Error& e) {
  const std::string& t = e.text();
  // The size is compared first because the subtraction is unsigned and would wrap for a text
  // shorter than tail.
  auto endsWith = [&](const std::string& tail) {
    return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (runningPrivileged() ||
      !(endsWith(": permission denied") || endsWith(": operation not permitted")))
    return e;
  return Error::withCause(t + " (the state directory " + dir +
                              " needs root: run the daemon with sudo, or give it a directory of "
                              "your own: velcord --dir ~/velcord-state daemon)",
                          e);
}

// What the web server is started with, settled before the node runs.
struct WebStart {
  // Unset when HTTPS is off and no certificate file was given.
  std::optional<TlsConfig> tls;
  std::vector<std::string> allow;
  bool login = true;
  std::vector<std::string> hostNames;  // the node's own, for the Host check
  // The certificate's SHA-256 for the status; reads a user's file again
  // when it changed.
  daemon::WebFingerprint fingerprint;
};

// The page reaches the node through the control socket like any other client, so it depends on the
// control API running beside it. The lambda copies p, addr, w and app but refers to ctx and log,
// which must outlive the task; nodeMain joins it before they go.
Task startWeb(const Context& ctx, const paths::Paths& p, Logger& log, const std::string& addr,
              const WebStart& w) {
  auto app = std::make_shared<const ui::App>(client::Client(p.socket, std::chrono::seconds(90)),
                                             ui::kNoDaemonText);
  return Task([&ctx, &log, p, addr, w, app] {
    if (Error e = ui::Serve(ctx, addr, w.tls, app, log, w.allow, w.login, p.dir, w.hostNames))
      log.error("web interface", {{"err", e}});
  });
}

// The address metrics are served on: a port alone means loopback.
std::string metricsAddress(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (hp && hp->host.empty()) return "127.0.0.1:" + hp->port;
  return addr;
}

// GET /metrics for loopback clients and those --web-allow lets in.
Task startMetrics(const Context& ctx, daemon::Daemon& node, Logger& log, const std::string& addr,
                  const std::vector<std::string>& allowed) {
  // A bad allow list or an address that cannot be listened on is logged and gives an empty Task,
  // so the node runs on without metrics instead of failing to start.
  auto allow = ui::AllowList::parse(allowed);
  auto ln = listenTcp(metricsAddress(addr));
  if (!allow || !ln) {
    log.error("metrics", {{"addr", addr}, {"err", allow ? ln.error() : allow.error()}});
    return {};
  }
  log.info("serving metrics", {{"on", (*ln)->addr()}});
  // Shared ownership keeps the lambda copyable and the listener alive for as long as the lambda
  // exists.
  std::shared_ptr<Listener> l(std::move(*ln));
  auto handle = daemon::MetricsHandler(node);
  return Task([&ctx, &log, l, allow = *allow, handle] {
    http::ServerOptions o;
    o.maxConns = 16;
    // A remote address that cannot be split or parsed counts as refused. Loopback gets in whatever
    // the allow list says.
    o.refused = [allow](const std::string& remote) {
      auto hp = splitHostPort(remote);
      auto ip = hp ? ui::parseIP(hp->host) : std::nullopt;
      return !ip || !(ip->loopback() || allow.ok(*ip));
    };
    // The same test runs again for each request and answers 403, so handle sees only requests from
    // addresses that pass it.
    auto guarded = [handle, refused = o.refused](const http::Request& r) -> http::Response {
      if (refused(r.remoteAddr)) return {403, "text/plain; charset=utf-8", "forbidden\n", {}};
      return handle(r);
    };
    if (Error e = http::serve(ctx, *l, guarded, o)) log.error("metrics", {{"err", e}});
  });
}

// Blocks in node.Run until the node stops or fails, then winds down the tasks and returns
// node.Run's error. The tasks refer to ctx, node, log and web, so they must be joined before the
// caller lets go of those. A control socket that cannot be opened ends the call before any task
// has started.
Error nodeMain(const Context& ctx, const paths::Paths& p, daemon::Daemon& node, Logger& log,
               const DaemonOptions& o, const std::string& role, const WebStart& web) {
  auto ctl = paths::ListenControl(p.dir, p.socket);
  if (!ctl) return Error::wrap("control socket", ctl.error());
  // ctl keeps the ownership; the raw pointer is for the task and for the close at the end.
  Listener* ctlRaw = ctl->get();
  Task control([&] {
    if (Error e = daemon::ServeControl(node, ctx, *ctlRaw, web.fingerprint))
      log.error("control API", {{"err", e}});
  });
  Task webTask;
  if (!o.web.empty()) webTask = startWeb(ctx, p, log, o.web, web);
  Task announcer;
  if (!o.noMdns) announcer = startAnnouncer(ctx, log, node, role);
  Task metrics;
  // Read from the store rather than from the options, so an address saved by an earlier run
  // applies too. The web allow list is passed on, so --web-allow governs both pages.
  if (std::string addr = node.Store.Get().metrics; !addr.empty())
    metrics = startMetrics(ctx, node, log, addr, web.allow);
  Task watch([&ctx, &node] { daemon::Watch(node).run(ctx); });
  Task hook;
  // The program's name is copied into the task, so a later change in the store does not reach the
  // hook already running.
  if (std::string prog = node.Store.Get().onEvent; !prog.empty())
    hook = Task([&ctx, &node, &log, prog] { daemon::EventHook(node.Bus, log, prog).run(ctx); });
  Error err = node.Run(ctx);
  if (err) log.error("daemon stopped", {{"err", err}});
  // The control API ends on the same token; closing removes the socket file.
  ctx.cancel();
  // When node.Run fails by itself, the cancel above is what tells the tasks to end; without it
  // these joins could wait forever. A Task left empty, such as webTask without --web, is joined
  // here like the others.
  control.join();
  webTask.join();
  announcer.join();
  hook.join();
  metrics.join();
  watch.join();
  // Closed last, once the control task has ended, so that ServeControl does not work on a closed
  // listener.
  ctlRaw->close();
  return err;
}

}  // namespace

// The whole host name is checked before it is cut at the first dot. If ValidName accepts
// "Desk.example.org" the result is "desk"; a name it refuses gives "node". Without a dot, find
// returns npos and substr keeps the full name.
std::string defaultNameFor(const std::string& host) {
  if (!config::ValidName(host)) return "node";
  return asciiLower(host.substr(0, host.find('.')));
}

std::string defaultName() {
  return defaultNameFor(hostName());
}

// An empty address stands for the default and gives 3241. The result is 0 when there is no number
// to read: the address does not split, the port is empty, or it is a service name such as "http".
int listenPort(const std::string& addr) {
  auto hp = splitHostPort(addr.empty() ? ":3241" : addr);
  if (!hp || hp->port.empty()) return 0;
  int port = 0;
  for (char c : hp->port) {
    // The bound is tested before the next digit is added, so port never grows past 65535 * 10 + 9
    // and a long run of digits cannot overflow int.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

// What the daemon's options ask for, all checked before anything is
// touched: a refused start changes nothing.
struct DaemonSettings {
  DaemonOptions o;
  // Unset when the option was not given, so that the stored setting stays.
  std::optional<bool> pairedOnly;
  std::vector<std::string> allow;
  bool ingress = false, login = true, tls = true;
};

// runDaemon and checkDaemonArgs both come through here, so they refuse the same words with the
// same text. The first problem found is the one returned.
Result<DaemonSettings> daemonSettings(const std::vector<std::string>& words) {
  DaemonSettings set;
  DaemonOptions& o = set.o;
  OptionSet fs("daemon");
  addDaemonOptions(fs, o);
  if (Error e = fs.parse(words)) return e;
  if (!fs.rest().empty()) return unexpected("daemon", fs.rest()[0]);

  if (!o.name.empty() && !config::ValidName(o.name))
    return Error::make("invalid node name " + quote(o.name));
  // 0 passes as not given; 19 and 901 are refused. The range also makes the cast to int in
  // runDaemon lossless.
  if (o.linkTimeout != 0 && (o.linkTimeout < 20 || o.linkTimeout > 900))
    return Error::format("--link-timeout %lld out of range 20 to 900 seconds",
                         static_cast<long long>(o.linkTimeout));
  // Since 0 has already passed as not given, the lower bound catches just the negative numbers.
  if (o.maxWaiting != 0 && (o.maxWaiting < 1 || o.maxWaiting > config::kMaxWaitingLimit))
    return Error::format("--max-waiting %lld out of range 1 to %d",
                         static_cast<long long>(o.maxWaiting), config::kMaxWaitingLimit);
  if (!o.listen.empty()) {
    if (Error e = checkListenAddress(o.listen))
      return Error::wrap("--listen " + o.listen + " (expected HOST:PORT, such as :3241)", e);
  }
  if (!o.web.empty()) {
    if (auto hp = splitHostPort(o.web); !hp)
      return Error::wrap("--web " + o.web + " (expected HOST:PORT, such as :8443)", hp.error());
  }

  // "off" is not an address and skips the check; runDaemon stores it as an empty text.
  if (!o.metrics.empty() && o.metrics != "off") {
    if (auto hp = splitHostPort(o.metrics); !hp)
      return Error::wrap("--metrics " + o.metrics + " (expected HOST:PORT, such as 127.0.0.1:9641)",
                         hp.error());
  }
  if (!o.onEvent.empty() && o.onEvent != "off") {
    // The path found is not kept: this only refuses a program that cannot be found, and runDaemon
    // saves the text as typed.
    if (auto exe = backend::findExe(o.onEvent, {}); !exe)
      return Error::wrap("--on-event " + o.onEvent, exe.error());
  }
  if (!o.pairedOnly.empty()) {
    Switch s = onOff(o.pairedOnly);
    if (s == Switch::Unset) return Error::make("--paired-only must be on or off");
    set.pairedOnly = s == Switch::On;
  }
  set.allow = splitComma(o.webAllow);
  // Needed before the switches below, because auto depends on it: an allow list of ingress alone
  // turns login and TLS off, any other turns both on. An explicit on or off wins over either.
  set.ingress = ui::IngressOnly(set.allow);
  // out refers to a member of set, so assigning w.out in the loop changes set.login or set.tls
  // itself.
  struct {
    const char* name;
    const std::string& value;
    bool& out;
  } webSwitches[] = {{"web-login", o.webLogin, set.login}, {"web-tls", o.webTls, set.tls}};
  for (auto& w : webSwitches) {
    Switch s = onOff(w.value);
    if (s != Switch::Unset)
      w.out = s == Switch::On;
    else if (w.value == "auto" || w.value.empty())
      w.out = !set.ingress;
    else
      return Error::format("--%s must be on, off or auto", w.name);
  }
  // True when exactly one of the two is empty; neither file is of use without the other.
  if (o.webCert.empty() != o.webKey.empty())
    return Error::make("--web-cert and --web-key go together");
  return set;
}

// The steps build on one another: the options are checked first, the directory is locked before
// its files are checked and cleaned, and the saved options reach the store before cfg is copied
// from it. A stop during start-up returns success. log, node and backends are locals here, so
// nodeMain must have joined its tasks before this returns.
Error runDaemon(const paths::Paths& p, const std::vector<std::string>& words) {
  // Before any other task exists, so that every task inherits the mask and
  // only the signal watch sees SIGINT and SIGTERM; watched from here on, so
  // that a stop during start-up ends the process as well.
  Context ctx = Context::background().child();
  StopSignal signals(ctx);
  // Otherwise writing to a connection the other side has closed would end the whole process
  // instead of returning an error.
  ignoreSigpipe();
  auto set = daemonSettings(words);
  if (!set) return set.error();
  const DaemonOptions& o = set->o;
  const std::optional<bool>& pairedOnly = set->pairedOnly;
  const std::vector<std::string>& allow = set->allow;
  const bool ingress = set->ingress, login = set->login, tls = set->tls;

  if (Error e = paths::secureDir(p.dir)) return stateDirHint(p.dir, e);
  // Has to stay in scope until the function returns: the clean-up below and each later save count
  // on no other node using this directory.
  auto lock = paths::LockState(p.dir);
  if (!lock) return stateDirHint(p.dir, lock.error());
  if (Error e = paths::checkStateFiles(p.dir)) return e;
  // A node killed in the middle of a save leaves its temporary file; with
  // the lock held no other node is saving here.
  for (const char* f : {"config.json", "node.key", "node.crt"})
    removeAtomicLeftovers(joinPath(p.dir, f));
  ui::RemovePasswordLeftovers(p.dir);
  // A service has no terminal: its log goes to a file beside its state.
  const bool service = runningAsService();
  // Declared before log, which writes through its sink, so that it is destroyed after log.
  std::optional<ServiceLog> logFile;
  if (service) {
    auto f = ServiceLog::open(p.dir);
    if (!f) return f.error();
    logFile.emplace(std::move(*f));
  }
  Logger log(logFile ? logFile->sink() : fdSink(2), o.debug ? Level::Debug : Level::Info);
  // Session threads come and go; what they freed must not stay resident.
  limitAllocatorArenas();
  if (Error e = raiseFileLimit()) log.warn("cannot raise the open file limit", {{"err", e}});

  // Used for a config that does not exist yet; a stored name wins over it, as the check below
  // reports.
  std::string name = o.name.empty() ? defaultName() : o.name;
  auto store = config::Store::Open(joinPath(p.dir, "config.json"), name);
  if (!store) return store.error();
  config::Store& st = **store;
  if (std::string kept = st.Get().name; !o.name.empty() && kept != o.name) {
    log.warn(
        "this node already has a name, --name is ignored (to rename it, stop the node and change "
        "\"name\" in config.json)",
        {{"name", kept}, {"ignored", o.name}, {"config", st.Path()}});
  }
  // Each of these options is saved by its own Update, so when a later one fails the earlier ones
  // stay stored and the start ends with that error.
  if (!o.listen.empty()) {
    if (Error e = st.Update([&](config::Config& c) {
          c.listen = o.listen;
          return Error();
        }))
      return e;
  }
  if (o.linkTimeout != 0) {
    if (Error e = st.Update([&](config::Config& c) {
          c.linkTimeout = static_cast<int>(o.linkTimeout);
          return Error();
        }))
      return e;
  }
  if (o.maxWaiting != 0) {
    if (Error e = st.Update([&](config::Config& c) {
          c.maxWaiting = static_cast<int>(o.maxWaiting);
          return Error();
        }))
      return e;
  }
  // "off" is stored as an empty text, which nodeMain takes as none; an option not given leaves its
  // field alone.
  if (!o.onEvent.empty() || !o.metrics.empty()) {
    if (Error e = st.Update([&](config::Config& c) {
          if (!o.onEvent.empty()) c.onEvent = o.onEvent == "off" ? "" : o.onEvent;
          if (!o.metrics.empty()) c.metrics = o.metrics == "off" ? "" : o.metrics;
          return Error();
        }))
      return e;
  }
  if (pairedOnly) {
    if (Error e = st.Update([&](config::Config& c) {
          c.pairedOnly = *pairedOnly;
          return Error();
        }))
      return e;
  }
  // Copied after the updates, so that it holds the values just given along with those kept from
  // earlier runs.
  config::Config cfg = st.Get();
  setLinkTiming(deriveLinkTiming(cfg.LinkTimeoutSeconds()));
  setLinkLogger(&log);
  // The link code keeps a pointer to log, which is a local. This guard is declared after log and
  // so destroyed before it, which clears the pointer on every return from here on.
  struct UnsetLinkLogger {
    ~UnsetLinkLogger() { setLinkLogger(nullptr); }
  } unsetLinkLogger;

  // A stop that came during the steps above ends here as a success, before a key might be created.
  if (ctx.done()) return {};
  auto id = identity::LoadOrCreateReport(p.dir, cfg.name);
  if (!id) return id.error();
  if (id->replaced) {
    log.warn(
        "replaced this node's old Ed25519 key with an ECDSA P-256 key; peers must pair with it "
        "again (old key kept as node.key.old)",
        {{"fingerprint", identity::ShortFP(id->id.fp)}});
  }

  const char* which = std::getenv("VELCORD_BACKEND");
  auto backends = backend::selectBackends(which, o.noShare, p.dir);
  if (!backends) return backends.error();
  daemon::Daemon node(st, id->id, log, backends->host.get(), backends->client.get());
  // which is null when the variable is not set, hence the test before it becomes a string.
  bool tools = which && std::string(which) == "usbipd-win";
  // The tests go in order: no host backend gives an empty name even with --no-share, and "off"
  // comes before the name of the tool.
  node.SetBackendNames(!backends->host ? ""
                       : o.noShare     ? "off"
                       : tools         ? "usbipd-win"
                                       : "usbip-host",
                       !backends->client ? ""
                       : tools           ? "usbip-win2"
                                         : "vhci-hcd");
  // Just a warning, as is the one below: a node that cannot share may still attach, and the other
  // way round.
  if (std::string why = node.ShareMissing(); !why.empty())
    log.warn("sharing local devices is not available now", {{"why", why}});
  if (std::string why = node.AttachMissing(); !why.empty())
    log.warn("attaching remote devices is not available now", {{"why", why}});

  // Filled in the order of the members. tls and fingerprint start out empty and are set below when
  // --web asks for them. For the name "desk" the first two host names are "desk" and "desk.local".
  WebStart web{
      std::nullopt, allow, login, {cfg.name, cfg.name + ".local", mdns::HostName(cfg.name)}, {}};
  if (!o.web.empty()) {
    // Given files are used whatever --web-tls says; that switch decides only about the self-signed
    // certificate.
    if (!o.webCert.empty()) {
      auto t = ui::FileTLS(o.webCert, o.webKey);
      if (!t) return t.error();
      web.tls = std::move(*t);
    } else if (tls) {
      auto t = ui::SelfSignedTLS(id->id.key, cfg.name);
      if (!t) return Error::wrap("web interface certificate", t.error());
      log.info("web interface certificate (self-signed, from the node key)",
               {{"sha256", t->sha256}});
      web.tls = std::move(t->config);
    }
    // Holds its own copy of the TlsConfig rather than a reference into web. Without TLS the
    // function stays empty.
    if (web.tls) web.fingerprint = [tls = *web.tls] { return ui::CertFingerprint(tls); };
    if (login && ui::Auth(p.dir).isDefault()) log.warn(ui::kDefaultNotice);
    if (!login) {
      if (ingress)
        log.info("web interface without its own login: only Home Assistant ingress may reach it");
      else
        log.warn(
            "web interface WITHOUT a login: everyone allowed by --web-allow controls this node");
    }
  }

  // Goes into the mDNS announcement: without a client backend the node can only share, without a
  // host backend it can only use the devices of others.
  const char* role = !backends->client ? "share" : !backends->host ? "use" : "both";
  // Stopped while starting: nothing runs yet that needs an orderly end.
  if (ctx.done()) return {};
  // nodeMain returns without cancelling when the control socket cannot be opened, so c is
  // cancelled here as well. The logged reason is picked in order: an error first, then a received
  // signal, and the service manager or a plain cancel when neither is there.
  auto runNode = [&](const Context& c) {
    Error err = nodeMain(c, p, node, log, o, role, web);
    c.cancel();
    if (err)
      log.info("stopped", {{"why", "error"}, {"err", err}});
    else if (std::string why = signals.received(); !why.empty())
      log.info("stopped", {{"why", why}});
    else
      log.info("stopped", {{"why", service ? "service stop" : "cancelled"}});
    return err;
  };
  if (!service) return runNode(ctx);
  // The manager's stop cancels a child of ctx, so a console event that
  // reaches the service stops it the same way.
  return runAsService([&](const Context& c) { return runNode(c); }, ctx);
}

// Lets a caller learn of bad options before a daemon is started with them. Without --web there is
// no page to check, and the default DaemonArgs is returned.
Result<DaemonArgs> checkDaemonArgs(const std::vector<std::string>& words) {
  auto set = daemonSettings(words);
  if (!set) return set.error();
  const DaemonOptions& o = set->o;
  DaemonArgs args;
  if (o.web.empty()) return args;
  // What the daemon's web start and then the web server refuse, in their
  // order and with their texts: the node would fail at every start on the
  // first, and run without its page on the others.
  if (!o.webCert.empty()) {
    if (auto t = ui::FileTLS(o.webCert, o.webKey); !t) return t.error();
  }
  if (auto a = ui::AllowList::parse(set->allow); !a) return a.error();
  // A port given by its service name is the resolver's to read.
  if (hasNumericPort(o.web)) {
    if (Error e = checkListenAddress(o.web)) return Error::wrap("listen " + o.web, e);
  }
  args.webLogin = set->login;
  return args;
}

// o merely gives the options somewhere to point; nothing is parsed into it.
std::string daemonOptionList() {
  DaemonOptions o;
  OptionSet fs("daemon");
  addDaemonOptions(fs, o);
  return fs.listing();
}

}  // namespace vc::cmd
