/*
 * Drives Update with keys and messages against a fake API and checks the resulting model, the
 * commands and the calls the fake recorded. loaded gives a model that has seen its first refresh,
 * and press sends one key and lets settle bring the answers back into the model. Where a test
 * needs the state between a key and its answer, or the quit flag, it calls Update itself and looks
 * at the Step. Tables of cases cover navigation, modes and actions; the later tests play out
 * refreshes that change the lists under an open dialog or a shown message.
 */
#include "tui/model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/client.h"
#include "tui/fake_api_test.h"
#include "tui/layout.h"
#include "tui/screen.h"

namespace vc::tui {
namespace {

using testing::FakeAPI;
using testing::key;
using testing::settle;

// A model after the first refresh against api.
Model loaded(const std::shared_ptr<FakeAPI>& api) {
  // Init gets a model of its own: a braced list is evaluated left to right, so m has already been
  // moved from when Init is called.
  Model m = New(api);
  Step s{std::move(m), Init(New(api)), false};
  // Only the model of the size step is taken, which leaves the commands from Init in s for settle
  // to run.
  s.model = Update(std::move(s.model), SizeMsg{80, 24}).model;
  Model out = settle(std::move(s));
  // Forgets the calls of the first refresh, so a test sees only what its own keys caused.
  api->calls.clear();
  return out;
}

// The returned model already includes the answer to the key's request and the refresh after it.
// Step.quit is lost here, so tests of quitting use Update directly.
Model press(Model m, const std::string& k) {
  return settle(Update(std::move(m), key(k)));
}

// The tests rely on what fillStatus provides: node alpha, paired-only on, local devices 1-2
// (shared) and 1-3 (not shared), peers beta with an address and gamma without, and one attachment
// of beta's DEMO42 device.
struct Fixture {
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  Fixture() { testing::fillStatus(*api); }
};

// Checks the startup commands as well as the tick, since a tick that did not arm the next one
// would end the refreshing.
TEST(TuiUpdate, InitRefreshesAndArmsTheTimer) {
  Fixture f;
  Model m = loaded(f.api);
  EXPECT_EQ(m.status.Name, "alpha");
  EXPECT_EQ(m.local.size(), 2u);
  auto cmds = Init(m);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].kind, Cmd::Tick);
  // Every tick refreshes and re-arms, in every mode.
  m.mode = Mode::Help;
  Step s = Update(m, TickMsg{});
  ASSERT_EQ(s.cmds.size(), 2u);
  EXPECT_EQ(s.cmds[0].kind, Cmd::Request);
  EXPECT_EQ(s.cmds[1].kind, Cmd::Tick);
  EXPECT_EQ(s.model.mode, Mode::Help);
}

// Each case starts from a copy of the same loaded model, sets one position and presses its keys in
// order. The expected cursors follow from the row counts.
TEST(TuiUpdate, NavigationKeys) {
  Fixture f;
  Model base = loaded(f.api);
  // Three blank devices give remCur the range 0 to 2, so four presses of "j" stop at 2.
  base.remote = {{}, {}, {}};
  base.remPeer = "beta";
  struct Case {
    int tab;
    bool remSel;
    int cursor;  // of the tab, or remCur with remSel
    std::vector<std::string> keys;
    int wantTab;
    bool wantRemSel;
    int wantCursor;
  } cases[] = {
      {0, false, 0, {"right"}, 1, false, 0},
      {3, false, 0, {"l"}, 0, false, 0},  // wraps
      {3, false, 0, {"tab"}, 0, false, 0},
      {0, false, 0, {"left"}, 3, false, 0},  // wraps
      {0, false, 0, {"h"}, 3, false, 0},
      {1, false, 0, {"shift+tab"}, 0, false, 0},
      {0, false, 0, {"3"}, 2, false, 0},
      {2, true, 0, {"tab"}, 2, true, 0},  // the remote list holds the tab
      {2, true, 0, {"left"}, 2, true, 0},
      {2, true, 1, {"2"}, 1, false, 0},
      {2, true, 0, {"esc"}, 2, false, 0},
      {1, false, 0, {"down"}, 1, false, 1},
      {1, false, 0, {"j", "j", "j"}, 1, false, 1},  // two local devices
      {1, false, 1, {"k", "up", "up"}, 1, false, 0},
      {0, false, 0, {"j"}, 0, false, 0},     // the Overview has no rows
      {3, false, 0, {"down"}, 3, false, 0},  // one attachment
      {2, true, 0, {"j", "j", "j", "j"}, 2, true, 2},
      {2, true, 2, {"k"}, 2, true, 1},
  };
  for (const auto& c : cases) {
    Model m = base;
    m.tab = c.tab;
    m.remSel = c.remSel;
    if (c.remSel)
      m.remCur = c.cursor;
    else
      m.cursor[c.tab] = c.cursor;
    // Names the tab and the keys pressed so far, because the expectations sit in a loop and would
    // not show which case failed.
    std::string what = "tab " + std::to_string(c.tab) + " keys";
    for (const auto& k : c.keys) {
      what += " " + k;
      m = press(std::move(m), k);
    }
    EXPECT_EQ(m.tab, c.wantTab) << what;
    EXPECT_EQ(m.remSel, c.wantRemSel) << what;
    // Reads the cursor of the tab the keys ended on, not the one they began on: leaving the remote
    // list with "2" is judged by cursor[1], which was not touched.
    EXPECT_EQ(c.wantRemSel ? m.remCur : m.cursor[m.tab], c.wantCursor) << what;
  }
}

// "3j" must select tab 2 and then move to the second of the two peers; taken as one key it would
// match nothing.
TEST(TuiUpdate, CharactersArrivingTogetherAreSeparateKeys) {
  Fixture f;
  Model m = loaded(f.api);
  m = press(std::move(m), "3j");
  EXPECT_EQ(m.tab, 2);
  EXPECT_EQ(m.cursor[2], 1);
  // A quit in the middle ends the run: nothing after it is handled.
  Step s = Update(loaded(f.api), key("2q3"));
  // In "2q3" the "2" selects tab 1 and "q" quits. Had the "3" been handled, the tab would be 2.
  EXPECT_TRUE(s.quit);
  EXPECT_EQ(s.model.tab, 1);
}

// Calls Update without settle, since the quit flag is in the Step. None of these keys may queue a
// command.
TEST(TuiUpdate, QuitAndModalKeys) {
  Fixture f;
  Model base = loaded(f.api);
  struct Case {
    Mode mode;
    std::string key;
    bool quit;
    Mode after;
  } cases[] = {
      {Mode::Normal, "q", true, Mode::Normal},
      {Mode::Normal, "ctrl+c", true, Mode::Normal},
      {Mode::PairForm, "ctrl+c", true, Mode::PairForm},
      {Mode::PairForm, "q", false, Mode::PairForm},  // typed into the address
      {Mode::Help, "q", false, Mode::Normal},        // only closes
      {Mode::Code, "q", false, Mode::Normal},
      {Mode::Code, "ctrl+c", true, Mode::Code},
      {Mode::Help, "down", false, Mode::Normal},
      {Mode::Normal, "?", false, Mode::Help},
  };
  for (const auto& c : cases) {
    Model m = base;
    m.mode = c.mode;
    // Setting the mode directly skips what "p" does, so the address field is given its focus by
    // hand.
    if (c.mode == Mode::PairForm) m.inputs[0].focus(true);
    Step s = Update(m, key(c.key));
    EXPECT_EQ(s.quit, c.quit) << c.key << " in mode " << static_cast<int>(c.mode);
    EXPECT_EQ(s.model.mode, c.after) << c.key << " in mode " << static_cast<int>(c.mode);
    EXPECT_TRUE(s.cmds.empty()) << c.key;
  }
  // In help, a second "q" quits.
  Model m = press(base, "?");
  // The first "q" closes help and is used up by it; the second reaches normal mode.
  Step s = Update(press(std::move(m), "q"), key("q"));
  EXPECT_TRUE(s.quit);
}

// Each case presses its keys on a fresh model, then compares the one action call, the final
// message and its colour flag. A case without a call must make no action call at all.
TEST(TuiUpdate, ActionKeysCallTheDaemonAndReport) {
  Fixture f;
  // The eleventh value is Present, false just for 1-4, so that row is the one whose attach is
  // refused.
  f.api->remote["beta"] = {
      {"1-2", "0403:6001:DEMO42", "", "", "", "", "", 2, "", false, true, "", ""},
      {"1-4", "dead:beef", "", "", "", "", "", 2, "", false, false, "", ""},
      // A board's serial device: plugged in, no key.
      {"1-1", "", "", "", "", "", "", 2, "", false, true, "", "serial"},
      {"1-10", "1a86:7523", "", "", "", "", "", 2, "", false, true, "", ""}};
  // Listed by bus id as people count: 1-1, 1-2 (attached here), 1-4, 1-10.
  struct Case {
    std::string name;
    // Edits the loaded model and not the fake, so the change lasts until the next refresh replaces
    // status. The keys that depend on it have to come before that.
    std::function<void(Model&)> setup;
    std::vector<std::string> keys;
    std::string call;  // the API call made, empty for none
    std::string msg;
    bool msgErr;
  } cases[] = {
      {"paired only off, confirmed",
       [](Model&) {},
       {"o", "y"},
       "SetPairedOnly off",
       "any machine can connect now (unpaired ones are refused after connecting)",
       false},
      {"paired only off, not confirmed",
       [](Model&) {},
       {"o", "o"},
       "",
       "still paired machines only",
       false},
      {"paired only on",
       [](Model& m) { m.status.PairedOnly = false; },
       {"o"},
       "SetPairedOnly on",
       "only paired machines can connect now (new ones while a pairing code is shown)",
       false},
      {"unshare",
       [](Model&) {},
       {"2", "enter"},
       "Unshare 1-2",
       "stopped sharing 0403:6001:DEMO42",
       false},
      {"share", [](Model&) {}, {"2", "j", " "}, "Share 1-3", "shared 046d:c52b", false},
      {"share with s", [](Model&) {}, {"2", "j", "s"}, "Share 1-3", "shared 046d:c52b", false},
      {"reverse on",
       [](Model&) {},
       {"3", "v"},
       "SetReverse beta on",
       "reverse connect to beta on: it can use this machine's shared devices",
       false},
      {"reverse off",
       [](Model& m) { m.status.Peers[0].reverse = true; },
       {"3", "v"},
       "SetReverse beta off",
       "reverse connect to beta off",
       false},
      {"reverse without address",
       [](Model&) {},
       {"3", "j", "v"},
       "",
       "reverse connect is set on the machine that has the devices: gamma connects here, not "
       "the other way",
       true},
      {"list without address",
       [](Model&) {},
       {"3", "j", "enter"},
       "",
       "gamma paired with this machine and has no address here; to use its devices, turn on "
       "reverse connect on gamma",
       true},
      {"list a peer that connects in",
       [](Model& m) {
         // The link spells the name in capitals, so the case also shows that letter case does not
         // matter. gamma has no address, and without this link no Remote call would be made; the
         // fake has no list for gamma, which gives the error.
         m.status.Links = {{"GAMMA", "in", "", 1}};
       },
       {"3", "j", "o"},
       "Remote gamma",
       "could not list gamma: no paired peer \"gamma\"",
       true},
      {"list",
       [](Model&) {},
       {"3", "enter"},
       "Remote beta",
       "4 device(s) shared by beta: a attaches, esc goes back",
       false},
      {"attach",
       [](Model&) {},
       {"3", "enter", "j", "j", "j", "a"},
       "Attach beta 1a86:7523",
       "attaching 1a86:7523 from beta (see Attachments)",
       false},
      {"attach unplugged",
       [](Model&) {},
       {"3", "enter", "j", "j", "enter"},
       "",
       "that device is not plugged in on beta",
       true},
      {"attach by bus id when there is no key",
       [](Model&) {},
       {"3", "enter", "a"},
       "Attach beta 1-1",
       "attaching 1-1 from beta (see Attachments)",
       false},
      {"no second attachment of a device held here",
       [](Model&) {},
       {"3", "enter", "j", "a"},
       "",
       "already attached here as 0403:6001:DEMO42: d detaches it",
       false},
      {"detach from the list",
       [](Model&) {},
       {"3", "enter", "j", "d", "y"},
       "Detach beta 0403:6001:DEMO42",
       "detached 0403:6001:DEMO42",
       false},
      {"d on a device not held here",
       [](Model&) {},
       {"3", "enter", "d"},
       "",
       "4 device(s) shared by beta: a attaches, esc goes back",
       false},
      {"detach",
       [](Model&) {},
       {"4", "d", "y"},
       "Detach beta 0403:6001:DEMO42",
       "detached 0403:6001:DEMO42",
       false},
      {"detach cancelled", [](Model&) {}, {"4", "delete", "q"}, "", "detach cancelled", false},
      {"retry a waiting attachment",
       [](Model& m) { m.status.Attachments[0].State = "waiting"; },
       {"4", "t"},
       "Retry beta 0403:6001:DEMO42",
       "trying 0403:6001:DEMO42 from beta again now",
       false},
      {"retry an attached one",
       [](Model&) {},
       {"4", "t"},
       "",
       "0403:6001:DEMO42 from beta is attached; nothing to retry",
       false},
      {"unpair", [](Model&) {}, {"3", "u", "Y"}, "Unpair beta", "unpaired beta", false},
      {"unpair cancelled", [](Model&) {}, {"3", "delete", "n"}, "", "unpair cancelled", false},
      {"busy", [](Model& m) { m.busy = true; }, {"4", "d"}, "", "", false},
      {"refresh", [](Model&) {}, {"r"}, "", "refreshed", false},
  };
  for (const auto& c : cases) {
    // The model is fresh but the fake serves all the cases. The table relies on the fake recording
    // actions without carrying them out: two cases in a row share 1-3 and both expect a Share
    // call.
    Model m = loaded(f.api);
    c.setup(m);
    for (const auto& k : c.keys) m = press(std::move(m), k);
    std::vector<std::string> acts;
    // Status, Local and Remote are reads that follow an action or open a list; leaving them out
    // keeps the actions proper.
    for (const auto& call : f.api->calls)
      if (call != "Status" && call != "Local" && call.rfind("Remote", 0) != 0) acts.push_back(call);
    // For a listing the Remote call is itself what is expected, so it is looked up in the
    // unfiltered calls.
    if (c.call.rfind("Remote", 0) == 0) {
      EXPECT_NE(std::find(f.api->calls.begin(), f.api->calls.end(), c.call), f.api->calls.end())
          << c.name;
    } else if (c.call.empty()) {
      EXPECT_TRUE(acts.empty()) << c.name << ": " << (acts.empty() ? "" : acts[0]);
    } else {
      // Compares the whole list, so a second action call would fail the case as well as a wrong
      // one.
      EXPECT_EQ(acts, std::vector<std::string>{c.call}) << c.name;
    }
    EXPECT_EQ(m.msg, c.msg) << c.name;
    EXPECT_EQ(m.msgErr, c.msgErr) << c.name;
    // Also holds for the cases that went through a dialog: both "y" and a cancelling key must
    // close it.
    EXPECT_EQ(m.mode, Mode::Normal) << c.name;
    f.api->calls.clear();
  }
}

// The error replaces the success text, busy is cleared so that further actions work, and the lists
// are read again even though nothing was changed.
TEST(TuiUpdate, FailedActionIsRedAndStillRefreshes) {
  Fixture f;
  Model m = loaded(f.api);
  // Makes actions fail while status reads go on working, so the refresh afterwards succeeds and
  // must not wipe the error message.
  f.api->fail = Error::make("reverse links are not available");
  m = press(press(std::move(m), "3"), "v");
  EXPECT_EQ(m.msg, "reverse links are not available");
  EXPECT_TRUE(m.msgErr);
  EXPECT_FALSE(m.busy);
  // Counts from the first Status to the end of the calls. Exactly 2 means Status and Local, with
  // no Remote reload, as no peer was listed.
  EXPECT_EQ(f.api->calls.end() - std::find(f.api->calls.begin(), f.api->calls.end(), "Status"), 2)
      << "a refresh (status and local devices) follows the action";
}

TEST(TuiUpdate, ActionsWaitWhileBusyButNavigationDoesNot) {
  Fixture f;
  Model m = loaded(f.api);
  // Update without settle leaves the request waiting in s.cmds, which is the state in which busy
  // matters.
  Step s = Update(press(std::move(m), "2"), key("s"));
  ASSERT_TRUE(s.model.busy);
  ASSERT_EQ(s.cmds.size(), 1u);
  // Passes a copy of the model, so the second "s", the "j" and the answer below each start from
  // the same busy state.
  Step again = Update(s.model, key("s"));
  EXPECT_TRUE(again.cmds.empty());
  Step nav = Update(s.model, key("j"));
  EXPECT_EQ(nav.model.cursor[1], 1);
  // The result clears busy and refreshes.
  Step done = Update(s.model, s.cmds[0].run());
  EXPECT_FALSE(done.model.busy);
  // One command, the refresh: the reload needs a listed peer and the peers tab, and this is tab 1.
  EXPECT_EQ(done.cmds.size(), 1u);
}

// An empty list is a valid answer: beta is still the listed peer, so later actions on this tab
// reload it.
TEST(TuiUpdate, DoneOnPeersTabReloadsTheListedPeer) {
  Fixture f;
  f.api->remote["beta"] = {};
  Model m = loaded(f.api);
  m = press(press(std::move(m), "3"), "enter");
  EXPECT_EQ(m.remPeer, "beta");
  EXPECT_EQ(m.msg, "beta shares nothing with this machine");
  // Two commands: the refresh and the reload of beta.
  Step s = Update(m, DoneMsg{"x", {}});
  EXPECT_EQ(s.cmds.size(), 2u);
  // The reload updates the list but keeps the action's message and leaves
  // the selection where the user put it.
  f.api->remote["beta"] = {{}, {}};
  // Leaves the device list so that "v" is taken as a key for the peer row; inside the list it
  // would do nothing.
  m = press(std::move(m), "esc");
  f.api->fail = Error::make("device busy");
  m = press(std::move(m), "v");
  // The action failed, yet the list grew from 0 to 2 devices: the reload follows every finished
  // action, not just a good one.
  EXPECT_EQ(m.remote.size(), 2u);
  EXPECT_EQ(m.msg, "device busy");
  EXPECT_TRUE(m.msgErr);
  EXPECT_FALSE(m.remSel);
  // The same message on another tab asks for the refresh alone.
  m.tab = 1;
  EXPECT_EQ(Update(m, DoneMsg{"x", {}}).cmds.size(), 1u);
}

// Takes the cursor through three refreshes: a shorter list, a failed read and an empty list.
TEST(TuiUpdate, RefreshClampsCursorsAndKeepsDataOnError) {
  Fixture f;
  Model m = loaded(f.api);
  m = press(press(std::move(m), "3"), "j");
  ASSERT_EQ(m.cursor[2], 1);
  // Removes gamma, the row under the cursor, in the fake; the model learns of it at the refresh
  // that "r" starts.
  f.api->status.Peers.pop_back();
  m = press(std::move(m), "r");
  EXPECT_EQ(m.cursor[2], 0);
  f.api->statusErr = Error::make("connection refused");
  m = press(std::move(m), "r");
  EXPECT_TRUE(m.err);
  // One peer is still known after the failed read, so the screen keeps the last good data beside
  // the error.
  EXPECT_EQ(m.status.Peers.size(), 1u);
  f.api->statusErr = {};
  f.api->status.Peers.clear();
  m = press(std::move(m), "r");
  EXPECT_FALSE(m.err);
  // With no rows the cursor must be 0 and not -1, which rows - 1 would give.
  EXPECT_EQ(m.cursor[2], 0);
}

// Covers the ways a peer can go: unpaired here, unpaired elsewhere while its list is held, and
// gone while the dialog is open.
TEST(TuiUpdate, UnpairingTheListedPeerDropsItsList) {
  Fixture f;
  f.api->remote["beta"] = {{}};
  Model m = loaded(f.api);
  // "enter" loads beta's list and "esc" steps back to the peer row, since "u" means nothing inside
  // the device list.
  for (const char* k : {"3", "enter", "esc", "u", "y"}) m = press(std::move(m), k);
  EXPECT_EQ(m.remPeer, "");
  EXPECT_TRUE(m.remote.empty());
  EXPECT_FALSE(m.remSel);
  // Unpaired elsewhere: the next refresh drops the list too.
  m = loaded(f.api);
  m = press(press(std::move(m), "3"), "enter");
  ASSERT_EQ(m.remPeer, "beta");
  // A refresh message made by hand lacks beta, while the fake still has it, so the drop can come
  // only from Update handling this message.
  RefreshMsg gone{m.status, m.local, {}};
  gone.status.Peers.erase(gone.status.Peers.begin());
  m = Update(std::move(m), gone).model;
  EXPECT_EQ(m.remPeer, "");
  EXPECT_TRUE(m.remote.empty());
  // With the peer list emptied while the dialog was open, "y" unpairs nobody.
  m = loaded(f.api);
  m = press(press(std::move(m), "3"), "u");
  // Empties the model's peers directly, as a refresh would, between the question and the answer.
  m.status.Peers.clear();
  m = press(std::move(m), "y");
  EXPECT_EQ(m.mode, Mode::Normal);
  EXPECT_EQ(m.msg, "unpair cancelled");
  // loaded cleared the calls, so the Unpair from the first part of the test is not among those
  // checked here.
  for (const auto& c : f.api->calls) EXPECT_EQ(c.rfind("Unpair", 0), std::string::npos) << c;
}

// The dialog asks about one peer; a refresh while it is open (a peer above
// unpaired from the command line) moves another one under the cursor, and
// "y" must still mean the peer that was asked about.
TEST(TuiUpdate, ConfirmedUnpairIsThePeerAskedAbout) {
  Fixture f;
  // zeta sorts after gamma. Once beta is gone the rows are gamma and zeta, and the cursor at 1
  // stands on zeta.
  f.api->status.Peers.push_back({"zeta", "44556677", "10.0.0.4:3241", true, false});
  Model m = loaded(f.api);
  for (const char* k : {"3", "j", "u"}) m = press(std::move(m), k);
  ASSERT_EQ(m.mode, Mode::ConfirmUnpair);
  ASSERT_EQ(m.status.Peers[m.cursor[2]].name, "gamma");
  f.api->status.Peers.erase(f.api->status.Peers.begin());  // beta
  m = settle(Update(std::move(m), TickMsg{}));
  ASSERT_EQ(m.mode, Mode::ConfirmUnpair);
  // The screen has to name the stored peer too, or the user would confirm a different question
  // from the one that is carried out.
  EXPECT_NE(plain(View(m)).find("Unpair gamma?"), std::string::npos) << plain(View(m));
  m = press(std::move(m), "y");
  EXPECT_NE(std::find(f.api->calls.begin(), f.api->calls.end(), "Unpair gamma"),
            f.api->calls.end());
  for (const auto& c : f.api->calls) EXPECT_NE(c, "Unpair zeta");
  EXPECT_EQ(m.msg, "unpaired gamma");
}

// The code screen opens when the answer arrives, not at the key press, so a failed request leaves
// the normal mode with a message.
TEST(TuiUpdate, PairingCode) {
  Fixture f;
  Model m = press(loaded(f.api), "c");
  EXPECT_EQ(m.mode, Mode::Code);
  EXPECT_EQ(m.code.Code, "ABCD-EFGH-JKLM");
  EXPECT_FALSE(m.busy);
  f.api->fail = Error::make("pairing is busy");
  // "x" only closes the code screen; the "c" after it is the request that fails.
  m = press(press(std::move(m), "x"), "c");
  EXPECT_EQ(m.mode, Mode::Normal);
  EXPECT_EQ(m.msg, "pairing is busy");
  EXPECT_TRUE(m.msgErr);
}

// Walks through the form once from opening to pairing, then checks what closing and reopening do
// to its text.
TEST(TuiUpdate, PairForm) {
  Fixture f;
  Model m = press(loaded(f.api), "p");
  ASSERT_EQ(m.mode, Mode::PairForm);
  EXPECT_TRUE(m.inputs[0].focused());
  // A paste arrives as one message and goes in whole; editing keys work.
  m = press(std::move(m), "  10.0.0.9:3241x");
  // Removes the trailing "x", which shows that text goes in at the cursor and the cursor ends up
  // behind it. The two leading spaces stay until the form is submitted.
  m = press(std::move(m), "backspace");
  EXPECT_EQ(m.inputs[0].value(), "  10.0.0.9:3241");
  // Enter on the address moves on; enter on an empty code complains.
  m = press(std::move(m), "enter");
  EXPECT_EQ(m.focus, 1);
  EXPECT_TRUE(m.inputs[1].focused());
  EXPECT_FALSE(m.inputs[0].focused());
  m = press(std::move(m), "enter");
  EXPECT_EQ(m.mode, Mode::PairForm);
  EXPECT_EQ(m.msg, "enter both the address and the code");
  EXPECT_TRUE(m.msgErr);
  // The code field stops at its limit.
  m = press(std::move(m), "ABCD-EFGH-JKLM-NPQR-STUV ");
  // kCodeLimit is 20: four groups of four with their four dashes fill it, and the rest is dropped.
  EXPECT_EQ(m.inputs[1].value(), "ABCD-EFGH-JKLM-NPQR-");
  // Takes off the six characters "-NPQR-" and leaves the 14 of "ABCD-EFGH-JKLM".
  for (int i = 0; i < 6; ++i) m = press(std::move(m), "backspace");
  // Focus wraps both ways; space ticks the box only when it has the focus.
  m = press(std::move(m), "tab");
  EXPECT_EQ(m.focus, 2);
  m = press(std::move(m), "x");
  EXPECT_TRUE(m.reverse);
  m = press(std::move(m), "down");
  EXPECT_EQ(m.focus, 0);
  m = press(std::move(m), "up");
  EXPECT_EQ(m.focus, 2);
  m = press(std::move(m), " ");
  EXPECT_FALSE(m.reverse);
  // Ticks the box again, so the form is sent with reverse on and with the focus on the box, where
  // enter submits as it does in the code field.
  m = press(std::move(m), " ");
  m = press(std::move(m), "enter");
  EXPECT_EQ(m.mode, Mode::Normal);
  // The address arrives without its leading spaces, and the pairing is the first call, so nothing
  // in the form had called the API before.
  EXPECT_EQ(f.api->calls[0], "Pair 10.0.0.9:3241 ABCD-EFGH-JKLM reverse");
  EXPECT_EQ(m.msg,
            "paired with beta; reverse connect on: beta can use this machine's shared devices");
  // Esc closes the form; its text stays until it is opened again.
  m = press(press(std::move(m), "p"), "host");
  m = press(std::move(m), "esc");
  EXPECT_EQ(m.mode, Mode::Normal);
  EXPECT_EQ(m.inputs[0].value(), "host");
  m = press(std::move(m), "p");
  EXPECT_EQ(m.inputs[0].value(), "");
  EXPECT_EQ(m.focus, 0);
}

// Messages go by themselves: a few seconds after they were set (the first
// tick after that), except one whose request is still under way; one that
// says the node cannot be reached goes as soon as a status read succeeds.
TEST(TuiUpdate, MessagesClearByThemselves) {
  Fixture f;
  f.api->remote["beta"] = {{"1-3", "046d:c52b", "", "", "", "", "", 3, "", false, true, "", ""}};
  // Shared between the test and the model's clock function. Time stands still unless later moves
  // it, so the limits can be tested to the second.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  Model m = New(f.api, [t] { return *t; });
  // Taken before m is moved into the Step on the next line.
  auto first = Init(m);
  m = settle(Step{std::move(m), std::move(first), false});
  // Moves the clock and then sends a tick, because a message is removed at a tick and not by the
  // passing of time alone.
  auto later = [&](std::chrono::seconds d) {
    *t += d;
    m = settle(Update(std::move(m), TickMsg{}));
  };

  m = press(std::move(m), "3");
  m = press(std::move(m), "enter");
  m = press(std::move(m), "a");
  ASSERT_EQ(m.msg, "attaching 046d:c52b from beta (see Attachments)");
  // 4 seconds after it was set the message stays; one more makes 5, and the limit itself already
  // counts as expired.
  later(kMessageFor - std::chrono::seconds(1));
  EXPECT_EQ(m.msg, "attaching 046d:c52b from beta (see Attachments)");
  later(std::chrono::seconds(1));
  EXPECT_EQ(m.msg, "");

  // Under way: "pairing with ..." stays until the answer comes.
  Step s = Update(press(std::move(m), "p"), key("10.0.0.9"));
  s = Update(std::move(s.model), key("tab"));
  s = Update(std::move(s.model), key("ABCD"));
  s = Update(std::move(s.model), key("enter"));
  ASSERT_EQ(s.model.msg, "pairing with 10.0.0.9...");
  ASSERT_EQ(s.cmds.size(), 1u);
  // Held back unrun, this command stands for a pairing still waiting for its answer while 15
  // seconds of ticks go by.
  Cmd pairing = std::move(s.cmds[0]);
  m = std::move(s.model);
  later(kMessageFor * 3);
  EXPECT_EQ(m.msg, "pairing with 10.0.0.9...");
  m = settle(Update(std::move(m), pairing.run()));
  EXPECT_EQ(m.msg, "paired with beta");

  // The node goes away under an action; its error is one line and goes with
  // the first good read, however young.
  f.api->statusErr = client::ErrNoDaemon;
  // The error is wrapped, so the mark has to come from looking through the chain, not from
  // comparing the outer text.
  f.api->fail = Error::wrap("share", client::ErrNoDaemon);
  m = press(std::move(m), "1");
  m = press(std::move(m), "r");
  ASSERT_TRUE(m.err);
  m = press(std::move(m), "2");
  m = press(std::move(m), "s");
  EXPECT_TRUE(m.msgErr);
  EXPECT_TRUE(m.msgUnreachable);
  f.api->statusErr = Error();
  f.api->fail = Error();
  // The clock is not moved here, so the message goes because the status read succeeded and not
  // because of its age.
  m = settle(Update(std::move(m), TickMsg{}));
  EXPECT_FALSE(m.err);
  EXPECT_EQ(m.msg, "");
}

// Checks that each list is sorted when it enters the model, then the comparison on its own.
TEST(TuiUpdate, ListsInNaturalOrder) {
  Fixture f;
  f.api->status.Peers = {{"node10", "", "", false, false},
                         {"Node2", "", "", false, false},
                         {"node1", "", "", false, false}};
  f.api->status.Attachments = {testing::attachmentRow("node10", "1-2", "attached"),
                               testing::attachmentRow("node2", "1-10", "waiting"),
                               testing::attachmentRow("node2", "1-9", "waiting")};
  // As plain text "1-10" would come before "1-9"; the expected order has it last.
  f.api->local[0].Dev.BusID = "1-10";
  f.api->local[1].Dev.BusID = "1-9";
  f.api->remote["node1"] = {{"2-10", "", "", "", "", "", "", 2, "", true, false, "", ""},
                            {"2-01", "", "", "", "", "", "", 2, "", true, false, "", ""}};
  Model m = loaded(f.api);
  std::vector<std::string> peers, atts, local;
  for (const auto& p : m.status.Peers) peers.push_back(p.name);
  for (const auto& a : m.status.Attachments) atts.push_back(a.Peer + " " + a.Device);
  for (const auto& d : m.local) local.push_back(d.Dev.BusID);
  EXPECT_EQ(peers, (std::vector<std::string>{"node1", "Node2", "node10"}));
  EXPECT_EQ(atts, (std::vector<std::string>{"node2 1-9", "node2 1-10", "node10 1-2"}));
  EXPECT_EQ(local, (std::vector<std::string>{"1-9", "1-10"}));
  // The peers were listed without addresses, and enter refuses to list such a peer. Index 0 is
  // node1 after sorting, the one the fake has devices for.
  m.status.Peers[0].addr = "10.0.0.1:3241";
  m = press(press(std::move(m), "3"), "enter");
  ASSERT_EQ(m.remote.size(), 2u);
  // "01" counts as 1 and so comes before 10, but the bus id keeps its spelling.
  EXPECT_EQ(m.remote[0].BusID, "2-01");

  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {{"node2", "node10", true}, {"node10", "node2", false}, {"a", "B", true},
               {"x07", "x7", true},       {"x7", "x07", false},       {"1-2", "1-2.1", true},
               {"same", "same", false}};
  // "x07" and "x7" are the same number with nothing left over, so plain text order decides and '0'
  // < '7' puts x07 first. "a" comes before "B" because both are compared in lower case.
  for (const auto& c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " " << c.b;
}

// Which of this node's attachments holds a device of the listed peer.
TEST(TuiUpdate, HeldHere) {
  // The starting device is in use by alpha, the name the model is given below; the variants change
  // who uses it, or that nobody does.
  wire::RemoteDevice d{"1-2", "0403:6001:A10K3", "", "", "", "", "", 2, "", true,
                       true,  "alpha",           ""};
  wire::RemoteDevice you = d;
  you.InUseBy = "you";
  wire::RemoteDevice other = d;
  other.InUseBy = "another node";
  wire::RemoteDevice free = d;
  free.InUse = false;
  free.InUseBy = "";
  // key and bus are what the attachment resolved to. Left empty, the match has to come from the
  // device text alone.
  auto row = [](const char* peer, const char* device, const char* key = "", const char* bus = "") {
    auto a = testing::attachmentRow(peer, device, "attached");
    a.Key = key;
    a.BusID = bus;
    return a;
  };
  struct Case {
    const char* name;
    api::AttachmentStatus a;
    wire::RemoteDevice d;
    bool held;
  } cases[] = {
      {"by the key it resolved to", row("pi", "0403:6001", "0403:6001:a10k3"), free, true},
      {"by the bus id it resolved to", row("pi", "9-9", "", "1-2"), free, true},
      {"by a spec that is the bus id", row("PI", "1-2"), free, true},
      {"by a spec that is the key", row("pi", "0403:6001:A10K3"), free, true},
      {"by vid:pid while the peer says this node uses it", row("pi", "0403:6001"), d, true},
      {"by vid:pid while the peer calls this node you", row("pi", "0403:6001"), you, true},
      {"vid:pid of a device another node uses", row("pi", "0403:6001"), other, false},
      {"vid:pid of a device nobody uses: another alike one", row("pi", "0403:6001"), free, false},
      {"another peer's", row("desk", "1-2"), free, false},
      {"another device", row("pi", "1-3", "0403:6001:OTHER", "1-3"), free, false},
  };
  for (const auto& c : cases) {
    // Nothing is refreshed here: the fields the cases depend on are set directly, and the fake is
    // there only to build the model.
    Model m = New(std::make_shared<FakeAPI>());
    m.status.Name = "alpha";
    m.remPeer = "pi";
    m.status.Attachments = {c.a};
    EXPECT_EQ(heldHere(m, c.d) != nullptr, c.held) << c.name;
  }
}

}  // namespace
}  // namespace vc::tui
