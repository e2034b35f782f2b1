/*
 * Checks the path from an advert to a browsed node without opening a socket. The records made for
 * a node are packed and parsed again, so that answer() and collect() see names as they come off
 * the wire, and the results are compared with fixed expectations. Further tests cover the size
 * bound of Pool, its separation by sender, and the choice of the address to dial. Several tests
 * index into the records by position and so depend on the order PTR, TXT, SRV, addresses.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mdns/mdns.h"

namespace vc::mdns {
namespace {

const std::string kIP4("\x0a\x00\x00\x05", 4);
// 2001:db8::5, made of 4 + 11 + 1 = 16 bytes.
const std::string kIP6 = "\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x05";

// The name has capitals and a dot, so each test that uses it also covers lowercasing and the
// change of dots to dashes.
Advert labPC() {
  return Advert{"Lab.PC", 3241, "sha256:" + std::string(64, 'a'), "both", "0.2.1", "", ""};
}

Message query(std::vector<Question> qs) {
  Message m;
  m.questions = std::move(qs);
  // Through the wire, as the announcer sees it (names lowercased).
  auto r = parse(pack(m));
  EXPECT_TRUE(r.ok());
  return *r;
}

// Reduces records to their types in order, so that a comparison also checks the order.
std::vector<uint16_t> types(const std::vector<Record>& rs) {
  std::vector<uint16_t> out;
  for (const auto& r : rs) out.push_back(r.rtype);
  return out;
}

TEST(MdnsRecords, NamesAndAnnouncedRecords) {
  Advert ad = labPC();
  EXPECT_EQ(InstanceName(ad.Name), "Lab-PC._velcord._tcp.local.");
  EXPECT_EQ(HostName(ad.Name), "velcord-lab-pc.local.");
  auto rs = records(ad, HostName(ad.Name), {kIP4, kIP6});
  ASSERT_EQ(types(rs), (std::vector<uint16_t>{kTypePTR, kTypeTXT, kTypeSRV, kTypeA, kTypeAAAA}));
  EXPECT_EQ(rs[0].name, kServiceType);
  EXPECT_EQ(rs[0].cls, kClassIN);
  EXPECT_EQ(rs[0].target, "Lab-PC._velcord._tcp.local.");
  EXPECT_EQ(rs[1].txt,
            (std::vector<std::string>{"name=Lab.PC", "fp=" + ad.FP, "role=both", "ver=0.2.1"}));
  EXPECT_EQ(rs[2].srv, (Srv{0, 0, 3241, "velcord-lab-pc.local."}));
  // 0x8001 is class IN (1) with the cache-flush bit on top. The loop starts at 1 because the PTR,
  // checked above, goes without that bit.
  for (size_t i = 1; i < rs.size(); i++) EXPECT_EQ(rs[i].cls, 0x8001);
  for (const auto& r : rs) EXPECT_EQ(r.ttl, 120u);
  ad.Web = "https";
  // With no addresses the list is just PTR, TXT and SRV, and "web=" comes last in the TXT record.
  EXPECT_EQ(records(ad, "h.local.", {})[1].txt.back(), "web=https");
}

TEST(MdnsRecords, OneShotReplyRepeatsOnlyAnsweredQuestions) {
  Advert ad = labPC();
  auto all = records(ad, HostName(ad.Name), {kIP4});
  const std::string host = HostName(ad.Name);
  // 103 questions go in: the service PTR 51 times, 50 junk names and two for the host. Two must
  // come out, in the order first asked.
  std::vector<Question> qs = {{kServiceType, kTypePTR}};
  for (int i = 0; i < 50; i++) {
    qs.push_back({"junk" + std::to_string(i) + ".local.", kTypePTR});
    qs.push_back({kServiceType, kTypePTR});
  }
  qs.push_back({host, kTypeTXT});  // nothing to say
  qs.push_back({host, kTypeA});
  auto got = answeredQuestions(ad, all, query(qs));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, kServiceType);
  EXPECT_EQ(got[0].qtype, kTypePTR);
  EXPECT_EQ(got[1].name, host);
  EXPECT_EQ(got[1].qtype, kTypeA);
}

TEST(MdnsRecords, AnswersByQuestion) {
  Advert ad = labPC();
  auto all = records(ad, HostName(ad.Name), {kIP4, kIP6});
  const uint16_t P = kTypePTR, T = kTypeTXT, S = kTypeSRV, A = kTypeA, Q = kTypeAAAA;
  struct Case {
    const char* what;
    std::vector<Question> qs;
    std::vector<uint16_t> want;
  };
  // The wanted types are compared in order. Where the service question follows a host question,
  // the single A record gives way to the full announcement, which contains it.
  const Case cases[] = {
      {"service PTR", {{kServiceType, P}}, {P, T, S, A, Q}},
      {"service ANY", {{"_VELCORD._tcp.local.", kTypeANY}}, {P, T, S, A, Q}},
      {"service TXT", {{kServiceType, T}}, {}},
      {"instance in any case", {{"lab-pc._VELCORD._tcp.local.", T}}, {T, S, A, Q}},
      {"host AAAA", {{"Velcord-Lab-PC.local.", Q}}, {Q}},
      {"host ANY", {{"velcord-lab-pc.local.", kTypeANY}}, {A, Q}},
      {"host TXT", {{"velcord-lab-pc.local.", T}}, {}},
      {"service enumeration", {{kServicesName, P}}, {P}},
      {"service enumeration ANY", {{kServicesName, kTypeANY}}, {}},
      {"someone else", {{"other._velcord._tcp.local.", P}}, {}},
      {"host, then service replaces",
       {{"velcord-lab-pc.local.", A}, {kServiceType, P}},
       {P, T, S, A, Q}},
      {"repeated questions add nothing twice",
       {{"velcord-lab-pc.local.", A},
        {"velcord-lab-pc.local.", A},
        {kServicesName, P},
        {kServicesName, P}},
       {A, P}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // query() sends the names through the wire format, so the mixed-case ones reach answer() in
    // lowercase.
    EXPECT_EQ(types(answer(ad, all, query(c.qs))), c.want);
  }
  // The type list cannot tell one PTR from another, so the name and target of this one are checked
  // here.
  auto en = answer(ad, all, query({{kServicesName, P}}));
  ASSERT_EQ(en.size(), 1u);
  EXPECT_EQ(en[0].name, kServicesName);
  EXPECT_EQ(en[0].target, kServiceType);
}

// Records as a browse receives them from one node.
std::vector<Record> advertised(const std::string& name, const std::string& txtName, uint16_t port,
                               const std::vector<std::string>& ips) {
  // txtName goes into the TXT data while name gives the host, so a test can make the two differ.
  Advert ad{txtName, port, "sha256:" + std::string(64, 'b'), "share", "1", "https", ""};
  auto rs = records(ad, HostName(name), ips);
  // The instance and owner names as the wire gives them back.
  Message m;
  m.answers = rs;
  // The first record is the PTR. The loop then renames the owner of TXT and SRV; address records
  // already carry the host name made from name.
  m.answers[0].target = InstanceName(name);
  for (size_t i = 1; i < rs.size(); i++)
    if (m.answers[i].name == InstanceName(txtName)) m.answers[i].name = InstanceName(name);
  return parse(pack(m))->answers;
}

// Names may be 63 characters, "velcord-" and such a name not: the host
// label goes out cut to 63 bytes, and that name, as others read it from
// the SRV record, must be the one answered.
TEST(MdnsRecords, LongNameIsAnsweredUnderTheHostNameItAnnounces) {
  Advert ad = labPC();
  // 40 + 1 + 22 = 63 characters, the longest label. With "velcord-" in front that makes 71, so the
  // host label loses the last 8.
  ad.Name = std::string(40, 'L') + "." + std::string(22, 'n');
  auto all = records(ad, HostName(ad.Name), {kIP4});
  Message announced;
  announced.answers = all;
  auto heard = parse(pack(announced));
  ASSERT_TRUE(heard.ok());
  ASSERT_EQ(heard->answers[2].rtype, kTypeSRV);
  const std::string host = heard->answers[2].srv.target;
  EXPECT_EQ(host, HostName(ad.Name));
  EXPECT_EQ(heard->answers[3].name, host);
  // Asking for the host name as heard proves that the announced and the answered name are cut
  // alike.
  EXPECT_EQ(types(answer(ad, all, query({{host, kTypeA}}))), (std::vector<uint16_t>{kTypeA}));
  EXPECT_EQ(collect(heard->answers).at(0).Addr(), "10.0.0.5:3241");
}

TEST(MdnsCollect, NodesFromRecords) {
  std::string linkLocal("\xA9\xFE\x01\x02", 4);
  std::vector<Record> pool;
  const std::string shortIP6 = "\xfd" + std::string(14, '\0') + "\x05";  // fd00::5
  const std::string longIP4("\x0a\x00\x00\x32", 4);                      // 10.0.0.50
  // kIP4 is given twice and must show up once. In text, fd00::5 is shorter than both IPv4
  // addresses, so sorting by length alone would put it first.
  for (auto& r : advertised("zed", "zed", 4000, {kIP6, kIP4, shortIP6, longIP4, kIP4}))
    pool.push_back(r);
  auto anon = advertised("Anon.Box", "x", 5000, {linkLocal});
  // An upper-case key and a key without "=" are included; with no name given, the node must fall
  // back to its instance name.
  anon[1].txt = {"fp=sha256:cc", "ROLE=use", "flag"};  // no "name" key
  for (auto& r : anon) pool.push_back(r);
  auto noSrv = advertised("ghost", "ghost", 1, {kIP4});
  // Takes out the SRV record. The instance is still announced by its PTR but has no port, so it
  // must not become a node.
  noSrv.erase(noSrv.begin() + 2);
  for (auto& r : noSrv) pool.push_back(r);
  pool.push_back(pool[0]);  // the same instance seen twice

  auto nodes = collect(pool);
  ASSERT_EQ(nodes.size(), 2u);
  const Node& a = nodes[0];
  EXPECT_EQ(a.Name, "anon-box");
  EXPECT_EQ(a.Instance, "anon-box");
  EXPECT_EQ(a.Role, "use");
  EXPECT_EQ(a.TXT.at("flag"), "");
  EXPECT_TRUE(a.Addrs.empty());
  EXPECT_EQ(a.Host, "velcord-anon-box.local.");
  // The only address was link-local, so the host name without its dot is dialled.
  EXPECT_EQ(a.Addr(), "velcord-anon-box.local:5000");

  const Node& z = nodes[1];
  EXPECT_EQ(z.Name, "zed");
  EXPECT_EQ(z.Port, 4000);
  // IPv4 first, also before an IPv6 address with a shorter text.
  EXPECT_EQ(z.Addrs, (std::vector<std::string>{"10.0.0.5", "10.0.0.50", "fd00::5", "2001:db8::5"}));
  EXPECT_EQ(z.FP, "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(z.Version, "1");
  EXPECT_EQ(z.Web, "https");
  EXPECT_EQ(z.Addr(), "10.0.0.5:4000");
  EXPECT_EQ(z.WebPage(), "https://10.0.0.5/");
}

TEST(MdnsCollect, PoolKeepsWhatCollectReadsWithinItsBound) {
  Pool pool;
  // The sender is left at its default of 0, so all records in this test belong to one responder.
  for (auto& r : advertised("zed", "zed", 4000, {kIP4})) EXPECT_TRUE(pool.add(std::move(r)));
  Record unknown;
  unknown.name = "x.local.";
  unknown.rtype = 99;
  EXPECT_FALSE(pool.add(std::move(unknown)));
  Record otherService;
  otherService.name = "_http._tcp.local.";
  otherService.rtype = kTypePTR;
  otherService.target = "web._http._tcp.local.";
  EXPECT_FALSE(pool.add(std::move(otherService)));

  // A flood stops at the bound; what came before it stays.
  Record big;
  big.name = "flood._velcord._tcp.local.";
  big.rtype = kTypeTXT;
  big.txt = {std::string(8000, 'x')};
  int kept = 0;
  // Passes a copy, since add() moves from what it keeps. Each copy costs over 8000 bytes, so at
  // most 131 fit into the bound of 1048576.
  for (int i = 0; i < 1000; i++) kept += pool.add(Record(big)) ? 1 : 0;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 200);
  auto nodes = pool.nodes();
  // The flood records are TXT records that no PTR points to, so they take up room but add no node.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Name, "zed");
}

TEST(MdnsCollect, PoolKeepsRespondersApart) {
  const std::string ip2("\x0a\x00\x00\x06", 4);
  Pool pool;
  for (auto& r : advertised("desk", "desk", 4000, {kIP4})) pool.add(std::move(r), 1);
  auto other = advertised("desk", "desk", 4001, {ip2});
  // Entry 1 of the TXT record is the key, so the two machines differ in address, port and key but
  // not in name.
  other[1].txt[1] = "fp=sha256:other";
  for (auto& r : other) pool.add(std::move(r), 2);
  // The first responder repeats itself, as it does when a query is sent again; that must not give
  // a third node.
  for (auto& r : advertised("desk", "desk", 4000, {kIP4})) pool.add(std::move(r), 1);
  auto nodes = pool.nodes();
  ASSERT_EQ(nodes.size(), 2u);
  // Both names are equal, so the port decides the order and the checks below do not depend on how
  // the pool orders senders.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return a.Port < b.Port; });
  EXPECT_EQ(nodes[0].Addr(), "10.0.0.5:4000");
  EXPECT_EQ(nodes[0].FP, "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(nodes[1].Addr(), "10.0.0.6:4001");
  EXPECT_EQ(nodes[1].FP, "sha256:other");
}

TEST(MdnsCollect, AddrForms) {
  struct Case {
    std::vector<std::string> addrs;
    std::string host;
    int port;
    std::string want;
    std::string page;  // with web "https"
  };
  // A mapped address is chosen over a plain IPv6 one although it comes second, and keeps its
  // brackets. The last two rows fix what comes out with no address, and with no host either.
  const Case cases[] = {
      {{"2001:db8::5", "10.0.0.5"}, "h.local.", 3241, "10.0.0.5:3241", "https://10.0.0.5/"},
      {{"2001:db8::5"}, "h.local.", 3241, "[2001:db8::5]:3241", "https://[2001:db8::5]/"},
      {{"2001:db8::5", "::ffff:10.0.0.9"},
       "h.local.",
       1,
       "[::ffff:10.0.0.9]:1",
       "https://[::ffff:10.0.0.9]/"},
      {{}, "h.local.", 0, "h.local:0", "https://h.local/"},
      {{}, "", 7, ":7", "https:///"},
  };
  for (const auto& c : cases) {
    Node n;
    n.Addrs = c.addrs;
    n.Host = c.host;
    n.Port = c.port;
    EXPECT_EQ(n.Addr(), c.want);
    // Web is still empty here, so there is no page to show, whatever the addresses are.
    EXPECT_EQ(n.WebPage(), "-");
    n.Web = "https";
    EXPECT_EQ(n.WebPage(), c.page);
  }
}

}  // namespace
}  // namespace vc::mdns
