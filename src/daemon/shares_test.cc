// Share management against a backend double: matching, Share and Unshare,
// reconcile passes driven one at a time, and the release at stop.
#include "daemon/shares.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/daemon.h"
#include "identity/identity.h"
#include "test_util.h"

namespace vc::daemon {
namespace {

using vc::testing::TempDir;

// Key is vid:pid with :serial added only when there is one, so 0403/6001/A50285BI gives
// 0403:6001:A50285BI and a device without a serial gives just vid:pid. The busid goes into both
// Remote and Dev.
HostDevice device(const std::string& busid, const std::string& vid, const std::string& pid,
                  const std::string& serial = {}) {
  HostDevice d;
  d.Remote.BusID = busid;
  d.Remote.VID = vid;
  d.Remote.PID = pid;
  d.Remote.Serial = serial;
  d.Remote.Key = vid + ":" + pid + (serial.empty() ? "" : ":" + serial);
  d.Remote.Present = true;
  d.Dev.BusID = busid;
  return d;
}

// Devices in memory; Prepare marks a device shared, Release unmarks it.
class FakeHost : public HostBackend {
 public:
  Result<std::vector<HostDevice>> Devices() override {
    std::lock_guard lk(mu);
    if (!listErr.empty()) return Error::make(listErr);
    return devs;
  }
  Error Prepare(const std::string& busid) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so failed attempts are in calls too and the tests can
    // count retries.
    calls.push_back("prepare " + busid);
    if (!prepareErr.empty()) return Error::make(prepareErr);
    for (auto& d : devs)
      if (d.Remote.BusID == busid) d.Driver = "shared";
    return {};
  }
  Error Release(const std::string& busid) override {
    std::lock_guard lk(mu);
    calls.push_back("release " + busid);
    if (!releaseErr.empty()) return Error::make(releaseErr + " " + busid);
    // A busid that is no longer in devs changes nothing and still succeeds, which lets an
    // unplugged device be released.
    for (auto& d : devs)
      if (d.Remote.BusID == busid) d.Driver = "";
    return {};
  }
  Error Export(const Context&, ConnPtr conn, const std::string&) override {
    conn->close();
    return Error::make("no exports here");
  }
  // With giveBack false the node gets a null pointer, not an object that answers false.
  ReleaseOnStop* releaseOnStop() override { return giveBack ? &yes_ : nullptr; }

  // The reference points into devs and is good only until the list next changes.
  HostDevice& find(const std::string& busid) {
    for (auto& d : devs)
      if (d.Remote.BusID == busid) return d;
    throw std::runtime_error("no device " + busid);
  }
  void unplug(const std::string& busid) {
    std::lock_guard lk(mu);
    std::erase_if(devs, [&](const HostDevice& d) { return d.Remote.BusID == busid; });
  }
  // Hands over the record and empties it, so each check sees just the calls since the last take.
  // Tests also use it to drop the calls made by their setup.
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<HostDevice> devs;
  std::string listErr, prepareErr, releaseErr;
  bool giveBack = true;
  std::vector<std::string> calls;

 private:
  struct Yes : ReleaseOnStop {
    bool releaseOnStop() override { return true; }
  } yes_;
};

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A node that is built but not run, so passes run only when a test asks.
class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = config::Store::Open(dir_.file("config.json"), "alpha");
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(*s);
    auto id = identity::LoadOrCreateReport(dir_.path(), "alpha");
    ASSERT_TRUE(id.ok());
    // Only 1-1 has a serial. 1-2 and 1-3 have equal ids and no serial, so nothing but the busid
    // tells them apart.
    host_.devs = {device("1-1", "0403", "6001", "A50285BI"), device("1-2", "046d", "c52b"),
                  device("1-3", "046d", "c52b")};
    d_ = std::make_unique<Daemon>(*store_, id->id, log_.logger(), &host_);
  }
  // Writes the list straight to the store, past Share, so nothing is prepared until a pass runs
  // and the list may hold several shares for one device.
  void setShares(std::vector<config::Share> shares) {
    ASSERT_FALSE(store_->Update([&](config::Config& c) {
      c.shares = shares;
      return Error();
    }));
  }
  std::vector<config::Share> shares() { return store_->Get().shares; }
  // The same map goes into each pass, so what reconcile keeps there lasts from one pass to the
  // next.
  void pass() { d_->reconcile(lastErr_); }

  TempDir dir_;
  std::unique_ptr<config::Store> store_;
  LogBuffer log_;
  FakeHost host_;
  // Members are destroyed in reverse order, so the node goes before the host, log and store it was
  // built on.
  std::unique_ptr<Daemon> d_;
  std::map<std::string, std::string> lastErr_;
};

TEST(MatchDevice, Specs) {
  HostDevice ftdi = device("3-1", "0403", "6001", "A50285BI");
  HostDevice bare = device("3-2", "0403", "6001");
  struct Case {
    std::string spec;
    bool ftdi, bare;
  };
  // Blanks around a spec are ignored, and a busid must match whole: "3-11" does not name 3-1. A
  // spec of vid:pid fits with or without a serial, while a third field is compared exactly.
  const Case cases[] = {
      {"3-1", true, false},
      {" 3-1\t", true, false},
      {"3-11", false, false},
      {"0403:6001", true, true},
      {"0403:6001:A50285BI", true, false},
      {"0403:6001:a50285bi", false, false},  // the serial keeps its case
      {"0403:6001:", false, true},           // empty serial: only devices without one
      {"0403:6001:A5:0", false, false},
      {"0403:6002", false, false},
      {"", false, false},
      {"  ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("spec " + c.spec);
    EXPECT_EQ(matchDevice(c.spec, ftdi.Remote), c.ftdi);
    EXPECT_EQ(matchDevice(c.spec, bare.Remote), c.bare);
  }
  // Unlike the serial, vid and pid match in either case.
  HostDevice upper = device("3-3", "ABCD", "EF01");
  EXPECT_TRUE(matchDevice("abcd:ef01", upper.Remote));
  // Everything after the second colon is the serial, so a serial may itself contain a colon.
  HostDevice colons = device("3-4", "0403", "6001", "A5:0");
  EXPECT_TRUE(matchDevice("0403:6001:A5:0", colons.Remote));
}

TEST(ErrText, OrderlyEndsAreEmpty) {
  EXPECT_EQ(errText(Error()), "");
  EXPECT_EQ(errText(ErrEOF), "");
  EXPECT_EQ(errText(ErrClosed), "");
  // The orderly end is recognised under added context too; a time-out is a real failure and keeps
  // its text.
  EXPECT_EQ(errText(Error::wrap("read", ErrClosed)), "");
  EXPECT_EQ(errText(ErrTimeout), "i/o timeout");
}

TEST_F(Shares, ShareStoresTheKeyOrBusidAndUpdatesAnExistingShare) {
  auto r = d_->Share(" 0403:6001 ", {"bravo"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "0403:6001:A50285BI");
  r = d_->Share("1-2", {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The key 046d:c52b would fit 1-3 as well, so this share is expected under the busid.
  EXPECT_EQ(*r, "1-2");
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"prepare 1-1", "prepare 1-2"}));
  // Naming the same device another way changes the existing share.
  r = d_->Share("1-1", {"charlie"});
  ASSERT_TRUE(r.ok());
  auto s = shares();
  // The new allow list replaces the old one in place: still two entries, the first now with
  // charlie and without bravo.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].device, "0403:6001:A50285BI");
  EXPECT_EQ(s[0].allow, std::vector<std::string>{"charlie"});
  EXPECT_EQ(s[1].device, "1-2");
}

TEST_F(Shares, ShareFailures) {
  EXPECT_EQ(
      d_->Share("046d:c52b", {}).error().text(),
      "\"046d:c52b\" matches more than one device; use the busid or the full key with serial");
  EXPECT_EQ(d_->Share("9-9", {}).error().text(),
            "no local device matches \"9-9\" (see 'velcord local')");
  EXPECT_EQ(d_->Share("", {}).error().text(), "no local device matches \"\" (see 'velcord local')");
  host_.listErr = "usbipd.exe state: exit status 1";
  EXPECT_EQ(d_->Share("1-1", {}).error().text(), "usbipd.exe state: exit status 1");
  host_.listErr.clear();
  // A spec that fits no device or several, or a failed listing, must leave neither a stored share
  // nor a prepare.
  EXPECT_TRUE(shares().empty());
  EXPECT_TRUE(host_.takeCalls().empty());

  // A failed prepare keeps the share; the reconcile task retries it.
  host_.prepareErr = "bind failed";
  EXPECT_EQ(d_->Share("1-1", {}).error().text(), "bind failed");
  ASSERT_EQ(shares().size(), 1u);
  host_.prepareErr.clear();
  pass();
  // One prepare came from Share and failed, the other from the pass.
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"prepare 1-1", "prepare 1-1"}));

  // Without a backend the node says why.
  auto s = config::Store::Open(dir_.file("other.json"), "other");
  ASSERT_TRUE(s.ok());
  Daemon none(**s, d_->ID, log_.logger());
  EXPECT_EQ(none.Share("1-1", {}).error().text(), "Sharing is not supported on this platform.");
  EXPECT_EQ(none.Unshare("1-1").text(), "sharing is not supported on this platform");
}

TEST_F(Shares, UnshareReleasesWhatNoShareNamesAnyMore) {
  ASSERT_TRUE(d_->Share("1-1", {}).ok());
  ASSERT_TRUE(d_->Share("1-2", {}).ok());
  // The first two entries both name 1-1, by busid and by vid:pid, to show that one Unshare removes
  // both yet releases the device once.
  setShares({{"1-1", {}}, {"0403:6001", {}}, {"1-2", {}}});
  host_.takeCalls();
  EXPECT_EQ(d_->Unshare("9-9").text(), "\"9-9\" is not shared");
  EXPECT_EQ(shares().size(), 3u);
  // Every share that names the device goes; 1-2 is still shared and stays.
  ASSERT_FALSE(d_->Unshare("1-1"));
  EXPECT_EQ(host_.takeCalls(), std::vector<std::string>{"release 1-1"});
  ASSERT_EQ(shares().size(), 1u);
  EXPECT_EQ(shares()[0].device, "1-2");

  host_.releaseErr = "unbind failed:";
  ASSERT_TRUE(d_->Share("1-3", {}).ok());
  // Share refuses a spec that fits two devices, but Unshare takes it and drops both shares. One
  // failed release does not stop the next, and the texts are joined by a newline.
  EXPECT_EQ(d_->Unshare("046d:c52b").text(), "unbind failed: 1-2\nunbind failed: 1-3");
  EXPECT_TRUE(shares().empty()) << "the configuration change stays";
  // Both stayed bound: the release at stop tries them again.
  host_.releaseErr.clear();
  host_.takeCalls();
  d_->releaseBound();
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"release 1-2", "release 1-3"}));
}

TEST_F(Shares, AbsentDeviceIsReleasedAfterTwoPassesOnly) {
  setShares({{"0403:6001:A50285BI", {}}});
  pass();
  EXPECT_EQ(host_.takeCalls(), std::vector<std::string>{"prepare 1-1"});
  // Copied after the prepare, so the device comes back with its driver still "shared".
  HostDevice saved = host_.devs[0];

  // Away for one pass and back: still bound, nothing given back.
  host_.unplug("1-1");
  pass();
  host_.devs.push_back(saved);
  pass();
  // Being back for one pass reset the count, so the next pass is a first miss again. Without the
  // reset the release would already come there.
  host_.unplug("1-1");
  pass();
  EXPECT_TRUE(host_.takeCalls().empty());
  // Away for a second pass in a row: released.
  pass();
  EXPECT_EQ(host_.takeCalls(), std::vector<std::string>{"release 1-1"});
  pass();
  EXPECT_TRUE(host_.takeCalls().empty()) << "no longer bound";

  // Plugged in again (still prepared, as usbipd-win keeps it): bound again
  // without a prepare, and given back once its share is gone.
  host_.devs.push_back(saved);
  host_.devs.back().Driver = "shared";
  pass();
  EXPECT_TRUE(host_.takeCalls().empty());
  setShares({});
  // A present device whose share is gone is released in the first pass; the wait for a second one
  // is for absent devices.
  pass();
  EXPECT_EQ(host_.takeCalls(), std::vector<std::string>{"release 1-1"});
  EXPECT_NE(log_.text().find("msg=\"released device that is not shared\" busid=1-1 "
                             "device=0403:6001:A50285BI"),
            std::string::npos)
      << log_.text();
  // A device that this node never bound is left alone.
  host_.find("1-2").Driver = "shared";
  pass();
  EXPECT_TRUE(host_.takeCalls().empty());

  // A failing release of an absent device is retried on the next pass.
  setShares({{"1-3", {}}});
  pass();
  host_.unplug("1-3");
  host_.releaseErr = "unbind failed:";
  // The first of these three passes only notes the absence, and the next two each try a release
  // and fail. The pass after the error is cleared makes the third and last attempt.
  pass();
  pass();
  pass();
  host_.releaseErr.clear();
  pass();
  EXPECT_EQ(host_.takeCalls(),
            (std::vector<std::string>{"prepare 1-3", "release 1-3", "release 1-3", "release 1-3"}));
  EXPECT_NE(log_.text().find("level=DEBUG msg=\"release of absent device failed\" busid=1-3"),
            std::string::npos);
}

TEST_F(Shares, RepeatedPrepareFailureIsLoggedOnce) {
  setShares({{"1-1", {}}, {"1-2", {}}});
  host_.prepareErr = "bind failed";
  // Five passes fail in all, three with one text and two with another, and then two succeed.
  for (int i = 0; i < 3; ++i) pass();
  host_.prepareErr = "other failure";
  pass();
  pass();
  host_.prepareErr.clear();
  pass();
  pass();
  const std::string log = log_.text();
  // Both devices: one WARN per distinct text, one INFO on recovery.
  EXPECT_EQ(count(log,
                  "msg=\"could not prepare shared device\" busid=1-1 "
                  "device=0403:6001:A50285BI err=\"bind failed\""),
            1u)
      << log;
  EXPECT_EQ(count(log,
                  "msg=\"could not prepare shared device\" busid=1-1 "
                  "device=0403:6001:A50285BI err=\"other failure\""),
            1u);
  // Two devices times two distinct texts makes four warnings, however many passes repeated them.
  // Recovery is logged once per device, hence two below, and the second good pass adds nothing.
  EXPECT_EQ(count(log, "could not prepare shared device"), 4u);
  EXPECT_EQ(
      count(log, "level=INFO msg=\"shared device ready\" busid=1-1 device=0403:6001:A50285BI"), 1u);
  EXPECT_EQ(count(log, "shared device ready"), 2u);

  // A prepare that works the first time says nothing; a listing failure
  // makes a pass do nothing.
  setShares({{"1-3", {}}});
  host_.takeCalls();
  pass();
  // The new list no longer names 1-1 and 1-2, which are still bound, so the pass gives them back
  // before it prepares 1-3.
  EXPECT_EQ(host_.takeCalls(),
            (std::vector<std::string>{"release 1-1", "release 1-2", "prepare 1-3"}));
  EXPECT_EQ(count(log_.text(), "shared device ready"), 2u);
  host_.listErr = "state failed";
  host_.unplug("1-3");
  // Three passes are more than the two that release an absent device. A failed listing must not
  // count as absence, or 1-3 would be released here.
  pass();
  pass();
  pass();
  EXPECT_TRUE(host_.takeCalls().empty());
}

TEST_F(Shares, ReleaseAtStopOnlyWhenTheBackendAsks) {
  ASSERT_TRUE(d_->Share("1-1", {}).ok());
  host_.giveBack = false;
  host_.takeCalls();
  d_->releaseBound();
  EXPECT_TRUE(host_.takeCalls().empty());
  host_.giveBack = true;
  host_.releaseErr = "unbind failed:";
  // The failed release leaves 1-1 bound, so the next call tries again and succeeds, and the one
  // after finds nothing to do. Three calls thus make two releases.
  d_->releaseBound();
  EXPECT_NE(log_.text().find("level=WARN msg=\"could not release device at stop\" busid=1-1 "
                             "err=\"unbind failed: 1-1\""),
            std::string::npos);
  host_.releaseErr.clear();
  d_->releaseBound();
  d_->releaseBound();
  EXPECT_EQ(host_.takeCalls(), (std::vector<std::string>{"release 1-1", "release 1-1"}));
}

}  // namespace
}  // namespace vc::daemon
