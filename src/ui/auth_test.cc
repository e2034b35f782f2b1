#include "ui/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>

#include "base/file.h"
#include "test_util.h"

namespace vc::ui {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::TempDir;

// Builds a stored text by calling OpenSSL directly, so the salt and iteration count can be chosen;
// HashPassword allows neither. The 32-byte key becomes 43 base64 characters (256 bits at 6 per
// character, rounded up).
std::string stored(const std::string& pw, const std::string& salt, int iter) {
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(pw.data(), int(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    int(salt.size()), iter, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(key.data()));
  return "pbkdf2-sha256$" + std::to_string(iter) + "$" + base64(salt) + "$" + base64(key);
}

TEST(WebPassword, HashFormatAndCheck) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().text();
  // 16-byte salt and 32-byte hash in unpadded standard base64.
  EXPECT_TRUE(std::regex_match(
      *h, std::regex(R"(pbkdf2-sha256\$120000\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *h;
  EXPECT_TRUE(CheckPassword("correct horse", *h));
  // Whitespace around the text is ignored, which the newline that SetPassword puts at the end of
  // the file relies on.
  EXPECT_TRUE(CheckPassword("correct horse", "  " + *h + "\n"));
  EXPECT_FALSE(CheckPassword("correct horsE", *h));
  EXPECT_NE(*HashPassword("correct horse"), *h);  // fresh salt
}

// Each rejected text departs from a good one in one respect, such as the algorithm name, an extra
// field, padding or a sign before the count, so a looser parser would show up here.
TEST(WebPassword, StoredTextsThatNeverMatch) {
  const std::string salt = "0123456789abcdef";
  // With 1000 iterations this text is accepted, while the 999 case below is refused although its
  // key is derived correctly. Only a lower bound on the count can explain that.
  std::string good = stored("password1", salt, 1000);
  ASSERT_TRUE(CheckPassword("password1", good));
  std::string key = good.substr(good.rfind('$') + 1);
  struct {
    std::string text;
    bool matches;
  } cases[] = {
      {stored("password1", salt, 999), false},
      {"pbkdf2-sha256$10000001$" + base64(salt) + "$" + key, false},
      {"pbkdf2-sha1$1000$" + base64(salt) + "$" + key, false},
      {"pbkdf2-sha256$1000$" + base64(salt) + "$" + key + "$", false},
      {"pbkdf2-sha256$1000$" + base64(salt) + "$", false},
      {"pbkdf2-sha256$1000$" + base64(salt) + "==$" + key, false},
      {"pbkdf2-sha256$1000$" + base64(salt) + "$" + key + "=", false},
      {"pbkdf2-sha256$+1000$" + base64(salt) + "$" + key, false},
      {"", false},
      {good, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassword("password1", c.text), c.matches) << c.text;
}

TEST(WebPassword, SetPasswordWritesAndRemovesTheFile) {
  TempDir d;
  std::string f = d.file("web-password");
  Error e = SetPassword(d.path(), "seven77");
  EXPECT_EQ(e.text(), "the password needs at least 8 characters");
  ASSERT_TRUE(SetPassword(d.path(), "eight888").ok());
  std::string text = testing::readText(f);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_TRUE(CheckPassword("eight888", text));
  // No temporary left beside it.
  EXPECT_EQ(testing::snapshot(d.path()).size(), 1u);
  ASSERT_TRUE(SetPassword(d.path(), kDefaultPassword).ok());
  EXPECT_FALSE(fileExists(f));
  EXPECT_TRUE(SetPassword(d.path(), kDefaultPassword).ok());  // already gone
}

TEST(WebPassword, StoredStateAndCheck) {
  TempDir d;
  Auth a(d.path());
  EXPECT_TRUE(a.isDefault());
  EXPECT_EQ(a.stored().version, "default");
  EXPECT_TRUE(a.check("tulip"));
  EXPECT_FALSE(a.check("tulip "));
  testing::writeText(d.file("web-password"), " \n\t\n");
  EXPECT_TRUE(a.isDefault());
  ASSERT_TRUE(SetPassword(d.path(), "longer password").ok());
  EXPECT_FALSE(a.isDefault());
  EXPECT_FALSE(a.check("tulip"));
  EXPECT_TRUE(a.check("longer password"));
  // RFC 3339 UTC with nanoseconds, then 8 hex digits of the content's hash.
  EXPECT_TRUE(std::regex_match(
      a.stored().version, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z[0-9a-f]{8})")))
      << a.stored().version;
  // A file that cannot be read is neither the default nor any password.
  ASSERT_TRUE(std::filesystem::remove(d.file("web-password")));
  ASSERT_TRUE(std::filesystem::create_directory(d.file("web-password")));
  EXPECT_FALSE(a.isDefault());
  EXPECT_FALSE(a.check("tulip"));
  EXPECT_EQ(a.stored().version, "unknown");
}

// The function from fn() keeps a pointer to this object, so the clock must outlive the Auth using
// it. The tests declare it first, and it is therefore destroyed last.
struct FakeClock {
  TimePoint t = Clock::now();
  Auth::Now fn() {
    return [this] { return t; };
  }
};

TEST(WebSessions, IdleAndAbsoluteLimits) {
  TempDir d;
  FakeClock c;
  Auth a(d.path(), c.fn());
  auto idle = a.login();
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->size(), 43u);
  auto busy = a.login();
  ASSERT_TRUE(busy.ok());
  // Exactly 24 hours unused is still within the idle limit. The call to valid also refreshes this
  // session, while the idle one is left to run out a second later.
  c.t += hours(24);
  EXPECT_TRUE(a.valid(*busy));
  c.t += seconds(1);
  EXPECT_FALSE(a.valid(*idle));  // 24 h and 1 s unused
  // Used every hour, a session still ends 7 days after its login.
  for (int h = 1; h < 24 * 6; h++) {
    c.t += hours(1);
    ASSERT_TRUE(a.valid(*busy)) << h;
  }
  // So far 24 h + 1 s + 143 h have passed, since the loop runs for h from 1 to 143. This step
  // brings the total to exactly 168 h, the last moment at which the session is valid.
  c.t += hours(1) - seconds(1);
  EXPECT_TRUE(a.valid(*busy));  // exactly 7 days
  c.t += seconds(1);
  EXPECT_FALSE(a.valid(*busy));
  EXPECT_FALSE(a.valid(""));
  EXPECT_FALSE(a.valid("not-a-token"));
}

TEST(WebSessions, LeastRecentlyUsedGoesAtTheLimitAndLogoutEnds) {
  TempDir d;
  FakeClock c;
  Auth a(d.path(), c.fn());
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; i++) {
    tokens.push_back(*a.login());
    // A second between logins gives each session a different last use, so which one is the oldest
    // is never a tie.
    c.t += seconds(1);
  }
  ASSERT_TRUE(a.valid(tokens[0]));  // now the first is fresh, the second the oldest
  c.t += seconds(1);
  // This is the 65th login with 64 sessions held, so one has to go.
  auto extra = a.login();
  EXPECT_TRUE(a.valid(tokens[0]));
  EXPECT_FALSE(a.valid(tokens[1]));
  EXPECT_TRUE(a.valid(tokens[2]));
  EXPECT_TRUE(a.valid(*extra));
  a.logout(tokens[2]);
  EXPECT_FALSE(a.valid(tokens[2]));
  a.endAll();
  EXPECT_FALSE(a.valid(tokens[0]));
  EXPECT_FALSE(a.valid(*extra));
}

// A session remembers the password version it was made under. The version moves here from the
// default to one file and then to another, and each move ends the sessions made before it.
TEST(WebSessions, ChangedPasswordEndsOlderSessions) {
  TempDir d;
  Auth a(d.path());
  auto t = a.login();
  ASSERT_TRUE(a.valid(*t));
  ASSERT_TRUE(SetPassword(d.path(), "first password").ok());
  EXPECT_FALSE(a.valid(*t));
  auto t2 = a.login();
  ASSERT_TRUE(a.valid(*t2));
  // Replaced by a file with other content: the version changes as well.
  ASSERT_TRUE(SetPassword(d.path(), "second password").ok());
  EXPECT_FALSE(a.valid(*t2));
}

TEST(WebGuessing, LockOutsGrowAndASuccessClears) {
  TempDir d;
  FakeClock c;
  Auth a(d.path(), c.fn());
  const std::string ip = "192.0.2.7";
  // Each round of five failures locks the address for twice as long as the last, from 1 minute up
  // to a ceiling of 15. The fifth failure starts the lock and the clock then moves 1 s, so the
  // wait read back is the length less a second.
  for (auto len : {minutes(1), minutes(2), minutes(4), minutes(8), minutes(15), minutes(15)}) {
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(a.allowedNow(ip), Duration::zero());
      a.failed(ip);
      c.t += seconds(1);  // spread out so the global pause never starts
    }
    EXPECT_EQ(a.allowedNow(ip), len - seconds(1));
    EXPECT_EQ(a.allowedNow("192.0.2.8"), Duration::zero());
    c.t += len;
  }
  // Four failures, then 15 minutes pass: the window starts again.
  for (int i = 0; i < 4; i++) a.failed(ip);
  // The four failures are now exactly 15 minutes old and no longer count, so the next one stands
  // alone.
  c.t += minutes(15);
  a.failed(ip);
  EXPECT_EQ(a.allowedNow(ip), Duration::zero());
  // This also drops the one failure still counted. Otherwise the fourth failure below would
  // already lock the address.
  a.succeeded(ip);
  for (int i = 0; i < 4; i++) a.failed(ip);
  c.t += minutes(2);
  a.failed(ip);
  EXPECT_EQ(a.allowedNow(ip), minutes(1));  // the count of lock-outs started again
}

TEST(WebGuessing, ThirtyFailuresPauseTheirNetworkAndManyNetworksEveryone) {
  TempDir d;
  FakeClock c;
  Auth a(d.path(), c.fn());
  for (int i = 0; i < 29; i++) {
    a.failed("198.51.100." + std::to_string(i));
    c.t += seconds(1);
  }
  EXPECT_EQ(a.allowedNow("198.51.100.250"), Duration::zero());
  a.failed("198.51.100.200");
  // The whole /24 waits, addresses never seen before included; other
  // networks do not.
  EXPECT_EQ(a.allowedNow("198.51.100.250"), seconds(60));
  EXPECT_EQ(a.allowedNow("198.51.101.1"), Duration::zero());
  EXPECT_EQ(a.allowedNow("2001:db8::1"), Duration::zero());
  // The oldest failure is 60 s old after 31 s more: 29 remain within the minute.
  c.t += seconds(31);
  EXPECT_EQ(a.allowedNow("198.51.100.250"), Duration::zero());

  // IPv6 counts by /56.
  c.t += minutes(2);
  for (int i = 0; i < 30; i++) a.failed("2001:db8:0:" + std::to_string(i + 1) + "::1");
  EXPECT_EQ(a.allowedNow("2001:db8:0:ff::9"), seconds(60));
  EXPECT_EQ(a.allowedNow("2001:db8:0:100::1"), Duration::zero());

  // Ten networks together reach the cap for the node: everyone waits.
  c.t += minutes(2);
  for (int net = 0; net < 10; net++)
    for (int i = 0; i < (net == 9 ? 29 : 30); i++)
      a.failed("10." + std::to_string(net) + ".0." + std::to_string(i));
  EXPECT_EQ(a.allowedNow("203.0.113.1"), Duration::zero());
  a.failed("10.9.0.99");
  EXPECT_EQ(a.allowedNow("203.0.113.1"), seconds(60));
}

TEST(WebGuessing, TriesStillRunningCountAsFailures) {
  TempDir d;
  FakeClock c;
  Auth a(d.path(), c.fn());
  const std::string ip = "192.0.2.7";
  for (int i = 0; i < 5; i++) ASSERT_EQ(a.start(ip), Duration::zero()) << i;
  // Should the five fail, the address is locked out: a sixth waits.
  EXPECT_EQ(a.start(ip), minutes(1));
  EXPECT_EQ(a.allowedNow(ip), Duration::zero());
  a.succeeded(ip);
  a.finish(ip);
  EXPECT_EQ(a.start(ip), Duration::zero());  // a try that ended frees its place
  for (int i = 0; i < 5; i++) {
    a.failed(ip);
    a.finish(ip);
  }
  EXPECT_EQ(a.start(ip), minutes(1));
  EXPECT_EQ(a.allowedNow(ip), minutes(1));

  // The pause for a network counts running tries too.
  Auth b(d.path(), c.fn());
  for (int i = 0; i < 29; i++)
    ASSERT_EQ(b.start("198.51.100." + std::to_string(i)), Duration::zero());
  b.failed("198.51.100.0");
  EXPECT_EQ(b.start("198.51.100.250"), seconds(60));
  EXPECT_EQ(b.start("203.0.113.1"), Duration::zero());
  b.finish("198.51.100.1");
  EXPECT_EQ(b.start("198.51.100.250"), Duration::zero());
}

TEST(WebGuessing, TooManyAddressesAreForgottenTogether) {
  TempDir d;
  FakeClock c;
  Auth a(d.path(), c.fn());
  for (int i = 0; i < 5; i++) a.failed("locked");
  ASSERT_GT(a.allowedNow("locked"), Duration::zero());
  c.t += minutes(2);  // keeps the global window empty
  for (int i = 0; i < 4096; i++) {
    a.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    // At most 25 failures share one moment of the clock, which keeps the count for everyone below
    // 30.
    if (i % 25 == 0) c.t += minutes(1);
  }
  c.t += minutes(1);
  // Had the first lock-out of this address been remembered, this one would be its second and last
  // 2 minutes.
  for (int i = 0; i < 5; i++) a.failed("locked");  // a fresh record: locked for 1 min, not 2
  EXPECT_EQ(a.allowedNow("locked"), minutes(1));
}

}  // namespace
}  // namespace vc::ui
