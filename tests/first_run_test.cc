// What a new user meets: wrong command lines, help, and failures that must
// say what to do, each run through the real program against a real node,
// with a check that nothing the user did not ask for changed its state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/conn.h"
#include "base/spawn.h"
#include "cmd/usage.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::Proc;
using testing::run;
using testing::snapshot;
using testing::TempDir;
using testing::velcordBin;
using testing::waitUntil;

// Answers every connection like a web server that does not know TLS.
class FakeHttpServer {
 public:
  // The listener is open before the task starts, so addr() can be used as soon as the constructor
  // returns.
  FakeHttpServer() : ln_(std::move(listenTcp("127.0.0.1:0").value())) {
    task_ = Task([this] {
      for (;;) {
        auto c = ln_->accept();
        // The loop ends here once the destructor has closed the listener.
        if (!c) return;
        // One read takes in the start of the client's TLS hello; its content is ignored. The plain
        // HTTP reply is what the client then reports as "wrong version number".
        char buf[512];
        (*c)->read(buf, sizeof buf);
        (*c)->writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        (*c)->close();
      }
    });
  }
  // Closing comes first because it makes the blocked accept() fail; joining first would wait
  // forever. The join must also finish before ln_ is destroyed, since the task uses it.
  ~FakeHttpServer() {
    ln_->close();
    task_.join();
  }
  std::string addr() const { return ln_->addr(); }

 private:
  ListenerPtr ln_;
  Task task_;
};

struct Case {
  std::vector<std::string> args;  // after "velcord --dir DIR"
  std::string out;                // standard output begins with this
  std::string err;                // standard error holds this ("" for none at all)
  int status;
  bool changes;  // whether the state directory may change
};

TEST(FirstRun, CommandLinesThroughTheProgram) {
  TempDir t;
  const std::string dir = t.file("state");
  Proc node({velcordBin(), "--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--name", "alpha",
             "--no-mdns"},
            t.file("daemon.log"));
  std::smatch m;
  // The matches in m point into the searched string, so the log is kept in a variable that
  // outlives the lambda. Each match is copied out before m is used again.
  std::string log;
  ASSERT_TRUE(waitUntil([&] {
    log = node.log();
    return std::regex_search(log, m, std::regex("msg=listening addr=(127\\.0\\.0\\.1:[0-9]+)"));
  })) << log;
  const std::string self = m[1];
  // The self-pairing case needs the node's real code, and the status check at the end expects this
  // pairing window to be still open.
  auto code = run({velcordBin(), "--dir", dir, "pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n"))) << code.err;
  const std::string ownCode = m[1];
  // Listening on port 0 yields a port that was free a moment ago. Once the listener is closed,
  // connecting to that address is refused.
  auto closed = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(closed.ok());
  const std::string nobody = (*closed)->addr();
  (*closed)->close();
  FakeHttpServer web;
  // Takes connections and never answers.
  auto silent = listenTcp("127.0.0.1:0");
  // Nothing here calls accept(): the system completes the connection from the listen queue, so the
  // client connects and then waits out its 20s handshake limit. The listener has to stay open
  // until the loop is done.
  ASSERT_TRUE(silent.ok());
  const std::string silentAddr = (*silent)->addr();
  // A USB/IP host, which reads the TLS hello as a USB/IP request.
  const std::string bin = std::string(VELCORD_BUILD_DIR) + "/tools/bin";
  Proc sim(
      {bin + "/usbip-sim", "host", "--listen", "127.0.0.1:0", "--device", "1-2,vid=0403,pid=6001"},
      t.file("sim.log"));
  std::string simLog;
  ASSERT_TRUE(waitUntil([&] {
    simLog = sim.log();
    return std::regex_search(simLog, m, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"));
  })) << simLog;
  const std::string usbipHost = m[1];

  // The expected text comes from the program's own help table, so every spelling of the request is
  // held to the same text, and rewording the help does not break the test.
  const std::string shareHelp = *cmd::commandHelp("share");
  const Case cases[] = {
      // A refused start: nothing saved, the running node untouched.
      {{"daemon", "--listen", "4500"},
       "",
       "velcord: --listen 4500 (expected HOST:PORT, such as :3241): address 4500: missing port "
       "in address\n",
       1,
       false},
      {{"daemon", "--listen", "foo"}, "", "address foo: missing port in address\n", 1, false},
      {{"daemon", "--listen", "127.0.0.1:99999"},
       "",
       "address 127.0.0.1:99999: port 99999 out of range 0 to 65535\n",
       1,
       false},
      {{"daemon", "--listen", "127.0.0.1:x"}, "", "the port must be a number", 1, false},
      {{"daemon", "--listen", "no-such-host.invalid:3241"}, "", "lookup no-such-host", 1, false},
      {{"daemon", "--web", ":70000"}, "", "port 70000 out of range 0 to 65535\n", 1, false},
      {{"daemon", "--listen", "127.0.0.1:0", "--paired-only", "off"},
       "",
       "velcord: another velcord daemon is running with the state directory " + dir,
       1,
       false},
      {{"daemon", "now"},
       "",
       "velcord: unexpected argument \"now\" (see 'velcord help daemon')\n",
       2,
       false},
      {{"daemon", "--help"}, "Usage: velcord [--dir DIR] daemon [options]\n", "", 0, false},
      // Help for every command, on standard output; never sent to the node.
      {{"help", "share"}, shareHelp, "", 0, false},
      {{"share", "--help"}, shareHelp, "", 0, false},
      {{"share", "-h"}, shareHelp, "", 0, false},
      {{"share", "1-1", "--help"}, shareHelp, "", 0, false},
      {{"help", "attach"}, "Usage: velcord [--dir DIR] attach PEER DEVICE", "", 0, false},
      {{"pair", "-h"},
       "Usage: velcord [--dir DIR] pair HOST[:PORT] CODE [--reverse] [--as NAME]\n",
       "",
       0,
       false},
      {{"help", "frob"}, "", "velcord: unknown command \"frob\" (try 'velcord help')\n", 2, false},
      {{"help", "share", "x"},
       "",
       "velcord: unexpected argument \"x\" (see 'velcord help help')\n",
       2,
       false},
      // Extra words and misplaced global options are errors that name them.
      {{"status", "extra"},
       "",
       "velcord: unexpected argument \"extra\" (see 'velcord help status')\n",
       2,
       false},
      {{"unshare", "1-1", "1-2"},
       "",
       "velcord: unexpected argument \"1-2\" (see 'velcord help unshare')\n",
       2,
       false},
      {{"share", "1-1", "--allow", "bob", "x"},
       "",
       "velcord: unexpected argument \"x\" (see 'velcord help share')\n",
       2,
       false},
      {{"version", "x"},
       "",
       "velcord: unexpected argument \"x\" (see 'velcord help version')\n",
       2,
       false},
      {{"status", "--dir", "/tmp"},
       "",
       "velcord: --dir goes before the command: velcord --dir DIR status ...\n",
       2,
       false},
      {{"daemon", "--dir=/tmp"},
       "",
       "velcord: --dir=/tmp goes before the command: velcord --dir DIR daemon ...\n",
       2,
       false},
      {{"web", "extra"}, "", "velcord: unknown web command \"extra\"\n", 1, false},
      {{"discover", "extra"},
       "",
       "velcord: unexpected argument \"extra\" (see 'velcord help discover')\n",
       2,
       false},
      // A wait that would overflow the clock ended at once.
      {{"discover", "--seconds", "10000000000"},
       "",
       "velcord: --seconds must be at most 86400 (a day)\n",
       1,
       false},
      {{"tui", "extra"},
       "",
       "velcord: unexpected argument \"extra\" (see 'velcord help tui')\n",
       2,
       false},
      // Pairing failures say which address and what to check.
      {{"pair", "127.0.0.1:99999", ownCode},
       "",
       "velcord: address 127.0.0.1:99999: port 99999 out of range 0 to 65535\n",
       1,
       false},
      {{"pair", self, ownCode},
       "",
       "velcord: " + self +
           " is this node itself: run 'velcord pair' on the other machine, with this machine's "
           "address and the code\n",
       1,
       false},
      {{"pair", nobody, "ABCD-EFGH-JKLM"},
       "",
       "velcord: nothing listens on " + nobody +
           ": is velcord running there? its port is shown by 'velcord status'\n",
       1,
       false},
      {{"pair", web.addr(), "ABCD-EFGH-JKLM"},
       "",
       "velcord: " + web.addr() +
           " does not answer as a velcord node (tls: wrong version number): another program "
           "listens there, or it is not the node's port; 'velcord status' on that machine shows "
           "the port\n",
       1,
       false},
      {{"pair", usbipHost, "ABCD-EFGH-JKLM"},
       "",
       "velcord: " + usbipHost + " does not answer as a velcord node (",
       1,
       false},
      {{"pair", silentAddr, "ABCD-EFGH-JKLM"},
       "",
       "velcord: " + silentAddr +
           " took the connection but did not finish the encrypted handshake within 20s: is that "
           "a velcord node? its port is shown by 'velcord status'\n",
       1,
       false},
      {{"pair", "no-such-host.invalid", "ABCD-EFGH-JKLM"},
       "",
       "velcord: cannot find the host no-such-host.invalid (check the name, or use its IP "
       "address): dial tcp no-such-host.invalid:3241: lookup",
       1,
       false},
      // What a user asks for does change the state.
      {{"paired-only", "off"}, "Paired only is off", "", 0, true},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    // Taken anew for each case, so a change is charged to the command that made it and not to an
    // earlier one.
    auto before = snapshot(dir);
    // The global option has to precede the command, as the misplaced --dir cases show.
    std::vector<std::string> argv = {velcordBin(), "--dir", dir};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status) << what << r.err;
    // Searching backwards from position 0 makes this a prefix test. An empty expectation therefore
    // accepts any output.
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << "\n" << r.out;
    // Needs a branch of its own, because a search for "" succeeds in any text and would let
    // unexpected errors through.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
    }
    // A case marked as changing must really change the directory; leaving it as it was fails the
    // test.
    if (c.changes) {
      EXPECT_NE(snapshot(dir), before) << what;
    } else {
      EXPECT_EQ(snapshot(dir), before) << what;
    }
  }
  // The self-pairing attempt left the code usable, and the refused second
  // daemon left the node running on its port.
  auto st = run({velcordBin(), "--dir", dir, "status"});
  // The newline pins the end of the address: without it, a port 4500 would also match 45001.
  EXPECT_NE(st.out.find("Listening:  " + self + "\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("pairing open until"), std::string::npos) << st.out;
  // None of the failed pairings may leave a peer behind.
  EXPECT_NE(st.out.find("\nPeers (0):\n"), std::string::npos) << st.out;
  EXPECT_TRUE(node.running());
}

// No daemon is started, so the directory has no ctl.sock and the command fails on that local
// socket. The host desk.lan is never contacted and need not exist.
TEST(FirstRun, PairWithThisMachinesDaemonDown) {
  TempDir t;
  auto r = run({velcordBin(), "--dir", t.path(), "pair", "desk.lan", "ABCD-EFGH-JKLM"});
  EXPECT_EQ(r.status, 1);
  // Compared whole, so an additional line on standard error fails the test too.
  EXPECT_EQ(r.err,
            "velcord: this machine's velcord daemon is not running, and pairing goes "
            "through it (start it first: velcord --dir " +
                t.path() + " daemon): dial unix " + t.path() +
                "/ctl.sock: connect: no such file or directory\n");
}

TEST(FirstRun, StateDirectoryHintForUsersWithoutRoot) {
  // Only root can switch to another user, which the run below does through setpriv.
  if (geteuid() != 0 || !testing::haveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir t;
  // With mode 0755 the other user can enter the directory but not write to it, so the failure
  // comes from creating "state" inside it and the message names that path.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  // Clearing the supplementary groups keeps the process from gaining access through a group that
  // root belongs to.
  auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", velcordBin(),
                "--dir", t.file("state"), "daemon", "--no-mdns"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("permission denied (the state directory " + t.file("state") +
                       " needs root: run the daemon with sudo, or give it a directory of your "
                       "own: velcord --dir ~/velcord-state daemon)\n"),
            std::string::npos)
      << r.err;
  // Administrator rights are the Windows form of this advice and must not be mentioned here.
  EXPECT_EQ(r.err.find("Administrator"), std::string::npos);
}

}  // namespace
}  // namespace vc
