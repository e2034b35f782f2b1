/*
 * Tests the configuration against real files in temporary directories: what the first open writes,
 * which files are refused and with what words, and that changes survive a reopen. Most tests go
 * through Store and then look at the file's text as well as the copy from Get; the rename test
 * works on a bare Config. An Error counts as true when something failed, hence ASSERT_FALSE around
 * updates that should succeed.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vc::config {
namespace {

using vc::testing::readText;
using vc::testing::TempDir;
using vc::testing::writeText;

TEST(Config, FirstOpenWritesDefaults) {
  TempDir d;
  auto s = Store::Open(d.file("config.json"), "laptop");
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Compared byte for byte. Link timeout and paired_only are absent because they are unset, so the
  // 120 and true below come from the accessors.
  EXPECT_EQ(readText(d.file("config.json")),
            "{\n  \"name\": \"laptop\",\n  \"listen\": \":3241\",\n  \"shares\": [],\n  "
            "\"peers\": [],\n  \"attach\": []\n}\n");
  Config c = (*s)->Get();
  EXPECT_EQ(c.LinkTimeoutSeconds(), 120);
  EXPECT_TRUE(c.PairedOnlyOn());
}

// The link_timeout cases walk the layers of checks: 10 and 901 fit an int and fail in Store::Open,
// 5000000000 fits only a long long and fails in fromJson, and 18446744073709551615 fits neither
// and fails while the number is read. 20 and 900 are the ends that still pass, as 63 characters
// are for a name.
TEST(Config, OpenChecksTheFile) {
  struct Case {
    std::string body, wantErr;  // wantErr after "<path>: "; empty = opens
  } cases[] = {
      {R"({"name":"a","link_timeout":10})", "link_timeout 10 out of range 20 to 900 seconds"},
      {R"({"name":"a","link_timeout":901})", "link_timeout 901 out of range 20 to 900 seconds"},
      {R"({"name":"a","link_timeout":-5000000000})",
       "link_timeout -5000000000 out of range 20 to 900 seconds"},
      {R"({"name":"a","link_timeout":5000000000})",
       "link_timeout 5000000000 out of range 20 to 900 seconds"},
      {R"({"name":"a","link_timeout":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field link_timeout of type int"},
      {R"({"name":"a","link_timeout":20})", ""},
      {R"({"name":"a","link_timeout":900})", ""},
      {R"({"name":"-x"})", "invalid node name \"-x\""},
      {R"({"name":")" + std::string(63, 'n') + R"("})", ""},
      {R"({"name":")" + std::string(64, 'n') + R"("})",
       "invalid node name \"" + std::string(64, 'n') + "\""},
      {R"({"name":"a","shares":null,"peers":null,"attach":null,"future":1})", ""},
      {R"({"name":"a",)", "unexpected EOF"},
      // A botched edit that leaves two objects would lose the second.
      {R"({"name":"a"}{"name":"b"})",
       "json: parse error at line 1, column 13: syntax error while parsing value - unexpected "
       "'{'; expected end of input"},
      {"{\"name\":\"a\"}\n\n", ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    writeText(d.file("config.json"), c.body);
    auto s = Store::Open(d.file("config.json"), "start");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.ok()) << c.body << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.body;
      // The whole text is compared, so the path has to stand in front exactly once.
      EXPECT_EQ(s.error().text(), d.file("config.json") + ": " + c.wantErr);
    }
    EXPECT_EQ(readText(d.file("config.json")), c.body) << "open must not rewrite the file";
  }
}

// Empty strings are treated like missing keys: the name comes from the argument of Open, the
// address from the built-in default.
TEST(Config, EmptyNameTakesStartNameAndListenDefaults) {
  TempDir d;
  writeText(d.file("config.json"), R"({"name":"","listen":""})");
  auto s = Store::Open(d.file("config.json"), "start");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Get().name, "start");
  EXPECT_EQ((*s)->Get().listen, ":3241");
}

TEST(Config, KeyAllowedAndLookups) {
  TempDir d;
  auto s = Store::Open(d.file("config.json"), "me");
  ASSERT_TRUE(s.ok());
  Store& st = **s;
  const std::string fp = "sha256:" + std::string(64, 'a');
  const std::string other = "sha256:" + std::string(64, 'b');
  // paired_only is still unset here, so the first two checks cover the default; the later updates
  // set it to false and then to true.
  ASSERT_FALSE(st.Update([&](Config& c) {
    c.peers.push_back({"Laptop", fp, "", false, false});
    return Error();
  }));
  EXPECT_TRUE(st.KeyAllowed(fp));
  EXPECT_FALSE(st.KeyAllowed(other));
  ASSERT_FALSE(st.Update([](Config& c) {
    c.pairedOnly = false;
    return Error();
  }));
  EXPECT_TRUE(st.KeyAllowed(other));
  ASSERT_FALSE(st.Update([](Config& c) {
    c.pairedOnly = true;
    return Error();
  }));
  EXPECT_FALSE(st.KeyAllowed(other));

  Config c = st.Get();
  EXPECT_TRUE(c.PeerByName("laptop").has_value());
  // Key fingerprints are matched exactly, so the upper-case form finds nothing, while the name
  // "laptop" finds "Laptop".
  EXPECT_FALSE(c.PeerByFP("sha256:" + std::string(64, 'A')).has_value());
  EXPECT_TRUE(c.PeerByFP(fp).has_value());

  // The four checks pair a list and no list with both values of the trusted flag: the flag counts
  // only where there is no list.
  Share open{"3-1", {}};
  Share named{"3-1", {"Laptop"}};
  EXPECT_TRUE(named.Allowed("laptop", false));
  EXPECT_FALSE(named.Allowed("desk", true));
  EXPECT_FALSE(open.Allowed("laptop", false));
  EXPECT_TRUE(open.Allowed("laptop", true));

  // Round trip keeps every field, leaving empty ones out.
  std::string text = readText(d.file("config.json"));
  // Set to true by the last update, so it is written although it equals the default; the peer's
  // empty address is not.
  EXPECT_NE(text.find("\"paired_only\": true"), std::string::npos);
  EXPECT_EQ(text.find("\"addr\""), std::string::npos);
}

TEST(Config, FailedUpdateChangesNothing) {
  TempDir d;
  auto s = Store::Open(d.file("config.json"), "me");
  ASSERT_TRUE(s.ok());
  Error boom = Error::make("boom");
  Error e = (*s)->Update([&](Config& c) {
    c.name = "changed";
    return boom;
  });
  // The caller's own error comes back, not a new one with the same text.
  EXPECT_TRUE(e.is(boom));
  EXPECT_EQ((*s)->Get().name, "me");
  // A save that fails (directory made read-only is not enough for root, so
  // replace the directory by a file) restores the previous configuration.
  std::string before = readText(d.file("config.json"));
  // With a plain file where the directory was, no file can be created under the old path, so the
  // save has to fail for root too.
  ASSERT_EQ(::rename(d.path().c_str(), (d.path() + ".moved").c_str()), 0);
  writeText(d.path(), "not a directory");
  e = (*s)->Update([](Config& c) {
    c.name = "changed";
    return Error();
  });
  EXPECT_TRUE(e);
  EXPECT_EQ((*s)->Get().name, "me");
  ::unlink(d.path().c_str());
  // Brings the real directory back, to show that the failed save left its file alone.
  ASSERT_EQ(::rename((d.path() + ".moved").c_str(), d.path().c_str()), 0);
  EXPECT_EQ(readText(d.file("config.json")), before);
}

// Pairing again under a new name takes the peer's attachments and allow
// entries along; an entry that the rename makes a copy of goes.
TEST(Config, RenamePeerTakesItsEntriesAlong) {
  Config c;
  c.peers = {{"desk", "fp1", "", true, false}, {"bench", "fp2", "", true, false}};
  // "DESK 1-1" differs in case and must still be found. Renamed, it equals the third entry, which
  // is then dropped as the later of the two, so four entries become three.
  c.attach = {{"DESK", "1-1", ""}, {"bench", "1-2", ""}, {"study", "1-1", ""}, {"desk", "2-1", ""}};
  c.shares = {{"3-1", {"desk", "bench"}}, {"3-2", {"study", "Desk"}}, {"3-3", {}}};
  c.RenamePeer("fp1", "study");
  EXPECT_EQ(c.peers[0].name, "study");
  EXPECT_EQ(c.peers[1].name, "bench");
  std::vector<std::string> att;
  for (const auto& a : c.attach) att.push_back(a.peer + " " + a.device);
  EXPECT_EQ(att, (std::vector<std::string>{"study 1-1", "bench 1-2", "study 2-1"}));
  EXPECT_EQ(c.shares[0].allow, (std::vector<std::string>{"study", "bench"}));
  // "study" and the renamed "Desk" fall together into one entry.
  EXPECT_EQ(c.shares[1].allow, std::vector<std::string>{"study"});
  // Must stay empty: an entry here would turn a share open to trusted peers into one for named
  // peers only.
  EXPECT_TRUE(c.shares[2].allow.empty());
  // An unknown key changes nothing.
  Config before = c;
  c.RenamePeer("fp9", "x");
  // Compared as JSON, which covers each saved field at once.
  EXPECT_EQ(toJson(c), toJson(before));
}

// An attachment keeps the device it resolved to; files written before that
// was kept still load, and the fields stay out until there is something in
// them.
TEST(Config, AttachmentKeepsItsDeviceAndOlderFilesLoad) {
  TempDir d;
  writeText(d.file("config.json"),
            R"({"name":"desk","attach":[{"peer":"pi","device":"1-2"},)"
            R"({"peer":"pi","device":"0403:6001","listen":"127.0.0.1:7000"}]})");
  auto s = Store::Open(d.file("config.json"), "start");
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ((*s)->Get().attach.size(), 2u);
  EXPECT_EQ((*s)->Get().attach[0].key, "");
  // Only the second attachment is filled in, so that the first can show that its empty fields stay
  // out of the file.
  ASSERT_FALSE((*s)->Update([](Config& c) {
    c.attach[1].key = "0403:6001:A10K3";
    c.attach[1].description = "FTDI FT232R USB UART";
    c.attach[1].busid = "1-2";
    return Error();
  }));
  std::string text = readText(d.file("config.json"));
  // The closing brace right after the device proves that no key, description or busid was written
  // for the first attachment.
  EXPECT_NE(text.find("{\n      \"peer\": \"pi\",\n      \"device\": \"1-2\"\n    }"),
            std::string::npos)
      << text;
  auto again = Store::Open(d.file("config.json"), "start");
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Held in a variable because Get returns a copy, and the reference below points into it.
  const Config got = (*again)->Get();
  const Attachment& a = got.attach.at(1);
  EXPECT_EQ(a.device, "0403:6001");
  EXPECT_EQ(a.listen, "127.0.0.1:7000");
  EXPECT_EQ(a.key, "0403:6001:A10K3");
  EXPECT_EQ(a.description, "FTDI FT232R USB UART");
  EXPECT_EQ(a.busid, "1-2");
  EXPECT_EQ(toJson(got), toJson((*s)->Get()));

  // A number where a string belongs has to fail the open, with an error that names the field.
  writeText(d.file("config.json"),
            R"({"name":"desk","attach":[{"peer":"pi","device":"1-2","key":7}]})");
  auto bad = Store::Open(d.file("config.json"), "start");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("key"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace vc::config
