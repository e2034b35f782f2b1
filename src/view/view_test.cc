/*
 * Checks the display texts, the time parser and the JSON round trip of the status record. Most
 * tests build small records by hand and compare the exact wording, so a change of words in view.cc
 * has to be made here too. Clock times are compared through clockText, which keeps the local time
 * zone out of the expectations.
 */
#include "view/view.h"

#include <gtest/gtest.h>

namespace vc::view {
namespace {

TEST(View, AcceptText) {
  auto until = std::chrono::system_clock::now();
  EXPECT_EQ(AcceptText(true, std::nullopt),
            "paired machines only; new machines while a pairing code is shown");
  EXPECT_EQ(AcceptText(false, std::nullopt),
            "any machine (unpaired ones are refused after connecting)");
  EXPECT_EQ(AcceptText(true, until),
            "paired machines only; pairing open until " + clockText(until));
  // Eight characters are HH:MM:SS with each part padded to two digits.
  EXPECT_EQ(clockText(until).size(), 8u);
}

TEST(View, SplitNames) {
  // Pieces holding nothing but spaces are dropped just like empty ones, including those after the
  // last comma.
  EXPECT_EQ(SplitNames(" laptop , ,desk ,,"), (std::vector<std::string>{"laptop", "desk"}));
  EXPECT_TRUE(SplitNames("").empty());
  EXPECT_TRUE(SplitNames(" , ,").empty());
  EXPECT_EQ(SplitNames("a,a"), (std::vector<std::string>{"a", "a"}));
}

TEST(View, DeviceText) {
  wire::RemoteDevice d;
  // With both strings empty, the joining space is all that remains, and trimming it leads to "-".
  EXPECT_EQ(deviceText(d), "-");
  d.Product = " Disk\t";
  EXPECT_EQ(deviceText(d), "Disk");
  d.Manufacturer = "Acme";
  d.Product = "Disk";
  EXPECT_EQ(deviceText(d), "Acme Disk");
  d.Product = "Disk\x1b[2J\xff";  // a device's strings are its own
  // The escape and 0xff bytes must come out as printable text, so that a terminal showing the name
  // does not act on them.
  EXPECT_EQ(deviceText(d), "Acme Disk\\x1b[2J\\xff");
}

// The cases go through DeviceName's choices in turn: description with key, key alone, description
// alone, and the fallback to the device as typed.
TEST(View, NamesOfAttachmentsAndSessions) {
  struct Case {
    std::string desc, key, device, want;
  } cases[] = {
      {"ET-2710 Series", "04b8:0005:L3150X", "1-3", "ET-2710 Series (04b8:0005:L3150X) from pi"},
      {"", "04b8:0005", "1-3", "04b8:0005 from pi"},
      {" Disk ", "", "1-3", "Disk from pi"},
      {"", "", "1-3", "1-3 from pi"},
      {"Evil\x1b[2J", "", "1-3", "Evil\\x1b[2J from pi"},
  };
  for (const auto& c : cases) {
    api::AttachmentStatus a;
    a.Peer = "pi";
    a.Device = c.device;
    a.Description = c.desc;
    a.Key = c.key;
    EXPECT_EQ(AttachmentName(a), c.want) << c.device << " " << c.key;
  }
  api::SessionStatus x;
  x.BusID = "1-2";
  // No key and no description: the bus id stands alone, with no trailing space.
  EXPECT_EQ(SessionName(x), "1-2");
  x.Key = "0403:6001:A10K3";
  x.Description = "FT232R USB UART";
  EXPECT_EQ(SessionName(x), "1-2 FT232R USB UART (0403:6001:A10K3)");
}

// Writes a status record to JSON and reads it back. The two byte counts differ, so swapping them
// on either side would show.
TEST(View, NewStatusFieldsSurviveTheRoundTrip) {
  api::StatusReply s;
  api::AttachmentStatus a;
  a.Peer = "pi";
  a.Device = "1-3";
  a.Key = "04b8:0005";
  a.Description = "Printer";
  a.BusID = "1-3";
  a.Live = {10, 20, "2027-01-04T10:00:00Z"};
  a.Stalled = true;
  a.NextTry = "2027-01-04T10:00:05Z";
  a.Path = "pump";
  s.Attachments.push_back(a);
  api::SessionStatus x;
  x.Peer = "desk";
  x.BusID = "1-2";
  x.Key = "0403:6001";
  x.Live.BytesIn = 7;
  s.Sessions.push_back(x);
  s.PeerStates.push_back({"pi", "2027-01-04T10:00:00Z", true});
  s.WebFingerprint = "ab:cd";
  api::StatusReply back;
  // fromJson returns an error, which is false on success. The size checks that follow are fatal as
  // well, because the elements are indexed right after them.
  ASSERT_FALSE(api::fromJson(api::toJson(s), back));
  ASSERT_EQ(back.Attachments.size(), 1u);
  const auto& b = back.Attachments[0];
  EXPECT_EQ(b.Key, a.Key);
  EXPECT_EQ(b.Description, a.Description);
  EXPECT_EQ(b.BusID, a.BusID);
  EXPECT_EQ(b.Live.BytesIn, 10);
  EXPECT_EQ(b.Live.BytesOut, 20);
  EXPECT_EQ(b.Live.LastTraffic, a.Live.LastTraffic);
  EXPECT_TRUE(b.Stalled);
  EXPECT_EQ(b.NextTry, a.NextTry);
  EXPECT_EQ(b.Path, "pump");
  ASSERT_EQ(back.Sessions.size(), 1u);
  EXPECT_EQ(back.Sessions[0].Key, "0403:6001");
  EXPECT_EQ(back.Sessions[0].Live.BytesIn, 7);
  ASSERT_EQ(back.PeerStates.size(), 1u);
  EXPECT_EQ(back.PeerStates[0].Peer, "pi");
  EXPECT_TRUE(back.PeerStates[0].Online);
  EXPECT_EQ(back.WebFingerprint, "ab:cd");
}

TEST(View, LinkText) {
  config::Peer p{"Laptop", "", "", false, true};
  // Reverse is set but no link is reported, so the text says the link is starting.
  EXPECT_EQ(LinkText(p, {}), "reverse out (connects to it): starting");
  // The names differ in case from "Laptop" and must still match, while "other" must be left out.
  // The first link has two waiting connections and reads as connected; the second has none and
  // shows its error.
  std::vector<api::LinkStatus> links = {
      {"laptop", "in", "", 2}, {"LAPTOP", "out", "refused", 0}, {"other", "out", "", 1}};
  EXPECT_EQ(LinkText(p, links),
            "reverse in (it connects here): connected; reverse out (connects to it): refused");
  p.reverse = false;
  // A reported link is shown even when reverse is off. Without a waiting connection or an error it
  // reads as connecting.
  EXPECT_EQ(LinkText(p, {{"laptop", "out", "", 0}}), "reverse out (connects to it): connecting");
  EXPECT_EQ(LinkText(p, {}), "");
}

TEST(View, PairHostText) {
  // The default port is left out whether the host is empty or a bracketed IPv6 address; other
  // ports are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", "<this-host>"},
      {":3241", "<this-host>"},
      {"0.0.0.0:4500", "<this-host>:4500"},
      {"[::]:3241", "<this-host>"},
      {"[::]:5000", "<this-host>:5000"},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(PairHostText(listen), want) << listen;
}

TEST(View, ParseTime) {
  auto t = parseTime("2026-12-15T05:15:02.5+01:00");
  ASSERT_TRUE(t);
  auto z = parseTime("2026-12-15T04:15:02.5Z");
  ASSERT_TRUE(z);
  // One instant in two zones: 05:15:02.5 at +01:00 is 04:15:02.5 UTC. Equality also covers the
  // half second.
  EXPECT_EQ(*t, *z);
  // A space in place of the T and no zone: at 19 characters it already fails the length check.
  EXPECT_FALSE(parseTime("2026-12-15 04:15:02"));
  EXPECT_FALSE(parseTime("garbage"));
}

}  // namespace
}  // namespace vc::view

namespace vc::view {
namespace {

// The first pair matches by name despite different keys, the second by key despite different
// names. The last two both have an empty key and must not be marked for it.
TEST(View, RepeatedNamesAndKeys) {
  auto node = [](std::string name, std::string fp) {
    mdns::Node n;
    n.Name = std::move(name);
    n.FP = std::move(fp);
    return n;
  };
  // A name again in other letters, a key under another name; nodes that
  // announce no key are judged by name alone.
  std::vector<mdns::Node> nodes = {node("Desk", "sha256:aa"),
                                   node("desk", "sha256:bb"),
                                   node("lab", "sha256:cc"),
                                   node("spare", "sha256:cc"),
                                   node("x", ""),
                                   node("y", "")};
  EXPECT_EQ(Repeated(nodes), (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_TRUE(Repeated({}).empty());
}

}  // namespace
}  // namespace vc::view
