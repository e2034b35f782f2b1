// The web interface through a real daemon, checked with curl and openssl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <ctime>

#include <latch>
#include <map>
#include <regex>

#include "base/file.h"
#include "base/json.h"
#include "base/spawn.h"
#include "base/tls.h"
#include "mdns/mdns.h"
#include "netns.h"
#include "test_util.h"
#include "ui/auth.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

using testing::Proc;
using testing::run;
using testing::TempDir;
using testing::velcordBin;
using testing::waitUntil;

// One parsed HTTP reply. A status of 0 means that no HTTP reply was found in curl's output, for
// example after a failed connection.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // A body that does not decode gives a default Json instead of an error, so the comparison in the
  // test is what fails.
  json::Json json() const {
    auto j = json::decodeFirst(body);
    return j ? *j : json::Json();
  }
};

// A daemon serving the web page, with the URL it logged.
class WebNode {
 public:
  // prefix goes before the program (ip netns exec NS, say).
  explicit WebNode(std::vector<std::string> webArgs, const std::string& bind = "127.0.0.1:0",
                   std::vector<std::string> prefix = {}) {
    ::chmod(dir_.path().c_str(), 0700);
    std::vector<std::string> argv = {velcordBin(),  "--dir",     dir_.path(), "daemon", "--listen",
                                     "127.0.0.1:0", "--no-mdns", "--web",     bind};
    argv.insert(argv.end(), webArgs.begin(), webArgs.end());
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    proc_ = std::make_unique<Proc>(argv, dir_.file("log"));
  }
  // Waits for the server's URL in the log; empty when it never came.
  std::string url() {
    std::smatch m;
    static const std::regex re(R"(msg="web interface" url=(\S+))");
    waitUntil([&] {
      std::string l = proc_->log();
      return std::regex_search(l, m, re) || !proc_->running();
    });
    std::string l = proc_->log();
    return std::regex_search(l, m, re) ? m[1].str() : "";
  }
  std::string log() { return proc_->log(); }
  // The port of url().
  std::string port() {
    std::string u = url();
    return u.substr(u.rfind(':') + 1, u.size() - u.rfind(':') - 2);
  }
  const TempDir& dir() const { return dir_; }
  Proc& proc() { return *proc_; }

 private:
  // Declared before proc_, so it is destroyed after it: the process object goes first, and the
  // directory it works in second.
  TempDir dir_;
  std::unique_ptr<Proc> proc_;
};

// Runs curl as another user, inside another network namespace and so on.
std::vector<std::string> curlPrefix;
// Sets curlPrefix for a scope.
struct CurlAs {
  explicit CurlAs(std::vector<std::string> prefix) { curlPrefix = std::move(prefix); }
  ~CurlAs() { curlPrefix.clear(); }
};
const std::vector<std::string> kNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};

// curl with -i; extra arguments go before the URL.
Reply curl(const std::string& url, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = curlPrefix;
  argv.insert(argv.end(), {"curl", "-sk", "-i", "--max-time", "20"});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto r = run(argv);
  Reply out;
  std::string& o = r.out;
  size_t end = o.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  std::string head = o.substr(0, end);
  out.body = o.substr(end + 4);
  std::smatch m;
  if (std::regex_search(head, m, std::regex(R"(^HTTP/\S+ (\d+))"))) out.status = std::stoi(m[1]);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (char& c : k) c = char(std::tolower(c));
      out.headers[k] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  return out;
}

// A POST as the page sends it, with the session cookie jar when given.
Reply post(const std::string& url, const std::string& body, const std::string& jar = "",
           std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"-X",
                                "POST",
                                "-H",
                                "X-Requested-With: velcord",
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                body};
  // -b sends the cookies in the file and -c writes back what the server set, so a login in one
  // call carries over to the next. The file need not exist before the first call.
  if (!jar.empty()) a.insert(a.end(), {"-b", jar, "-c", jar});
  a.insert(a.end(), extra.begin(), extra.end());
  return curl(url, a);
}

TEST(Web, LoginSessionsAndGuardedOperations) {
  WebNode n({});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  std::string jar = n.dir().file("jar");

  auto page = curl(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("X-Requested-With"), std::string::npos);
  EXPECT_LT(page.body.find("window.native"), page.body.find("<script src=\"app.js\">"));
  EXPECT_NE(page.body.find("<script src=\"web.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.headers["cache-control"], "no-store");

  auto st = curl(url + "auth/state", {"-H", "X-Requested-With: velcord"});
  EXPECT_EQ(st.json(), (json::Json{{"login", true}, {"loggedIn", false}, {"https", true}}));

  auto call = post(url + "api/GetOverview", "[]", jar);
  EXPECT_EQ(call.status, 401);
  EXPECT_EQ(call.json(), (json::Json{{"error", "log in first"}, {"login", true}}));

  auto bad = post(url + "auth/login", R"({"password":"tulips"})", jar);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json()["error"], "wrong password");
  EXPECT_NE(n.log().find("msg=\"web interface: wrong password\" from=127.0.0.1"),
            std::string::npos);

  auto ok = post(url + "auth/login", R"({"password":"tulip"})", jar);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (json::Json{{"result", {{"defaultPassword", true}}}}));
  EXPECT_TRUE(std::regex_match(ok.headers["set-cookie"],
                               std::regex("vcsession=[A-Za-z0-9_-]{43}; Path=/; Max-Age=604800; "
                                          "HttpOnly; Secure; SameSite=Strict")))
      << ok.headers["set-cookie"];

  auto ov = post(url + "api/GetOverview", "[]", jar);
  EXPECT_EQ(ov.status, 200);
  EXPECT_EQ(ov.json()["result"]["reachable"], true) << ov.body;
  EXPECT_EQ(ov.json()["result"]["version"], "0.2.1");
  EXPECT_NE(n.log().find(ui::kDefaultNotice), std::string::npos) << n.log();
  // While the default password is in force the session may only look.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"Share", R"(["1-1",""])"},      {"PairCode", "[]"},           {"Pair", R"(["a","b",false])"},
      {"SetReverse", R"(["p",true])"}, {"SetPairedOnly", "[false]"}, {"Unpair", R"(["p"])"},
      {"Attach", R"(["p","1-1"])"},    {"Detach", R"(["p","1-1"])"}, {"Unshare", R"(["9-9"])"}};
  for (const auto& [op, args] : changes) {
    auto r = post(url + "api/" + op, args, jar);
    EXPECT_EQ(r.status, 200) << op;
    EXPECT_EQ(r.json()["error"],
              "change the web page password from the default first (the banner at the top): "
              "pairing and sharing are off until then")
        << op;
  }
  auto local = post(url + "api/GetLocal", "[]", jar);
  EXPECT_EQ(local.body.find("change the web page password"), std::string::npos) << local.body;
  EXPECT_EQ(post(url + "api/Nope", "[]", jar).json()["error"], "unknown method \"Nope\"");
  EXPECT_EQ(post(url + "api/GetRemote", "[]", jar).json()["error"],
            "GetRemote takes 1 arguments, got 0");

  // The command line changes the password: the session ends at its next use.
  auto set =
      run({velcordBin(), "--dir", n.dir().path(), "web", "set-password"}, "a new secret\r\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(post(url + "api/GetOverview", "[]", jar).status, 401);
  EXPECT_EQ(post(url + "auth/login", R"({"password":"tulip"})", jar).status, 401);
  auto again = post(url + "auth/login", R"({"password":"a new secret"})", jar);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["result"]["defaultPassword"], false);
  auto unpair = post(url + "api/Unpair", R"(["nobody"])", jar);
  EXPECT_EQ(unpair.json()["error"], "no paired peer \"nobody\"") << unpair.body;  // the node's own
  auto code = post(url + "api/PairCode", "[]", jar);
  EXPECT_TRUE(code.json()["result"]["code"].is_string()) << code.body;
  EXPECT_TRUE(std::regex_match(code.json()["result"]["expires"].get<std::string>(),
                               std::regex(R"(\d\d:\d\d:\d\d)")));

  // The page's own change: refusals, then a new session for this browser.
  auto wrongOld = post(url + "auth/password", R"({"old":"nope","new":"another secret"})", jar);
  EXPECT_EQ(wrongOld.json()["error"], "the current password is wrong");
  EXPECT_EQ(
      post(url + "auth/password", R"({"old":"a new secret","new":"tulip"})", jar).json()["error"],
      "choose a password other than the default");
  EXPECT_EQ(
      post(url + "auth/password", R"({"old":"a new secret","new":"short"})", jar).json()["error"],
      "the password needs at least 8 characters");
  auto changed =
      post(url + "auth/password", R"({"old":"a new secret","new":"another secret"})", jar);
  EXPECT_EQ(changed.json(), (json::Json{{"result", nullptr}}));
  EXPECT_EQ(post(url + "api/GetOverview", "[]", jar).status, 200);
  EXPECT_TRUE(ui::CheckPassword("another secret", testing::readText(n.dir().file("web-password"))));

  auto out = post(url + "auth/logout", "{}", jar);
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.headers["set-cookie"].find("vcsession=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(post(url + "api/GetOverview", "[]", jar).status, 401);
}

TEST(Web, RequestChecksAndSecurityHeaders) {
  WebNode n({});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  // The body is a valid JSON array of 70000 bytes, mostly blanks, so its size is the one reason
  // left for the refusal.
  std::string big(70000, ' ');
  big[0] = '[';
  big.back() = ']';
  // An empty body means that any reply text will do. The same-origin row cuts the slash from the
  // end of the URL, as an Origin header has none. Its 401 is the good outcome: the request got
  // past the origin check and failed on the password, which {} does not contain.
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // a prefix of the reply body
  } cases[] = {
      {"no marker",
       {"-X", "POST", "--data", "{}"},
       "auth/login",
       403,
       "missing X-Requested-With\n"},
      {"wrong marker",
       {"-X", "POST", "-H", "X-Requested-With: XMLHttpRequest", "--data", "{}"},
       "auth/login",
       403,
       "missing X-Requested-With\n"},
      {"foreign origin",
       {"-X", "POST", "-H", "X-Requested-With: velcord", "-H", "Origin: https://evil.example",
        "--data", "{}"},
       "auth/login",
       403,
       "cross site request refused\n"},
      {"same origin",
       {"-X", "POST", "-H", "X-Requested-With: velcord", "-H",
        "Origin: " + url.substr(0, url.size() - 1), "--data", "{}"},
       "auth/login",
       401,
       "{\"error\":\"wrong password\"}"},
      {"too large",
       {"-X", "POST", "-H", "X-Requested-With: velcord", "--data-binary", big},
       "api/GetOverview",
       400,
       "{\"error\":\"bad request: "},
      {"not json",
       {"-X", "POST", "-H", "X-Requested-With: velcord", "--data", "{nope"},
       "auth/login",
       400,
       "{\"error\":\"bad request: "},
      {"other method", {"-X", "PUT"}, "", 405, ""},
      {"api method of two segments",
       {"-X", "POST", "-H", "X-Requested-With: velcord", "--data", "[]"},
       "api/GetOverview/x",
       405,
       "method not allowed\n"},
      {"api without a method",
       {"-X", "POST", "-H", "X-Requested-With: velcord", "--data", "[]"},
       "api/",
       405,
       "method not allowed\n"},
      {"post to a file", {"-X", "POST", "-H", "X-Requested-With: velcord"}, "index.html", 405, ""},
      {"no such file", {}, "nothing.txt", 404, ""},
      {"a file", {}, "style.css", 200, "/*"},
  };
  for (const auto& c : cases) {
    auto r = curl(url + c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.what << ": " << r.body;
    // The headers are checked for refusals and errors as well as for the one file served, so they
    // must not depend on how a request ends.
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.what;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.what;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << c.what;
    // One year in seconds: 365 * 86400 = 31536000.
    EXPECT_EQ(r.headers["strict-transport-security"], "max-age=31536000") << c.what;
  }
}

TEST(Web, WrongPasswordsLockTheAddressOut) {
  WebNode n({});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  // No cookie jar is used, so the guesses have nothing but the client address in common.
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(post(url + "auth/login", R"({"password":"guess"})").status, 401) << i;
  // The sixth attempt has the right password and is still refused: the lock is looked at before
  // the password.
  auto locked = post(url + "auth/login", R"({"password":"tulip"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["error"], "too many wrong passwords: try again in 60 seconds");
}

// The shipped password is public: it logs in only a user of this machine
// who could use the control socket anyway (root here), from any loopback
// address; anyone else gets the answer to a wrong password, counted so.
TEST(Web, DefaultPasswordOnlyForUsersOfTheControlSocket) {
  if (::geteuid() != 0 || !testing::haveProgram("setpriv")) GTEST_SKIP() << "needs root";
  WebNode n({}, "[::]:0");
  const std::string port = n.port();
  ASSERT_FALSE(port.empty()) << n.log();
  const std::string tulip = R"({"password":"tulip"})";
  struct {
    std::string host, source;
  } clients[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "127.0.0.3"}, {"[::1]", "::1"}};
  for (const auto& c : clients) {
    const std::string login = "https://" + c.host + ":" + port + "/auth/login";
    EXPECT_EQ(post(login, tulip, "", {"--interface", c.source}).status, 200) << c.source;
    CurlAs nobody(kNobody);
    auto other = post(login, tulip, "", {"--interface", c.source});
    EXPECT_EQ(other.status, 401) << c.source << ": " << other.body;
    EXPECT_EQ(other.json()["error"], "wrong password");
  }
  EXPECT_NE(n.log().find("msg=\"web interface: default password refused: only users allowed to use "
                         "velcord's control socket may use it, on this machine\" from=127.0.0.3"),
            std::string::npos)
      << n.log();
  // Counted as wrong passwords: the fifth locks the address out.
  const std::string login = "https://127.0.0.1:" + port + "/auth/login";
  for (int i = 0; i < 5; i++) {
    CurlAs nobody(kNobody);
    EXPECT_EQ(post(login, tulip, "", {"--interface", "127.0.0.4"}).status, 401) << i;
  }
  EXPECT_EQ(post(login, tulip, "", {"--interface", "127.0.0.4"}).status, 429);
  // A password of the owner's own choosing works for everyone it admits.
  ASSERT_EQ(
      run({velcordBin(), "--dir", n.dir().path(), "web", "set-password"}, "chosen one\n").status,
      0);
  CurlAs nobody(kNobody);
  EXPECT_EQ(post(login, R"({"password":"chosen one"})", "", {"--interface", "127.0.0.5"}).status,
            200);
}

// Members of the group velcord may use the default password too: by the
// group's list, or as their primary group. The node runs in a mount
// namespace of its own, where /etc/group and /etc/passwd have them.
TEST(Web, DefaultPasswordForTheVelcordGroup) {
  if (::geteuid() != 0 || !testing::haveProgram("setpriv") || !testing::haveProgram("unshare"))
    GTEST_SKIP() << "needs root";
  TempDir etc;
  auto withOut = [](const std::string& file, const std::string& name) {
    std::string out, all = testing::readText(file);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end == std::string::npos ? end : end + 1 - at);
      if (!line.starts_with(name + ":")) out += line;
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  };
  testing::writeText(etc.file("group"),
                     withOut("/etc/group", "velcord") + "velcord:x:64123:nobody\n");
  testing::writeText(etc.file("passwd"), withOut("/etc/passwd", "vcprimary") +
                                             "vcprimary:x:64124:64123::/:/bin/false\n");
  const std::string mounts = "mount --bind " + etc.file("group") + " /etc/group && mount --bind " +
                             etc.file("passwd") + " /etc/passwd && exec \"$0\" \"$@\"";
  WebNode n({}, "127.0.0.1:0", {"unshare", "-m", "sh", "-c", mounts});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  struct {
    std::string uid;
    int status;
  } users[] = {{"65534", 200}, {"64124", 200}, {"64125", 401}};
  for (const auto& u : users) {
    CurlAs as({"setpriv", "--reuid=" + u.uid, "--regid=65534", "--clear-groups"});
    EXPECT_EQ(post(url + "auth/login", R"({"password":"tulip"})").status, u.status) << u.uid;
  }
}

// A page whose own name was made to point at 127.0.0.1 (DNS rebinding)
// must not reach the API: every request names this node in its Host.
TEST(Web, HostMustNameThisNode) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (bool tls : {true, false}) {
    WebNode n({"--name", "webnode", "--web-tls", tls ? "on" : "off"});
    std::string url = n.url();
    ASSERT_FALSE(url.empty()) << n.log();
    const std::string port = n.port();
    struct {
      std::string host;
      int status;
    } cases[] = {{"127.0.0.1:" + port, 200},
                 {"[::1]:" + port, 200},
                 {"LocalHost.", 200},
                 {host, 200},
                 {"webnode.local:" + port, 200},
                 {"velcord-webnode.local", 200},
                 {"evil.example:" + port, 421},
                 {"127.0.0.1.evil.example", 421},
                 {"localhost:80x", 421},
                 {"[localhost]:" + port, 421}};
    for (const auto& c : cases) {
      auto r = curl(url, {"-H", "Host: " + c.host});
      EXPECT_EQ(r.status, c.status) << tls << " " << c.host << ": " << r.body;
    }
    // The whole sequence of such a page: nothing runs, nothing is counted.
    const std::vector<std::string> evil = {"-H", "Host: evil.example:" + port, "-H",
                                           "Origin: http://evil.example:" + port};
    auto login = post(url + "auth/login", R"({"password":"tulip"})", "", evil);
    EXPECT_EQ(login.status, 421);
    EXPECT_EQ(login.body, "misdirected request: unknown host\n");
    EXPECT_EQ(login.headers.count("set-cookie"), 0u);
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(post(url + "auth/login", R"({"password":"guess"})", "", evil).status, 421);
    EXPECT_EQ(post(url + "auth/login", R"({"password":"tulip"})").status, 200);
  }
}

// A TLS client of the page that sends its request when go is counted
// down, so that requests from many of them arrive together.
class RawClient {
 public:
  // Connects and completes the TLS handshake up front, so that exchange() has just the request
  // left to send. If a step fails, conn_ stays null and exchange() returns an empty string.
  RawClient(const std::string& addr, const std::string& source) {
    TlsConfig cfg;
    cfg.minVersion = TLS1_2_VERSION;
    // Returning an empty Error accepts whatever certificate the node presents.
    cfg.verifyPeer = [](X509*) { return Error(); };
    auto ctx = TlsContext::make(cfg);
    auto raw = dialTcp(Context::background(), addr, 10s, source);
    if (!ctx || !raw) return;
    auto t = std::make_unique<TlsConn>(std::move(*raw), *ctx);
    // Set once for the life of the connection: the handshake, the wait for the start signal and
    // the exchange share these 60 seconds.
    t->setDeadline(Clock::now() + 60s);
    // handshake() returns an Error that tests true on failure, so the negation is the success
    // case.
    if (!t->handshake(Context::background())) conn_ = std::move(t);
  }
  // The whole reply ("" when the connection failed).
  std::string exchange(const std::string& request) {
    std::string out;
    if (!conn_ || conn_->writeAll(request)) return out;
    char b[4096];
    // Reads until the connection ends or fails, without looking at the reply's length. This is why
    // postRequest() asks the server to close after its answer.
    for (;;) {
      IoResult r = conn_->read(b, sizeof b);
      if (r.err) return out;
      out.append(b, r.n);
    }
  }

 private:
  ConnPtr conn_;
};

std::string postRequest(const std::string& path, const std::string& body,
                        const std::string& cookie = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: velcord\r\n" +
         (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends request from every source address at once; counts the replies by
// status line.
std::map<std::string, int> together(const std::string& addr,
                                    const std::vector<std::string>& sources,
                                    const std::string& request) {
  std::vector<std::unique_ptr<RawClient>> clients;
  // All handshakes are done here, one after another, before any thread starts. The slow part is
  // then over when the requests are released.
  for (const auto& src : sources) clients.push_back(std::make_unique<RawClient>(addr, src));
  std::latch go(1);
  std::mutex mu;
  std::map<std::string, int> got;
  std::vector<Task> tasks;
  for (auto& c : clients) {
    // The raw pointer is copied into the task, because the loop variable moves on to the next
    // client. The rest is captured by reference and outlives the tasks, which are joined below.
    tasks.emplace_back([&, c = c.get()] {
      go.wait();
      std::string r = c->exchange(request);
      // Taken after the exchange, so that the lock protects the counts without making the requests
      // wait for one another.
      std::lock_guard lk(mu);
      // A connection that failed is counted under an empty status line, so it upsets the expected
      // map instead of going unnoticed.
      got[r.substr(0, r.find("\r\n"))]++;
    });
  }
  go.count_down();
  for (auto& t : tasks) t.join();
  return got;
}

TEST(Web, ParallelWrongPasswordsStayWithinTheLimits) {
  WebNode n({});
  ASSERT_EQ(
      run({velcordBin(), "--dir", n.dir().path(), "web", "set-password"}, "right horse\n").status,
      0);
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  std::string addr = url.substr(8, url.size() - 9);
  auto from = [](const std::string& ip, int times) { return std::vector<std::string>(times, ip); };
  // A session for the password change, from an address of its own.
  std::string ok = RawClient(addr, "127.0.0.10")
                       .exchange(postRequest("/auth/login", R"({"password":"right horse"})"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ok, m, std::regex("Set-Cookie: (vcsession=[^;]+)"))) << ok;
  const std::string cookie = m[1];

  // Wrong current passwords in the change route: five are checked (of the
  // eight connections one address may have waiting for a first request).
  auto changes =
      together(addr, from("127.0.0.1", 8),
               postRequest("/auth/password", R"({"old":"nope","new":"another one"})", cookie));
  EXPECT_EQ(changes, (std::map<std::string, int>{{"HTTP/1.1 200 OK", 5},
                                                 {"HTTP/1.1 429 Too Many Requests", 3}}));
  // Logins from eight addresses, five each: 25 more make the 30 that pause
  // all logins.
  std::vector<std::string> many;
  for (int i = 2; i < 10; i++) {
    auto five = from("127.0.0." + std::to_string(i), 5);
    many.insert(many.end(), five.begin(), five.end());
  }
  auto logins = together(addr, many, postRequest("/auth/login", R"({"password":"wrong"})"));
  EXPECT_EQ(logins, (std::map<std::string, int>{{"HTTP/1.1 401 Unauthorized", 25},
                                                {"HTTP/1.1 429 Too Many Requests", 15}}));
  // That pauses 127.0.0.0/24 only: the owner logs in from another network,
  // and sessions go on.
  auto status = [&](const std::string& source, const std::string& request) {
    std::string r = RawClient(addr, source).exchange(request);
    return r.substr(0, r.find("\r\n"));
  };
  const std::string right = postRequest("/auth/login", R"({"password":"right horse"})");
  EXPECT_EQ(status("127.0.0.50", right), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(status("127.0.1.1", right), "HTTP/1.1 200 OK");
  EXPECT_EQ(status("127.0.0.10", postRequest("/api/GetOverview", "[]", cookie)), "HTTP/1.1 200 OK");
}

// A non-loopback address of this machine, to connect from something the
// allow list must judge.
std::string outsideAddress() {
  // An IPv4 address has 4 bytes here, which skips IPv6. The result is empty when there is none,
  // and the callers then skip their test.
  for (const auto& ip : mdns::localIPs())
    if (ip.size() == 4) return mdns::ipText(ip);
  return {};
}

TEST(Web, RefusedAddressesCannotCrowdOutThePage) {
  std::string ip = outsideAddress();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  WebNode n({}, "0.0.0.0:0");
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  std::string port = url.substr(url.rfind(':') + 1);
  port.pop_back();
  // More connections than the server serves at once, all sending nothing.
  std::vector<ConnPtr> flood;
  for (int i = 0; i < 70; i++) {
    auto c = dialTcp(Context::background(), ip + ":" + port, 5s, ip);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    flood.push_back(std::move(*c));
  }
  EXPECT_EQ(curl("https://127.0.0.1:" + port + "/").status, 200);
  // A refused client still hears why, and is not kept.
  auto refused = curl("https://" + ip + ":" + port + "/", {"--interface", ip});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Not allowed from " + ip), std::string::npos) << refused.body;
  EXPECT_EQ(refused.headers["connection"], "close");
}

// Connections that send a byte of their handshake and then nothing hold
// their places until the header time-out; the owner's browser must still
// get through, whether they come from one address or from many.
TEST(Web, TricklingClientsCannotKeepTheOwnerOut) {
  WebNode n({});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  std::string addr = url.substr(8, url.size() - 9);
  auto trickle = [&](const std::string& source) {
    auto c = dialTcp(Context::background(), addr, 5s, source);
    EXPECT_TRUE(c.ok()) << source << ": " << (c ? "" : c.error().text());
    if (!c) return ConnPtr();
    EXPECT_FALSE((*c)->writeAll("\x16"));  // a TLS record begins
    return std::move(*c);
  };
  auto closed = [](Conn& c) {
    c.setReadDeadline(Clock::now() + 20ms);
    char b;
    IoResult r = c.read(&b, 1);
    return r.err && !r.err.is(ErrTimeout);
  };
  // From one address, only the eight newest are kept.
  std::vector<ConnPtr> one;
  for (int i = 0; i < 20; i++) one.push_back(trickle("127.0.0.2"));
  EXPECT_TRUE(waitUntil([&] {
    for (int i = 0; i < 12; i++)
      if (one[i] && !closed(*one[i])) return false;
    return true;
  }));
  for (int i = 12; i < 20; i++) {
    ASSERT_TRUE(one[i]);
    EXPECT_FALSE(closed(*one[i])) << i;
  }
  EXPECT_EQ(curl(url).status, 200);
  // From more addresses than the server has places.
  std::vector<ConnPtr> many;
  for (int i = 0; i < 80; i++) many.push_back(trickle("127.0.1." + std::to_string(i + 1)));
  for (int i = 0; i < 3; i++) EXPECT_EQ(curl(url).status, 200) << i;
}

TEST(Web, ServerErrorsGoToTheDebugLog) {
  WebNode n({"--debug"});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  std::string addr = url.substr(8, url.size() - 9);
  // Plain HTTP to the TLS port is sent to https; a broken handshake is logged.
  EXPECT_EQ(curl("http://" + addr + "/").status, 302);
  {
    auto raw = dialTcp(Context::background(), addr, 5s);
    ASSERT_TRUE(raw.ok());
    ASSERT_FALSE((*raw)->writeAll(std::string("\x16\x03\x01\x00\x04junk", 9)));
    // An alert, perhaps, then the end.
    (*raw)->setReadDeadline(Clock::now() + 20s);
    char b[64];
    while (!(*raw)->read(b, sizeof b).err) {
    }
  }
  std::string noHost = RawClient(addr, "").exchange("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(noHost.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << noHost;
  EXPECT_TRUE(waitUntil([&] {
    std::string l = n.log();
    return l.find("level=DEBUG msg=\"http: TLS handshake error\" remote=127.0.0.1:") !=
               std::string::npos &&
           l.find(
               "level=DEBUG msg=\"web interface: plain HTTP on the HTTPS port, redirected\" "
               "remote=127.0.0.1:") != std::string::npos &&
           l.find("level=DEBUG msg=\"http: bad request\" remote=127.0.0.1:") != std::string::npos;
  })) << n.log();
  EXPECT_NE(n.log().find("status=400 err=\"no Host\""), std::string::npos) << n.log();
}

TEST(Web, AllowListAndIngressMode) {
  std::string ip = outsideAddress();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const std::string net24 = ip.substr(0, ip.rfind('.')) + ".0";
  struct {
    std::vector<std::string> args;
    bool outsideAllowed;
    std::string bind = "0.0.0.0:0";
  } cases[] = {{{}, false},
               {{"--web-allow", ip, "--web-login", "off"}, true},
               {{"--web-allow", "10.0.0.0/8, " + net24 + "/24"}, true},
               // IPv4 clients of a dual-stack listener, allowed in IPv6 form.
               {{"--web-allow", "::ffff:" + ip}, true, "[::]:0"},
               {{"--web-allow", "::ffff:" + net24 + "/120"}, true, "[::]:0"},
               {{"--web-allow", "::ffff:10.0.0.0/104"}, false, "[::]:0"}};
  for (const auto& c : cases) {
    WebNode n(c.args, c.bind);
    std::string url = n.url();
    ASSERT_FALSE(url.empty()) << n.log();
    std::string port = url.substr(url.rfind(':') + 1);
    port.pop_back();
    std::string scheme = url.substr(0, url.find(':'));
    auto outside = curl(scheme + "://" + ip + ":" + port + "/", {"--interface", ip});
    auto local = curl(scheme + "://127.0.0.1:" + port + "/");
    EXPECT_EQ(local.status, 200) << c.args.size();
    EXPECT_EQ(outside.status, c.outsideAllowed ? 200 : 403) << url << n.log();
    if (!c.outsideAllowed) {
      EXPECT_NE(outside.body.find("<code>--web-allow " + net24 + "/24</code>"), std::string::npos)
          << outside.body;
    }
  }
}

// Home Assistant's ingress proxy in a network namespace of its own (at
// 172.30.32.2), the node in another: plain HTTP, no login of its own, the
// marker still needed, the proxy's own Host taken, and nobody on the
// node's machine let in.
TEST(Web, IngressOnlyServesTheProxyAlone) {
  testing::NetnsPair ns;
  if (!ns.why().empty()) GTEST_SKIP() << ns.why();
  for (const auto& [where, addr] : {std::pair{ns.a, "172.30.32.1/23"}, {ns.b, "172.30.32.2/23"}})
    ASSERT_EQ(
        run({"ip", "-n", where, "addr", "add", addr, "dev", where == ns.a ? "v0" : "v1"}).status,
        0);
  WebNode n({"--web-allow", "172.30.32.2"}, "0.0.0.0:0", testing::NetnsPair::in(ns.a, {}));
  std::string url = n.url();
  ASSERT_EQ(url.rfind("http://0.0.0.0:", 0), 0u) << n.log();
  EXPECT_NE(n.log().find("web interface without its own login: only Home Assistant ingress may "
                         "reach it"),
            std::string::npos);
  const std::string proxied = "http://172.30.32.1:" + n.port() + "/";
  std::optional<CurlAs> as(std::in_place, testing::NetnsPair::in(ns.b, {}));
  const std::vector<std::string> proxyHost = {"-H", "Host: a0d7b954-velcord:8099"};
  EXPECT_EQ(curl(proxied + "auth/state", proxyHost).status, 404);
  auto page = curl(proxied, proxyHost);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("web.js"), std::string::npos);
  EXPECT_EQ(page.headers.count("strict-transport-security"), 0u);
  EXPECT_EQ(page.headers.count("x-frame-options"), 0u);
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  auto ov = post(proxied + "api/GetOverview", "[]", "", proxyHost);
  EXPECT_EQ(ov.json()["result"]["reachable"], true) << ov.body;
  EXPECT_EQ(curl(proxied + "api/GetOverview", {"-X", "POST", "--data", "[]"}).status, 403);
  // The node's own machine has no way in without the control socket.
  as.emplace(testing::NetnsPair::in(ns.a, {}));
  auto local = post("http://127.0.0.1:" + n.port() + "/api/GetOverview", "[]");
  as.reset();
  EXPECT_EQ(local.status, 403);
  // Allowing more would not help: only the proxy may come in.
  EXPECT_NE(local.body.find("only through Home Assistant's ingress"), std::string::npos)
      << local.body;
  EXPECT_EQ(local.body.find("--web-allow"), std::string::npos) << local.body;
}

// A refused browser is told its address and the entry that would let it
// in; the log has a line about it, not one per request.
TEST(Web, RefusedClientLearnsWhatToAllow) {
  std::string ip = outsideAddress();
  if (ip.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const std::string net24 = ip.substr(0, ip.rfind('.')) + ".0/24";
  WebNode n({}, "0.0.0.0:0");
  ASSERT_FALSE(n.url().empty()) << n.log();
  const std::string url = "https://" + ip + ":" + n.port() + "/";
  auto started = std::chrono::steady_clock::now();
  Reply r;
  for (int i = 0; i < 4; i++) r = curl(url + "api/GetOverview", {"--interface", ip});
  bool quick = std::chrono::steady_clock::now() - started < 10s;
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<h1>Not allowed from " + ip + "</h1>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<code>--web-allow " + net24 + "</code>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<code>--web-allow " + ip + "</code>"), std::string::npos) << r.body;
  const std::string line =
      "level=WARN msg=\"web interface: refused a client the allow list does "
      "not name\" from=" +
      ip + " allow_with=\"--web-allow " + net24 + "\"";
  ASSERT_TRUE(waitUntil([&] { return n.log().find(line) != std::string::npos; })) << n.log();
  if (quick) {
    EXPECT_EQ(testing::countOf(n.log(), "refused a client"), 1u) << n.log();
  }
  // The allowed owner is unaffected.
  EXPECT_EQ(curl("https://127.0.0.1:" + n.port() + "/").status, 200);
}

// A browser given http:// for the HTTPS port is sent to https:// on the
// same port, with its path; TLS clients are served as before.
TEST(Web, PlainHttpOnTheHttpsPortIsRedirected) {
  WebNode n({});
  ASSERT_EQ(n.url().rfind("https://", 0), 0u) << n.log();
  const std::string port = n.port();
  struct {
    std::vector<std::string> args;
    std::string path, location;
  } cases[] = {
      {{}, "/index.html?x=1", "https://127.0.0.1:" + port + "/index.html?x=1"},
      {{"-H", "Host: pi.local"}, "/", "https://pi.local:" + port + "/"},
      {{"-H", "Host: [::1]:" + port}, "/", "https://[::1]:" + port + "/"},
      // A Host that is no host name: the address the client reached.
      {{"-H", "Host: a b"}, "/", "https://127.0.0.1:" + port + "/"},
  };
  for (const auto& c : cases) {
    auto r = curl("http://127.0.0.1:" + port + c.path, c.args);
    EXPECT_EQ(r.status, 302) << c.path;
    EXPECT_EQ(r.headers["location"], c.location) << c.path;
    EXPECT_EQ(r.headers["connection"], "close");
  }
  // curl follows it to the page itself.
  auto followed = run({"curl", "-skL", "--max-time", "20", "-o", "/dev/null", "-w",
                       "%{http_code} %{url_effective}", "http://127.0.0.1:" + port + "/"});
  EXPECT_EQ(followed.out, "200 https://127.0.0.1:" + port + "/");
  // Bytes that are neither get no answer, and the server goes on.
  auto raw = dialTcp(Context::background(), "127.0.0.1:" + port, 5s);
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE((*raw)->writeAll(std::string("\x01\x02\x03\r\n\r\n")));
  (*raw)->setReadDeadline(Clock::now() + 20s);
  char b;
  Error end = (*raw)->read(&b, 1).err;
  EXPECT_TRUE(end && !end.is(ErrTimeout)) << end.text();
  EXPECT_EQ(curl("https://127.0.0.1:" + port + "/").status, 200);
}

TEST(Web, PageThatCannotStartSaysWhy) {
  WebNode n({"--web-allow", "10.0.0.0/33"});
  EXPECT_TRUE(waitUntil([&] {
    return n.log().find(
               "level=ERROR msg=\"web interface\" err=\"--web-allow: \\\"10.0.0.0/33\\\" "
               "is not an address or range\"") != std::string::npos;
  })) << n.log();

  auto busy = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(busy) << busy.error().text();
  const std::string addr = (*busy)->addr();
  WebNode taken({}, addr);
  EXPECT_TRUE(waitUntil([&] {
    return taken.log().find("level=ERROR msg=\"web interface\" err=\"listen " + addr +
                            ": bind: address already in use\"") != std::string::npos;
  })) << taken.log();
}

std::string opensslOut(const std::string& cmd) {
  return testing::sh(cmd).out;
}

TEST(Web, CertificateFromTheNodeKey) {
  if (!testing::haveProgram("openssl")) GTEST_SKIP() << "no openssl";
  WebNode n({});
  std::string url = n.url();
  ASSERT_FALSE(url.empty()) << n.log();
  std::string hostPort = url.substr(8, url.size() - 9);
  std::string pem = n.dir().file("served.pem");
  testing::sh("openssl s_client -connect " + hostPort +
              " -tls1_2 </dev/null 2>/dev/null | openssl x509 > " + pem);
  std::string text = opensslOut("openssl x509 -in " + pem + " -noout -text");
  EXPECT_NE(text.find("O = velcord web page"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature"), std::string::npos);
  // Valid for five calendar years (1826 or 1827 days), not a day more or
  // less; and already an hour ago.
  auto endsWithin = [&](int days) {
    return testing::sh("openssl x509 -in " + pem + " -noout -checkend " +
                       std::to_string(days * 86400) + " >/dev/null")
               .status != 0;
  };
  EXPECT_FALSE(endsWithin(1825));
  EXPECT_TRUE(endsWithin(1828));
  std::string start = opensslOut("openssl x509 -in " + pem + " -noout -startdate");
  auto started = testing::sh("date -u -d \"" + start.substr(start.find('=') + 1) + "\" +%s");
  long ago = static_cast<long>(std::time(nullptr)) - std::stol(started.out);
  EXPECT_GE(ago, 3600) << start;
  EXPECT_LT(ago, 3600 + 600) << start;
  // The same public key as the node's own certificate.
  std::string served = opensslOut("openssl x509 -in " + pem + " -noout -pubkey");
  std::string node = opensslOut("openssl x509 -in " + n.dir().file("node.crt") + " -noout -pubkey");
  EXPECT_FALSE(served.empty());
  EXPECT_EQ(served, node);
  // The fingerprint that the start-up logged.
  std::string fp = opensslOut("openssl x509 -in " + pem + " -noout -fingerprint -sha256");
  std::string hex;
  for (char c : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
  EXPECT_NE(n.log().find("sha256=" + hex), std::string::npos) << hex;
  // And the status shows it, to hold against a browser's warning.
  auto st = run({velcordBin(), "--dir", n.dir().path(), "status", "--json"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(json::decode(st.out)->value("web_fingerprint", ""), hex) << st.out;
  auto verbose = run({velcordBin(), "--dir", n.dir().path(), "status", "--verbose"});
  EXPECT_TRUE(
      std::regex_search(verbose.out, std::regex("\nWeb certificate: +sha256 " + hex + "\n")))
      << verbose.out;
  EXPECT_EQ(run({velcordBin(), "--dir", n.dir().path(), "status"}).out.find("Web certificate"),
            std::string::npos);
  // TLS 1.1 is refused.
  auto old = testing::sh("openssl s_client -connect " + hostPort + " -tls1_1 </dev/null 2>&1");
  EXPECT_EQ(old.out.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(Web, UserCertificateRenewedWithoutRestart) {
  if (!testing::haveProgram("openssl")) GTEST_SKIP() << "no openssl";
  TempDir files;
  auto make = [&](const std::string& cn, const std::string& name) {
    auto r = testing::sh(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=" +
        cn + " -keyout " + files.file(name + ".key") + " -out " + files.file(name + ".crt") +
        " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  };
  make("first.test", "a");
  make("second.test", "b");
  // A key under a passphrase: OpenSSL would ask for it on the node's
  // terminal and hold every connection meanwhile.
  auto locked = testing::sh(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -passout pass:secret "
      "-days 2 -subj /CN=locked.test -keyout " +
      files.file("c.key") + " -out " + files.file("c.crt") + " 2>&1");
  ASSERT_EQ(locked.status, 0) << locked.out;
  {
    WebNode missing({"--web-cert", files.file("a.crt"), "--web-key", files.file("none.key")});
    EXPECT_TRUE(waitUntil([&] { return !missing.proc().running(); }));
    EXPECT_NE(missing.log().find("web certificate: "), std::string::npos) << missing.log();
    WebNode encrypted({"--web-cert", files.file("c.crt"), "--web-key", files.file("c.key")});
    EXPECT_TRUE(waitUntil([&] { return !encrypted.proc().running(); }));
    EXPECT_NE(encrypted.log().find("web certificate: read " + files.file("c.key") +
                                   ": the key is protected by a passphrase"),
              std::string::npos)
        << encrypted.log();
  }
  testing::sh("cp " + files.file("a.crt") + " " + files.file("web.crt") + " && cp " +
              files.file("a.key") + " " + files.file("web.key"));
  WebNode n({"--web-cert", files.file("web.crt"), "--web-key", files.file("web.key")});
  std::string url = n.url();
  ASSERT_EQ(url.rfind("https://", 0), 0u) << n.log();
  std::string hostPort = url.substr(8, url.size() - 9);
  auto subject = [&] {
    return opensslOut("openssl s_client -connect " + hostPort +
                      " </dev/null 2>/dev/null | openssl x509 -noout -subject");
  };
  EXPECT_NE(subject().find("first.test"), std::string::npos);
  // The Host check takes the names of the certificate being served.
  auto hostStatus = [&](const std::string& name) {
    return curl(url, {"-H", "Host: " + name}).status;
  };
  EXPECT_EQ(hostStatus("first.test"), 200);
  EXPECT_EQ(hostStatus("second.test"), 421);
  // Key first, then the certificate by rename: the pair changes at once.
  testing::sh("cp " + files.file("b.key") + " " + files.file("web.key") + " && cp " +
              files.file("b.crt") + " " + files.file("web.crt.new") + " && mv " +
              files.file("web.crt.new") + " " + files.file("web.crt"));
  EXPECT_TRUE(waitUntil([&] { return subject().find("second.test") != std::string::npos; }));
  EXPECT_EQ(hostStatus("second.test"), 200);
  // The status names the certificate served now.
  std::string fp =
      opensslOut("openssl x509 -in " + files.file("b.crt") + " -noout -fingerprint -sha256");
  std::string hex;
  for (char c : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
  auto st = run({velcordBin(), "--dir", n.dir().path(), "status", "--json"});
  EXPECT_EQ(json::decode(st.out)->value("web_fingerprint", ""), hex) << st.out;
  EXPECT_EQ(hostStatus("first.test"), 421);
  // Garbage or a key under a passphrase keeps the last good certificate.
  testing::writeText(files.file("web.crt"), "not a certificate\n");
  EXPECT_NE(subject().find("second.test"), std::string::npos);
  testing::sh("cp " + files.file("c.key") + " " + files.file("web.key") + " && cp " +
              files.file("c.crt") + " " + files.file("web.crt"));
  EXPECT_NE(subject().find("second.test"), std::string::npos);
}

// A certificate issued through an intermediate: the file holds the leaf and
// then the intermediate, and a client that knows only the root checks both.
TEST(Web, UserCertificateChainIsSent) {
  if (!testing::haveProgram("openssl")) GTEST_SKIP() << "no openssl";
  TempDir f;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // Creates a root, an intermediate signed by it and a leaf signed by the intermediate. The
  // extension files make the intermediate a CA and give the leaf the loopback address. The steps
  // are joined with &&, so the first failure stops the script and shows in its status.
  auto r = testing::sh(
      "cd " + f.path() + " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical," +
      "keyCertSign\\n' > ca.ext && printf 'subjectAltName=IP:127.0.0.1\\n' > leaf.ext && " +
      "openssl req -x509 " + ec + " -days 2 -subj /CN=root -keyout root.key -out root.crt " +
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && " +
      "openssl req " + ec + " -subj /CN=intermediate -keyout int.key -out int.csr && " +
      "openssl x509 -req -in int.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 " +
      "-extfile ca.ext -out int.crt && " + "openssl req " + ec +
      " -subj /CN=leaf -keyout leaf.key -out leaf.csr && " +
      "openssl x509 -req -in leaf.csr -CA int.crt -CAkey int.key -CAcreateserial -days 2 " +
      "-extfile leaf.ext -out leaf.crt && cat leaf.crt int.crt > full.pem 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  WebNode n({"--web-cert", f.file("full.pem"), "--web-key", f.file("leaf.key")});
  std::string url = n.url();
  ASSERT_EQ(url.rfind("https://", 0), 0u) << n.log();
  std::string hostPort = url.substr(8, url.size() - 9);
  // The client is given the root alone and told to fail on a verification error, so success needs
  // the intermediate from the server.
  std::string out = opensslOut("openssl s_client -connect " + hostPort + " -CAfile " +
                               f.file("root.crt") + " -verify_return_error </dev/null 2>&1");
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = intermediate"), std::string::npos) << out;
}

// A password change killed half way leaves its temporary file; the next
// start removes it (and those of older versions' mkstemp names).
TEST(Web, StartRemovesLeftoversOfPasswordChanges) {
  TempDir d;
  ::chmod(d.path().c_str(), 0700);
  const std::vector<std::string> leftovers = {".web-password.tmpAb12Cd",
                                              ".web-password.tmp0123456789ab"};
  for (const auto& f : leftovers) testing::writeText(d.file(f), "pbkdf2-sha256$1$x$y\n");
  testing::writeText(d.file(".web-password.tmp-keep"), "not ours\n");
  Proc p({velcordBin(), "--dir", d.path(), "daemon", "--listen", "127.0.0.1:0", "--no-mdns"},
         d.file("log"));
  ASSERT_TRUE(waitUntil([&] { return ::access(d.file("ctl.sock").c_str(), F_OK) == 0; }))
      << p.log();
  for (const auto& f : leftovers) EXPECT_NE(::access(d.file(f).c_str(), F_OK), 0) << f;
  EXPECT_EQ(::access(d.file(".web-password.tmp-keep").c_str(), F_OK), 0);
}

// LeakSanitizer cannot run under ptrace (strace); the other options stay.
std::string leakCheckOff() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
         "detect_leaks=0";
}

// The new password survives a power cut: the directory is synced after the
// rename (seen with strace).
TEST(WebCommand, SetPasswordSyncsTheDirectory) {
  if (!testing::haveProgram("strace")) GTEST_SKIP() << "no strace";
  TempDir d;
  ::chmod(d.path().c_str(), 0700);
  auto r = run({"strace", "-f", "-e", "trace=rename,renameat,renameat2,openat,fsync", "-o",
                d.file("trace"), velcordBin(), "--dir", d.path(), "web", "set-password"},
               "synced secret\n", {leakCheckOff()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string trace = testing::readText(d.file("trace"));
  size_t renamed = trace.find(d.path() + "/web-password\"");
  ASSERT_NE(renamed, std::string::npos) << trace;
  std::smatch m;
  std::string after = trace.substr(renamed);
  ASSERT_TRUE(std::regex_search(
      after, m,
      std::regex("openat\\(AT_FDCWD, \"" + d.path() + "\", [^)]*O_DIRECTORY[^)]*\\) = (\\d+)")))
      << after;
  EXPECT_NE(after.find("fsync(" + m[1].str() + ")"), std::string::npos) << after;
}

}  // namespace
}  // namespace vc
