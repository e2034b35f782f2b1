// The service handler between the service manager and the node function,
// the Windows command-line quoting of the service's arguments, and the
// service's log file: the parts of running as a service that every
// platform builds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "cmd/service.h"
#include "test_util.h"

namespace vc {
namespace {

using cmd::ServiceControl;
using cmd::ServiceExit;
using cmd::ServiceHandler;
using cmd::ServiceState;
using cmd::ServiceStatus;

const ServiceStatus kStartPending{ServiceState::StartPending, false, {}};
const ServiceStatus kRunning{ServiceState::Running, true, {}};

struct Reports {
  std::vector<ServiceStatus> seen;
  std::function<void(const ServiceStatus&)> fn() {
    return [this](const ServiceStatus& s) { seen.push_back(s); };
  }
};

// A node function that ends by itself ends the service: with the
// service-specific exit code 1 when it failed, so that the manager counts a
// failure and restarts it.
TEST(ServiceHandler, NodeThatEndsByItselfEndsTheService) {
  struct Case {
    Error result;
    ServiceExit exit;
  } cases[] = {
      {Error::make("control socket: address in use"), {true, 1, false}},
      {Error(), {false, 0, false}},
  };
  for (const auto& c : cases) {
    ServiceHandler h([&](const Context&) { return c.result; });
    Reports r;
    EXPECT_EQ(h.execute(r.fn()), c.exit) << c.result.text();
    EXPECT_EQ(r.seen, (std::vector<ServiceStatus>{kStartPending, kRunning}));
  }
}

// Stop and shutdown cancel the node's token and end the service without a
// failure, whatever the node returns then; interrogate repeats the status
// and other controls change nothing.
TEST(ServiceHandler, StopCancelsTheNode) {
  for (ServiceControl stop : {ServiceControl::Stop, ServiceControl::Shutdown}) {
    std::atomic<bool> cancelled{false};
    ServiceHandler h([&](const Context& ctx) {
      ctx.wait();
      cancelled = true;
      return ctx.err();
    });
    h.control(ServiceControl::Other);
    h.control(ServiceControl::Interrogate);
    h.control(stop);
    Reports r;
    EXPECT_EQ(h.execute(r.fn()), ServiceExit{});
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r.seen, (std::vector<ServiceStatus>{
                          kStartPending,
                          kRunning,
                          kRunning,
                          {ServiceState::StopPending, false, std::chrono::seconds(20)}}));
  }
}

// A stop that comes while the node runs, from another thread, as the
// manager's controls do.
TEST(ServiceHandler, StopWhileRunning) {
  std::atomic<bool> started{false};
  ServiceHandler h([&](const Context& ctx) {
    started = true;
    ctx.wait();
    return Error();
  });
  ServiceExit exit{true, 99, true};
  Reports r;
  Task service([&] { exit = h.execute(r.fn()); });
  ASSERT_TRUE(testing::waitUntil([&] { return started.load(); }));
  h.control(ServiceControl::Stop);
  service.join();
  EXPECT_EQ(exit, ServiceExit{});
  EXPECT_EQ(r.seen.back().state, ServiceState::StopPending);
}

// A node that does not return within the stop wait is left behind: the
// handler returns so that the service is reported stopped, and says so.
TEST(ServiceHandler, StopGivesUpOnANodeThatHangs) {
  Context release = Context::background().child();
  std::atomic<bool> returned{false};
  {
    ServiceHandler h(
        [&](const Context&) {
          release.wait();
          returned = true;
          return Error();
        },
        Context::background(), std::chrono::milliseconds(50));
    h.control(ServiceControl::Stop);
    Reports r;
    EXPECT_EQ(h.execute(r.fn()), (ServiceExit{false, 0, true}));
    EXPECT_FALSE(returned);
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[2],
              (ServiceStatus{ServiceState::StopPending, false, std::chrono::milliseconds(50)}));
    release.cancel();
  }
  EXPECT_TRUE(returned);
}

// The node's token is a child of the one the handler is given: a console
// stop reaching the service process ends the node the same way.
TEST(ServiceHandler, ParentEndsTheNode) {
  Context parent = Context::background().child();
  ServiceHandler h(
      [&](const Context& ctx) {
        parent.cancel();
        ctx.wait();
        return Error();
      },
      parent);
  Reports r;
  EXPECT_EQ(h.execute(r.fn()), ServiceExit{});
}

// Each argument comes back unchanged from the C runtime's parser
// (CommandLineToArgvW's rules): backslashes are literal unless they come
// before a quote.
TEST(ServiceCommandLine, WindowsWords) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"daemon", "daemon"},
      {"--web-allow=10.0.0.0/8,any", "--web-allow=10.0.0.0/8,any"},
      {"C:\\ProgramData\\velcord", "C:\\ProgramData\\velcord"},
      {"", "\"\""},
      {"my node", "\"my node\""},
      {"C:\\my certs\\", "\"C:\\my certs\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"50% caf\xc3\xa9", "\"50% caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::windowsWord(c.word), c.quoted) << c.word;
}

TEST(ServiceLog, AppendsToTheLogInTheStateDirectory) {
  testing::TempDir dir;
  for (const char* line : {"first\n", "second\n"}) {
    auto log = cmd::ServiceLog::open(dir.path());
    ASSERT_TRUE(log) << log.error().text();
    log->sink()(line);
  }
  EXPECT_EQ(testing::readText(dir.file("velcord.log")), "first\nsecond\n");
  auto missing = cmd::ServiceLog::open(dir.file("no/such/dir"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("velcord.log"), std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace vc
