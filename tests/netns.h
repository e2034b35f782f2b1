// Two network namespaces of a test's own, joined by a veth pair over which
// multicast is routed, so that multicast DNS never reaches a real network.
// Needs root; why() says what failed otherwise.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "test_util.h"

namespace vc::testing {

class NetnsPair {
 public:
  static constexpr const char* kAddrA = "10.77.0.1";
  static constexpr const char* kAddrB = "10.77.0.2";

  NetnsPair() {
    static std::atomic<int> seq{0};
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(seq++);
    a = "vcmd-a" + tag;
    b = "vcmd-b" + tag;
    if (::geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a},
        {"ip", "netns", "add", b},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
        {"ip", "-n", a, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", b},
        {"ip", "-n", a, "addr", "add", std::string(kAddrA) + "/24", "dev", "v0"},
        {"ip", "-n", b, "addr", "add", std::string(kAddrB) + "/24", "dev", "v1"},
        {"ip", "-n", a, "link", "set", "v0", "multicast", "on", "up"},
        {"ip", "-n", b, "link", "set", "v1", "multicast", "on", "up"},
        {"ip", "-n", a, "route", "add", "224.0.0.0/4", "dev", "v0"},
        {"ip", "-n", b, "route", "add", "224.0.0.0/4", "dev", "v1"},
    };
    for (const auto& s : steps) {
      RunResult r = run(s);
      if (r.status != 0) {
        why_ = "cannot set up network namespaces (" + s[3] + " " + s[4] + "): " + r.err;
        return;
      }
    }
  }
  ~NetnsPair() {
    run({"ip", "netns", "del", a});
    run({"ip", "netns", "del", b});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the namespaces are ready.
  const std::string& why() const { return why_; }

  // argv run inside namespace ns.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

  // A task inside namespace ns (the namespace is per thread, and tasks it
  // starts inherit it); sockets it opens stay there.
  static Task spawnIn(const std::string& ns, std::function<void()> fn) {
    return Task([ns, fn = std::move(fn)] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      fn();
    });
  }
  static void runIn(const std::string& ns, std::function<void()> fn) {
    spawnIn(ns, std::move(fn)).join();
  }

  std::string a, b;

 private:
  std::string why_;
};

}  // namespace vc::testing
