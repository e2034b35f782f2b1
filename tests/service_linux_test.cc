// `velcord service`: the unit it writes and the systemctl calls it makes,
// with the unit directory and systemctl pointed at a temporary folder, and
// systemd's own checker on the result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/service.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::readText;
using testing::run;
using testing::TempDir;
using testing::velcordBin;
using testing::writeText;

const std::string kShow = "show --property=FragmentPath --value velcord.service\n";

const std::string kHeader =
    "# Written by 'velcord service install'; 'velcord service uninstall' removes it.\n";

// A systemctl stand-in that records its arguments, one call a line, and
// fails a call whose first word has a fail-WORD file beside it. `show`
// prints what packaged() set, as systemd names the unit file it loads.
class FakeSystemd {
 public:
  FakeSystemd() {
    std::filesystem::create_directory(units());
    writeText(systemctl(),
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "if [ -f \"$d/fail-$1\" ]; then\n"
              "  echo \"Failed to $1 velcord.service: Unit velcord.service not loaded.\" >&2\n"
              "  exit 1\n"
              "fi\n"
              "if [ \"$1\" = show ] && [ -f \"$d/loaded\" ]; then cat \"$d/loaded\"; fi\n");
    ::chmod(systemctl().c_str(), 0755);
  }
  std::string units() const { return tmp_.file("units"); }
  std::string unitFile() const { return tmp_.file("units/velcord.service"); }
  std::string systemctl() const { return tmp_.file("systemctl"); }
  void failOn(const std::string& word) { writeText(tmp_.file("fail-" + word), ""); }
  // A unit of the same name that systemd finds elsewhere (the package's).
  void packaged(const std::string& output) { writeText(tmp_.file("loaded"), output); }
  // The calls since the last look.
  std::string takeCalls() {
    std::string path = tmp_.file("calls");
    if (!std::filesystem::exists(path)) return "";
    std::string c = readText(path);
    std::filesystem::remove(path);
    return c;
  }
  testing::RunResult velcord(std::vector<std::string> args, const std::string& cwd = "/") {
    args.insert(args.begin(), {"/usr/bin/env", "-C", cwd, velcordBin()});
    return run(args, {},
               {"VELCORD_SYSTEMD_UNIT_DIR=" + units(), "VELCORD_SYSTEMCTL=" + systemctl()});
  }

 private:
  TempDir tmp_;
};

std::string execLine(const std::string& unit) {
  size_t b = unit.find("\nExecStart=");
  if (b == std::string::npos) return "";
  b += 1;
  return unit.substr(b, unit.find('\n', b) - b);
}

std::string self() {
  return std::filesystem::canonical(velcordBin()).string();
}

bool isRoot() {
  return ::geteuid() == 0;
}

// A certificate and its key at each pair of paths (any names: the files
// are made elsewhere and copied), as install now loads them.
void writeCertPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ASSERT_TRUE(testing::haveProgram("openssl"));
  TempDir made;
  auto r = testing::sh(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=node.test -keyout " +
      made.file("k") + " -out " + made.file("c") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& [cert, key] : pairs) {
    for (const auto& p : {cert, key})
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::copy_file(made.file("c"), cert);
    std::filesystem::copy_file(made.file("k"), key);
  }
}

TEST(Service, ExecStartQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string exec;
  } cases[] = {
      {{}, "ExecStart=/usr/bin/velcord daemon"},
      {{"--web", ":8443", "--web-allow", "any"},
       "ExecStart=/usr/bin/velcord daemon --web :8443 --web-allow any"},
      {{"--web-allow=10.0.0.0/8,192.168.1.7"},
       "ExecStart=/usr/bin/velcord daemon --web-allow=10.0.0.0/8,192.168.1.7"},
      {{"--name", "my node"}, "ExecStart=/usr/bin/velcord daemon --name \"my node\""},
      {{"--web-cert", "/etc/a \"b\".pem"},
       "ExecStart=/usr/bin/velcord daemon --web-cert \"/etc/a \\\"b\\\".pem\""},
      // Specifiers and variables would otherwise be expanded by systemd.
      {{"--name", "50%", "--web-key", "$HOME/k;x"},
       "ExecStart=/usr/bin/velcord daemon --name \"50%%\" --web-key \"$$HOME/k;x\""},
      {{"a\\b", "", "x\ny\tz\x01", "it's", ";"},
       "ExecStart=/usr/bin/velcord daemon \"a\\\\b\" \"\" \"x\\ny\\tz\\x01\" \"it's\" \";\""},
      // systemd ignores a setting that is not UTF-8; valid UTF-8 stays as it is.
      {{"/etc/caf\xe9.pem", "caf\xc3\xa9", "\xc3", "\xe2\x82"},
       "ExecStart=/usr/bin/velcord daemon \"/etc/caf\\xe9.pem\" \"caf\xc3\xa9\" \"\\xc3\" "
       "\"\\xe2\\x82\""},
  };
  for (const auto& c : cases) {
    auto unit = cmd::serviceUnit("/usr/bin/velcord", c.args, "");
    ASSERT_TRUE(unit) << unit.error().text();
    EXPECT_EQ(execLine(*unit), c.exec);
  }
  auto spaced = cmd::serviceUnit("/opt/my tools/velcord", {}, "");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(execLine(*spaced), "ExecStart=\"/opt/my tools/velcord\" daemon");

  // A state directory of its own is named before the command and made
  // writable in place of /var/lib/velcord.
  auto dir = cmd::serviceUnit("/usr/bin/velcord", {"--debug"}, "/srv/velcord-2");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(execLine(*dir), "ExecStart=/usr/bin/velcord --dir /srv/velcord-2 daemon --debug");
  EXPECT_NE(dir->find("\nReadWritePaths=/srv/velcord-2\nNoNewPrivileges=yes\n"), std::string::npos);
  EXPECT_EQ(dir->find("StateDirectory"), std::string::npos);
  EXPECT_NE(dir->find("\nProtectHome=yes\n"), std::string::npos);
  // Every file the service reads stays visible to it.
  struct Sandbox {
    std::string program, dir;
    std::vector<std::string> args;
    std::string settings;
  } boxes[] = {
      {"/usr/bin/velcord", "", {}, "ProtectHome=yes\nPrivateTmp=yes\n"},
      {"/home/ann/bin/velcord", "/home/ann/vc", {}, "ProtectHome=read-only\nPrivateTmp=yes\n"},
      {"/usr/bin/velcord",
       "",
       {"--web-cert", "/root/c.pem", "--web-key", "/etc/k.pem"},
       "ProtectHome=read-only\nPrivateTmp=yes\n"},
      {"/usr/bin/velcord",
       "",
       {"-web-cert=/etc/c.pem", "--web-key=/run/user/0/k.pem"},
       "ProtectHome=read-only\nPrivateTmp=yes\n"},
      {"/usr/bin/velcord",
       "",
       {"--web-cert", "/tmp/c.pem", "--web-key", "/etc/k.pem"},
       "ProtectHome=yes\n"},
      {"/usr/bin/velcord", "", {"--web-key", "/var/tmp/k.pem"}, "ProtectHome=yes\n"},
      {"/usr/bin/velcord", "/tmp/node", {}, "ProtectHome=yes\n"},
      // Only the options' values count: a node named after a path is no file.
      {"/usr/bin/velcord",
       "",
       {"--name", "/tmp/x", "--", "--web-cert", "/tmp/c"},
       "ProtectHome=yes\nPrivateTmp=yes\n"},
  };
  for (const auto& b : boxes) {
    auto unit = cmd::serviceUnit(b.program, b.args, b.dir);
    ASSERT_TRUE(unit) << unit.error().text();
    EXPECT_NE(unit->find("\nProtectSystem=strict\n" + b.settings + "\n[Install]"),
              std::string::npos)
        << b.program << " " << b.dir << "\n"
        << *unit;
  }
  auto bad = cmd::serviceUnit("/usr/bin/velcord", {}, "/srv/my state");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "state directory \"/srv/my state\" cannot be named in a systemd unit (use an "
            "absolute path of letters, digits and /._-)");
}

// The unit that the package installs is the one the command writes.
TEST(Service, PackagedUnitMatches) {
  std::string tmpl =
      readText(std::string(VELCORD_SOURCE_DIR) + "/packaging/linux/velcord.service.in");
  std::string key = "@VELCORD_PROGRAM@";
  for (int i = 0; i < 2; ++i) {
    size_t at = tmpl.find(key);
    ASSERT_NE(at, std::string::npos);
    tmpl.replace(at, key.size(), "/usr/bin/velcord");
  }
  auto unit = cmd::serviceUnit("/usr/bin/velcord", {}, "");
  ASSERT_TRUE(unit);
  EXPECT_EQ(tmpl, *unit);
}

TEST(Service, InstallStartStopUninstall) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  FakeSystemd sd;
  TempDir files;
  const std::string base = std::filesystem::canonical(files.path()).string();
  const std::string cert = base + "/my certs/50% \"off\".pem", key = base + "/k.pem";
  writeCertPairs({{cert, key}});
  // A state directory with the default password, as after a first install.
  TempDir state;
  auto r = sd.velcord({"--dir", state.path(), "service", "install", "--web", ":8443", "--web-allow",
                       "any", "--web-cert", cert, "--web-key", key});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed service velcord for " + self() + "\n");
  EXPECT_EQ(r.err, "The web page's password is the default one: set one with 'velcord --dir " +
                       state.path() + " web set-password'\n");
  EXPECT_EQ(sd.takeCalls(), "daemon-reload\nenable velcord.service\nrestart velcord.service\n");
  std::string unit = readText(sd.unitFile());
  // The test program and files stand in for installed ones: where they lie
  // decides how much of the system the unit may see.
  std::string protect = "ProtectHome=yes\nPrivateTmp=yes\n";
  for (const std::string& path : {self(), base, state.path()}) {
    for (const char* h : {"/home/", "/root/", "/run/user/"})
      if (path.starts_with(h)) protect = "ProtectHome=read-only\nPrivateTmp=yes\n";
  }
  for (const std::string& path : {self(), base, state.path()}) {
    for (const char* t : {"/tmp/", "/var/tmp/"})
      if (path.starts_with(t)) protect = protect.substr(0, protect.find("PrivateTmp"));
  }
  EXPECT_EQ(unit,
            kHeader +
                "[Unit]\n"
                "Description=velcord: shares USB devices with paired machines over an encrypted "
                "tunnel\n"
                "Documentation=man:velcord(1)\n"
                "After=network-online.target\n"
                "Wants=network-online.target\n"
                "# Skipped, not restarted for ever, once the program has been removed.\n"
                "ConditionFileIsExecutable=" +
                self() +
                "\n"
                "# The restart delay alone limits the rate: a node keeps coming back.\n"
                "StartLimitIntervalSec=0\n"
                "\n"
                "[Service]\n"
                "ExecStart=" +
                self() + " --dir " + state.path() +
                " daemon --web :8443 --web-allow any --web-cert \"" + base +
                "/my certs/50%% \\\"off\\\".pem\" --web-key " + key +
                "\n"
                "Restart=on-failure\n"
                "RestartSec=5\n"
                "# The node gives exported devices back within 10 seconds of a stop.\n"
                "TimeoutStopSec=20\n"
                "# Ended sessions' thread stacks go back to the system, not to glibc's cache.\n"
                "Environment=GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0\n"
                "ReadWritePaths=" +
                state.path() +
                "\n"
                "NoNewPrivileges=yes\n"
                "ProtectSystem=strict\n" +
                protect +
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(::stat(sd.unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A second install changes nothing and says why.
  r = sd.velcord({"service", "install", "--debug"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velcord: service velcord already exists (" + sd.unitFile() + ")\n");
  EXPECT_EQ(sd.takeCalls(), "");
  EXPECT_EQ(readText(sd.unitFile()), unit);

  for (const char* word : {"stop", "start"}) {
    r = sd.velcord({"service", word});
    EXPECT_EQ(r.status, 0) << word << ": " << r.err;
    EXPECT_EQ(r.out + r.err, "") << word;
    EXPECT_EQ(sd.takeCalls(), std::string(word) + " velcord.service\n");
  }

  // Stopping is best effort: a unit that will not stop is still removed.
  sd.failOn("stop");
  r = sd.velcord({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sd.takeCalls(),
            "stop velcord.service\ndisable velcord.service\ndaemon-reload\n" + kShow);
  EXPECT_FALSE(std::filesystem::exists(sd.unitFile()));

  r = sd.velcord({"service", "uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velcord: service velcord is not installed (no " + sd.unitFile() + ")\n");
  EXPECT_EQ(sd.takeCalls(), kShow);

  // systemd's own refusal reaches the user with the call that failed.
  r = sd.velcord({"service", "stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "velcord: systemctl stop velcord.service: exit status 1: Failed to stop "
            "velcord.service: Unit velcord.service not loaded.\n");
}

TEST(Service, FailuresLeaveAStateToRetryFrom) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  FakeSystemd sd;
  // A unit that fails to start stays installed, as with any start failure.
  sd.failOn("restart");
  auto r = sd.velcord({"service", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Installed service velcord for " + self() + "\n");
  EXPECT_EQ(r.err,
            "velcord: systemctl restart velcord.service: exit status 1: Failed to restart "
            "velcord.service: Unit velcord.service not loaded.\n");
  EXPECT_TRUE(std::filesystem::exists(sd.unitFile()));
  EXPECT_EQ(sd.takeCalls(), "daemon-reload\nenable velcord.service\nrestart velcord.service\n");

  // A unit that cannot be disabled is kept, so uninstall can be tried again.
  sd.failOn("disable");
  r = sd.velcord({"service", "uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("systemctl disable velcord.service: exit status 1"), std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(sd.unitFile()));

  // --dir names the state directory in the unit and creates it, since the
  // service may only write to a directory that exists.
  TempDir state;
  std::string dir = state.file("node");
  FakeSystemd sd2;
  r = sd2.velcord({"--dir", dir, "service", "install", "--no-mdns"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string unit = readText(sd2.unitFile());
  EXPECT_EQ(execLine(unit), "ExecStart=" + self() + " --dir " + dir + " daemon --no-mdns");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// install takes the place of a packaged unit of the same name; uninstall
// gives the service back to it, and leaves the packaged unit itself alone.
TEST(Service, UninstallGivesBackThePackagedUnit) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  FakeSystemd sd;
  const std::string packaged = "/usr/lib/systemd/system/velcord.service";
  auto r = sd.velcord({"service", "install", "--web", ":8443"});
  ASSERT_EQ(r.status, 0) << r.err;
  sd.takeCalls();
  // systemctl's warnings share its output.
  sd.packaged("Warning: velcord.service changed on disk.\n" + packaged + "\n");
  r = sd.velcord({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Service velcord runs again from " + packaged + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sd.takeCalls(), "stop velcord.service\ndisable velcord.service\ndaemon-reload\n" +
                                kShow + "enable velcord.service\nrestart velcord.service\n");
  EXPECT_FALSE(std::filesystem::exists(sd.unitFile()));

  r = sd.velcord({"service", "uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velcord: service velcord runs from " + packaged +
                       ", which 'velcord service install' did not write; uninstall removes only "
                       "a unit that it wrote (" +
                       sd.unitFile() + ")\n");
  EXPECT_EQ(sd.takeCalls(), kShow);
}

// Units in the unit directory that install did not write: the mask that a
// removed Debian package leaves, and one written by hand.
TEST(Service, OtherUnitsAreLeftAlone) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  FakeSystemd sd;
  std::filesystem::create_symlink("/dev/null", sd.unitFile());
  const std::string masked = "velcord: service velcord is masked (" + sd.unitFile() +
                             " links to /dev/null, as a removed velcord package leaves it): run "
                             "'systemctl unmask velcord', or purge the package, and try again\n";
  for (const char* word : {"install", "uninstall"}) {
    auto r = sd.velcord({"service", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, masked) << word;
  }
  EXPECT_EQ(std::filesystem::read_symlink(sd.unitFile()), "/dev/null");
  EXPECT_EQ(sd.takeCalls(), "");

  std::filesystem::remove(sd.unitFile());
  const std::string edited = "[Service]\nExecStart=/usr/bin/velcord daemon --debug\n";
  writeText(sd.unitFile(), edited);
  auto r = sd.velcord({"service", "uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velcord: " + sd.unitFile() +
                       " was not written by 'velcord service install' (remove it by hand if it "
                       "should go)\n");
  EXPECT_EQ(readText(sd.unitFile()), edited);
  EXPECT_EQ(sd.takeCalls(), "");
}

// The page refuses pairing and sharing while its password is the default
// one, so install says so, and how to set one, when the page asks for it.
TEST(Service, InstallNamesTheDefaultPassword) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  struct Case {
    std::vector<std::string> opts;
    bool passwordSet;
    bool note;
  } cases[] = {
      {{"--web", ":8443"}, false, true},
      {{"--web", ":8443"}, true, false},
      {{"--web", ":8443", "--web-login", "off"}, false, false},
      {{"--web", ":8443", "--web-allow", "172.30.32.2"}, false, false},  // ingress: no login
      {{"--debug"}, false, false},
  };
  for (const auto& c : cases) {
    FakeSystemd sd;
    TempDir state;
    if (c.passwordSet) {
      auto set =
          run({velcordBin(), "--dir", state.path(), "web", "set-password"}, "a-good-password\n");
      ASSERT_EQ(set.status, 0) << set.err;
    }
    std::vector<std::string> args = {"--dir", state.path(), "service", "install"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    auto r = sd.velcord(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string note = "The web page's password is the default one: set one with 'velcord --dir " +
                       state.path() + " web set-password'\n";
    EXPECT_EQ(r.err, c.note ? note : "") << c.opts.back();
  }
}

// systemd runs the service from /, so files named relative to where install
// ran are named by their absolute paths; a /tmp there keeps the real /tmp.
TEST(Service, InstallMakesFilePathsAbsolute) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  FakeSystemd sd;
  TempDir cwd;
  writeCertPairs({{cwd.file("cert.pem"), cwd.file("keys/k.pem")}});
  auto r = sd.velcord({"--dir", "node", "service", "install", "--web", ":8443", "--web-cert",
                       "cert.pem", "-web-key=keys/k.pem", "--name", "n1"},
                      cwd.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string base = std::filesystem::canonical(cwd.path()).string();
  std::string unit = readText(sd.unitFile());
  EXPECT_EQ(execLine(unit), "ExecStart=" + self() + " --dir " + base + "/node daemon --web :8443 " +
                                "--web-cert " + base + "/cert.pem -web-key=" + base +
                                "/keys/k.pem --name n1");
  EXPECT_EQ(unit.find("\nPrivateTmp=yes\n") == std::string::npos, base.starts_with("/tmp/"));
}

// systemd ignores a path setting that is not in normal form (with a
// warning), and the service would then find its state directory read-only.
TEST(Service, StateDirectoryIsNamedInNormalForm) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  TempDir cwd;
  std::filesystem::create_directory(cwd.file("sub"));
  std::string base = std::filesystem::canonical(cwd.path()).string();
  struct Case {
    std::string dir, named;
  } cases[] = {
      {"sub/../node", base + "/node"},
      {"./sub/./n2/", base + "/sub/n2"},
      {base + "//sub//n3", base + "/sub/n3"},
  };
  for (const auto& c : cases) {
    FakeSystemd sd;
    auto r = sd.velcord({"--dir", c.dir, "service", "install"}, cwd.path());
    ASSERT_EQ(r.status, 0) << c.dir << ": " << r.err;
    std::string unit = readText(sd.unitFile());
    EXPECT_EQ(execLine(unit), "ExecStart=" + self() + " --dir " + c.named + " daemon") << c.dir;
    EXPECT_NE(unit.find("\nReadWritePaths=" + c.named + "\n"), std::string::npos) << unit;
    EXPECT_TRUE(std::filesystem::is_directory(c.named)) << c.dir;
    if (!testing::haveProgram("systemd-analyze")) continue;
    auto v = run({"systemd-analyze", "verify", "--man=no", sd.unitFile()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "") << c.dir;
  }
}

TEST(Service, UsageAndRefusals) {
  FakeSystemd sd;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service"},
       "velcord: usage: velcord service install [daemon options] | uninstall | start | stop\n"},
      {{"service", "restart"}, "velcord: unknown service command \"restart\"\n"},
      {{"service", "Start"}, "velcord: unknown service command \"Start\"\n"},
      {{"service", "stop", "now"}, "velcord: service stop takes no arguments\n"},
  };
  for (const auto& c : cases) {
    if (!isRoot() && c.args.size() > 1) continue;  // refused as not root before the word
    auto r = sd.velcord(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_EQ(sd.takeCalls(), "");
}

// Options the daemon would refuse are refused before anything is written
// or run, also for a user who is not root: such a unit would fail at every
// restart.
TEST(Service, InstallRefusesWhatTheDaemonRefuses) {
  FakeSystemd sd;
  // The daemon's own text for the missing certificate.
  TempDir state;
  auto daemon = run({velcordBin(), "--dir", state.path(), "daemon", "--no-mdns", "--listen",
                     "127.0.0.1:0", "--web", "127.0.0.1:0", "--web-cert", "/nonexistent.pem",
                     "--web-key", "/nonexistent.key"});
  ASSERT_EQ(daemon.status, 1) << daemon.err;
  const size_t last = daemon.err.rfind("\nvelcord: ");
  ASSERT_NE(last, std::string::npos) << daemon.err;
  const std::string certError = daemon.err.substr(last + 10, daemon.err.size() - last - 11);
  EXPECT_NE(certError.find("/nonexistent.pem"), std::string::npos) << certError;
  struct Case {
    std::vector<std::string> opts;
    int status;
    std::string lastLine;
  } cases[] = {
      {{"--lisen", ":3241"}, 1, "velcord: flag provided but not defined: -lisen\n"},
      {{"--listen", "3241"},
       1,
       "velcord: --listen 3241 (expected HOST:PORT, such as :3241): address 3241: missing port in "
       "address\n"},
      {{"--paired-only", "maybe"}, 1, "velcord: --paired-only must be on or off\n"},
      {{"--link-timeout", "5"}, 1, "velcord: --link-timeout 5 out of range 20 to 900 seconds\n"},
      {{"--web-cert", "/etc/c.pem"}, 1, "velcord: --web-cert and --web-key go together\n"},
      {{"--name", "50% off"}, 1, "velcord: invalid node name \"50% off\"\n"},
      {{"now"}, 2, "velcord: unexpected argument \"now\" (see 'velcord help daemon')\n"},
      // What the node would stop at, or start without its page for.
      {{"--web", ":8443", "--web-cert", "/nonexistent.pem", "--web-key", "/nonexistent.key"},
       1,
       "velcord: " + certError + "\n"},
      {{"--web", ":8443", "--web-allow", "10.0.0.0/8,10.1.2.300"},
       1,
       "velcord: --web-allow: \"10.1.2.300\" is not an address or range\n"},
      {{"--web", "nosuchhost.invalid:8443"}, 1, "velcord: listen nosuchhost.invalid:8443: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"service", "install"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    auto r = sd.velcord(args);
    EXPECT_EQ(r.status, c.status) << c.opts[0];
    EXPECT_NE(r.err.find(c.lastLine), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.opts[0];
  }
  EXPECT_FALSE(std::filesystem::exists(sd.unitFile()));
  EXPECT_EQ(sd.takeCalls(), "");
}

TEST(Service, NeedsRootAndSystemd) {
  FakeSystemd sd;
  std::vector<std::string> args = {"service", "restart"};
  if (isRoot()) {
    if (!testing::haveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            velcordBin(),       "service",       "restart"};
  } else {
    args.insert(args.begin(), velcordBin());
  }
  // Refused before the word is looked at, and before systemctl runs.
  auto r = run(args, {},
               {"VELCORD_SYSTEMD_UNIT_DIR=" + sd.units(), "VELCORD_SYSTEMCTL=" + sd.systemctl()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velcord: service manager (run as root): permission denied\n");
  EXPECT_EQ(sd.takeCalls(), "");

  if (!isRoot()) return;
  if (std::filesystem::exists("/run/systemd/system"))
    GTEST_SKIP() << "systemd runs here, so its absence cannot be shown";
  r = run({velcordBin(), "service", "start"}, {}, {"VELCORD_SYSTEMD_UNIT_DIR=" + sd.units()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == "velcord: service manager: systemd is not running on this machine\n" ||
              r.err == "velcord: service manager: systemd is not installed\n")
      << r.err;
}

// systemd's own checker accepts the units that install writes; it needs no
// running systemd.
TEST(Service, SystemdAcceptsTheUnit) {
  if (!isRoot()) GTEST_SKIP() << "the service command needs root";
  if (!testing::haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir cwd;
  writeCertPairs({{cwd.file("50% $x \"y\" \\z"), cwd.file("k")},
                  {cwd.file("caf\xe9.pem"), cwd.file("k2.pem")}});
  for (std::vector<std::string> opts :
       {std::vector<std::string>{},
        std::vector<std::string>{"--web", ":8443", "--web-cert", "50% $x \"y\" \\z", "--web-key",
                                 "k"},
        std::vector<std::string>{"--web", ":8443", "--web-cert", cwd.file("caf\xe9.pem"),
                                 "--web-key", cwd.file("k2.pem")}}) {
    FakeSystemd sd;
    std::vector<std::string> args = {"service", "install"};
    args.insert(args.end(), opts.begin(), opts.end());
    auto r = sd.velcord(args, cwd.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The manual page is checked with the package.
    auto v = run({"systemd-analyze", "verify", "--man=no", sd.unitFile()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "");
  }
}

// The log holds the node's addresses and peers: owner-only, whatever the
// process's umask.
TEST(ServiceLog, CreatedOwnerOnly) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto log = cmd::ServiceLog::open(dir.path());
  ::umask(old);
  ASSERT_TRUE(log) << log.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("velcord.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vc
