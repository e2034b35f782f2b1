// Start-up of a node against a state directory someone else may have
// touched, and the process-wide settings of the running program.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "base/conn.h"
#include "base/file.h"
#include "paths/paths.h"
#include "proc.h"
#include "test_util.h"

namespace vc::testing {
namespace {

using namespace std::chrono_literals;

// An owner that is neither root nor the user running the tests. chown takes a bare number, so no
// account is needed. The expected messages spell it out as "uid 12345", so change them together.
constexpr uid_t kOther = 12345;

// A state directory as the node leaves it: config, key and certificate.
void fill(const std::string& dir) {
  ::mkdir(dir.c_str(), 0750);
  // The contents are placeholders: "key" and "crt" are no real key or certificate, and the
  // untouched set must still be accepted. What the cases vary is owner, mode and file type.
  writeText(dir + "/config.json", "{}\n");
  writeText(dir + "/node.key", "key\n");
  writeText(dir + "/node.crt", "crt\n");
  ::chmod((dir + "/config.json").c_str(), 0600);
  ::chmod((dir + "/node.key").c_str(), 0600);
  ::chmod((dir + "/node.crt").c_str(), 0644);
}

TEST(StateFiles, PlantedOrOpenFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir t;
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    // Matched as a substring, because the full message also holds the temporary directory's path.
    std::string want;  // empty: accepted
  } cases[] = {
      {"as the node left it", [](const std::string&) {}, ""},
      {"config of another user",
       [](const std::string& d) { ASSERT_EQ(::chown((d + "/config.json").c_str(), kOther, 0), 0); },
       "config.json is owned by uid 12345, not root or the owner of "},
      {"key of another user",
       [](const std::string& d) { ASSERT_EQ(::chown((d + "/node.key").c_str(), kOther, 0), 0); },
       "node.key is owned by uid 12345"},
      {"certificate of another user",
       [](const std::string& d) { ASSERT_EQ(::chown((d + "/node.crt").c_str(), kOther, 0), 0); },
       "node.crt is owned by uid 12345"},
      {"link of another user to our file",
       [](const std::string& d) {
         // The real file keeps its proper owner and only the link changes hands, since lchown does
         // not follow it. A check that looked through the link with stat would see a file of ours
         // and miss this.
         std::string cfg = d + "/config.json";
         ASSERT_EQ(::rename(cfg.c_str(), (d + "/real.json").c_str()), 0);
         ASSERT_EQ(::symlink("real.json", cfg.c_str()), 0);
         ASSERT_EQ(::lchown(cfg.c_str(), kOther, 0), 0);
       },
       "config.json is owned by uid 12345"},
      {"key readable by others",
       [](const std::string& d) { ::chmod((d + "/node.key").c_str(), 0644); },
       "node.key can be read or changed by other users (mode 0644); refusing to use it (chmod "
       "600 "},
      {"config that is a FIFO",
       [](const std::string& d) {
         ::unlink((d + "/config.json").c_str());
         // Owner and mode are those of a good config, so only the file type can cause the refusal.
         ASSERT_EQ(::mkfifo((d + "/config.json").c_str(), 0600), 0);
       },
       "config.json is not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh directory (s0, s1, ...), so the damage of one cannot show up in the
    // next.
    std::string dir = t.file("s" + std::to_string(n++));
    fill(dir);
    // A failed ASSERT inside spoil returns only from the lambda: the failure is recorded, but the
    // loop goes on with this case.
    c.spoil(dir);
    Error e = paths::checkStateFiles(dir);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
    } else {
      EXPECT_NE(e.text().find(c.want), std::string::npos) << c.name << ": " << e.text();
    }
    // Nothing was changed to make it fit.
    struct stat st;
    ASSERT_EQ(::stat((dir + "/node.key").c_str(), &st), 0);
    // The key is looked at in every case. Its mode stays 0600, except where the case itself set
    // 0644: the check must refuse such a key, not quietly tighten it.
    EXPECT_EQ(st.st_mode & 0777, std::string(c.name) == "key readable by others" ? 0644u : 0600u);
  }
}

TEST(StateFiles, SymlinkedDirectoryOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempDir t;
  std::string target = t.file("target"), link = t.file("state");
  // The umask cuts the mode given to mkdir (with 022, 0777 becomes 0755), so chmod sets it again.
  ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
  ::chmod(target.c_str(), 0777);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), kOther, 0), 0);
  Error e = paths::secureDir(link);
  EXPECT_EQ(e.text(), "state directory " + link +
                          " is a symbolic link owned by uid 12345, not root or this user; "
                          "refusing to follow it (delete it and start again)");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A chmod made through the link would show up here as a changed mode on the target.
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "the target was left alone";
  // A link of our own is followed.
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  ::chmod(target.c_str(), 0755);
  // The target had to become 0755 first: at 0777 it would be refused for being writable by
  // everyone, whoever owns the link.
  EXPECT_FALSE(paths::secureDir(link));
}

TEST(StateFiles, ADirectoryEveryoneWritesInIsNotTakenOver) {
  TempDir t;
  struct Case {
    mode_t mode;
    bool refused;
  };
  // As root `--dir /tmp` made /tmp 0750 and dropped its sticky bit.
  for (Case c : {Case{01777, true}, Case{0777, true}, Case{0703, true}, Case{01755, true},
                 Case{0755, false}, Case{0700, false}}) {
    std::string dir = t.file(strprintf("d%o", static_cast<unsigned>(c.mode)));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    Error e = paths::secureDir(dir);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    if (c.refused) {
      EXPECT_EQ(e.text(), "state directory " + dir +
                              " can be written by every user, like /tmp; refusing to take it "
                              "over (give the node a directory of its own, for example a new "
                              "folder inside it)");
      EXPECT_EQ(st.st_mode & 07777, c.mode) << "left as it was";
    } else {
      EXPECT_FALSE(e) << e.text();
      // Without root, group access only where the velcord group could be set.
      bool group = ::geteuid() == 0 || static_cast<int>(st.st_gid) == paths::velcordGroup();
      EXPECT_EQ(st.st_mode & 07777, group ? 0750u : 0700u);
    }
  }
}

// A node run by a user whose group others share (a common "users"
// group, a setgid parent) must not hand them its control socket: group
// access is for the velcord group alone.
TEST(StateFiles, ASharedGroupOfTheUserGetsNoAccess) {
  if (::geteuid() != 0 || !haveProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  constexpr gid_t kShared = 54321;
  auto as = [&](uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(kShared), "--clear-groups"});
    return args;
  };
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  std::string home = t.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, kShared), 0);
  std::string dir = home + "/state";
  Proc d(as(65534, {velcordBin(), "--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"}),
         t.file("d.log"));
  ASSERT_TRUE(waitUntil([&] { return d.log().find("msg=listening") != std::string::npos; }))
      << d.log();
  auto own = run(as(65534, {velcordBin(), "--dir", dir, "status"}));
  EXPECT_EQ(own.status, 0) << own.err;
  auto other = run(as(kOther, {velcordBin(), "--dir", dir, "paired-only", "off"}));
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_NE(other.err.find("permission denied"), std::string::npos) << other.err;
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(d.stop(), 0) << d.log();
}

TEST(StateFiles, ReadingAFifoDoesNotWait) {
  TempDir t;
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(t.file("f").c_str(), 0600), 0);
  auto r = readFile(t.file("f"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "open " + t.file("f") + ": not a regular file");
}

// The group is looked up in a child: a name service module loaded for a
// missing group (systemd's, with the libraries it pulls in) would stay in
// the node's memory for good.
TEST(Group, LookedUpWithoutLoadingNameServiceModules) {
  auto modules = [] {
    std::string maps = readText("/proc/self/maps");
    size_t n = 0;
    for (size_t at = 0; (at = maps.find("libnss_", at)) != std::string::npos; at++) n++;
    return n;
  };
  // First, while this process has made no lookup of its own.
  size_t before = modules();
  EXPECT_EQ(paths::groupId("no-such-group-here"), -1);
  EXPECT_EQ(modules(), before);
  for (const char* name : {"root", "daemon", "adm", "nogroup", "no-such-group-here"}) {
    SCOPED_TRACE(name);
    const group* g = ::getgrnam(name);
    EXPECT_EQ(paths::groupId(name), g ? static_cast<int>(g->gr_gid) : -1);
  }
}

// The real program: a FIFO config.json neither hangs start-up nor keeps
// the stop signal from ending it.
TEST(Startup, FifoConfigIsRefusedAtOnce) {
  TempDir t;
  std::string dir = t.file("state");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::mkfifo((dir + "/config.json").c_str(), 0600), 0);
  auto p =
      startProgram({velcordBin(), "--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"});
  auto r = p.wait(20s);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("config.json is not a regular file"), std::string::npos) << r.out;
}

// A node killed in the middle of a save leaves its temporary file behind;
// the next start removes those, and only those.
TEST(Startup, TemporariesOfAKilledSaveAreRemoved) {
  TempDir t;
  std::string dir = t.file("state");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // The names to be removed have exactly twelve hex digits after ".tmp". Of those kept, the first
  // has only ten digits, and the second has twelve characters that are not all hex.
  const std::string left[] = {".config.json.tmp0123456789ab", ".node.key.tmpabcdef012345",
                              ".node.crt.tmp00000000ffff"};
  const std::string kept[] = {".config.json.tmp0123456789", ".config.json.tmpnot-ours-123",
                              "notes.txt"};
  for (const auto& f : left) ASSERT_FALSE(writeFileAtomic(dir + "/" + f, "x", 0600));
  for (const auto& f : kept) ASSERT_FALSE(writeFileAtomic(dir + "/" + f, "x", 0600));
  auto p =
      startProgram({velcordBin(), "--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns"});
  // Once status succeeds the node is up, and the files are checked without further waiting, so the
  // clean-up has to be done by then.
  ASSERT_TRUE(waitUntil([&] { return run({velcordBin(), "--dir", dir, "status"}).status == 0; }));
  for (const auto& f : left) EXPECT_NE(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  for (const auto& f : kept) EXPECT_EQ(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  ::kill(p.pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(p.pid, &st, 0), p.pid);
}

// When the reader of standard error goes away, the next log line must not
// kill the node.
TEST(Startup, LostStandardErrorDoesNotKillTheNode) {
  TempDir t;
  std::string dir = t.file("state");
  auto p = startProgram(
      {velcordBin(), "--dir", dir, "daemon", "--listen", "127.0.0.1:0", "--no-mdns", "--debug"});
  // Output is collected over several reads, as the address may not be in the first one.
  std::string out;
  std::smatch m;
  ASSERT_TRUE(waitUntil([&] {
    char buf[4096];
    ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    return std::regex_search(out, m, std::regex("addr=(127\\.0\\.0\\.1:[0-9]+)"));
  })) << out;
  // The match points into out, so the address is copied; out is not appended to after the match.
  std::string addr = m[1];
  ::close(p.out);
  // Each of these connections makes the node log a line (at DEBUG).
  for (int i = 0; i < 3; ++i) {
    auto c = dialTcp(Context::background(), addr, 5s);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    (*c)->writeAll("not tls\n");
    (*c)->setReadDeadline(Clock::now() + 10s);
    // The read gives the node time to deal with this connection before the next one; its result
    // does not matter.
    char b;
    (*c)->read(&b, 1);
  }
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. Writing to a pipe without a reader
  // raises SIGPIPE, which by default kills the process, and the pid would come back here.
  EXPECT_EQ(::waitpid(p.pid, &st, WNOHANG), 0) << "the node ended, status " << st;
  auto status = run({velcordBin(), "--dir", dir, "status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  ::kill(p.pid, SIGTERM);
  ASSERT_EQ(::waitpid(p.pid, &st, 0), p.pid);
  // False if a signal killed the process, so SIGTERM must lead to an orderly exit.
  EXPECT_TRUE(WIFEXITED(st)) << "status " << st;
  EXPECT_FALSE(::access((dir + "/ctl.sock").c_str(), F_OK) == 0) << "ctl.sock was removed";
}

// Started with a low soft limit of open files, the node raises it to the
// hard limit.
TEST(Startup, OpenFileLimitIsRaised) {
  TempDir t;
  std::string dir = t.file("state");
  // -S lowers only the soft limit and leaves the hard one to be raised to. Because of exec the
  // node takes over the shell's pid, so p.pid serves for both /proc and the signal.
  auto p = startProgram({"/bin/sh", "-c",
                         "ulimit -Sn 256 && exec " + velcordBin() + " --dir " + dir +
                             " daemon --listen 127.0.0.1:0 --no-mdns"});
  std::string limits;
  std::smatch m;
  // The first number is the soft limit, the second the hard one.
  const std::regex line("Max open files +([0-9]+) +([0-9]+)");
  ASSERT_TRUE(waitUntil([&] {
    limits = readText("/proc/" + std::to_string(p.pid) + "/limits");
    // The limits can be read before the node has raised them, so the control socket must exist too
    // before they count.
    return std::regex_search(limits, m, line) && ::access((dir + "/ctl.sock").c_str(), F_OK) == 0;
  })) << limits;
  EXPECT_EQ(m[1].str(), m[2].str()) << limits;
  // Needs a hard limit above 256 where the tests run; at exactly 256 this fails even though both
  // limits are equal.
  EXPECT_NE(m[1].str(), "256");
  ::kill(p.pid, SIGTERM);
  auto r = p.wait(20s);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace vc::testing
