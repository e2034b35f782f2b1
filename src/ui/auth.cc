/*
 * Keeps one password as a salted PBKDF2 hash in a file, slows down guessing and holds login
 * sessions in memory. A login try reserves its place with start, runs check, records failed or
 * succeeded and then calls finish; failed has to come before finish, or the try is missing from
 * the counts in between. After a good check, login issues a token that valid tests on later
 * requests. The lock mu_ guards counters and sessions, while the password file is read without it.
 * Each session remembers the file's version, so a changed password ends it.
 */
#include "ui/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/inet.h"
#include "base/text.h"

namespace vc::ui {

namespace {

// Bounds for the count read from a stored hash, so that a damaged file cannot make one check run
// almost endlessly.
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 10000000;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;
// Idle time runs from the last valid request, the absolute limit from login, however busy the
// session is.
constexpr auto kIdle = std::chrono::hours(24);
constexpr auto kAbsolute = std::chrono::hours(24 * 7);
constexpr size_t kMaxSessions = 64;
constexpr int kFailsToLock = 5;
constexpr auto kFailWindow = std::chrono::minutes(15);
constexpr auto kFirstLock = std::chrono::minutes(1);
constexpr auto kLongestLock = std::chrono::minutes(15);
// Bounds the map of addresses and the map of networks, each by itself.
constexpr size_t kMaxAddrs = 4096;
// Wrong passwords from one network (a /24 of IPv4, a /56 of IPv6) within
// the window pause that network's logins; counted per network so that
// guessing from one cannot lock the owner out from another.
constexpr size_t kNetFails = 30;
constexpr auto kGlobalWindow = std::chrono::seconds(60);
constexpr auto kGlobalPause = std::chrono::seconds(60);
// From all networks together, a pause for everyone: it bounds the
// password checks many networks can make the node run to 5 a second.
constexpr size_t kNodeFails = 300;

// The alphabets differ only in their last two characters. Decoding knows the standard one alone,
// so text in the URL form may not decode.
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Result<std::string> randomBytes(size_t n) {
  std::string b(n, '\0');
  // Any return value but 1 means the buffer cannot be used, so it becomes an error and not a
  // string of zeros.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
    return Error::make("secure random source failed");
  return b;
}

// The caller picks the key length: a new hash uses kKeyLen, a check the length of the stored key.
std::optional<std::string> derive(const std::string& password, const std::string& salt, int iter,
                                  size_t len) {
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iter, EVP_sha256(), static_cast<int>(len),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return std::nullopt;
  return out;
}

// Takes the same time wherever the contents differ. CRYPTO_memcmp reads one length from both
// sides, so the sizes are compared first.
bool constantEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// A time exactly one window old is dropped, which agrees with the strict comparison in
// recentCount.
void prune(std::deque<TimePoint>& q, TimePoint now, Duration window) {
  q.erase(std::remove_if(q.begin(), q.end(), [&](TimePoint t) { return now - t >= window; }),
          q.end());
}

// Counts without removing, which lets waitLocked stay const.
size_t recentCount(const std::deque<TimePoint>& q, TimePoint now, Duration window) {
  return size_t(std::count_if(q.begin(), q.end(), [&](TimePoint t) { return now - t < window; }));
}

// The network an address is counted in: its /24 (IPv4) or /56 (IPv6);
// any other text stands for itself.
std::string networkOf(const std::string& addr) {
  unsigned char b[16] = {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, addr.c_str(), b) == 1) {
    // Clearing the last byte makes all 256 addresses of a /24 give the same text.
    b[3] = 0;
    inet_ntop(AF_INET, b, buf, sizeof buf);
    return std::string(buf) + "/24";
  }
  if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
    // Seven bytes are kept, 7 * 8 = 56 bits, and the other nine cleared. Printing from the binary
    // form also gives different spellings of one network the same key.
    std::memset(b + 7, 0, 9);
    inet_ntop(AF_INET6, b, buf, sizeof buf);
    return std::string(buf) + "/56";
  }
  return addr;
}

// 1, 2, 4 and 8 minutes, then 15 each time.
Duration lockLength(int locksSoFar) {
  // No earlier locks give 1 minute and three give 8; a fourth doubling reaches 16 and is cut to
  // 15. The loop stops there, so a high count cannot overflow.
  Duration len = kFirstLock;
  for (int i = 0; i < locksSoFar && len < kLongestLock; i++) len *= 2;
  return std::min<Duration>(len, kLongestLock);
}

}  // namespace

// Writes no padding. Bytes pass through uint8_t because a negative char would spread its sign over
// the neighbouring bits.
std::string base64(const std::string& bytes, bool url) {
  const char* a = url ? kUrl : kStd;
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte needs two characters and two need three: the single byte 0x41 splits into 16
  // and 16, giving "QQ".
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  // A single character left after groups of four carries 6 bits, too few for a byte. Padded text
  // fails as well, since "=" is not in the alphabet.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also finds the terminating zero, so a zero byte in the text has to be ruled out
    // first.
    const char* p = c ? std::strchr(kStd, c) : nullptr;
    if (!p) return std::nullopt;
    acc = (acc << 6) | uint32_t(p - kStd);
    bits += 6;
    // For "QQ" the second character brings 12 bits: 0x41 is written and 4 bits remain. Bits
    // already used stay in acc and are shifted out or masked away.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that each byte string has one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The salt is new on each call, so one password gives different texts. The iteration count is
// stored along with it, which lets older hashes still be checked after kIterations changes.
Result<std::string> HashPassword(const std::string& password) {
  auto salt = randomBytes(kSaltLen);
  if (!salt) return salt.error();
  auto key = derive(password, *salt, kIterations, kKeyLen);
  if (!key) return Error::make("pbkdf2 failed");
  return strprintf("pbkdf2-sha256$%d$%s$%s", kIterations, base64(*salt).c_str(),
                   base64(*key).c_str());
}

bool CheckPassword(const std::string& password, const std::string& stored) {
  std::string s = trimSpace(stored);
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty fields are kept, so the test for four parts also notices a doubled or trailing "$".
  for (;;) {
    size_t d = s.find('$', start);
    parts.push_back(s.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) break;
    start = d + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  const std::string& it = parts[1];
  // Eight digits are enough for kMaxIterations and keep atoi within the range of int.
  if (it.empty() || it.size() > 8 || !std::all_of(it.begin(), it.end(), ::isdigit)) return false;
  int iter = std::atoi(it.c_str());
  if (iter < kMinIterations || iter > kMaxIterations) return false;
  auto salt = unbase64(parts[2]);
  auto want = unbase64(parts[3]);
  // An empty key would leave nothing to compare the password with.
  if (!salt || !want || want->empty()) return false;
  auto got = derive(password, *salt, iter, want->size());
  return got && constantEqual(*got, *want);
}

Error SetPassword(const std::string& dir, const std::string& password) {
  std::string path = joinPath(dir, kPasswordFile);
  // The default password is stored as the absence of the file, and a file already gone counts as
  // success. This comes before the length check, so the minimum does not apply to it.
  if (password == kDefaultPassword) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
    return {};
  }
  if (password.size() < kMinPasswordLen)
    return Error::format("the password needs at least %zu characters", kMinPasswordLen);
  auto hash = HashPassword(password);
  if (!hash) return hash.error();
  // The file is readable by its owner only; the added newline is trimmed again on reading.
  return writeFileAtomic(path, *hash + "\n", 0600);
}

void RemovePasswordLeftovers(const std::string& dir) {
  removeAtomicLeftovers(joinPath(dir, kPasswordFile));
  // Older versions named their temporaries with mkstemp: six letters or
  // digits after the prefix.
  const std::string_view prefix = ".web-password.tmp";
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& ent : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = ent.path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (std::all_of(name.begin() + prefix.size(), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      std::filesystem::remove(ent.path(), ec);
  }
}

// Limits and sessions take their time from the clock passed in here.
Auth::Auth(std::string dir, Now now) : dir_(std::move(dir)), now_(std::move(now)) {}

// A missing or empty file means the default password. Any other read failure is marked unusable,
// so that it never brings the default back into force.
Auth::Stored Auth::stored() const {
  std::string path = joinPath(dir_, kPasswordFile);
  auto data = readFile(path);
  if (!data) {
    if (data.error().is(ErrNotExist)) return {"", "default", false};
    return {"", "unknown", true};
  }
  Stored s;
  s.hash = trimSpace(*data);
  if (s.hash.empty()) return {"", "default", false};
  auto t = modTime(path);
  if (!t) {
    s.version = "unknown";
  } else {
    // Joins the modification time with four bytes of the content's hash, so a change that leaves
    // the time as it was still gives a new version.
    s.version = formatTimeJson(*t, std::chrono::seconds(0)) + hexLower(sha256(*data).substr(0, 4));
  }
  return s;
}

bool Auth::isDefault() const {
  Stored s = stored();
  return s.hash.empty() && !s.unusable;
}

// Sets byDefault whether or not the password matches. It runs without mu_, so a slow derivation
// does not hold up other requests.
bool Auth::check(const std::string& password, bool* byDefault) const {
  Stored s = stored();
  if (byDefault) *byDefault = s.hash.empty() && !s.unusable;
  if (s.unusable) return false;
  if (s.hash.empty()) return constantEqual(password, kDefaultPassword);
  return CheckPassword(password, s.hash);
}

// The caller must hold mu_. A locked address gets the time it has left, while the network and node
// pauses return their full length.
Duration Auth::waitLocked(const std::string& addr, TimePoint now) const {
  auto it = fails_.find(addr);
  if (it != fails_.end() && it->second.until > now) return it->second.until - now;
  auto net = netFails_.find(networkOf(addr));
  if (net != netFails_.end() && recentCount(net->second, now, kGlobalWindow) >= kNetFails)
    return kGlobalPause;
  if (recentCount(nodeFails_, now, kGlobalWindow) >= kNodeFails) return kGlobalPause;
  return Duration::zero();
}

// Only asks and reserves nothing; a try itself must go through start.
Duration Auth::allowedNow(const std::string& addr) {
  std::lock_guard lk(mu_);
  return waitLocked(addr, now_());
}

// Zero means the try is now counted as running and needs one finish; any other value is the time
// to wait, with nothing reserved. Running tries count as if they had failed: with 3 recent
// failures and 2 tries under way, the next is refused, so parallel requests cannot exceed the
// limit.
Duration Auth::start(const std::string& addr) {
  std::lock_guard lk(mu_);
  TimePoint now = now_();
  if (Duration wait = waitLocked(addr, now); wait > Duration::zero()) return wait;
  auto count = [](const std::map<std::string, int>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? size_t(0) : size_t(it->second);
  };
  const std::string net = networkOf(addr);
  size_t tries = count(running_, addr);
  int locks = 0;
  if (auto it = fails_.find(addr); it != fails_.end()) {
    tries += recentCount(it->second.times, now, kFailWindow);
    locks = it->second.locks;
  }
  // Should the running tries fail, this address is locked out.
  if (tries >= kFailsToLock) return lockLength(locks);
  size_t netTries = count(runningNet_, net);
  if (auto it = netFails_.find(net); it != netFails_.end())
    netTries += recentCount(it->second, now, kGlobalWindow);
  if (netTries >= kNetFails) return kGlobalPause;
  if (recentCount(nodeFails_, now, kGlobalWindow) + runningAll_ >= kNodeFails) return kGlobalPause;
  running_[addr]++;
  runningNet_[net]++;
  runningAll_++;
  return Duration::zero();
}

void Auth::finish(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = running_.find(addr);
  // A finish without a running try is ignored, which keeps the counters from dropping below zero.
  if (it == running_.end()) return;
  if (--it->second == 0) running_.erase(it);
  if (auto net = runningNet_.find(networkOf(addr)); net != runningNet_.end() && --net->second == 0)
    runningNet_.erase(net);
  runningAll_--;
}

void Auth::failed(const std::string& addr) {
  std::lock_guard lk(mu_);
  TimePoint now = now_();
  auto it = fails_.find(addr);
  if (it == fails_.end()) {
    // Dropping every record at once keeps an address flood from costing
    // more than this map's bound; the pause for everyone still holds.
    if (fails_.size() >= kMaxAddrs) fails_.clear();
    it = fails_.emplace(addr, Failures{}).first;
  }
  Failures& f = it->second;
  prune(f.times, now, kFailWindow);
  f.times.push_back(now);
  // The fifth failure within 15 minutes locks the address for 1 minute. Its times are cleared, so
  // the next lock takes five new failures, but the lock count stays and makes that one 2 minutes.
  if (f.times.size() >= kFailsToLock) {
    f.until = now + lockLength(f.locks);
    f.locks++;
    f.times.clear();
  }
  const std::string net = networkOf(addr);
  auto n = netFails_.find(net);
  if (n == netFails_.end()) {
    if (netFails_.size() >= kMaxAddrs) netFails_.clear();
    n = netFails_.emplace(net, std::deque<TimePoint>{}).first;
  }
  prune(n->second, now, kGlobalWindow);
  n->second.push_back(now);
  prune(nodeFails_, now, kGlobalWindow);
  nodeFails_.push_back(now);
}

void Auth::succeeded(const std::string& addr) {
  std::lock_guard lk(mu_);
  // Forgets the address's failures and earlier locks; the network's and node's counts remain, so
  // one good login does not reset them.
  fails_.erase(addr);
}

// The map is keyed by the token's hash and does not hold the token itself.
std::string Auth::sessionKey(const std::string& token) {
  return hexLower(sha256(token));
}

// The caller must hold mu_.
void Auth::expireLocked(TimePoint now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last > kIdle || now - it->second.created > kAbsolute)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

// Does not look at a password; the caller must have checked it. The 32 random bytes become a token
// of 43 characters.
Result<std::string> Auth::login() {
  auto raw = randomBytes(32);
  if (!raw) return raw.error();
  std::string token = base64(*raw, true);
  std::string version = stored().version;
  std::lock_guard lk(mu_);
  TimePoint now = now_();
  expireLocked(now);
  // Expired sessions are gone by now, so a live one is dropped only when the table is still full:
  // the one unused for longest.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](auto& a, auto& b) { return a.second.last < b.second.last; });
    sessions_.erase(oldest);
  }
  sessions_[sessionKey(token)] = Session{now, now, version};
  return token;
}

bool Auth::valid(const std::string& token) {
  if (token.empty()) return false;
  std::string version = stored().version;
  std::lock_guard lk(mu_);
  TimePoint now = now_();
  auto it = sessions_.find(sessionKey(token));
  if (it == sessions_.end()) return false;
  Session& s = it->second;
  // The same limits as in expireLocked, plus the version, so a session from before a password
  // change ends at its next request.
  if (now - s.last > kIdle || now - s.created > kAbsolute || s.version != version) {
    sessions_.erase(it);
    return false;
  }
  // Each valid request restarts the idle time; created stays, so the absolute limit still applies.
  s.last = now;
  return true;
}

void Auth::logout(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lk(mu_);
  sessions_.erase(sessionKey(token));
}

void Auth::endAll() {
  std::lock_guard lk(mu_);
  sessions_.clear();
}

}  // namespace vc::ui
