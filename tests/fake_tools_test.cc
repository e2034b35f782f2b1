// The stand-ins for usbipd.exe and usbip.exe, run as the backends run
// their tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "backend/tool.h"
#include "base/file.h"
#include "fake_tools.h"
#include "sim.h"
#include "test_util.h"

namespace vc::sim {
namespace {

using namespace std::chrono_literals;
using vc::testing::readText;
using vc::testing::TempDir;
using vc::testing::waitUntil;
namespace fs = std::filesystem;

struct Ran {
  int status = 0;   // the exit status, -1 when it did not exit by itself
  std::string out;  // both streams, trimmed
};

// Through the backends' own runner: what a tool leaves running (usbip.exe's
// holder) outlives the run there.
Ran runStandIn(const std::string& tool, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  backend::ToolOutput r = backend::runTool(Context::background(),
                                           joinPath(vc::testing::fakeToolsDir(), tool), args, env);
  Ran out{0, r.output};
  // The exit status is only available as text: a cause reading "exit status 2" puts 2 in status.
  // An error with no cause or any other text gives -1, so it can't pass for an ordinary exit.
  if (r.err) {
    const Error* why = r.err.cause();
    if (!why || std::sscanf(why->text().c_str(), "exit status %d", &out.status) != 1)
      out.status = -1;
  }
  return out;
}

std::vector<VirtualDevice> devices() {
  // The tests rely on this order: Devices[0] is 1-1 and Devices[1] is 1-2.
  return {*ParseDeviceSpec("1-1,vid=0403,pid=6001,serial=A50285BI,product=FT232R USB UART"),
          *ParseDeviceSpec("1-2,vid=046d,pid=c52b")};
}

class FakeUsbipd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // tool reads it. Only 1-2 starts out bound.
    std::ofstream(state) << UsbipdState(devices(), {"1-2"}).dump(2);
    env = {"FAKE_USBIPD_STATE=" + state, "FAKE_USBIPD_LOG=" + log};
  }
  Ran run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), env.begin(), env.end());
    return runStandIn("usbipd.exe", args, extra);
  }
  nlohmann::json current() {
    // Asks the tool rather than reading the file, so the tool's own output is tested too.
    auto r = run({"state"});
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out);
  }
  TempDir dir;
  // Both paths are built from dir, which must therefore stay declared before them.
  std::string state = dir.file("state.json"), log = dir.file("calls.log");
  std::vector<std::string> env;
};

TEST_F(FakeUsbipd, StateBindUnbindAndLog) {
  nlohmann::json s = current();
  ASSERT_EQ(s["Devices"].size(), 2u);
  EXPECT_EQ(s["Devices"][0]["InstanceId"], "USB\\VID_0403&PID_6001\\A50285BI");
  EXPECT_EQ(s["Devices"][0]["Description"], "FT232R USB UART");
  EXPECT_TRUE(s["Devices"][0]["PersistedGuid"].is_null());
  EXPECT_TRUE(s["Devices"][1]["PersistedGuid"].is_string());
  EXPECT_TRUE(s["Devices"][1]["ClientIPAddress"].is_null());

  ASSERT_EQ(run({"bind", "--busid", "1-1"}).status, 0);
  std::string guid = current()["Devices"][0]["PersistedGuid"];
  // A GUID without braces: 32 hex digits and 4 hyphens.
  EXPECT_EQ(guid.size(), 36u);
  ASSERT_EQ(run({"unbind", "--busid", "1-1"}).status, 0);
  EXPECT_TRUE(current()["Devices"][0]["PersistedGuid"].is_null());

  // A bound device that was unplugged is forgotten when unbound by GUID.
  nlohmann::json doc = current();
  // Taken before the bus ID is cleared, since afterwards only the GUID can name this device.
  std::string g2 = doc["Devices"][1]["PersistedGuid"];
  doc["Devices"][1]["BusId"] = nullptr;
  std::ofstream(state) << doc.dump();
  ASSERT_EQ(run({"unbind", "--guid", g2}).status, 0);
  EXPECT_EQ(current()["Devices"].size(), 1u);

  auto missing = run({"unbind", "--busid", "9-9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "usbipd: error: There is no device with busid '9-9'.");
  // The failed call is logged as well, while the state queries made by current() are not.
  EXPECT_EQ(readText(log),
            "bind --busid 1-1\nunbind --busid 1-1\nunbind --guid " + g2 + "\nunbind --busid 9-9\n");
}

TEST_F(FakeUsbipd, ToldToFail) {
  // The variable is a comma-separated list of commands and applies to this run only, so the later
  // current() still works.
  auto r = run({"bind", "--busid", "1-1"}, {"FAKE_USBIPD_FAIL=state,bind"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "usbipd: error: simulated failure of bind");
  EXPECT_EQ(run({"state"}, {"FAKE_USBIPD_FAIL=all"}).status, 1);
  EXPECT_TRUE(current()["Devices"][0]["PersistedGuid"].is_null());  // unchanged
  EXPECT_EQ(run({"bind", "--guid", "x"}).status, 2);
}

class FakeUsbip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.start("127.0.0.1:0").ok()); }
  void TearDown() override {
    // No holder may outlive the test.
    for (int p = 1; p <= 3; p++) {
      // The port-N file exists while a holder has port N, so ports that were never attached or are
      // already free are skipped.
      if (fs::exists(dir.file("port-" + std::to_string(p))))
        run({"detach", "-p", std::to_string(p)});
    }
  }
  Ran run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    extra.push_back("FAKE_USBIP_STATE_DIR=" + dir.path());
    extra.push_back("FAKE_USBIP_LOG=" + dir.file("calls.log"));
    return runStandIn("usbip.exe", args, extra);
  }
  Ran attach(const std::string& busid, std::vector<std::string> extra = {}) {
    return run({"--tcp-port", std::to_string(host.port()), "attach", "-r", "127.0.0.1", "-b", busid,
                "--once", "--terse"},
               extra);
  }
  // Succeeds only if nobody else holds the device. The probe itself imports it for a moment, until
  // its connection is dropped on return.
  bool importable(const std::string& busid) {
    auto c = dialTcp(Context::background(), host.addr(), 10s);
    return c && Import(**c, busid).ok();
  }
  TempDir dir;
  Host host{devices()};
};

TEST_F(FakeUsbip, AttachHoldsTheImportUntilDetach) {
  auto a = attach("1-1");
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out, "1");
  EXPECT_FALSE(importable("1-1"));  // held by the background child
  auto b = attach("1-2");
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out, "2");

  auto d = run({"detach", "-p", "1"});
  EXPECT_EQ(d.status, 0) << d.out;
  // Polled, because the host may notice the dropped connection only after detach has returned.
  EXPECT_TRUE(waitUntil([&] { return importable("1-1"); }));
  auto again = run({"detach", "-p", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "usbip: error: invalid port 1");
  std::string log = readText(dir.file("calls.log"));
  EXPECT_EQ(log.substr(0, log.find('\n')), "--tcp-port " + std::to_string(host.port()) +
                                               " attach -r 127.0.0.1 -b 1-1 --once --terse");
}

TEST_F(FakeUsbip, HolderEndsWithTheConnectionAndCanRunAWorkload) {
  auto a = attach("1-2", {"FAKE_USBIP_WORKLOAD=roundtrip:64:10"});
  ASSERT_EQ(a.status, 0) << a.out;
  std::string result = dir.file("port-1.json");
  // Existence alone is not enough: the file may still be empty, and parsing empty text would
  // throw.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); }));
  auto j = nlohmann::json::parse(readText(result));
  EXPECT_EQ(j["iterations"], 10) << j.dump();
  // The host going away ends the holder, which frees its port.
  host.stop();
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(dir.file("port-1")); }));
}

TEST_F(FakeUsbip, HolderRunsSeveralWorkloadsInOrder) {
  // Plus signs separate the workloads. Three of them give an array of three results in the same
  // order, where the single workload above gave a plain object.
  auto a = attach("1-2", {"FAKE_USBIP_WORKLOAD=throughput:1:4096:4+roundtrip:64:5+bogus:1"});
  ASSERT_EQ(a.status, 0) << a.out;
  std::string result = dir.file("port-1.json");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(result) && !readText(result).empty(); },
                        std::chrono::seconds(60)));
  auto j = nlohmann::json::parse(readText(result));
  ASSERT_TRUE(j.is_array()) << j.dump();
  ASSERT_EQ(j.size(), 3u) << j.dump();
  EXPECT_EQ(j[0]["mode"], "throughput") << j.dump();
  EXPECT_GT(j[0]["bytes"].get<uint64_t>(), 0u) << j.dump();
  EXPECT_EQ(j[0]["bytes"].get<uint64_t>() % 4096, 0u) << j.dump();
  EXPECT_EQ(j[1]["mode"], "roundtrip") << j.dump();
  EXPECT_EQ(j[1]["iterations"], 5) << j.dump();
  // An unknown workload becomes an error entry of its own and leaves the earlier results intact.
  EXPECT_EQ(j[2]["error"], "unknown workload bogus:1") << j.dump();
  EXPECT_EQ(run({"detach", "-p", "1"}).status, 0);
}

TEST_F(FakeUsbip, Failures) {
  // The empty mode fakes nothing: there the host itself refuses 7-7, which it does not export. The
  // no-port case must stay last, because it succeeds and leaves port 1 held for the detach check
  // below.
  struct Case {
    std::string mode, busid, out;
    int status;
  } cases[] = {
      {"attach", "1-1", "usbip: error: simulated failure of attach", 1},
      {"attach-after-connect", "1-1", "usbip: error: simulated failure of attach after connecting",
       1},
      {"", "7-7", "usbip: error: import 7-7: refused with status 4", 1},
      {"attach-no-port", "1-1", "device attached", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = attach(c.busid, {"FAKE_USBIP_FAIL=" + c.mode});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A failed attach must leave neither a port file nor an import behind, even when it had
    // already connected.
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(dir.file("port-1")));
      EXPECT_TRUE(waitUntil([&] { return importable("1-1"); }));
      // The probe's own import must be let go before the next case imports.
      EXPECT_TRUE(waitUntil([&] { return !host.busy("1-1"); }));
    }
  }
  // The faked failure covers this run only, so TearDown can still detach the port.
  auto d = run({"detach", "-p", "1"}, {"FAKE_USBIP_FAIL=detach"});
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(fs::exists(dir.file("port-1")));  // the no-port attach still holds it
}

}  // namespace
}  // namespace vc::sim
