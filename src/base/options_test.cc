/*
 * Checks how an OptionSet turns a list of words into typed variables, which words it leaves over,
 * and what error and text it gives for bad input. The tests that parse build a set bound to local
 * variables, run parse() or parseAfter(), then compare the variables, rest(), the returned error
 * or the collected output. Output goes through stringSink into a string, so the text can be
 * compared exactly. The bound variables must live as long as the set is used, because it writes
 * through the pointers it was given.
 */
#include "base/options.h"

#include <gtest/gtest.h>

namespace vc {
namespace {

using Words = std::vector<std::string>;

// A set shaped like the daemon's, writing into a string.
struct DaemonOptions {
  // The set is given the addresses of these members, so a DaemonOptions has to stay where it was
  // built.
  std::string listen, name, webLogin, out;
  int64_t linkTimeout = 0;
  bool debug = false, noMdns = false;
  OptionSet set{"daemon"};

  DaemonOptions() {
    set.addText("listen", &listen, "", "listen address");
    set.addText("name", &name, "", "node name");
    // The one default here that is not empty, zero or false. It lets a row tell "not given"
    // ("auto") from "given but empty" ("", as with --web-login=).
    set.addText("web-login", &webLogin, "auto", "web page password");
    set.addInt("link-timeout", &linkTimeout, 0, "seconds");
    set.addSwitch("debug", &debug, false, "debug logging");
    set.addSwitch("no-mdns", &noMdns, false, "no mDNS");
    set.setOutput(stringSink(&out));
  }
};

TEST(Options, Values) {
  struct Case {
    Words words;
    std::string listen, name, webLogin;
    int64_t linkTimeout;
    bool debug;
    Words rest;
  };
  // One dash and two mean the same, and a value is the next word or whatever follows the first
  // "=", so "-listen=a=b" stores "a=b". Integers are read as signed decimal: "+010" is 10, not
  // octal 8.
  const Case cases[] = {
      {{}, "", "", "auto", 0, false, {}},
      {{"--listen", ":4000", "-name=box", "-debug"}, ":4000", "box", "auto", 0, true, {}},
      {{"-listen=a=b", "--link-timeout", "30"}, "a=b", "", "auto", 30, false, {}},
      {{"--link-timeout=-5", "--debug=false"}, "", "", "auto", -5, false, {}},
      {{"--link-timeout", "+010", "--debug=1"}, "", "", "auto", 10, true, {}},
      // a value may itself begin with a dash; "=" may give an empty one
      {{"--name", "-x", "--web-login="}, "", "-x", "", 0, false, {}},
      // a switch never takes the next word
      {{"--debug", "true", "--name", "n"}, "", "", "auto", 0, true, {"true", "--name", "n"}},
      // parsing stops at the first word that is not an option
      {{"--name", "n", "extra", "--debug"}, "", "n", "auto", 0, false, {"extra", "--debug"}},
      {{"-", "--debug"}, "", "", "auto", 0, false, {"-", "--debug"}},
      {{"--", "--debug"}, "", "", "auto", 0, false, {"--debug"}},
  };
  for (const auto& c : cases) {
    DaemonOptions o;
    Error err = o.set.parse(c.words);
    // ASSERT ends the whole test at a failed parse, while the EXPECT lines below report each
    // mismatch and go on.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(o.listen, c.listen);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.webLogin, c.webLogin);
    EXPECT_EQ(o.linkTimeout, c.linkTimeout);
    EXPECT_EQ(o.debug, c.debug);
    // A "--" that ends the options is dropped from rest(), but a lone "-" is an ordinary word and
    // stays in it.
    EXPECT_EQ(o.set.rest(), c.rest);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Options, IsSet) {
  DaemonOptions o;
  // An empty value still counts as given, so isSet() must be true for web-login although its text
  // is "".
  ASSERT_FALSE(o.set.parse(Words{"--web-login=", "--debug"}));
  EXPECT_TRUE(o.set.isSet("web-login"));
  EXPECT_TRUE(o.set.isSet("debug"));
  EXPECT_FALSE(o.set.isSet("listen"));
  // Parsing again on the same set starts afresh: with no words, the mark left by the earlier
  // --debug has to be gone.
  ASSERT_FALSE(o.set.parse(Words{}));
  EXPECT_FALSE(o.set.isSet("debug"));
}

TEST(Options, Errors) {
  struct Case {
    Words words;
    std::string text;
  };
  // Messages name the option with one dash however it was typed. Text that is no number and a
  // number that does not fit are told apart: 99999999999999999999 has 20 digits, while the int64_t
  // maximum has 19.
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--link-timeout", "abc"}, R"(invalid value "abc" for flag -link-timeout: parse error)"},
      {{"--link-timeout=12s"}, R"(invalid value "12s" for flag -link-timeout: parse error)"},
      {{"--link-timeout=0x10"}, R"(invalid value "0x10" for flag -link-timeout: parse error)"},
      {{"--link-timeout="}, R"(invalid value "" for flag -link-timeout: parse error)"},
      {{"--link-timeout=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -link-timeout: value out of range)"},
      {{"--debug=on"}, R"(invalid boolean value "on" for -debug: parse error)"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    DaemonOptions o;
    Error err = o.set.parse(c.words);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), c.text);
    // A mistake must not look like a request for help, since both come back as an Error.
    EXPECT_FALSE(err.is(ErrHelp));
    // the complaint, then the listing
    EXPECT_EQ(o.out, c.text + "\n" + o.set.listing());
  }
}

TEST(Options, FailedIntKeepsValue) {
  DaemonOptions o;
  ASSERT_FALSE(o.set.parse(Words{"--link-timeout=30"}));
  // "45x" starts with good digits, yet neither 45 nor the default 0 may be stored; the 30 from the
  // first parse stays.
  EXPECT_TRUE(o.set.parse(Words{"--link-timeout=45x"}));
  EXPECT_EQ(o.linkTimeout, 30);
}

TEST(Options, HelpRequest) {
  for (const char* w : {"-h", "-help", "--help", "--h"}) {
    DaemonOptions o;
    // The help word sits in the middle on purpose of the check on rest(): it is consumed itself,
    // and the words after it are left unread.
    Error err = o.set.parse(Words{"--debug", w, "--name", "x"});
    EXPECT_TRUE(err.is(ErrHelp)) << w;
    EXPECT_EQ(err.text(), "flag: help requested");
    // Asking for help prints the listing alone, with no complaint line in front as a mistake would
    // have.
    EXPECT_EQ(o.out, o.set.listing()) << w;
    EXPECT_EQ(o.set.rest(), (Words{"--name", "x"}));
  }
}

TEST(Options, Listing) {
  std::string out;
  std::string text, mode;
  int64_t seconds;
  bool json, verbose, x;
  OptionSet set("discover");
  set.addInt("seconds", &seconds, 3, "how long to listen for answers");
  set.addSwitch("json", &json, false, "print JSON");
  set.addText("web-login", &mode, "auto", "on, off\nor auto");
  set.addText("allow", &text, "", "comma separated peer names");
  set.addSwitch("verbose", &verbose, true, "more");
  set.addSwitch("x", &x, false, "one letter");
  // Options are sorted by name, so seconds, added first, comes third. A default is shown only when
  // it is not empty, zero or false, and text defaults are quoted. A line break in the help text is
  // indented again, and the one-letter switch has its help on the same line.
  EXPECT_EQ(set.listing(),
            "Usage of discover:\n"
            "  -allow string\n"
            "    \tcomma separated peer names\n"
            "  -json\n"
            "    \tprint JSON\n"
            "  -seconds int\n"
            "    \thow long to listen for answers (default 3)\n"
            "  -verbose\n"
            "    \tmore (default true)\n"
            "  -web-login string\n"
            "    \ton, off\n"
            "    \tor auto (default \"auto\")\n"
            "  -x\tone letter\n");
}

// The program's own options: only --dir; the command words -h, --help,
// -v and --version end the options; "-help" asks for the usage text.
TEST(Options, GlobalParser) {
  struct Case {
    Words words;
    std::string dir;
    Words rest;
    std::string err;
    bool usage;
  };
  // A stop word ends parsing and stays in rest(): "--dir d --help" stores "d" and leaves "--help"
  // for the caller. An undefined option is consumed before the error returns, so "--verbose
  // status" leaves only "status".
  const Case cases[] = {
      {{}, "", {}, "", false},
      {{"status"}, "", {"status"}, "", false},
      {{"--dir", "/tmp/n1", "status", "--dir", "x"},
       "/tmp/n1",
       {"status", "--dir", "x"},
       "",
       false},
      {{"-dir=/tmp/n2", "share", "3-1"}, "/tmp/n2", {"share", "3-1"}, "", false},
      {{"-h"}, "", {"-h"}, "", false},
      {{"--dir", "d", "--help"}, "d", {"--help"}, "", false},
      {{"-v"}, "", {"-v"}, "", false},
      {{"--dir=d", "--version", "x"}, "d", {"--version", "x"}, "", false},
      {{"-help"}, "", {}, "flag: help requested", true},
      {{"--verbose", "status"}, "", {"status"}, "flag provided but not defined: -verbose", true},
      {{"--dir"}, "", {}, "flag needs an argument: -dir", true},
  };
  for (const auto& c : cases) {
    std::string out, dir;
    OptionSet set("velcord");
    set.addText("dir", &dir, "", "state directory");
    // Words are matched as typed, dashes included. "-help" is not in this list and therefore still
    // gives ErrHelp.
    set.stopAt({"-h", "--help", "-v", "--version"});
    set.setOutput(stringSink(&out));
    set.setUsage([&out] { out += "USAGE\n"; });
    Error err = set.parse(c.words);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(set.rest(), c.rest);
    std::string wantOut;
    // Help gives "USAGE" alone; for "--dir" without a value the output is the complaint, a line
    // break, then "USAGE".
    if (c.usage) wantOut = (c.err == ErrHelp.text() ? "" : c.err + "\n") + "USAGE\n";
    EXPECT_EQ(out, wantOut);
  }
}

// Commands take their positional arguments first: "share DEVICE --allow P".
TEST(Options, AfterPositionals) {
  struct Case {
    Words words;
    std::string allow;
    Words rest;
    std::string err;
  };
  // The first word is skipped and appears in neither the options nor rest(). In the fourth row
  // "3-1" is skipped, allow becomes "a", and parsing stops at "more", so the later "--allow b" is
  // not applied. An empty list is no error, so parseAfter() does not tell its caller that the
  // positional word is absent.
  const Case cases[] = {
      {{"3-1"}, "", {}, ""},
      {{}, "", {}, ""},
      {{"3-1", "--allow", "a,b"}, "a,b", {}, ""},
      {{"3-1", "-allow=a", "more", "--allow", "b"}, "a", {"more", "--allow", "b"}, ""},
      // an option before the device is taken as the device
      {{"--allow", "a", "3-1"}, "", {"a", "3-1"}, ""},
      {{"3-1", "--allow"}, "", {}, "flag needs an argument: -allow"},
      {{"3-1", "--listen", "x"}, "", {"x"}, "flag provided but not defined: -listen"},
  };
  for (const auto& c : cases) {
    std::string out, allow;
    OptionSet set("share");
    set.addText("allow", &allow, "", "comma separated peer names");
    set.setOutput(stringSink(&out));
    Error err = set.parseAfter(c.words, 1);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(allow, c.allow);
    EXPECT_EQ(set.rest(), c.rest);
  }
}

}  // namespace
}  // namespace vc
