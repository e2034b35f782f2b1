// The web page's password (hashed in the state directory), browser
// sessions in memory, and the limits on password guessing.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vc::ui {

// The password a node starts with; the page refuses pairing and sharing
// while it is in force.
inline constexpr const char* kDefaultPassword = VELCORD_WEB_DEFAULT_PASSWORD;
inline constexpr size_t kMinPasswordLen = 8;
inline constexpr int kIterations = 120000;
inline constexpr const char* kPasswordFile = "web-password";
// Logged when a node starts its page with the default password in force.
inline constexpr const char* kDefaultNotice =
    "web interface: the page password is still the default, which works only for users allowed "
    "to use velcord's control socket (root, the velcord group) and only on this machine; set a "
    "password with: velcord web set-password";

// "pbkdf2-sha256$ITER$SALT$HASH" with a fresh salt.
Result<std::string> HashPassword(const std::string& password);
// False for any stored text that is not well formed.
bool CheckPassword(const std::string& password, const std::string& stored);
// Writes dir/web-password (0600, atomically); the default password removes it.
Error SetPassword(const std::string& dir, const std::string& password);
// Removes the temporaries of password changes that were killed half way,
// for the daemon's start (a change from the command line at that moment
// fails and says so).
void RemovePasswordLeftovers(const std::string& dir);

// Unpadded base64, standard or URL alphabet.
std::string base64(const std::string& bytes, bool url = false);
// Strict unpadded standard base64; nullopt on any other input.
std::optional<std::string> unbase64(const std::string& text);

class Auth {
 public:
  using Now = std::function<TimePoint()>;
  explicit Auth(
      std::string dir, Now now = [] { return Clock::now(); });

  struct Stored {
    std::string hash;  // empty: the default password is in force
    std::string version;
    bool unusable = false;  // the file exists but cannot be read
  };
  Stored stored() const;
  bool isDefault() const;
  // byDefault, when given, tells whether it matched as the default password.
  bool check(const std::string& password, bool* byDefault = nullptr) const;

  // How long addr must wait before its next try; zero when it may try now.
  Duration allowedNow(const std::string& addr);
  void failed(const std::string& addr);
  void succeeded(const std::string& addr);
  // As allowedNow for a try about to run, counting the tries still running
  // as if they had failed; when it gives zero, this try counts so too until
  // finish(addr), which follows failed or succeeded. Without this, tries
  // sent at the same time would all pass the limits before any failed.
  Duration start(const std::string& addr);
  void finish(const std::string& addr);

  // A new session's token.
  Result<std::string> login();
  // The token names a live session (which is refreshed).
  bool valid(const std::string& token);
  void logout(const std::string& token);
  void endAll();

  static std::string sessionKey(const std::string& token);

 private:
  struct Session {
    TimePoint created, last;
    std::string version;
  };
  struct Failures {
    std::deque<TimePoint> times;
    TimePoint until{};
    int locks = 0;
  };
  void expireLocked(TimePoint now);
  Duration waitLocked(const std::string& addr, TimePoint now) const;

  std::string dir_;
  Now now_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Failures> fails_;
  // Recent wrong passwords per network (see networkOf), and from anywhere.
  std::map<std::string, std::deque<TimePoint>> netFails_;
  std::deque<TimePoint> nodeFails_;
  // Tries between start and finish, per address, per network, in all.
  std::map<std::string, int> running_, runningNet_;
  size_t runningAll_ = 0;
};

}  // namespace vc::ui
