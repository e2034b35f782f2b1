// `velcord web`: the page's password set and reset from the command line,
// with no node running.
#include <gtest/gtest.h>

#include "base/file.h"
#include "test_util.h"
#include "ui/auth.h"

namespace vc {
namespace {

using testing::run;
using testing::TempDir;
using testing::velcordBin;

// A program's output with Windows line ends read as "\n".
std::string lf(std::string s) {
  // Erasing one character at the match drops only the "\r", so the "\n" stays and a lone "\r" is
  // left alone.
  for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
  return s;
}

TEST(WebCommand, SetAndResetPassword) {
  TempDir d;
  // Each call is a separate run of the program on the same directory, so a password set by one
  // call is seen by the next only through the files there.
  auto web = [&](std::vector<std::string> args, const std::string& in = "") {
    std::vector<std::string> argv = {velcordBin(), "--dir", d.path(), "web"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, in);
    r.out = lf(r.out);
    r.err = lf(r.err);
    return r;
  };
  std::string file = d.file("web-password");
  // The line ends after the password are dropped, but the spaces around it belong to it.
  auto set = web({"set-password"}, "  spaced out  \r\n\r\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Web page password set.\n");
  EXPECT_TRUE(ui::CheckPassword("  spaced out  ", testing::readText(file)));
  // Only the first 1,024 bytes count.
  std::string longPw(1024, 'x');
  // Of these 1,028 bytes the last four are ignored. This password replaces the first one and must
  // still hold after the failures below.
  ASSERT_EQ(web({"set-password"}, longPw + "tail").status, 0);
  EXPECT_TRUE(ui::CheckPassword(longPw, testing::readText(file)));

  // "tulip" has five characters and is also too short, so its row shows that the default is
  // refused before the length is checked; "seven77" is one character short of eight.
  struct {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  } failures[] = {
      {{"set-password"},
       "tulip\n",
       "velcord: that is the default password: use reset-password for it\n"},
      {{"set-password"}, "seven77", "velcord: the password needs at least 8 characters\n"},
      {{},
       "",
       "velcord: usage: velcord web reset-password | set-password (reads standard input)\n"},
      {{"set-password", "extra"},
       "",
       "velcord: usage: velcord web reset-password | set-password (reads standard input)\n"},
      {{"rotate"}, "", "velcord: unknown web command \"rotate\"\n"},
  };
  for (const auto& f : failures) {
    auto r = web(f.args, f.in);
    EXPECT_EQ(r.status, 1) << f.err;
    EXPECT_EQ(r.err, f.err);
  }
  EXPECT_TRUE(ui::CheckPassword(longPw, testing::readText(file)));  // unchanged by failures

  auto reset = web({"reset-password"});
  ASSERT_EQ(reset.status, 0);
  EXPECT_EQ(reset.out,
            "The web page password is the default again: tulip\nPairing and sharing from the web "
            "page stay off until it is changed.\n");
  // Reset leaves no password file behind, so a missing file goes with the default password.
  EXPECT_FALSE(fileExists(file));

  // The system's own words for a missing directory differ by platform.
  auto missing = run({velcordBin(), "--dir", d.file("absent"), "web", "reset-password"});
  EXPECT_EQ(missing.status, 1);
  const std::string err = lf(missing.err);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the system's words after it are not compared.
  EXPECT_EQ(err.rfind("velcord: state directory " + d.file("absent") + ": ", 0), 0u) << err;
  const std::string hint = " (run as root or Administrator)\n";
  EXPECT_TRUE(err.size() > hint.size() && err.ends_with(hint)) << err;
}

}  // namespace
}  // namespace vc
