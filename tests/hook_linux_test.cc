// The event hook running real programs: what they see, the time limit, and
// a hanging one that holds up nothing but itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "base/spawn.h"
#include "base/text.h"
#include "cli_node.h"
#include "daemon/hook.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::readText;
using testing::waitUntil;

// A program (a script run through its #! line, not through a shell by the
// node) writing its environment to DIR/SEQ.env, and hanging when the event
// is of kind hang.
std::string hookScript(const testing::TempDir& dir, const std::string& hang = "none") {
  std::string path = dir.file("hook");
  testing::writeText(path, "#!/bin/sh\nenv > \"" + dir.path() + "/$VELCORD_EVENT_SEQ.tmp\"\nmv \"" +
                               dir.path() + "/$VELCORD_EVENT_SEQ.tmp\" \"" + dir.path() +
                               "/$VELCORD_EVENT_SEQ.env\"\n[ \"$VELCORD_EVENT_KIND\" = " + hang +
                               " ] && echo $$ > \"" + dir.path() +
                               "/hang.pid\" && exec sleep 1000\nexit 0\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Ends the hooks' runs before their tasks are joined, also when a check
// gave up early.
struct CancelAtEnd {
  Context& ctx;
  ~CancelAtEnd() { ctx.cancel(); }
};

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(EventHook, EnvironmentTimeLimitAndFailuresLogged) {
  testing::TempDir dir;
  std::string prog = hookScript(dir, "hang");
  std::FILE* logFile = std::fopen(dir.file("log").c_str(), "w");
  ASSERT_NE(logFile, nullptr);
  {
    Logger log(fileSink(logFile));
    daemon::Events bus;
    Context ctx = Context::background().child();
    daemon::EventHook hook(bus, log, prog, std::chrono::milliseconds(500));
    Task t([&] { hook.run(ctx); });
    CancelAtEnd end{ctx};
    bus.publish("attachment", {{"peer", "alpha"},
                               {"device", "0403:6001"},
                               {"state", "lost"},
                               {"error", "read: connection reset; $(touch " + dir.file("pwned") +
                                             ")\nsecond line"}});
    bus.publish("hang");
    bus.publish("device-unplugged", {{"busid", "1-2"}});
    ASSERT_TRUE(waitUntil([&] { return exists(dir.file("3.env")); }))
        << (std::fflush(logFile), readText(dir.file("log")));
    std::string env = readText(dir.file("1.env"));
    for (const char* want :
         {"VELCORD_EVENT_SEQ=1\n", "VELCORD_EVENT_KIND=attachment\n", "VELCORD_EVENT_PEER=alpha\n",
          "VELCORD_EVENT_DEVICE=0403:6001\n", "VELCORD_EVENT_STATE=lost\n",
          "VELCORD_EVENT_ERROR=read: connection reset; $(touch "})
      EXPECT_NE(env.find(want), std::string::npos) << want << "\n" << env;
    EXPECT_TRUE(std::regex_search(env, std::regex("\nVELCORD_EVENT_TIME=\\d{4}-[^\n]+Z\n")));
    EXPECT_NE(env.find("VELCORD_EVENT_JSON={\"seq\":1,"), std::string::npos) << env;
    // Data only: nothing in a value was run.
    EXPECT_FALSE(exists(dir.file("pwned")));
    EXPECT_NE(readText(dir.file("3.env")).find("VELCORD_EVENT_BUSID=1-2\n"), std::string::npos);
    ctx.cancel();
  }
  std::fclose(logFile);
  std::string log = readText(dir.file("log"));
  EXPECT_NE(log.find("msg=\"event hook killed after its time limit\" kind=hang seq=2"),
            std::string::npos)
      << log;
  // The hung program itself was killed, not left behind.
  std::string pid = trimSpace(readText(dir.file("hang.pid")));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(waitUntil([&] { return !exists("/proc/" + pid); })) << pid;

  // A program that fails is logged with its output; one that is gone, too.
  testing::writeText(prog, "#!/bin/sh\necho no pager configured >&2\nexit 3\n");
  logFile = std::fopen(dir.file("log2").c_str(), "w");
  {
    Logger log2(fileSink(logFile));
    daemon::Events bus;
    Context ctx = Context::background().child();
    daemon::EventHook hook(bus, log2, prog);
    daemon::EventHook missing(bus, log2, dir.file("nothing-here"));
    Task t([&] { hook.run(ctx); });
    Task t2([&] { missing.run(ctx); });
    CancelAtEnd end{ctx};
    bus.publish("share-added");
    ASSERT_TRUE(waitUntil([&] {
      std::fflush(logFile);
      std::string l = readText(dir.file("log2"));
      return l.find("event hook failed") != std::string::npos &&
             l.find("event hook not run") != std::string::npos;
    })) << readText(dir.file("log2"));
    ctx.cancel();
  }
  std::fclose(logFile);
  std::string l2 = readText(dir.file("log2"));
  EXPECT_NE(l2.find("exit status 3"), std::string::npos) << l2;
  EXPECT_NE(l2.find("no pager configured"), std::string::npos) << l2;
  EXPECT_NE(l2.find("nothing-here not found"), std::string::npos) << l2;
}

TEST(EventHook, DaemonOptionIsSavedAndAHangingHookBlocksNothing) {
  testing::TempDir dir;
  std::string prog = hookScript(dir, "pair-code-shown");
  testing::CliNode a("alpha", {}, "127.0.0.1:0", {}, {"--on-event", prog});
  testing::TempDir tmp;
  testing::Proc follow({testing::velcordBin(), "--dir", a.dir(), "events", "--json"},
                       tmp.file("events.out"));
  // The first event's hook hangs; the node answers and streams meanwhile.
  ASSERT_TRUE(waitUntil([&] {
    a.cli({"pair-code"});
    return exists(dir.file("1.env"));
  }));
  EXPECT_NE(readText(dir.file("1.env")).find("VELCORD_EVENT_KIND=pair-code-shown\n"),
            std::string::npos);
  auto st = a.cli({"status"});
  EXPECT_EQ(st.status, 0) << st.err;
  ASSERT_TRUE(waitUntil([&] {
    a.cli({"pair-code"});
    std::string out = follow.log();
    return std::count(out.begin(), out.end(), '\n') >= 2;
  })) << follow.log();
  EXPECT_FALSE(exists(dir.file("2.env")));

  // Kept for the next start without the option; "off" removes it.
  a.stop();
  EXPECT_NE(readText(a.dir() + "/config.json").find("\"on_event\":"), std::string::npos);
  auto bad = testing::run(
      {testing::velcordBin(), "--dir", a.dir(), "daemon", "--on-event", dir.file("missing")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--on-event " + dir.file("missing") + ": "), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vc
