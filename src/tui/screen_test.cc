#include "tui/screen.h"

#include <gtest/gtest.h>

#include "tui/fake_api_test.h"
#include "view/view.h"

namespace vc::tui {
namespace {

using testing::attachmentRow;
using testing::FakeAPI;
using testing::sessionRow;

// Builds a settled model for a window of the given size. Init's commands stay in s.cmds while the
// size message is applied, of which only the model is taken, so settle gets the start-up commands
// together with a model that already knows its size.
Model loaded(int width, int height) {
  auto api = std::make_shared<FakeAPI>();
  testing::fillStatus(*api);
  Step s{New(api), {}, false};
  s.cmds = Init(s.model);
  s.model = Update(std::move(s.model), SizeMsg{width, height}).model;
  return testing::settle(std::move(s));
}

std::vector<std::string> textLines(const Model& m) {
  std::vector<std::string> out;
  for (const auto& l : View(m)) {
    std::string t;
    for (const auto& s : l) t += s.text;
    out.push_back(t);
  }
  return out;
}

// The style of the span holding text on the line that contains it.
std::optional<Style> styleOf(const Model& m, const std::string& text) {
  // A text that crosses from one span into the next is not found. With several matches the
  // topmost, leftmost one wins, so the searched text has to be picked to hit the intended span
  // first.
  for (const auto& l : View(m))
    for (const auto& s : l)
      if (s.text.find(text) != std::string::npos) return s.style;
  return std::nullopt;
}

TEST(TuiView, OverviewAt80x24) {
  Model m = loaded(80, 24);
  m.status.Sessions = {sessionRow("gamma", "1-2", "2026-12-15T10:20:30Z")};
  m.status.Refused = 3;
  m.status.Blocked = 1;
  m.status.Attachments.push_back(attachmentRow("gamma", "dead:beef", "waiting", "", "refused", 2));
  auto lines = textLines(m);
  std::vector<std::string> want = {
      "velcord  node alpha  key 0123-4567-89ab-cdef  0.2.1",
      " 1 Overview   2 This machine   3 Peers   4 Attachments ",
      "",
      "Listening on 127.0.0.1:3241",
      "Accepts paired machines only; new machines while a pairing code is shown",
      "Refused 3 unpaired connection(s) since start, 1 address(es) blocked now",
      "Can share devices: yes    Can attach devices: yes",
      "",
      "2 peer(s), 0 shared device(s), 1 in use by peers, 2 attachment(s)",
      "",
      "In use by peers",
      "  1-2 gamma since " + view::clockText(*view::parseTime("2026-12-15T10:20:30Z")),
      "",
      "Attachments",
      "  0403:6001:DEMO42 from beta attached",
      "  dead:beef from gamma       waiting",
      "",
      "o paired only on/off   c pairing code   p pair   ? help   q quit",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(styleOf(m, "attached"), (Style{.fg = 10}));
  EXPECT_EQ(styleOf(m, "waiting"), (Style{.fg = 14}));
  EXPECT_EQ(styleOf(m, "velcord"), (Style{.bold = true}));
  EXPECT_EQ(styleOf(m, "1 Overview"), (Style{.bold = true, .reverse = true}));
  EXPECT_EQ(styleOf(m, "2 This machine"), (Style{.faint = true}));
  EXPECT_EQ(styleOf(m, "q quit"), (Style{.faint = true}));
}

// Where the row does not fit, the padding goes first, then the class and
// the speed, and only then is the device's name cut; the shared column
// stays.
TEST(TuiView, ThisMachineFitsTheWidth) {
  struct Case {
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      {0,  // unknown: as 100 wide
       {"  BUSID    SPEED  CLASS    SHARED  IN USE       DEVICE",
        "  1-2      12M    02       yes     123456789012 FTDI Serial Adapter  0403:6001:DEMO42",
        "> 1-3      480M   -        -       123456789... Receiver  046d:c52b"}},
      {80,
       {"  BUSID  SPEED CLASS SHARED IN USE       DEVICE",
        "  1-2    12M   02    yes    123456789012 FTDI Serial Adapter  0403:6001:DEMO42",
        "> 1-3    480M  -     -      123456789... Receiver  046d:c52b"}},
      {60,
       {"  BUSID SHARED IN USE       DEVICE",
        "  1-2   yes    123456789012 FTDI Serial Adapter  0403:6...",
        "> 1-3   -      123456789... Receiver  046d:c52b"}},
      {40,
       {"  BUSID SHARED DEVICE", "  1-2   yes    FTDI Serial Adapter ...",
        "> 1-3   -      Receiver  046d:c52b"}},
  };
  for (const auto& c : cases) {
    Model m = loaded(c.width, 24);
    m.local[0].Dev.Product = "Serial Adapter";
    m.local[0].Dev.InUseBy = "123456789012";
    m.local[1].Dev.InUseBy = "1234567890123";
    m.cursor[1] = 1;
    m.tab = 1;
    auto lines = textLines(m);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 6), c.rows) << c.width;
    // The footer whole, on two lines where it must.
    std::string foot = lines.back();
    if (foot.rfind("s share", 0) != 0) foot = lines[lines.size() - 2] + "   " + foot;
    EXPECT_EQ(foot, "s share/unshare   c pairing code   p pair   ? help   q quit") << c.width;
    EXPECT_EQ(styleOf(m, "> 1-3"), (Style{.reverse = true}));
    for (size_t i = 3; i < 6 && c.width > 0; ++i)
      EXPECT_LE(displayWidth(lines[i]), static_cast<size_t>(c.width)) << lines[i];
  }
  Model wide = loaded(100, 24);
  wide.local[0].Dev.Product = std::string(60, 'x');
  wide.tab = 1;
  EXPECT_EQ(textLines(wide)[4].substr(48), "FTDI " + std::string(42, 'x') + "...");
  // The busid column never shrinks below its longest id.
  wide.local[0].Dev.BusID = "3-1.2.3.4.5";
  EXPECT_EQ(textLines(wide)[4].substr(0, 14), "> 3-1.2.3.4.5 ");
}

TEST(TuiView, PeersWithRelationsLinksAndTheRemoteList) {
  Model m = loaded(80, 24);
  m.tab = 2;
  m.status.Peers.push_back({"delta", "", "10.0.0.4:3241", false, true});
  m.status.Peers.push_back({"eps", "", "", false, false});
  m.status.Links = {{"gamma", "in", "", 2}};
  m.remPeer = "beta";
  m.remote = {{"1-2", "0403:6001", "", "", "FTDI", "", "", 2, "", true, true, "gamma", ""},
              {"", "dead:beef", "", "", "", "", "", 0, "", false, false, "", ""}};
  m.remSel = true;
  m.remCur = 1;
  auto lines = textLines(m);
  std::vector<std::string> want = {
      "  beta            10.0.0.2:3241 fedc-ba98-7654-3210 both ways",
      "  gamma           -             0011-2233-4455-6677 both ways (it connects in)",
      "    reverse in (it connects here): connected",
      "  delta           10.0.0.4:3241                     we use its devices",
      "    reverse out (connects to it): starting",
      "  eps             -                                 uses our devices",
      "",
      "Shared by beta",
      "  1-2      12M    -        in use (by gamma)        FTDI  0403:6001",
      "> -        -      -        unplugged                -  dead:beef",
      "",
      "a attach   esc back   ? help   q quit",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), want);
  EXPECT_EQ(styleOf(m, "reverse in"), (Style{.faint = true}));
  EXPECT_EQ(styleOf(m, "Shared by"), (Style{.bold = true}));
  m.remSel = false;
  lines = textLines(m);
  EXPECT_EQ(lines[3].substr(0, 7), "> beta ");
  // Too long for 80 columns: the footer takes a second line rather than
  // lose a key at the edge.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{
                "enter list devices   u unpair   v reverse on/off   p pair   c code   ? help",
                "q quit"}));
  m.width = 100;
  EXPECT_EQ(textLines(m).back(),
            "enter list devices   u unpair   v reverse on/off   p pair   c code   ? help   q quit");
}

// Texts from another node or its devices reach the terminal escaped, as
// the command line prints them: a serial number with a screen-clearing
// escape and a right-to-left override, a class with a title-setting
// sequence, an error with a bell.
TEST(TuiView, PeerTextsAreEscaped) {
  Model m = loaded(120, 24);
  m.tab = 2;
  m.remPeer = "beta";
  m.remote = {{"1-2\x1b[H", "0403:6001:SER\x1b[2J\u202eX", "", "", "", "", "", 3, "\x1b]0;x\x07",
               true, true, "bad\x1b[5m", ""}};
  m.remSel = true;
  m.remCur = 0;
  std::string shown = plain(View(m));
  EXPECT_NE(shown.find("> 1-2\\x1b[H 480M   \\x1b]0;x\\a in use (by bad\\x1b[5m)   -  "
                       "0403:6001:SER\\x1b[2J\\u202eX\n"),
            std::string::npos)
      << shown;

  // Attaching it names the key in the message line.
  shown += testing::settle(Update(m, testing::key("a"))).msg + "\n";

  m.tab = 3;
  m.status.Attachments = {attachmentRow("beta", "0403:6001", "lost", "", "peer: gone\x07\u202e")};
  shown += plain(View(m));
  EXPECT_NE(shown.find("peer: gone\\a\\u202e"), std::string::npos) << shown;
  EXPECT_NE(shown.find("attaching 0403:6001:SER\\x1b[2J\\u202eX from beta"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  EXPECT_EQ(shown.find("\u202e"), std::string::npos);
}

TEST(TuiView, WideAndCombiningNamesStayAligned) {
  Model m = loaded(80, 24);
  m.tab = 2;
  m.status.Peers = {{"café-機械", "", "10.0.0.2:1", true, false},      // wide
                    {"cafe\xCC\x81", "", "10.0.0.3:1", true, false}};  // combining acute
  auto lines = textLines(m);
  // find counts bytes, so the part before the address is cut out by bytes and then measured in
  // columns. Padding by bytes would put the second address two columns too far left, as its
  // accented name is six bytes long but four columns wide.
  EXPECT_EQ(displayWidth(lines[3].substr(0, lines[3].find("10.0.0.2"))), 21u) << lines[3];
  EXPECT_EQ(displayWidth(lines[4].substr(0, lines[4].find("10.0.0.3"))), 21u) << lines[4];
}

// The limit of truncate counts bytes, not columns: "ab機械cd" is ten bytes long, so 8 keeps the
// first five, which end just after 機, while 7 keeps four, which end inside it and are cut back to
// "ab". Limits of 3 and less return the text as it is.
TEST(TuiView, TruncateAndPad) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"123456789012", 12, "123456789012"},
      {"1234567890123", 12, "123456789..."},
      {"abcdef", 3, "abcdef"},
      {"abcdef", -5, "abcdef"},
      {"ab機械cd", 8, "ab機..."},
      {"ab機械cd", 7, "ab..."},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.n), c.want) << c.in << " " << c.n;
  // Padding, unlike the cut above, counts columns: the two characters fill four, so two spaces are
  // added.
  EXPECT_EQ(padRight("機械", 6), "機械  ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
}

// Before the first status read the screen says how to start the node, its
// lines wrapped to the window; after one, the last data stays below a
// heading of two lines, greyed, the selected row still marked.
TEST(TuiView, UnreachableDaemon) {
  Model m = loaded(80, 24);
  m.err = Error::make("dial unix /x/ctl.sock: connect: connection refused");
  m.msg = "refreshed";
  m.mode = Mode::Help;
  Model never = m;
  never.status = {};
  std::vector<std::string> want = {
      "velcord",
      " 1 Overview   2 This machine   3 Peers   4 Attachments ",
      "",
      "Cannot reach the velcord daemon.",
      "dial unix /x/ctl.sock: connect: connection refused",
      "",
      "Start it (systemctl start velcord / velcord service start) and make sure",
      "you are root/Administrator or in the velcord group. Retrying every 2 s.",
      "",
      "refreshed",
      "o paired only on/off   c pairing code   p pair   ? help   q quit",
  };
  EXPECT_EQ(textLines(never), want);
  EXPECT_EQ(styleOf(never, "Cannot reach"), (Style{.fg = 9}));
  EXPECT_EQ(styleOf(never, "refreshed"), (Style{.fg = 10}));
  never.width = 60;
  for (const auto& l : textLines(never)) {
    if (l.rfind("o paired", 0) != 0) {
      EXPECT_LE(displayWidth(l), 60u) << l;
    }
  }

  m.tab = 3;
  want = {
      "velcord",
      " 1 Overview   2 This machine   3 Peers   4 Attachments ",
      "",
      "Cannot reach the velcord daemon. Retrying every 2 s.",
      "dial unix /x/ctl.sock: connect: connection refused",
      "",
      "> 0403:6001:DEMO42 from beta attached   port 3",
      "",
      "refreshed",
      "d detach   ? help   q quit",
  };
  EXPECT_EQ(textLines(m), want);
  EXPECT_EQ(styleOf(m, "Cannot reach"), (Style{.fg = 9}));
  EXPECT_EQ(styleOf(m, "> 0403"), (Style{.faint = true, .reverse = true}));
  m.cursor[3] = 5;
  EXPECT_EQ(styleOf(m, "attached"), (Style{.faint = true})) << "no colour for a stale state";

  // A long reason takes one line.
  m.err = Error::make(
      "cannot reach the velcord daemon (is it running? are you root or in the velcord group?): "
      "dial unix /run/velcord/ctl.sock: connect: no such file or directory");
  auto lines = textLines(m);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[4],
            "cannot reach the velcord daemon (is it running? are you root or in the velcor...");
  EXPECT_EQ(lines[5], "");
  for (const auto& l : lines) EXPECT_LE(displayWidth(l), 80u) << l;
}

#define EXPECT_PREFIX(line, prefix) EXPECT_EQ((line).rfind(prefix, 0), 0u) << (line)

TEST(TuiView, Boxes) {
  Model m = loaded(80, 40);
  m.mode = Mode::ConfirmUnpair;
  m.unpairPeer = "beta";
  auto lines = textLines(m);
  std::vector<std::string> want = {
      "╭─────────────────────────────────────────────────────╮",
      "│                                                     │",
      "│  Unpair beta?                                       │",
      "│                                                     │",
      "│  It will lose access to this machine's devices and  │",
      "│  its attachments here are removed.                  │",
      "│                                                     │",
      "│  y = yes, any other key = no                        │",
      "│                                                     │",
      "╰─────────────────────────────────────────────────────╯",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 13), want);

  // Every line of a box is as wide as its border.
  auto sameWidth = [](const std::vector<std::string>& ls, size_t from) {
    size_t w = displayWidth(ls[from]);
    for (size_t i = from; i < ls.size() && ls[i].rfind("╰", 0) != 0; ++i)
      EXPECT_EQ(displayWidth(ls[i]), w) << ls[i];
  };
  m.mode = Mode::Code;
  m.code = {"ABCD-EFGH-JKLM", "2026-12-15T10:20:30Z"};
  lines = textLines(m);
  sameWidth(lines, 3);
  EXPECT_PREFIX(lines[5], "│  Pairing code");
  EXPECT_PREFIX(lines[7], "│      ABCD-EFGH-JKLM");
  EXPECT_PREFIX(lines[9], "│  Valid until " +
                              view::clockText(*view::parseTime("2026-12-15T10:20:30Z")) +
                              ", for one use.");
  EXPECT_PREFIX(lines[10], "│  On the other machine: velcord pair <this-host> ABCD-EFGH-JKLM");
  EXPECT_EQ(styleOf(m, "ABCD-EFGH-JKLM"), (Style{.bold = true}));
  // The port to dial, when it is not the default one.
  m.status.Listen = "0.0.0.0:4500";
  EXPECT_PREFIX(textLines(m)[10],
                "│  On the other machine: velcord pair <this-host>:4500 ABCD-EFGH-JKLM");
  m.status.Listen = "";

  m.mode = Mode::PairForm;
  m.inputs[0].focus(true);
  m.focus = 2;
  m.reverse = true;
  lines = textLines(m);
  sameWidth(lines, 3);
  EXPECT_PREFIX(lines[7], "│  Address  host or host:port  ");
  EXPECT_PREFIX(lines[8], "│  Code     XXXX-XXXX-XXXX  ");
  EXPECT_PREFIX(lines[10], "│  [x] Reverse connect: the other machine cannot reach this one,");
  EXPECT_EQ(styleOf(m, "[x] Reverse"), (Style{.reverse = true}));
  EXPECT_EQ(styleOf(m, "tab moves"), (Style{.faint = true}));
}

// A code that expires while its screen is up: the refresh after it (the
// daemon no longer has pairing open) leaves the screen and its expiry as
// they were, since only keys change modes; a key then shows the Overview,
// which no longer offers pairing.
TEST(TuiView, CodeScreenOutlivesItsCode) {
  Model m = loaded(80, 30);
  // The cast holds because loaded puts a FakeAPI behind the model. Model and test share the
  // object, so a status changed here is what the next refresh reads.
  auto api = std::static_pointer_cast<FakeAPI>(m.api);
  api->status.PairingUntil = api->code.Expires;
  m = testing::settle(Update(std::move(m), testing::key("c")));
  m = testing::settle(Update(std::move(m), TickMsg{}));
  ASSERT_EQ(m.mode, Mode::Code);
  const std::string until = view::clockText(*view::parseTime(api->code.Expires));
  const std::string valid = "Valid until " + until + ", for one use.";
  EXPECT_NE(plain(View(m)).find(valid), std::string::npos) << plain(View(m));
  // A copy switched to Normal shows what the Overview says now, without sending a key that would
  // close the code screen in m.
  Model open = m;
  open.mode = Mode::Normal;
  EXPECT_NE(plain(View(open)).find("pairing open until " + until), std::string::npos);

  api->status.PairingUntil.clear();
  m = testing::settle(Update(std::move(m), TickMsg{}));
  // Without this guard the two checks below would also pass if the tick had fetched nothing and
  // the old status were still in place.
  ASSERT_TRUE(m.status.PairingUntil.empty()) << "the tick did not refresh";
  EXPECT_EQ(m.mode, Mode::Code);
  EXPECT_NE(plain(View(m)).find(valid), std::string::npos) << plain(View(m));

  // The key leaves the code screen, and the Overview is then drawn from a status in which pairing
  // is closed.
  m = testing::settle(Update(std::move(m), testing::key("x")));
  EXPECT_EQ(m.mode, Mode::Normal);
  const std::string overview = plain(View(m));
  EXPECT_NE(overview.find("Accepts paired machines only"), std::string::npos) << overview;
  EXPECT_EQ(overview.find("pairing open until"), std::string::npos) << overview;
  EXPECT_EQ(overview.find("Valid until"), std::string::npos) << overview;
}

TEST(TuiView, ShortWindowKeepsTheFooter) {
  Model m = loaded(80, 24);
  m.mode = Mode::Help;
  m.msg = "shared 1-2";
  auto lines = textLines(m);
  // The screen fills the window exactly: the box gives way, while the last two rows go to the
  // message and the footer.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[23], "o paired only on/off   c pairing code   p pair   ? help   q quit");
  EXPECT_EQ(lines[22], "shared 1-2");
  EXPECT_EQ(lines[3].substr(0, 3), "╭");
}

// More rows than the window holds: the body scrolls so that the selected
// row (the keys act on it) stays on screen with the message and the footer;
// the rows shown are contiguous, from the first down, or up to the selected
// one when it is further down. The table's heading stays.
TEST(TuiView, ShortWindowScrollsToTheSelectedRow) {
  // The rows shown, by the first word after the selection mark.
  auto shownRows = [](const std::vector<std::string>& lines, size_t from, size_t to) {
    std::vector<std::string> out;
    for (size_t i = from; i < to && i < lines.size(); ++i) {
      // Drops the two characters of the selection mark, "> " or two spaces; substr throws if a
      // line is shorter than that.
      std::string l = lines[i].substr(2);
      out.push_back(l.substr(0, l.find(' ')));
    }
    return out;
  };
  auto names = [](const std::string& prefix, int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };

  Model m = loaded(100, 12);
  m.tab = 1;
  auto proto = m.local[1];
  m.local.clear();
  for (int i = 0; i < 30; i++) {
    proto.Dev.BusID = "3-" + std::to_string(i);
    m.local.push_back(proto);
  }
  // Title, tabs, blank line and heading above 7 rows, then the footer.
  struct Case {
    // first is the topmost row shown, cursor - 6 once the cursor is past row 6: 7 gives 1, 20
    // gives 14 and 29 gives 23.
    int cursor, first;
  } cases[] = {{0, 0}, {5, 0}, {6, 0}, {7, 1}, {20, 14}, {29, 23}};
  for (const auto& c : cases) {
    m.cursor[1] = c.cursor;
    auto lines = textLines(m);
    ASSERT_EQ(lines.size(), 12u) << c.cursor;
    EXPECT_EQ(lines[3].substr(0, 7), "  BUSID") << c.cursor;
    EXPECT_EQ(shownRows(lines, 4, 11), names("3-", c.first, 7)) << c.cursor;
    EXPECT_EQ(lines[4 + c.cursor - c.first].rfind("> 3-" + std::to_string(c.cursor) + " ", 0), 0u)
        << c.cursor;
    EXPECT_EQ(lines.back(), "s share/unshare   c pairing code   p pair   ? help   q quit");
  }

  // The same on Peers, which has no heading, with a message of two lines:
  // 24 peers fit in 100x30.
  m = loaded(100, 30);
  m.tab = 2;
  m.status.Peers.clear();
  for (int i = 0; i < 45; i++)
    m.status.Peers.push_back({"p" + std::to_string(i), "", "", false, false});
  // The 19 characters up to the last space and the word of 90 do not fit in 100 columns together,
  // so the message takes two lines. That leaves 30 - 3 - 2 - 1 = 24 rows, and the cursor at 35
  // makes p12 the first.
  m.msg = "could not list p3: " + std::string(90, 'x');
  m.msgErr = true;
  m.cursor[2] = 35;
  auto lines = textLines(m);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(shownRows(lines, 3, 27), names("p", 12, 24));
  EXPECT_EQ(lines[26].rfind("> p35 ", 0), 0u) << lines[26];
  EXPECT_EQ(lines[27], "could not list p3:");
  EXPECT_EQ(lines[28], std::string(90, 'x'));
}

// The message line wraps to the window like the notes, so that the end of
// an error (often the advice) is not cut at the edge; a line break in it
// starts a new line.
TEST(TuiView, LongMessageWraps) {
  Model m = loaded(80, 24);
  m.msgErr = true;
  // The first line comes to 79 columns and "running" would pass 80, so the wrap falls before it;
  // the line break inside the text then starts a third line although the second is short.
  m.msg =
      "could not list peer03: nothing listens on /var/lib/velcord/ctl.sock: is velcord running "
      "there?\nattach: vhci-hcd is not loaded (sudo modprobe vhci-hcd)";
  auto lines = textLines(m);
  ASSERT_GE(lines.size(), 5u);
  std::vector<std::string> want = {
      "could not list peer03: nothing listens on /var/lib/velcord/ctl.sock: is velcord",
      "running there?",
      "attach: vhci-hcd is not loaded (sudo modprobe vhci-hcd)",
      "o paired only on/off   c pairing code   p pair   ? help   q quit",
  };
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), want);
  EXPECT_EQ(styleOf(m, "running there?"), (Style{.fg = 9}));
  EXPECT_EQ(styleOf(m, "modprobe"), (Style{.fg = 9}));
  for (const auto& l : lines) EXPECT_LE(displayWidth(l), 80u) << l;
}

}  // namespace
}  // namespace vc::tui

namespace vc::tui {
namespace {

// Attachments by their device's name, with what each does now below it:
// traffic for an attached one, since when and the next try for a waiting
// one (its error after those), "stalled" beside the state. The state keeps
// its column at every width, and waiting and lost have colours of their own.
TEST(TuiView, AttachmentsLiveAndNarrow) {
  Model m = loaded(80, 40);
  m.tab = 3;
  auto& a = m.status.Attachments[0];
  a.Key = "0403:6001:DEMO42";
  a.Description = "FT232R USB UART";
  a.Live = {1258291, 40960, "2026-12-15T10:20:30Z"};
  auto w = attachmentRow("pi", "04b8:0005", "waiting", "",
                         "pi refused the import: it does not share 1-5");
  w.Key = "04b8:0005:L3150X";
  w.Description = "ET-2710 Series";
  w.Since = "2026-12-15T10:20:30Z";
  w.NextTry = "2026-12-15T10:21:00Z";
  auto l = attachmentRow("beta", "1-3", "lost", "", "link lost");
  l.Stalled = true;
  m.status.Attachments.push_back(w);
  m.status.Attachments.push_back(l);
  const std::string t0 = view::clockText(*view::parseTime("2026-12-15T10:20:30Z"));
  const std::string t1 = view::clockText(*view::parseTime("2026-12-15T10:21:00Z"));

  auto body = [&](int width) {
    m.width = width;
    auto lines = textLines(m);
    return std::vector<std::string>(lines.begin() + 3, lines.end() - 2);
  };
  EXPECT_EQ(body(100), (std::vector<std::string>{
                           "> FT232R USB UART (0403:6001:DEMO42) from beta attached     port 3",
                           "    1.2 MiB in, 40 KiB out, last " + t0,
                           "  ET-2710 Series (04b8:0005:L3150X) from pi    waiting",
                           "    since " + t0 + ", next try " + t1 +
                               "; pi refused the import: it does not share 1-5",
                           "  1-3 from beta                                lost stalled link lost",
                       }));
  // At 60 the names and states stay, cut only in the device's words.
  EXPECT_EQ(body(60), (std::vector<std::string>{
                          "> FT232R USB UART (0403:6001:DEM... from beta attached",
                          "    1.2 MiB in, 40 KiB out, last " + t0 + "; port 3",
                          "  ET-2710 Series (04b8:0005:L3150X) from pi   waiting",
                          "    since " + t0 + ", next try " + t1 + "; pi refused the",
                          "    import: it does not share 1-5",
                          "  1-3 from beta                               lost stalled",
                          "    link lost",
                      }));
  auto narrow = body(40);
  EXPECT_EQ(narrow[0], "> FT232R USB... from beta attached");
  EXPECT_EQ(styleOf(m, "waiting"), (Style{.fg = 14}));
  EXPECT_EQ(styleOf(m, "lost"), (Style{.fg = 11}));
  EXPECT_EQ(styleOf(m, " stalled"), (Style{.fg = 11}));
  EXPECT_EQ(textLines(m).back(), "d detach   ? help   q quit");
  m.cursor[3] = 1;
  // The key to try again now is offered for a row that is not attached.
  EXPECT_EQ(textLines(m).back(), "d detach   t retry now   ? help   q quit");
}

// Peers say when this node last heard from them; a device of the listed
// peer that this node holds is marked and offers detach, not attach.
TEST(TuiView, PeersHeardAndDevicesHeldHere) {
  Model m = loaded(100, 30);
  m.tab = 2;
  m.status.PeerStates = {{"beta", "", true}, {"gamma", "2026-12-15T10:20:30Z", false}};
  m.remPeer = "beta";
  m.remote = {{"1-2", "0403:6001:DEMO42", "", "", "FTDI", "", "", 2, "", true, true, "alpha", ""},
              {"1-3", "046d:c52b", "", "", "", "", "", 3, "", false, true, "", ""}};
  m.remSel = true;
  auto lines = textLines(m);
  std::string shown = plain(View(m));
  EXPECT_NE(shown.find("\n    online\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n    offline, last heard " +
                       view::clockText(*view::parseTime("2026-12-15T10:20:30Z")) + "\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(
      shown.find("> 1-2      12M    -        attached here            FTDI  0403:6001:DEMO42\n"),
      std::string::npos)
      << shown;
  EXPECT_EQ(styleOf(m, "online"), (Style{.fg = 10}));
  EXPECT_EQ(lines.back(), "d detach   esc back   ? help   q quit");
  m.remCur = 1;
  EXPECT_EQ(textLines(m).back(), "a attach   esc back   ? help   q quit");
}

// Dialogs wrap to the window; the pairing command keeps its line whole.
TEST(TuiView, DialogsAt60Columns) {
  Model m = loaded(60, 30);
  auto within = [](const std::vector<std::string>& ls) {
    for (const auto& l : ls) {
      if (l.rfind("│", 0) == 0 || l.rfind("╭", 0) == 0) {
        EXPECT_LE(displayWidth(l), 60u) << l;
      }
    }
  };
  m.mode = Mode::ConfirmDetach;
  m.detachPeer = "beta";
  m.detachName = "FT232R USB UART (0403:6001:DEMO42) from beta";
  auto lines = textLines(m);
  within(lines);
  std::string shown = plain(View(m));
  EXPECT_NE(shown.find("│  Detach FT232R USB UART (0403:6001:DEMO42) from beta?"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("y = yes, any other key = no"), std::string::npos) << shown;

  m.mode = Mode::ConfirmOpen;
  within(textLines(m));
  EXPECT_NE(plain(View(m)).find("Let any machine connect?"), std::string::npos);

  m.mode = Mode::Code;
  m.code = {"ABCD-EFGH-JKLM", "2026-12-15T10:20:30Z"};
  m.status.Listen = "0.0.0.0:4500";
  lines = textLines(m);
  within(lines);
  shown = plain(View(m));
  EXPECT_NE(shown.find("│  On the other machine:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("│    velcord pair <this-host>:4500 ABCD-EFGH-JKLM  "), std::string::npos)
      << shown;

  m.mode = Mode::Help;
  m.height = 60;
  lines = textLines(m);
  within(lines);
  shown = plain(View(m));
  // An entry broken over lines for a wide box flows again in a narrow one.
  EXPECT_NE(shown.find("paired only on/off (on:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("                               only paired machines can"),
            std::string::npos)
      << shown;
}

}  // namespace
}  // namespace vc::tui
