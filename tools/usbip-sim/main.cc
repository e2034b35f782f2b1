// usbip-sim: USB/IP host with virtual echo devices, single-device server on
// an inherited socket, and importing driver with workloads.
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "sim.h"

namespace {

using namespace vc;

const char kUsage[] =
    "usage: usbip-sim COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  host    listen like a USB/IP host service\n"
    "            --listen ADDR (default 127.0.0.1:3240) --device SPEC ...\n"
    "  serve   serve one imported device on an inherited socket\n"
    "            --fd N --device SPEC [--import: answer the operation phase first]\n"
    "  driver  import a device and run a workload, printing JSON\n"
    "            (--connect ADDR | --fd N) --busid BUSID [--no-import]\n"
    "            --roundtrip BYTES [--iterations K (default 1000)]\n"
    "            | --throughput SECONDS [--chunk BYTES (65536)] [--window N (8)]\n"
    "            | --hold (keep the device imported until the connection ends)\n"
    "  list    print the device list of a host as JSON: --connect ADDR\n"
    "  usbipd-state  print the document of `usbipd state`: --device SPEC ... [--bound BUSID ...]\n"
    "\n"
    "SPEC: BUSID[,vid=HHHH][,pid=HHHH][,serial=S][,speed=low|full|high|super|super+]\n"
    "      [,class=HH][,subclass=HH][,protocol=HH][,product=TEXT][,manufacturer=TEXT]\n";

// Options by name, without the dashes. Values stay in the order given: get takes the last one,
// while --device and --bound are read as whole lists. A flag stores one empty string, so a name
// that is present has at least one value for back().
struct Args {
  std::map<std::string, std::vector<std::string>> opts;
  bool has(const std::string& k) const { return opts.count(k) > 0; }
  std::string get(const std::string& k, const std::string& def = {}) const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second.back();
  }
};

// One table serves all the commands, so an option that belongs to another command is accepted and
// has no effect.
const std::map<std::string, bool> kOptions = {  // name, takes a value
    {"listen", true},     {"device", true},     {"fd", true},         {"import", false},
    {"connect", true},    {"busid", true},      {"no-import", false}, {"roundtrip", true},
    {"iterations", true}, {"throughput", true}, {"chunk", true},      {"window", true},
    {"hold", false},      {"bound", true}};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "usbip-sim: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void fail(const Error& e) {
  std::fprintf(stderr, "usbip-sim: %s\n", e.text().c_str());
  std::exit(1);
}

// Starts at 2 because argv[1] is the command. Both "--fd 3" and "--fd=3" are taken, and any
// mistake ends the program through usage with status 2.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; i++) {
    std::string s = argv[i];
    if (s.rfind("--", 0) != 0) usage("unexpected argument " + s);
    s = s.substr(2);
    std::string val;
    bool hasVal = false;
    // The first '=' ends the name, so "--device=1-1,vid=0403" gives the name "device" and the
    // value "1-1,vid=0403".
    if (auto eq = s.find('='); eq != std::string::npos) {
      val = s.substr(eq + 1);
      s = s.substr(0, eq);
      hasVal = true;
    }
    auto it = kOptions.find(s);
    if (it == kOptions.end()) usage("unknown option --" + s);
    if (it->second && !hasVal) {
      if (i + 1 >= argc) usage("option --" + s + " needs a value");
      // The next argument is the value even when it begins with "--".
      val = argv[++i];
    } else if (!it->second && hasVal) {
      usage("option --" + s + " takes no value");
    }
    a.opts[s].push_back(val);
  }
  return a;
}

// An absent option returns def without the range check, so a caller can pass a default outside min
// and max to mark "not given".
long number(const Args& a, const std::string& k, long def, long min, long max) {
  if (!a.has(k)) return def;
  std::string s = a.get(k);
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // reject a good number. The test of *end turns down trailing text such as "10x"; an empty string
  // needs its own test, as *end is then the terminator.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || errno || v < min || v > max)
    usage("--" + k + ": expected a number from " + std::to_string(min) + " to " +
          std::to_string(max) + ", got " + s);
  return v;
}

std::vector<sim::VirtualDevice> devices(const Args& a) {
  std::vector<sim::VirtualDevice> out;
  // Without --device there is one device with the default fields.
  if (!a.has("device")) return {sim::VirtualDevice{}};
  for (const std::string& spec : a.opts.at("device")) {
    auto d = sim::ParseDeviceSpec(spec);
    if (!d) usage(d.error().text());
    out.push_back(*d);
  }
  return out;
}

ConnPtr inherited(const Args& a) {
  // A missing --fd gives -1, on which getsockopt fails, so the check below covers that case too.
  // It also turns away files and datagram sockets before a connection is made from the descriptor.
  int fd = static_cast<int>(number(a, "fd", -1, 0, 1 << 20));
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    fail(Error::format("--fd %d is not a stream socket", fd));
  auto c = SocketConn::make(fd);
  if (!c) fail(c.error());
  return std::move(*c);
}

int host(const Args& a) {
  // Signals are taken by sigwait below, in this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before h.start, so that threads created there inherit the mask and a stop signal waits
  // for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sim::Host h(devices(a));
  if (Error e = h.start(a.get("listen", "127.0.0.1:3240"))) fail(e);
  std::printf("listening on %s\n", h.addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  h.stop();
  return 0;
}

int serve(const Args& a) {
  auto devs = devices(a);
  ConnPtr c = inherited(a);
  Error e;
  if (a.has("import")) {
    // This Host is never started: it only handles the one inherited connection, and may offer
    // several devices. Without --import the device is taken as already chosen, so there must be
    // exactly one.
    sim::Host h(devs);
    e = h.handle(*c);
  } else {
    if (devs.size() != 1) usage("serve takes one --device");
    e = sim::ServeDevice(*c, devs[0]);
  }
  // fail leaves through std::exit, which does not run the destructors of locals, so the connection
  // is closed first.
  c->close();
  if (e) fail(e);
  return 0;
}

ConnPtr connect(const Args& a) {
  // --fd wins when --connect is given as well.
  if (a.has("fd")) return inherited(a);
  if (!a.has("connect")) usage("give --connect ADDR or --fd N");
  auto c = dialTcp(Context::background(), a.get("connect"), std::chrono::seconds(10));
  if (!c) fail(c.error());
  return std::move(*c);
}

int driver(const Args& a) {
  // Adds up three bools, so this counts the workloads named; repeating the same option still
  // counts once.
  int modes = a.has("roundtrip") + a.has("throughput") + a.has("hold");
  if (modes != 1) usage("give one of --roundtrip, --throughput and --hold");
  if (!a.has("busid")) usage("--busid is required");
  std::string busid = a.get("busid");
  ConnPtr c = connect(a);
  // With --no-import the driver runs with devid 0, as no import reply supplies one.
  uint32_t devid = 0;
  if (!a.has("no-import")) {
    auto d = sim::Import(*c, busid);
    if (!d) fail(d.error());
    devid = d->DevID();
  }
  if (a.has("hold")) {
    char buf[4096];
    for (;;) {
      IoResult r = c->read(buf, sizeof buf);
      // End of stream is the normal end of a hold and gives status 0. fail does not return; the 1
      // after it only gives both branches of the conditional the type int.
      if (r.err) return r.err.same(ErrEOF) ? 0 : (fail(r.err), 1);
    }
  }
  sim::Driver drv(*c, devid);
  nlohmann::json out;
  // --hold has returned above and exactly one workload was given, so the else branch means
  // --throughput. The defaults passed for these two options therefore never apply, unlike those
  // for iterations, chunk and window.
  if (a.has("roundtrip")) {
    auto r = sim::RunRoundTrips(
        drv, static_cast<uint32_t>(number(a, "roundtrip", 64, 1, sim::kMaxTransfer)),
        static_cast<int>(number(a, "iterations", 1000, 1, 100000000)));
    if (!r) fail(r.error());
    out = r->json();
  } else {
    auto r =
        sim::RunThroughput(drv, std::chrono::seconds(number(a, "throughput", 5, 1, 86400)),
                           static_cast<uint32_t>(number(a, "chunk", 65536, 1, sim::kMaxTransfer)),
                           static_cast<int>(number(a, "window", 8, 1, 1024)));
    if (!r) fail(r.error());
    out = r->json();
  }
  // Set after the workload, because assigning its json() replaces the whole document.
  out["busid"] = busid;
  std::cout << out.dump() << std::endl;
  return 0;
}

int list(const Args& a) {
  ConnPtr c = connect(a);
  auto devs = sim::ListDevices(*c);
  if (!devs) fail(devs.error());
  nlohmann::json out = nlohmann::json::array();
  for (const usbip::Device& d : *devs) {
    nlohmann::json ifs = nlohmann::json::array();
    // Three bytes in hex, so class 255 with subclass 0 and protocol 0 reads "ff/00/00".
    for (const usbip::Interface& i : d.Interfaces)
      ifs.push_back(strprintf("%02x/%02x/%02x", i.Class, i.SubClass, i.Protocol));
    out.push_back({{"busid", d.BusID},
                   {"id", strprintf("%04x:%04x", d.IDVendor, d.IDProduct)},
                   {"speed", d.Speed},
                   {"interfaces", ifs}});
  }
  // Text fields are the host's bytes, which need not be UTF-8.
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  return 0;
}

int usbipdState(const Args& a) {
  // A set, so naming a BUSID twice is the same as once. The names are not checked against the
  // devices here.
  std::set<std::string> bound;
  if (a.has("bound"))
    for (const std::string& b : a.opts.at("bound")) bound.insert(b);
  std::cout << sim::UsbipdState(devices(a), bound).dump(2) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("missing command");
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Options are parsed before the command is looked up, so a bad option is reported ahead of an
  // unknown command. Help is answered earlier, and whatever follows it is not checked.
  Args a = parse(argc, argv);
  if (cmd == "host") return host(a);
  if (cmd == "serve") return serve(a);
  if (cmd == "driver") return driver(a);
  if (cmd == "list") return list(a);
  if (cmd == "usbipd-state") return usbipdState(a);
  usage("unknown command " + cmd);
}
