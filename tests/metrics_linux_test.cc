// GET /metrics of a real node, read with curl and checked with Debian's
// promtool.
#include <gtest/gtest.h>

#include <regex>

#include "cli_node.h"
#include "test_util.h"

namespace vc {
namespace {

using testing::CliNode;
using testing::run;
using testing::waitUntil;

// Runs real nodes with a metrics address, reads their figures over HTTP with curl and compares the
// text with literal lines. The first test takes two nodes through share, pair and attach, waits
// until both report the result, then checks one snapshot of each; the second checks other paths
// and methods, a restart and a malformed address. Both read through metricsOf, where --fail turns
// an HTTP error into a nonzero curl status. That is a nonfatal failure, so one failed read while
// polling fails the test even if a later one succeeds.
std::string metricsOf(const std::string& addr) {
  auto r = run({"curl", "-sS", "--fail", "http://" + addr + "/metrics"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Metrics, PromtoolAcceptsTheFiguresOfALiveNode) {
  if (!testing::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  testing::SimulatedHost sim({"1-2,vid=0403,pid=6001,serial=DEMO42,product=Serial Adapter"});
  testing::TempDir usbip;
  std::vector<std::string> attachEnv = sim.env();
  // Only bravo attaches, so only its environment gets the usbip variables.
  attachEnv.push_back("FAKE_USBIP_STATE_DIR=" + usbip.path());
  attachEnv.push_back("FAKE_USBIP_LOG=" + usbip.file("calls.log"));
  std::string ma = testing::freeLoopbackAddr(), mb = testing::freeLoopbackAddr();
  CliNode a("alpha", sim.env(), "127.0.0.1:0", {}, {"--metrics", ma});
  // A port alone is served on loopback.
  CliNode b("bravo", attachEnv, "127.0.0.1:0", {},
            {"--metrics", ":" + mb.substr(mb.find(':') + 1)});
  // Given ":40001", the log must still name the whole of mb, host included.
  EXPECT_NE(b.log().find("msg=\"serving metrics\" on=" + mb), std::string::npos) << b.log();

  // The order matters: attach names alpha as a peer, so pairing has to come first, and pairing
  // needs the code that alpha has just shown.
  ASSERT_EQ(a.cli({"share", "1-2"}).status, 0);
  std::smatch m;
  auto code = a.cli({"pair-code"});
  ASSERT_TRUE(std::regex_search(code.out, m, std::regex("Pairing code: (\\S+)\n")));
  ASSERT_EQ(b.cli({"pair", a.addr(), m[1]}).status, 0);
  ASSERT_EQ(b.cli({"attach", "alpha", "1-2"}).status, 0);
  // The state is polled, as a zero status from attach alone is not taken to mean attached. The
  // newline in the searched text pins the value: "1\n" does not match 10.
  ASSERT_TRUE(waitUntil([&] {
    return metricsOf(mb).find("velcord_attachments{state=\"attached\"} 1\n") != std::string::npos;
  })) << metricsOf(mb);
  ASSERT_TRUE(waitUntil([&] {
    return metricsOf(ma).find("velcord_sessions 1\n") != std::string::npos;
  })) << metricsOf(ma);

  std::string ta = metricsOf(ma), tb = metricsOf(mb);
  // Entries that end in a newline fix the exact value; those cut off after a quote or a space only
  // require the series to exist, since versions and byte counts vary.
  for (const char* want :
       {"velcord_build_info{version=\"", "velcord_pairings_total{code=\"here\"} 1\n",
        "velcord_pairing_codes_shown_total 1\n", "velcord_sessions_started_total 1\n",
        "velcord_refused_handshakes_total 0\n", "velcord_events_total{kind=\"share-added\"} 1\n",
        "# TYPE velcord_session_bytes_total counter\n",
        "velcord_session_bytes_total{peer=\"bravo\",busid=\"1-2\",direction=\"in\"} "})
    EXPECT_NE(ta.find(want), std::string::npos) << want << "\n" << ta;
  for (const char* want :
       {"velcord_pairings_total{code=\"there\"} 1\n",
        "velcord_attachment_attempts_total{peer=\"alpha\",device=\"1-2\"} ",
        "velcord_attachment_bytes_total{peer=\"alpha\",device=\"1-2\",direction=\"out\"} ",
        "velcord_attachments{state=\"waiting\"} 0\n"})
    EXPECT_NE(tb.find(want), std::string::npos) << want << "\n" << tb;

  // Skipping this late keeps the checks above in force on machines without promtool; failures they
  // recorded still count.
  if (!testing::haveProgram("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
  for (const auto& text : {ta, tb}) {
    auto check = run({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
  }
}

TEST(Metrics, OnlyMetricsAndTheOptionIsSaved) {
  if (!testing::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  std::string addr = testing::freeLoopbackAddr();
  CliNode a("alpha", {}, "127.0.0.1:0", {}, {"--metrics", addr});
  auto other = run({"curl", "-sS", "-w", "%{http_code}", "http://" + addr + "/status"});
  // curl's -w prints the status code right after the body, hence "404" directly behind the
  // newline.
  EXPECT_EQ(other.out, "404 page not found\n404");
  auto post =
      run({"curl", "-sS", "-w", "%{http_code}", "-X", "POST", "http://" + addr + "/metrics"});
  EXPECT_EQ(post.out, "Method Not Allowed\n405");
  auto head = run({"curl", "-sS", "-I", "http://" + addr + "/metrics"});
  EXPECT_NE(head.out.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << head.out;

  a.stop();
  a.start();
  EXPECT_NE(metricsOf(addr).find("velcord_build_info"), std::string::npos);

  auto bad = a.cli({"daemon", "--metrics", "nonsense"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--metrics nonsense (expected HOST:PORT"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vc
