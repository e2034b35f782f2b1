// The velcord program as users run it: entry, usage, exit statuses, the
// daemon's start-up checks and its lifecycle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/conn.h"
#include "cmd/commands.h"
#include "cmd/usage.h"
#include "paths/paths.h"
#include "test_util.h"
#include "ui/web.h"

namespace vc {
namespace {

using namespace std::chrono_literals;
using testing::Proc;
using testing::readText;
using testing::run;
using testing::snapshot;
using testing::TempDir;
using testing::velcordBin;
using testing::waitUntil;
using testing::writeText;

// Puts the program's path in front of the arguments, so a test lists just what a user types after
// velcord. args is taken by value, so the insert works on a copy and case tables stay reusable.
// cmd({}) gives the bare program.
std::vector<std::string> cmd(std::vector<std::string> args) {
  args.insert(args.begin(), velcordBin());
  return args;
}

// Runs each row as a process of its own and compares status, stdout and stderr whole. The rows pin
// where text goes: a bare run exits 2 with the usage on stderr, while help that was asked for
// exits 0 with the same usage on stdout.
TEST(Cli, EntryWordsAndStatuses) {
  // The function cmd above does not hide the namespace cmd: a name in front of :: is looked up
  // among namespaces and types, not functions.
  const std::string& usage = cmd::usageText();
  // Written out as a literal, so a new version number has to be changed here and in the version=
  // check of the lifecycle test.
  const std::string version = "velcord 0.2.1\n";
  // Rows are aggregates, so the member order is the order of values in each row. An unknown
  // command word exits 1, but an unknown word after help exits 2. A near miss such as "stauts"
  // gets a suggestion and "xy" gets none. The version rows with --dir name a directory that need
  // not exist.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, version, ""},
      {{"-v"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"--dir", "/nonexistent/x", "version"}, 0, version, ""},
      {{"--dir=/nonexistent/x", "--version"}, 0, version, ""},
      {{"frobnicate"}, 1, "", "velcord: unknown command \"frobnicate\" (try 'velcord help')\n"},
      {{"Status"},
       1,
       "",
       "velcord: unknown command \"Status\" (try 'velcord help')\ndid you mean 'velcord "
       "status'?\n"},
      {{"stauts"},
       1,
       "",
       "velcord: unknown command \"stauts\" (try 'velcord help')\ndid you mean 'velcord "
       "status'?\n"},
      {{"pari"},
       1,
       "",
       "velcord: unknown command \"pari\" (try 'velcord help')\ndid you mean 'velcord pair'?\n"},
      {{"atach", "pi", "1-2"},
       1,
       "",
       "velcord: unknown command \"atach\" (try 'velcord help')\ndid you mean 'velcord "
       "attach'?\n"},
      {{"help", "unshar"},
       2,
       "",
       "velcord: unknown command \"unshar\" (try 'velcord help')\ndid you mean 'velcord "
       "unshare'?\n"},
      {{"xy"}, 1, "", "velcord: unknown command \"xy\" (try 'velcord help')\n"},
  };
  for (const auto& c : cases) {
    auto r = run(cmd(c.args));
    // The first row has no arguments, so c.args[0] would read past the end of an empty vector.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // Option errors before the command word: complaint and usage, status 2.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-help"}, std::vector<std::string>{"--bogus", "status"},
        std::vector<std::string>{"--dir"}}) {
    // A lone "--dir" is here because its value is missing. These exit 2, unlike an unknown command
    // word, which exits 1.
    auto r = run(cmd(args));
    EXPECT_EQ(r.status, 2) << args[0];
    // Searched for rather than compared, since the complaint comes with the usage and its wording
    // is not pinned.
    EXPECT_NE(r.err.find(usage), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  // Output that could not be written is a failure, whatever the command.
  for (const char* redirect : {" >/dev/full", " >&-"}) {
    // The shell sets up stdout before the program starts, and exec replaces the shell, so the
    // status is velcord's own. /dev/full opens normally but fails writes with ENOSPC, while >&-
    // leaves descriptor 1 closed. Both have to end in the same message.
    auto r = run({"/bin/sh", "-c", "exec " + velcordBin() + " version" + redirect});
    EXPECT_EQ(r.status, 1) << redirect;
    EXPECT_EQ(r.err, "velcord: cannot write to standard output\n") << redirect;
  }
}

// Makes a valid state directory with one short daemon run, then starts the daemon with one bad set
// of options after another. Each start has to exit 1 with the exact message and leave the
// directory equal to the snapshot.
TEST(Cli, DaemonRefusesBadInputAndChangesNothing) {
  TempDir t;
  std::string dir = t.file("state");
  // A valid state directory to start from.
  {
    // Port 0 lets the kernel pick a free port, so the test does not depend on a fixed one.
    Proc d(cmd({"--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns", "--name", "n1"}),
           t.file("first.log"));
    ASSERT_TRUE(waitUntil([&] { return access((dir + "/ctl.sock").c_str(), F_OK) == 0; }))
        << d.log();
    // The daemon has to be down before the snapshot below: while it runs, its control socket is in
    // the directory, and stopping removes it.
    ASSERT_EQ(d.stop(), 0) << d.log();
  }
  // err is the whole of stderr. The numbers 19, 901 and 100001 sit one step outside their ranges,
  // so an off-by-one in a bound shows up. "On" and "ON" show that these option values are matched
  // by case.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--name", "-x"}, "velcord: invalid node name \"-x\"\n"},
      {{"--name", "a b"}, "velcord: invalid node name \"a b\"\n"},
      {{"--link-timeout", "19"}, "velcord: --link-timeout 19 out of range 20 to 900 seconds\n"},
      {{"--link-timeout", "901"}, "velcord: --link-timeout 901 out of range 20 to 900 seconds\n"},
      {{"--link-timeout", "901", "--listen", ":9999"},
       "velcord: --link-timeout 901 out of range 20 to 900 seconds\n"},
      {{"--max-waiting", "-1"}, "velcord: --max-waiting -1 out of range 1 to 100000\n"},
      {{"--max-waiting", "100001"}, "velcord: --max-waiting 100001 out of range 1 to 100000\n"},
      {{"--paired-only", "On"}, "velcord: --paired-only must be on or off\n"},
      {{"--web-login", "maybe"}, "velcord: --web-login must be on, off or auto\n"},
      {{"--web-tls", "ON"}, "velcord: --web-tls must be on, off or auto\n"},
      {{"--web-cert", "c.pem"}, "velcord: --web-cert and --web-key go together\n"},
      {{"--web-key", "k.pem"}, "velcord: --web-cert and --web-key go together\n"},
  };
  // One snapshot serves the whole loop, because no row may change anything. If one does, the rows
  // after it fail as well, so look at the first failure.
  auto before = snapshot(dir);
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dir", dir, "daemon"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(cmd(args));
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(snapshot(dir), before) << c.args[0];
  }
  // Option checks come before the state directory is touched.
  auto r = run(cmd({"--dir", t.file("never"), "daemon", "--web-cert", "x"}));
  EXPECT_EQ(r.status, 1);
  // access returns 0 when the path exists, so a nonzero result means the refused start did not
  // create the directory.
  EXPECT_NE(access(t.file("never").c_str(), F_OK), 0);
}

// Every row gets a fresh state directory that a first daemon run made valid, and then damages it
// in one way. The next start has to fail with the exact message and leave the damage as it found
// it, not repair or overwrite it.
TEST(Cli, DaemonRefusesBadState) {
  struct Case {
    std::string name;
    // Both members are functions of the directory, because its path is not known until the loop
    // makes the TempDir, long after the table is built.
    std::function<void(const std::string& dir)> spoil;
    std::function<std::string(const std::string& dir)> err;
  } cases[] = {
      {"invalid config",
       [](const std::string& d) { writeText(d + "/config.json", "{\"name\": 5}"); },
       [](const std::string& d) {
         return "velcord: " + d +
                "/config.json: json: cannot unmarshal number into field name of type string\n";
       }},
      {"truncated config", [](const std::string& d) { writeText(d + "/config.json", "{\"na"); },
       [](const std::string& d) { return "velcord: " + d + "/config.json: unexpected EOF\n"; }},
      {"unreadable config",
       [](const std::string& d) {
         unlink((d + "/config.json").c_str());
         // A directory in place of the file makes the read itself fail, for root too, which
         // removing permission bits would not do. ASSERT_EQ returns from this lambda alone, so
         // after a failed mkdir the loop body still goes on.
         ASSERT_EQ(mkdir((d + "/config.json").c_str(), 0700), 0);
       },
       [](const std::string& d) {
         return "velcord: read " + d + "/config.json: is a directory\n";
       }},
      {"bad saved name",
       [](const std::string& d) { writeText(d + "/config.json", R"({"name":"_x"})"); },
       [](const std::string& d) {
         return "velcord: " + d + "/config.json: invalid node name \"_x\"\n";
       }},
      {"missing certificate", [](const std::string& d) { unlink((d + "/node.crt").c_str()); },
       [](const std::string& d) {
         return "velcord: load node identity: open " + d + "/node.crt: no such file or directory\n";
       }},
      {"foreign owner", [](const std::string& d) { ASSERT_EQ(chown(d.c_str(), 12345, -1), 0); },
       [](const std::string& d) {
         // The -1 in the chown keeps the group as it is, so the owner is the one thing that
         // differs, and the message names that uid.
         return "velcord: state directory " + d +
                " is owned by uid 12345, not root or this user; refusing to use it (delete it "
                "and start again)\n";
       }},
  };
  for (const auto& c : cases) {
    // Giving a directory to another uid needs root. Other users skip this row and still run the
    // rest.
    if (c.name == "foreign owner" && geteuid() != 0) continue;  // needs chown
    TempDir t;
    std::string dir = t.file("state");
    {
      Proc d(cmd({"--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"}),
             t.file("first.log"));
      ASSERT_TRUE(waitUntil([&] { return access((dir + "/ctl.sock").c_str(), F_OK) == 0; }));
      ASSERT_EQ(d.stop(), 0);
    }
    // Spoiling waits until the daemon has stopped, so the daemon cannot write over the damage. The
    // snapshot comes after it, as the damaged state is what the refused start must preserve.
    c.spoil(dir);
    auto before = snapshot(dir);
    auto r = run(cmd({"--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"}));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err(dir)) << c.name;
    EXPECT_EQ(snapshot(dir), before) << c.name;
  }
}

// Two runs share one state directory. The first sets options and is checked for socket, modes and
// log, config.json is read in between, and the second run shows that the saved name wins over a
// new --name.
TEST(Cli, DaemonLifecycleAndSavedOptions) {
  TempDir t;
  std::string dir = t.file("state");
  std::string sock = dir + "/ctl.sock";
  {
    // The tool-driven backends without their tools: both notes are logged.
    Proc d(cmd({"--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--name", "Build-1",
                "--link-timeout", "20", "--paired-only", "yes", "--no-mdns"}),
           t.file("1.log"), {"VELCORD_BACKEND=usbipd-win", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(waitUntil([&] { return d.log().find("msg=listening") != std::string::npos; }))
        << d.log();
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits. Connecting to a unix socket on Linux needs write
    // permission, so 0660 admits the owner and the group and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Without root, group access only where the velcord group could be set.
    bool group = geteuid() == 0 || static_cast<int>(st.st_gid) == paths::velcordGroup();
    EXPECT_EQ(st.st_mode & 0777, group ? 0750u : 0700u);
    std::string log = d.log();
    // The pattern ends before the closing quote of why, so the advice that follows in the log may
    // change freely.
    EXPECT_NE(log.find("level=WARN msg=\"sharing local devices is not available now\" "
                       "why=\"Sharing needs usbipd-win, which is not installed."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("level=WARN msg=\"attaching remote devices is not available now\" "
                       "why=\"Using devices from other machines needs usbip-win2, which is not "
                       "installed."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("name=Build-1"), std::string::npos) << log;
    EXPECT_NE(log.find("version=0.2.1 paired_only=true"), std::string::npos) << log;
    // A second node on the same state directory is refused, not let in.
    auto second = run(cmd({"--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"}));
    EXPECT_EQ(second.status, 1);
    // The first daemon is still running at this point, and that is what the second one has to
    // notice.
    EXPECT_NE(second.err.find("another velcord daemon is running"), std::string::npos)
        << second.err;
    // The socket check has to follow the stop, since the file is there as long as the daemon runs.
    EXPECT_EQ(d.stop(SIGTERM), 0) << d.log();
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "socket must be removed";
    EXPECT_NE(d.log().find("level=INFO msg=stopped why=SIGTERM\n"), std::string::npos) << d.log();
  }
  // The options come back as JSON values: "yes" was saved as true and the timeout as the number
  // 20.
  std::string cfg = readText(dir + "/config.json");
  EXPECT_NE(cfg.find("\"name\": \"Build-1\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"link_timeout\": 20"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"paired_only\": true"), std::string::npos) << cfg;
  {
    // A later --name does not rename; SIGINT stops as cleanly.
    Proc d(cmd({"--dir", dir, "daemon", "--name", "other", "--no-mdns"}), t.file("2.log"));
    ASSERT_TRUE(waitUntil([&] { return d.log().find("msg=listening") != std::string::npos; }))
        << d.log();
    EXPECT_NE(d.log().find("name=Build-1"), std::string::npos);
    // Quotes inside a quoted log value are written with a backslash, which is why the pattern
    // holds \\\" around name.
    EXPECT_NE(d.log().find("level=WARN msg=\"this node already has a name, --name is ignored (to "
                           "rename it, stop the node and change \\\"name\\\" in config.json)\" "
                           "name=Build-1 ignored=other"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(d.stop(SIGINT), 0) << d.log();
    EXPECT_NE(d.log().find("level=INFO msg=stopped why=SIGINT\n"), std::string::npos) << d.log();
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
  }
}

TEST(Cli, DaemonReplacesEd25519KeyWithWarning) {
  TempDir t;
  std::string dir = t.file("state");
  // openssl does not create directories, so this one is made by hand, open to its owner alone.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The && stops at the first failure, so gen.status covers both the key and the certificate made
  // from it.
  auto gen = testing::sh("openssl genpkey -algorithm ed25519 -out " + dir +
                         "/node.key && openssl req -new -x509 -key " + dir +
                         "/node.key -subj /CN=old -days 1 -out " + dir + "/node.crt");
  ASSERT_EQ(gen.status, 0) << gen.err;
  Proc d(cmd({"--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"}), t.file("d.log"));
  ASSERT_TRUE(waitUntil([&] { return d.log().find("msg=listening") != std::string::npos; }))
      << d.log();
  // The pattern stops at fingerprint= because the replacement key, and so its fingerprint, differs
  // from run to run.
  EXPECT_NE(d.log().find("level=WARN msg=\"replaced this node's old Ed25519 key with an ECDSA "
                         "P-256 key; peers must pair with it again (old key kept as "
                         "node.key.old)\" fingerprint="),
            std::string::npos)
      << d.log();
  EXPECT_EQ(access((dir + "/node.key.old").c_str(), F_OK), 0);
  EXPECT_EQ(d.stop(), 0);
}

TEST(Cli, ListenFailureIsLoggedAndReturned) {
  TempDir t;
  // Holds a port for the whole test. If busy were released before the run, the daemon could bind
  // the address and would not fail.
  auto busy = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  // The listener asked for port 0, so the real port has to be read back before the daemon can be
  // given the same address.
  std::string addr = (*busy)->addr();
  auto r = run(cmd({"--dir", t.file("s"), "daemon", "--listen", addr, "--no-mdns"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=ERROR msg=\"daemon stopped\" err=\"listen " + addr + ": bind: "),
            std::string::npos)
      << r.err;
  // The same failure is expected three times on stderr: as an error log line, as the reason in the
  // stopped line, and as the program's own last complaint.
  EXPECT_NE(r.err.find("velcord: listen " + addr + ": bind: address already in use\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("level=INFO msg=stopped why=error err=\"listen " + addr), std::string::npos)
      << r.err;
  EXPECT_NE(access((t.file("s") + "/ctl.sock").c_str(), F_OK), 0);
}

// Calls the helpers directly, with no process started, one table for each.
TEST(Cli, StartupHelpers) {
  struct {
    int t;
    Duration idle, interval;
    int count;
  } timing[] = {
      {20, 10s, 5s, 2},    {25, 12500ms, 6250ms, 2}, {30, 20s, 10s, 1},
      {120, 20s, 10s, 10}, {900, 20s, 10s, 88},
  };
  for (const auto& c : timing) {
    LinkTiming lt = deriveLinkTiming(c.t);
    EXPECT_EQ(lt.linkTimeout, std::chrono::seconds(c.t));
    EXPECT_EQ(lt.idle, c.idle) << c.t;
    EXPECT_EQ(lt.interval, c.interval) << c.t;
    EXPECT_EQ(lt.count, c.count) << c.t;
    // The three parts have to add up to the timeout exactly. For 25 that is 12.5s + 2 x 6.25s, and
    // for 900 it is 20s + 88 x 10s.
    EXPECT_EQ(lt.idle + lt.interval * lt.count, std::chrono::seconds(c.t));
  }
  // A host name is cut at the dot and put in lower case, so "Build-PC.office" gives "build-pc". A
  // name that is empty or not valid as a node name falls back to "node".
  struct {
    std::string host, want;
  } names[] = {{"Build-PC.office", "build-pc"}, {"_x", "node"}, {"", "node"}, {"laptop", "laptop"}};
  for (const auto& c : names) EXPECT_EQ(cmd::defaultNameFor(c.host), c.want) << c.host;
  // An empty address means port 3241. An address that cannot be parsed gives 0, the same as ":0",
  // so a caller cannot tell the two apart.
  struct {
    std::string addr;
    int port;
  } ports[] = {{"", 3241},  {":3241", 3241}, {"0.0.0.0:4000", 4000}, {":0", 0},
               {":abc", 0}, {"nope", 0},     {"[::1]:5000", 5000}};
  for (const auto& c : ports) EXPECT_EQ(cmd::listenPort(c.addr), c.port) << c.addr;
  struct {
    std::vector<std::string> allow;
    bool want;
  } ingress[] = {{{"172.30.32.2"}, true},         {{" 172.30.33.255 ", ""}, true},
                 {{"172.30.32.2", "any"}, false}, {{"172.30.32.2", "10.0.0.1"}, false},
                 {{"172.30.34.1"}, false},        {{""}, false},
                 {{"172.30.32.0/23"}, false},     {{"::ffff:172.30.32.2"}, true}};
  // No row has an empty list, so allow[0] exists for the label.
  for (const auto& c : ingress) EXPECT_EQ(ui::IngressOnly(c.allow), c.want) << c.allow[0];
}

}  // namespace
}  // namespace vc
