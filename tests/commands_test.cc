// The everyday commands against real daemons, driven only through the
// velcord program, and the control API through an independent client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/http.h"
#include "base/spawn.h"
#include "cli_node.h"
#include "client/client.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::Proc;
using testing::RunResult;
using testing::TempDir;
using testing::velcordBin;
using testing::waitUntil;

using Node = testing::CliNode;

// Builds the whole stderr text for a failed connection to the control socket. why is the system's
// own error text, which differs between a missing socket and one the user may not open. The text
// ends in a newline, which a caller that expects more on the same line has to cut off.
std::string noDaemon(const std::string& sock, const std::string& why) {
  return "velcord: cannot reach the velcord daemon (is it running? are you root or in the "
         "velcord group?): dial unix " +
         sock + ": connect: " + why + "\n";
}

// No daemon runs and the directory is never made, so a command that tried the socket would report
// that it cannot reach the daemon. Only the status row expects that. The others have to fail on
// their arguments first, which proves the order of the checks.
TEST(Commands, ErrorsBeforeAnyRequest) {
  TempDir t;
  std::string dir = t.file("none");
  // A flag does not count as an argument: "pair host --reverse" still lacks its CODE. When options
  // stand in front and positional words follow them, the message is about the order, not about
  // something missing.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"status"}, noDaemon(dir + "/ctl.sock", "no such file or directory")},
      {{"share"}, "velcord: missing argument: DEVICE\n"},
      {{"unshare"}, "velcord: missing argument: DEVICE\n"},
      {{"remote"}, "velcord: missing argument: PEER\n"},
      {{"unpair"}, "velcord: missing argument: PEER\n"},
      {{"pair", "host"}, "velcord: missing argument: HOST[:PORT] CODE\n"},
      {{"pair", "host", "--reverse"}, "velcord: missing argument: HOST[:PORT] CODE\n"},
      // Options before the arguments are not taken for them.
      {{"share", "--allow=laptop"}, "velcord: missing argument: DEVICE\n"},
      {{"share", "--allow", "laptop", "1-2"}, "velcord: options go after DEVICE\n"},
      {{"attach", "--listen", "127.0.0.1:7005", "desk", "1-2"},
       "velcord: options go after PEER DEVICE [--listen HOST:PORT]\n"},
      {{"paired-only"}, "velcord: missing argument: on|off\n"},
      {{"paired-only", "yes"}, "velcord: expected on or off, not \"yes\"\n"},
      {{"frob"}, "velcord: unknown command \"frob\" (try 'velcord help')\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {velcordBin(), "--dir", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testing::run(args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // An unknown option gets the parser's complaint and listing.
  auto r = testing::run({velcordBin(), "--dir", dir, "share", "3-1", "--bogus"});
  // An unknown option after the command word exits 1, whereas an option error before the command
  // word exits 2.
  EXPECT_EQ(r.status, 1);
  // The search text has one dash, so it matches the complaint whether it spells the option -bogus
  // or --bogus.
  EXPECT_NE(r.err.find("-bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("comma separated peer names (default all trusted peers)"), std::string::npos)
      << r.err;
}

// Alpha issues a code and beta uses it, then both sides are checked through status, remote,
// paired-only and unpair. The steps build on each other's state, so moving one changes what the
// later ones should see.
TEST(Commands, PairStatusRemoteUnpair) {
  Node a("alpha"), b("beta");
  // Beta pairs with this address further down, so without one there is no point in going on.
  ASSERT_FALSE(a.addr().empty());

  auto code = a.cli({"pair-code"});
  ASSERT_EQ(code.status, 0) << code.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.out;
  // Copied into a string of its own, because the match results are only iterators into code.out.
  std::string c = m[1];
  EXPECT_TRUE(std::regex_search(code.out,
                                std::regex("\nValid until \\d\\d:\\d\\d:\\d\\d, for one use\\.\n")))
      << code.out;
  // This node does not listen on the default port, so the hint carries the port. The test for port
  // 3241 checks the form without it.
  EXPECT_NE(code.out.find("On the other machine run:  velcord pair <this-host>:" + a.port() + " " +
                          c + "\n"),
            std::string::npos)
      << code.out;

  auto st = a.cli({"status"});
  ASSERT_EQ(st.status, 0);
  // The pattern ends at "until " because the time differs in each run. The pairing window opened
  // by pair-code is still open here.
  EXPECT_NE(st.out.find("Accepts:    paired machines only; pairing open until "), std::string::npos)
      << st.out;

  // The code typed in two groups is joined; -reverse may stand anywhere.
  std::string first = c.substr(0, 5), rest = c.substr(5);
  // The code goes in as two arguments, its first five characters and the rest, and has to be
  // accepted as one. substr(5) would throw if a code were ever shorter than five characters.
  auto pr = b.cli({"pair", a.addr(), first, rest});
  ASSERT_EQ(pr.status, 0) << pr.err;
  EXPECT_EQ(pr.out, "Paired with alpha. See what it shares: velcord remote alpha\n");

  st = b.cli({"status"});
  ASSERT_EQ(st.status, 0) << st.err;
  std::regex peers("\nPeers \\(1\\):\n  alpha  " +
                   std::regex_replace(a.addr(), std::regex("\\."), "\\.") +
                   "  [0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}  \n");
  EXPECT_TRUE(std::regex_search(st.out, peers)) << st.out;
  EXPECT_NE(st.out.find("\nShared devices (0):\n\nIn use by peers (0):\n\nAttachments (0):\n"),
            std::string::npos)
      << st.out;
  // The other side recorded beta as a peer that connects in.
  st = a.cli({"status"});
  // Beta dialled alpha, so alpha shows where the connection came from in words and not as an
  // address to dial.
  EXPECT_NE(st.out.find("  beta  (connects to us)  "), std::string::npos) << st.out;

  auto remote = b.cli({"remote", "alpha"});
  EXPECT_EQ(remote.status, 0) << remote.err;
  // Nothing is shared yet, so the table is the heading alone, with columns no wider than their
  // titles.
  EXPECT_EQ(remote.out, "BUSID  KEY  CLASS  SPEED  STATE  MODE  DESCRIPTION\n");
  auto unknown = b.cli({"remote", "gamma"});
  EXPECT_EQ(unknown.err, "velcord: no paired peer \"gamma\"\n");

  // The command takes OFF in capitals, while the daemon's --paired-only option refuses "On". The
  // change acts on the running daemon, as the next status shows.
  auto po = a.cli({"paired-only", "OFF"});
  EXPECT_EQ(po.out,
            "Paired only is off: any machine can connect; unpaired ones are refused after the "
            "encrypted connection is set up.\n");
  st = a.cli({"status"});
  EXPECT_NE(st.out.find("Accepts:    any machine (unpaired ones are refused after connecting)"),
            std::string::npos)
      << st.out;

  // Peer names match without regard to case, but the reply and the log repeat the name as it was
  // typed, not as it was stored.
  auto up = b.cli({"unpair", "ALPHA"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Unpaired ALPHA\n");
  // A fingerprint is 19 characters long: 4 x 4 hex digits and 3 dashes.
  EXPECT_TRUE(std::regex_search(
      b.log(), std::regex("level=INFO msg=unpaired peer=ALPHA fingerprint=[0-9a-f-]{19}\n")))
      << b.log();
  EXPECT_NE(a.log().find("level=INFO msg=\"paired only listener changed\" paired_only=false"),
            std::string::npos);
  EXPECT_NE(a.log().find("level=INFO msg=\"pairing code issued\" valid_for=10m0s"),
            std::string::npos);
  st = b.cli({"status"});
  EXPECT_NE(st.out.find("\nPeers (0):\n"), std::string::npos) << st.out;
  // Typed in the stored spelling, so the failure can only come from the peer being gone.
  EXPECT_EQ(b.cli({"unpair", "alpha"}).err, "velcord: no paired peer \"alpha\"\n");
}

TEST(Commands, PairCodeHintOnDefaultPortHasNoPort) {
  // Only the port suffix differs; a node on 3241 cannot be assumed free
  // here, so the rule is checked through a node that reports it.
  TempDir t;
  std::string dir = t.file("s");
  Proc d({velcordBin(), "--dir", dir, "daemon", "--listen", "127.0.0.1:3241", "--no-mdns"},
         t.file("log"));
  // Another process may hold port 3241, so a daemon that is not listening within ten seconds skips
  // the test instead of failing it.
  if (!waitUntil([&] { return d.log().find("msg=listening") != std::string::npos; },
                 std::chrono::seconds(10)))
    GTEST_SKIP() << "port 3241 is in use here: " << d.log();
  auto r = testing::run({velcordBin(), "--dir", dir, "pair-code"});
  // The pattern wants a space right after <this-host>, so a hint that still carried a port would
  // not match.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("run:  velcord pair <this-host> \\S+\n")))
      << r.out;
}

// curl is an independent HTTP client for the control API.
struct Curl {
  // Stays 0 when no HTTP reply came, because curl then prints 000 for the code.
  int status;
  std::string contentType, body;
};

// Sends one request and takes the reply apart. The body goes to a file while status and content
// type go to stdout through -w, so the two cannot mix. sendBody is separate from body so that a
// request can carry an empty body, which the EOF case needs.
Curl curl(const std::string& sock, const std::string& method, const std::string& path,
          const std::string& body = "", bool sendBody = false) {
  TempDir t;
  // With --unix-socket curl connects to the socket, so the host name in the URL is never looked
  // up.
  std::vector<std::string> args = {"curl",
                                   "-s",
                                   "-o",
                                   t.file("body"),
                                   "-w",
                                   "%{http_code} %{content_type}",
                                   "--unix-socket",
                                   sock,
                                   "-X",
                                   method,
                                   "http://velcord" + path};
  if (sendBody) {
    // The body is handed over in a file because one row sends more than 2 MiB, far beyond what
    // Linux allows for a single argument. --data-binary then sends it unchanged, newlines
    // included.
    testing::writeText(t.file("in"), body);
    args.push_back("--data-binary");
    args.push_back("@" + t.file("in"));
  }
  auto r = testing::run(args);
  Curl c{};
  // Split at the first space only, since a content type may contain spaces itself.
  auto sp = r.out.find(' ');
  c.status = std::atoi(r.out.substr(0, sp).c_str());
  c.contentType = sp == std::string::npos ? "" : r.out.substr(sp + 1);
  // Read before returning, as the TempDir and the file in it go away with this call.
  c.body = testing::readText(t.file("body"));
  return c;
}

// Sends good and bad requests straight to the control socket. Malformed ones must get a precise
// JSON error and change nothing, which the status request after the loop confirms.
TEST(Commands, ControlApiWithCurl) {
  if (!testing::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  TempDir tools;
  testing::writeText(tools.file("state.json"), R"({"Devices": []})");
  // The build's own tools directory stands first in PATH, so its programs are found before
  // installed ones. The state file lists no devices, which is why /local answers [].
  Node a("alpha", {"VELCORD_BACKEND=usbipd-win",
                   "PATH=" + std::string(VELCORD_BUILD_DIR) + "/tools/bin:" + getenv("PATH"),
                   "FAKE_USBIPD_STATE=" + tools.file("state.json")});
  std::string s = a.sock();
  // The /share rows each break one rule: no body, an unknown field, a body over the size limit (2
  // << 20 is 2 MiB of x), 100000 open brackets against a depth limit of 8, and one bad name among
  // good ones. Text after the first JSON value is not an error, as the second /settings row shows.
  struct Case {
    std::string method, path, body;
    bool send;
    int status;
    std::string want;  // exact body, or a prefix ending in '*'
  } cases[] = {
      {"GET", "/nothing", "", false, 404, "*"},
      {"DELETE", "/status", "", false, 405, "*"},
      {"POST", "/share", "", true, 400, "{\"error\":\"EOF\"}\n"},
      {"POST", "/share", R"({"device":"3-1","bogus":1})", true, 400,
       "{\"error\":\"json: unknown field \\\"bogus\\\"\"}\n"},
      {"POST", "/share", "{\"device\":\"" + std::string(2 << 20, 'x') + "\"}", true, 400,
       "{\"error\":\"http: request body too large\"}\n"},
      {"POST", "/share", std::string(100000, '['), true, 400,
       "{\"error\":\"json: nested deeper than 8 levels\"}\n"},
      {"POST", "/share", R"({"device":"3-1","allow":["ok","bad name"]})", true, 400,
       "{\"error\":\"invalid peer name in allow list: bad name\"}\n"},
      {"POST", "/settings", "{}", true, 200, "{\"ok\":true}\n"},
      {"POST", "/settings", R"({"paired_only":false} trailing text is not read)", true, 200,
       "{\"ok\":true}\n"},
      {"GET", "/local", "", false, 200, "[]\n"},
      {"GET", "/remote", "", false, 400, "{\"error\":\"no paired peer \\\"\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    Curl r = curl(s, c.method, c.path, c.body, c.send);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    // Replies to an unknown path or a wrong method are plain text, and their body is searched. All
    // other replies are JSON and compared whole, down to the final newline.
    if (c.status == 404 || c.status == 405) {
      // rfind with position 0 tests for a prefix, so a charset may follow the type.
      EXPECT_EQ(r.contentType.rfind("text/plain", 0), 0u) << what;
      EXPECT_NE(r.body.find(c.status == 404 ? "not found" : "Method Not Allowed"),
                std::string::npos)
          << what << ": " << r.body;
    } else {
      EXPECT_EQ(r.contentType, "application/json") << what;
      EXPECT_EQ(r.body, c.want) << what;
    }
  }
  // Every route answers a wrong method with 405.
  for (const char* p : {"/status", "/local", "/remote"})
    EXPECT_EQ(curl(s, "POST", p, "{}", true).status, 405) << p;
  // These routes take POST, so here GET is the wrong method.
  for (const char* p : {"/settings", "/share", "/unshare", "/pair-code", "/pair", "/unpair",
                        "/attach", "/detach", "/reverse"})
    EXPECT_EQ(curl(s, "GET", p, "", false).status, 405) << p;
  // The settings change above took effect; nothing was shared.
  Curl st = curl(s, "GET", "/status");
  // The false comes from the row with trailing text, which proves that the value in front of that
  // text was applied.
  EXPECT_NE(st.body.find("\"paired_only\":false"), std::string::npos) << st.body;
  EXPECT_NE(st.body.find("\"shares\":[]"), std::string::npos) << st.body;
  // No code has been issued yet, so the field is left out altogether. That makes its appearance
  // after /pair-code meaningful.
  EXPECT_EQ(st.body.find("pairing_until"), std::string::npos) << st.body;
  Curl code = curl(s, "POST", "/pair-code");
  ASSERT_EQ(code.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(code.body, m, std::regex("\"expires\":\"([^\"]+)\""))) << code.body;
  st = curl(s, "GET", "/status");
  // The text captured from expires has to come back character for character, so both replies must
  // format the time alike. m points into code.body, so assigning to st does not disturb it.
  EXPECT_NE(st.body.find("\"pairing_until\":\"" + m[1].str() + "\""), std::string::npos) << st.body;
}

// Plays the daemon's part with fixed replies and checks what the client makes of them. The server
// runs in a task of its own because SetPairedOnly blocks until it has an answer.
TEST(Commands, ControlClientErrors) {
  // What the client makes of each kind of reply, from a server of the
  // test's own on a unix socket.
  TempDir t;
  std::string sock = t.file("s.sock");
  // Listening starts before the client makes any call, so a connection that arrives before accept
  // just waits in the queue.
  auto ln = listenUnix(sock);
  ASSERT_TRUE(ln.ok());
  // Content-Length has to equal the real body: {"error":"it failed"} and its newline make 22
  // bytes. A JSON error gives its own text, and any other body gives the status line. 201 counts
  // as a failure although its body says ok.
  struct Case {
    std::string reply;
    std::string err;  // empty: success
  } cases[] = {
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 22\r\n\r\n{\"error\":\"it failed\"}\n",
       "it failed"},
      {"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 4\r\n\r\nnope",
       "daemon returned 405 Method Not Allowed"},
      {"HTTP/1.1 201 Created\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n",
       "daemon returned 201 Created"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n", ""},
  };
  // One client serves all four cases. The server closes after each reply, so every call has to
  // connect again.
  client::Client c(sock);
  for (const auto& cs : cases) {
    // The task fills this string and the test reads it, so it may not be touched here until join
    // has returned.
    std::string request;
    Task server([&] {
      auto conn = (*ln)->accept();
      ASSERT_TRUE(conn.ok());
      // A request may arrive in pieces, so reading goes on until the blank line and 21 more bytes
      // are in, the length of {"paired_only":false}. Closing with unread data could reset the
      // connection before the client has read the reply.
      char buf[4096];
      // Read the whole request (headers and body) before answering.
      while (request.find("\r\n\r\n") == std::string::npos ||
             request.size() < request.find("\r\n\r\n") + 4 + 21) {
        IoResult r = (*conn)->read(buf, sizeof buf);
        // Without this a failed read would leave the loop spinning and join waiting for ever.
        if (r.err) break;
        request.append(buf, r.n);
      }
      (*conn)->writeAll(cs.reply);
      (*conn)->close();
    });
    Error e = c.SetPairedOnly(false);
    server.join();
    EXPECT_EQ(e.text(), cs.err) << cs.reply;
    EXPECT_NE(request.find("{\"paired_only\":false}"), std::string::npos) << request;
  }
  // Remote escapes its query; no daemon means ErrNoDaemon by identity.
  client::Client gone(t.file("missing.sock"));
  auto r = gone.Remote("a b&c");
  ASSERT_FALSE(r.ok());
  // Compared by identity and not by text, so a caller can tell a missing daemon from other errors
  // even if the wording changes.
  EXPECT_TRUE(r.error().is(client::ErrNoDaemon));
  // A raw & would end the value and start another query parameter.
  EXPECT_EQ(http::queryEscape("a b&c"), "a+b%26c");
}

// Runs status as a user who is neither the owner of the socket nor in its group. The refusal has
// to be reported together with advice on how to get access.
TEST(Commands, SocketRefusesUsersOutsideTheGroup) {
  // Only root can switch to another user, and setpriv does the switching.
  if (geteuid() != 0 || !testing::haveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  Node a("alpha");
  // --clear-groups matters: without it root's supplementary groups would stay with the process and
  // might include the one that has access.
  auto r = testing::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         velcordBin(), "--dir", a.dir(), "status"});
  EXPECT_EQ(r.status, 1);
  // The error, then what to do about it.
  std::string plain = noDaemon(a.sock(), "permission denied");
  // The final newline is cut off because the advice follows on the same line, in brackets. rfind
  // with position 0 makes this a test for a prefix.
  EXPECT_EQ(r.err.rfind(plain.substr(0, plain.size() - 1) + " (use sudo, or to use velcord without "
                                                            "root: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("sudo usermod -aG velcord $USER"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("log in again"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vc

namespace vc {
namespace {

// Takes two devices through a whole round: alpha shares one with everybody and one with named
// peers, beta pairs and lists them, and then unsharing and unpairing are checked for what they
// leave behind.
TEST(Commands, ShareLocalRemoteThroughSimulatedHost) {
  // The serial number makes the difference between the two: this device gets the key
  // 0403:6001:DEMO42, while the one without a serial gets 046d:c52b.
  const std::string withSerial =
      "1-2,vid=0403,pid=6001,serial=DEMO42,speed=full,class=02,manufacturer=FTDI,product=Serial "
      "Adapter";
  const std::string noSerial = "1-3,vid=046d,pid=c52b,speed=high,product=Receiver";
  // Declared before the nodes, so it is destroyed after them and the simulated host outlasts both
  // daemons.
  testing::SimulatedHost sim({withSerial, noSerial});
  std::vector<std::string> env = sim.env();
  Node a("alpha", env), b("beta", env);

  auto local = a.cli({"local"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out,
            "BUSID  KEY               CLASS  SPEED  SHARED  IN USE  DESCRIPTION\n"
            "1-2    0403:6001:DEMO42  -      -      -       -       Serial Adapter\n"
            "1-3    046d:c52b         -      -      -       -       Receiver\n");

  auto sh = a.cli({"share", "0403:6001:DEMO42"});
  ASSERT_EQ(sh.status, 0) << sh.err;
  EXPECT_EQ(sh.out,
            "Shared 0403:6001:DEMO42 as 0403:6001:DEMO42\n"
            "Usable by every node that paired with this one using a code from 'velcord "
            "pair-code'.\n");
  // The list has stray spaces and a trailing comma. The names are trimmed and the empty one
  // dropped, as the log line allow=beta,gamma further down shows. Neither name is paired yet, so
  // the list takes names in advance.
  sh = a.cli({"share", "1-3", "--allow", " beta , gamma,"});
  ASSERT_EQ(sh.status, 0) << sh.err;
  EXPECT_EQ(sh.out,
            "Shared 1-3 as 1-3 (the device has no serial number, so the share is tied to this "
            "USB port)\n");
  // An --allow without a value has to fail and not be read as "everybody". The status below still
  // shows beta and gamma, so the share was left alone.
  EXPECT_EQ(a.cli({"share", "1-3", "--allow"}).status, 1);

  auto st = a.cli({"status"});
  // The key column is as wide as its longest entry, 16 characters, so 1-3 is followed by 13 spaces
  // of padding and 2 of separation.
  EXPECT_NE(st.out.find("\nShared devices (2):\n  0403:6001:DEMO42  all trusted peers\n  1-3  "
                        "             beta, gamma\n"),
            std::string::npos)
      << st.out;
  local = a.cli({"local"});
  EXPECT_NE(local.out.find("1-2    0403:6001:DEMO42  -      -      yes     -"), std::string::npos)
      << local.out;

  std::smatch m;
  auto code = a.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n")));
  ASSERT_EQ(b.cli({"pair", a.addr(), m[1]}).status, 0);
  auto remote = b.cli({"remote", "alpha"});
  ASSERT_EQ(remote.status, 0) << remote.err;
  // Beta sees both devices: 1-2 is open to all trusted peers, and 1-3 names beta in its list.
  EXPECT_EQ(remote.out,
            "BUSID  KEY               CLASS  SPEED  STATE  MODE    DESCRIPTION\n"
            "1-2    0403:6001:DEMO42  -      -      free   USB/IP  Serial Adapter\n"
            "1-3    046d:c52b         -      -      free   USB/IP  Receiver\n");

  auto un = a.cli({"unshare", "1-3"});
  EXPECT_EQ(un.out, "Stopped sharing 1-3\n");
  // The audit trail of those changes, one line each.
  for (const char* line :
       {"level=INFO msg=\"share added\" device=0403:6001:DEMO42 busid=1-2 allow=\"all trusted "
        "peers\"\n",
        "level=INFO msg=\"share added\" device=1-3 busid=1-3 allow=beta,gamma\n",
        "level=INFO msg=\"share removed\" device=1-3\n"})
    EXPECT_NE(a.log().find(line), std::string::npos) << line << a.log();
  // And who made them: the local user behind the control socket.
  std::regex by("level=INFO msg=\"control change\" op=unshare by=\"uid=" +
                std::to_string(::getuid()) + " pid=[0-9]+\"\n");
  EXPECT_TRUE(std::regex_search(a.log(), by)) << a.log();
  EXPECT_NE(a.log().find("share_backend=usbipd-win attach_backend=usbip-win2"), std::string::npos)
      << a.log();
  remote = b.cli({"remote", "alpha"});
  // Beta asks again after the unshare, so the change has to reach peers that are already paired.
  EXPECT_EQ(remote.out.find("1-3"), std::string::npos) << remote.out;

  // Unpairing the only allowed peer leaves a list that allows nobody,
  // rather than one that falls back to every trusted peer.
  ASSERT_EQ(a.cli({"share", "1-3", "--allow=beta"}).status, 0);
  auto up = a.cli({"unpair", "beta"});
  ASSERT_EQ(up.status, 0) << up.err;
  st = a.cli({"status"});
  EXPECT_NE(st.out.find("\nPeers (0):\n"), std::string::npos) << st.out;
  // A dash stands for a list that allows nobody. If removing beta had dropped the list itself, the
  // line would read "all trusted peers".
  EXPECT_NE(st.out.find("\n  1-3               -\n"), std::string::npos) << st.out;
}

TEST(Commands, DeviceSerialIsShownEscaped) {
  // A device chooses its own serial number, and with it part of the key a
  // share is recorded under: terminal controls and tabs in it must neither
  // reach the terminal nor split the tables.
  testing::SimulatedHost sim({"1-4,vid=1234,pid=5678,serial=EV\x1b[2JIL\tX,product=Evil"});
  Node a("alpha", sim.env());
  auto sh = a.cli({"share", "1-4"});
  ASSERT_EQ(sh.status, 0) << sh.err;
  // The doubled backslashes stand for single ones in the output: the escape byte is shown as the
  // four characters \x1b and the tab as \t. Only the first line is compared, cut just after its
  // newline.
  EXPECT_EQ(sh.out.substr(0, sh.out.find('\n') + 1), "Shared 1-4 as 1234:5678:EV\\x1b[2JIL\\tX\n");
  auto st = a.cli({"status"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("\nShared devices (1):\n  1234:5678:EV\\x1b[2JIL\\tX  all trusted peers\n"),
            std::string::npos)
      << st.out;
  // The raw escape byte may not appear anywhere in the output. The check above would miss a
  // second, unescaped copy.
  EXPECT_EQ(st.out.find('\x1b'), std::string::npos) << st.out;
}

}  // namespace
}  // namespace vc
