// Refusal accounting for connections from unpaired keys: per address group
// counts, growing blocks, a once-a-minute summary, and warnings limited per
// kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/log.h"

namespace vc::daemon {

// An IPv4 address (also in its IPv6-mapped form) as given; an IPv6 address
// by its /64 network ("2001:db8:1:2::/64"); anything else as itself.
std::string addrKey(const std::string& ip);

class Refusals {
 public:
  struct Counts {
    uint64_t refused = 0;
    uint64_t dropped = 0;
    size_t blocked = 0;
  };

  // A key refused from ip; true when this refusal started a block.
  bool refused(const std::string& ip);
  // Whether a new connection from ip is to be dropped before any TLS work.
  bool blocked(const std::string& ip);
  // A paired node connected from ip.
  void ok(const std::string& ip);
  // Writes the summary line when one is due (always when final, if any
  // refusals are pending).
  void flush(Logger& log, bool final);
  Counts counts() const;

  void setClock(std::function<TimePoint()> now);

 private:
  struct Rec {
    TimePoint start{};
    int count = 0;
    TimePoint until{};
    int strikes = 0;
    TimePoint last{};
    std::optional<TimePoint> pass;
  };
  TimePoint now() const { return now_ ? now_() : Clock::now(); }
  bool goodLocked(const std::string& key, TimePoint now) const;
  void pendAddr(const std::string& key);
  void makeRoom(TimePoint now);

  mutable std::mutex mu_;
  std::function<TimePoint()> now_;
  std::unordered_map<std::string, Rec> ip_;
  std::unordered_map<std::string, TimePoint> good_;
  uint64_t total_ = 0;
  uint64_t blockedConns_ = 0;
  uint64_t pendRefused_ = 0;
  uint64_t pendBlocked_ = 0;
  std::set<std::string> pendAddrs_;
  std::optional<TimePoint> lastLog_;
};

// Warnings of one kind reach the log at most once per 10 s; the rest go to
// DEBUG and are counted in the next warning.
class LimitedLog {
 public:
  void warn(Logger& log, const std::string& kind, std::string_view msg,
            std::initializer_list<Attr> attrs);
  void setClock(std::function<TimePoint()> now);

 private:
  std::mutex mu_;
  std::function<TimePoint()> now_;
  std::map<std::string, TimePoint> last_;
  std::map<std::string, int> missed_;
};

}  // namespace vc::daemon
