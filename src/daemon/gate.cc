/*
 * Decides which addresses to turn away after repeated refusals, and limits how often warnings are
 * logged. refused() counts failures per address group and starts blocks, blocked() is asked about
 * new connections, and ok() clears a group's record and exempts it from blocks for a day. Totals
 * run on for counts(), while separate pending figures are drained by flush(). Each class guards
 * its state with its own mutex; goodLocked(), pendAddr() and makeRoom() expect the caller to hold
 * it.
 */
#include "daemon/gate.h"

#include "base/inet.h"

#include <vector>

namespace vc::daemon {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr Duration kWindow = seconds(60);
constexpr int kRefusalsToBlock = 5;
constexpr Duration kFirstBlock = seconds(60);
constexpr Duration kLongestBlock = seconds(900);
// During a block, one connection per this interval is still let through.
constexpr Duration kPassEvery = seconds(10);
constexpr Duration kGoodFor = hours(24);
// Caps the refusal table and the table of good addresses separately.
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxPendAddrs = 1000;
constexpr Duration kSummaryEvery = seconds(60);
constexpr Duration kWarnEvery = seconds(10);

}  // namespace

std::string addrKey(const std::string& ip) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ip;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return ip;
  // The IPv4 part sits in the bytes zeroed below, so without this all mapped addresses would share
  // one key.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return ip;
  // Clears the host half: 2001:db8:1:2:a::1 becomes 2001:db8:1:2::/64, so changing the low 64 bits
  // gives no fresh count.
  for (int i = 8; i < 16; ++i) a6.s6_addr[i] = 0;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return ip;
  return std::string(buf) + "/64";
}

void Refusals::setClock(std::function<TimePoint()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

bool Refusals::goodLocked(const std::string& key, TimePoint now) const {
  auto it = good_.find(key);
  return it != good_.end() && now - it->second < kGoodFor;
}

void Refusals::pendAddr(const std::string& key) {
  if (pendAddrs_.size() < kMaxPendAddrs) pendAddrs_.insert(key);
}

bool Refusals::refused(const std::string& ip) {
  std::lock_guard lk(mu_);
  std::string key = addrKey(ip);
  TimePoint t = now();
  ++total_;
  ++pendRefused_;
  pendAddr(key);
  auto it = ip_.find(key);
  if (it == ip_.end()) {
    makeRoom(t);
    Rec r;
    r.start = t;
    it = ip_.emplace(key, r).first;
  }
  Rec& r = it->second;
  r.last = t;
  // The window runs from its first refusal and does not slide. A refusal after more than 60 s
  // opens a new one and counts as its first.
  if (t - r.start > kWindow) {
    r.start = t;
    r.count = 0;
  }
  if (++r.count < kRefusalsToBlock) return false;
  // A good address is still counted, but gets neither a block nor a strike.
  if (goodLocked(key, t)) return false;
  // Blocks last 60, 120, 240, 480 and then 900 s, the fifth step being 960 cut to the limit.
  // Capping the exponent keeps the shift small however many strikes pile up.
  Duration len = kFirstBlock * (1 << std::min(r.strikes, 4));
  if (len > kLongestBlock) len = kLongestBlock;
  ++r.strikes;
  r.until = t + len;
  // The next block needs five new refusals; strikes stay, so it will be longer.
  r.start = t;
  r.count = 0;
  return true;
}

bool Refusals::blocked(const std::string& ip) {
  std::lock_guard lk(mu_);
  std::string key = addrKey(ip);
  TimePoint t = now();
  if (goodLocked(key, t)) return false;
  auto it = ip_.find(key);
  if (it == ip_.end() || !(t < it->second.until)) return false;
  Rec& r = it->second;
  // The first connection in a first block finds pass empty and gets through. These passes give a
  // node that has since been paired a chance to reach ok(), which ends the block.
  if (r.pass && t - *r.pass < kPassEvery) {
    ++blockedConns_;
    ++pendBlocked_;
    pendAddr(key);
    return true;
  }
  r.pass = t;
  return false;
}

void Refusals::ok(const std::string& ip) {
  std::lock_guard lk(mu_);
  std::string key = addrKey(ip);
  TimePoint t = now();
  // Drops the running block and the strikes along with the count.
  ip_.erase(key);
  // A known key is refreshed even when the table is full. A new one needs a free place, and if
  // sweeping expired entries yields none, it goes unremembered.
  if (!good_.count(key) && good_.size() >= kMaxEntries) {
    std::erase_if(good_, [&](const auto& kv) { return t - kv.second >= kGoodFor; });
    if (good_.size() >= kMaxEntries) return;
  }
  good_[key] = t;
}

void Refusals::makeRoom(TimePoint t) {
  if (ip_.size() < kMaxEntries) return;
  // A sweep leaves an eighth of the table free, so that a flood from many
  // addresses costs one sweep per 512 new ones, not one each. Entries that
  // expired go first, then those that block nothing.
  constexpr size_t kAfterSweep = kMaxEntries - kMaxEntries / 8;
  // The table shrinks to 3584 entries. If the first two passes don't get there, the last removes
  // blocking entries too, in no particular order, so the size limit holds.
  std::erase_if(
      ip_, [&](const auto& kv) { return !(t < kv.second.until) && t - kv.second.last > kWindow; });
  for (auto it = ip_.begin(); ip_.size() > kAfterSweep && it != ip_.end();)
    it = t < it->second.until ? std::next(it) : ip_.erase(it);
  while (ip_.size() > kAfterSweep) ip_.erase(ip_.begin());
}

void Refusals::flush(Logger& log, bool final) {
  size_t addresses;
  uint64_t refused, dropped;
  std::string example;
  {
    // Figures are copied and reset under the lock, then logged after it, so slow log output
    // doesn't hold up connection checks.
    std::lock_guard lk(mu_);
    if (pendRefused_ == 0 && pendBlocked_ == 0) return;
    TimePoint t = now();
    if (!final && lastLog_ && t - *lastLog_ < kSummaryEvery) return;
    addresses = pendAddrs_.size();
    refused = pendRefused_;
    dropped = pendBlocked_;
    if (!pendAddrs_.empty()) example = *pendAddrs_.begin();
    pendRefused_ = 0;
    pendBlocked_ = 0;
    lastLog_ = t;
    pendAddrs_.clear();
  }
  log.warn("refused connections from unpaired keys (paired only listener)",
           {{"refused", refused},
            {"dropped_before_tls", dropped},
            {"addresses", addresses},
            {"example", example}});
}

Refusals::Counts Refusals::counts() const {
  std::lock_guard lk(mu_);
  TimePoint t = now();
  Counts c{total_, blockedConns_, 0};
  for (const auto& kv : ip_) {
    if (kv.second.until > t) ++c.blocked;
  }
  return c;
}

void LimitedLog::setClock(std::function<TimePoint()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

void LimitedLog::warn(Logger& log, const std::string& kind, std::string_view msg,
                      std::initializer_list<Attr> attrs) {
  // Stays -1 when the warning is held back; otherwise it is the number held back since the last
  // one logged.
  int held = -1;
  {
    std::lock_guard lk(mu_);
    TimePoint t = now_ ? now_() : Clock::now();
    auto it = last_.find(kind);
    // With warnings at 0, 3, 7 and 12 s, the first is logged, the next two go to debug, and the
    // fourth reports 2 similar.
    if (it == last_.end() || t - it->second >= kWarnEvery) {
      held = missed_[kind];
      last_[kind] = t;
      missed_[kind] = 0;
    } else {
      ++missed_[kind];
    }
  }
  if (held < 0) {
    log.debug(msg, attrs);
    return;
  }
  if (held == 0) {
    log.warn(msg, attrs);
    return;
  }
  std::vector<Attr> all(attrs);
  all.emplace_back("similar_not_logged", held);
  log.logList(Level::Warn, msg, all);
}

}  // namespace vc::daemon
