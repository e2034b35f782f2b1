// The simulator's USB/IP workload over loopback TCP three ways: directly,
// through one byte pump and through two pumps in series. Prints JSON.
//
//   bench_usbip_tunnel [--seconds T] [--iterations N] [--chunk BYTES]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "base/spawn.h"
#include "pump/pump.h"
#include "sim.h"

namespace {

using namespace vc;
using namespace std::chrono_literals;

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "bench_usbip_tunnel: %s\n", e.text().c_str());
  std::exit(1);
}

// Accepts one connection at a time, dials the target and pumps between them.
class Relay {
 public:
  explicit Relay(std::string target) : target_(std::move(target)) {
    auto l = listenTcp("127.0.0.1:0");
    if (!l) die(l.error());
    listener_ = std::move(*l);
    task_ = Task([this] { loop(); });
  }
  ~Relay() {
    listener_->close();
    task_.join();
  }
  std::string addr() const { return listener_->addr(); }

 private:
  void loop() {
    for (;;) {
      auto in = listener_->accept();
      if (!in) return;
      auto out = dialTcp(Context::background(), target_, 10s);
      if (!out) die(out.error());
      // One connection per workload run; the pump ends when the driver leaves.
      pump::Run(**in, **out);
    }
  }
  std::string target_;
  ListenerPtr listener_;
  Task task_;
};

nlohmann::json measure(const std::string& addr, int iterations, Duration secs, uint32_t chunk) {
  nlohmann::json out;
  {
    auto c = dialTcp(Context::background(), addr, 10s);
    if (!c) die(c.error());
    auto d = sim::Import(**c, "1-1");
    if (!d) die(d.error());
    sim::Driver drv(**c, d->DevID());
    // Warm up, then measure.
    if (auto w = sim::RunRoundTrips(drv, 64, 200); !w) die(w.error());
    auto rt = sim::RunRoundTrips(drv, 64, iterations);
    if (!rt) die(rt.error());
    out["roundtrip_64"] = rt->json();
  }
  {
    auto c = dialTcp(Context::background(), addr, 10s);
    if (!c) die(c.error());
    auto d = sim::Import(**c, "1-1");
    if (!d) die(d.error());
    sim::Driver drv(**c, d->DevID());
    auto tp = sim::RunThroughput(drv, secs, chunk, 8);
    if (!tp) die(tp.error());
    out["throughput"] = tp->json();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 20000;
  long seconds = 3;
  uint32_t chunk = 64 * 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (k == "--seconds" && v > 0) {
      seconds = v;
    } else if (k == "--iterations" && v > 0) {
      iterations = static_cast<int>(v);
    } else if (k == "--chunk" && v > 0 && v <= static_cast<long>(sim::kMaxTransfer)) {
      chunk = static_cast<uint32_t>(v);
    } else {
      std::fprintf(stderr,
                   "usage: bench_usbip_tunnel [--seconds T] [--iterations N] [--chunk B]\n");
      return 2;
    }
  }
  sim::Host host({sim::VirtualDevice{}});
  if (Error e = host.start("127.0.0.1:0")) die(e);
  Relay one(host.addr());
  Relay twoOuter(one.addr());  // a second relay in front of the first: two pumps

  nlohmann::json res;
  res["iterations"] = iterations;
  res["chunk"] = chunk;
  Duration secs = std::chrono::seconds(seconds);
  res["direct"] = measure(host.addr(), iterations, secs, chunk);
  res["one_pump"] = measure(one.addr(), iterations, secs, chunk);
  res["two_pumps"] = measure(twoOuter.addr(), iterations, secs, chunk);
  for (const char* k : {"one_pump", "two_pumps"}) {
    double base = res["direct"]["throughput"]["mb_per_s"].get<double>();
    double lat = res["direct"]["roundtrip_64"]["rtt_us"]["p50"].get<double>();
    res[k]["throughput_ratio"] = res[k]["throughput"]["mb_per_s"].get<double>() / base;
    res[k]["p50_latency_ratio"] = res[k]["roundtrip_64"]["rtt_us"]["p50"].get<double>() / lat;
  }
  std::cout << res.dump(2) << std::endl;
  return 0;
}
