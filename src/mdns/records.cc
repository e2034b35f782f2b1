// What a node announces, how it answers a query, and what a browse makes of
// the records it received.

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "base/conn.h"
#include "base/inet.h"
#include "base/netif.h"
#include "base/text.h"
#include "mdns/mdns.h"

namespace vc::mdns {

namespace {

// A dot separates labels in a DNS name, so a node name has to lose its dots to stay one label:
// "Lab.PC" becomes "Lab-PC".
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '.', '-');
  return s;
}

const char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF'};

bool isMapped(const std::string& ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0;
}

// The 4 bytes of an IPv4 address, plain or IPv4-mapped; empty otherwise.
std::string v4(const std::string& ip) {
  if (ip.size() == 4) return ip;
  if (isMapped(ip)) return ip.substr(12);
  return {};
}

bool linkLocal(const std::string& ip) {
  std::string a = v4(ip);
  if (!a.empty()) return static_cast<uint8_t>(a[0]) == 169 && static_cast<uint8_t>(a[1]) == 254;
  return ip.size() == 16 && static_cast<uint8_t>(ip[0]) == 0xFE &&
         (static_cast<uint8_t>(ip[1]) & 0xC0) == 0x80;
}

bool loopback(const std::string& ip) {
  std::string a = v4(ip);
  if (!a.empty()) return static_cast<uint8_t>(a[0]) == 127;
  static const char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::memcmp(ip.data(), kLoop, 16) == 0;
}

bool isAddress(const Record& r) {
  return r.rtype == kTypeA || r.rtype == kTypeAAAA;
}

void addOnce(std::vector<Record>& set, const Record& r) {
  if (std::find(set.begin(), set.end(), r) == set.end()) set.push_back(r);
}

}  // namespace

// The prefix takes 8 of the 63 bytes, so names that agree in their first 55 bytes, case and dots
// aside, share one host name.
std::string HostName(const std::string& name) {
  // Cut as the wire cuts a label, so that queries for the name others
  // read from our records are answered.
  std::string label = ("velcord-" + dashed(asciiLower(name))).substr(0, kMaxLabel);
  return label + ".local.";
}

std::string InstanceName(const std::string& name) {
  return dashed(name) + "." + kServiceType;
}

// Bytes of a length other than 4 or 16 give an empty string, which collect() takes as "no
// address".
std::string ipText(const std::string& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  std::string a = v4(ip);
  if (!a.empty()) return inet_ntop(AF_INET, a.data(), buf, sizeof buf) ? buf : "";
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "";
  return {};
}

// A mapped address counts as IPv4 here but is returned in the text form it has in Addrs, colons
// included, so Addr() and WebPage() still put it in brackets.
std::string Node::dialHost() const {
  std::string host;
  for (const auto& a : Addrs) {
    in_addr v{};
    in6_addr v6{};
    bool plain = inet_pton(AF_INET, a.c_str(), &v) == 1;
    bool mapped = inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
    if (plain || mapped) {
      host = a;
      break;
    }
  }
  if (host.empty() && !Addrs.empty()) host = Addrs[0];
  if (host.empty()) {
    host = Host;
    if (!host.empty() && host.back() == '.') host.pop_back();
  }
  return host;
}

std::string Node::Addr() const {
  return joinHostPort(dialHost(), Port);
}

std::string Node::WebPage() const {
  if (Web.empty()) return "-";
  std::string host = dialHost();
  // Without brackets the colons of an IPv6 address would read as the start of a port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Web + "://" + host + "/";
}

std::vector<Record> records(const Advert& ad, const std::string& host,
                            const std::vector<std::string>& ips) {
  // The cache-flush bit tells receivers to replace what they hold under that name and type. It
  // suits TXT, SRV and address records, which belong to this node alone; the PTR is shared by all
  // nodes of the service and goes out without it, or each node would evict the others.
  const uint16_t flush = kClassIN | kCacheFlush;
  std::string instance = InstanceName(ad.Name);
  std::vector<Record> out;
  Record ptr;
  ptr.name = kServiceType;
  ptr.rtype = kTypePTR;
  ptr.cls = kClassIN;
  ptr.ttl = kTTL;
  ptr.target = instance;
  out.push_back(ptr);

  Record txt;
  txt.name = instance;
  txt.rtype = kTypeTXT;
  txt.cls = flush;
  txt.ttl = kTTL;
  // The TXT record carries the name as configured, so a browser can show "Lab.PC" although the
  // instance label says "Lab-PC".
  txt.txt = {"name=" + ad.Name, "fp=" + ad.FP, "role=" + ad.Role, "ver=" + ad.Version};
  if (!ad.Web.empty()) txt.txt.push_back("web=" + ad.Web);
  out.push_back(txt);

  Record srv;
  srv.name = instance;
  srv.rtype = kTypeSRV;
  srv.cls = flush;
  srv.ttl = kTTL;
  srv.srv.port = static_cast<uint16_t>(ad.Port);
  srv.srv.target = host;
  out.push_back(srv);

  for (const auto& ip : ips) {
    Record a;
    a.name = host;
    a.rtype = v4(ip).empty() ? kTypeAAAA : kTypeA;
    a.cls = flush;
    a.ttl = kTTL;
    a.ip = ip;
    out.push_back(a);
  }
  return out;
}

// Names are compared with ==, so the questions must already be lowercase, as parse() leaves them;
// only this node's own two names are lowercased here.
std::vector<Record> answer(const Advert& ad, const std::vector<Record>& all, const Message& q) {
  std::string instance = asciiLower(InstanceName(ad.Name));
  std::string host = asciiLower(HostName(ad.Name));
  std::vector<Record> set;
  for (const auto& qu : q.questions) {
    if (qu.name == kServiceType && (qu.qtype == kTypePTR || qu.qtype == kTypeANY)) {
      // A question for the service gets the whole announcement, so the asker needs no further
      // queries for port, TXT data and addresses.
      set = all;
    } else if (qu.name == kServicesName && qu.qtype == kTypePTR) {
      // The service enumeration record is not among the announced ones, so it is built on demand.
      // Other responders own records under the same name, hence no cache-flush bit.
      Record r;
      r.name = kServicesName;
      r.rtype = kTypePTR;
      r.cls = kClassIN;
      r.ttl = kTTL;
      r.target = kServiceType;
      addOnce(set, r);
    } else if (qu.name == instance) {
      set.clear();
      // The question's type is not looked at: one for TXT alone also gets the SRV and address
      // records.
      for (const auto& r : all)
        if (r.rtype != kTypePTR) set.push_back(r);
    } else if (qu.name == host &&
               (qu.qtype == kTypeA || qu.qtype == kTypeAAAA || qu.qtype == kTypeANY)) {
      // An A question gets no AAAA records and the reverse; ANY gets both. A host without an
      // address of the wanted type adds nothing.
      for (const auto& r : all)
        if (isAddress(r) && (qu.qtype == kTypeANY || r.rtype == qu.qtype)) addOnce(set, r);
    }
  }
  return set;
}

std::vector<Question> answeredQuestions(const Advert& ad, const std::vector<Record>& all,
                                        const Message& q) {
  std::vector<Question> out;
  Message one;
  for (const auto& qu : q.questions) {
    if (std::any_of(out.begin(), out.end(),
                    [&](const Question& o) { return o.name == qu.name && o.qtype == qu.qtype; }))
      continue;
    // Each question is tried in a message of its own; tried together, one good question would make
    // the junk beside it look answered.
    one.questions = {qu};
    if (!answer(ad, all, one).empty()) out.push_back(qu);
  }
  return out;
}

bool Pool::add(Record&& r, uint32_t from) {
  // These are the kinds of record that collect() reads, so the two must change together: a kind
  // missing here would never reach it.
  bool used = (r.rtype == kTypePTR && r.name == kServiceType) || r.rtype == kTypeTXT ||
              r.rtype == kTypeSRV || isAddress(r);
  if (!used) return false;
  // An estimate of the memory the record takes: the struct plus the contents of its strings, and
  // for each TXT string its object as well.
  size_t cost = sizeof r + r.name.size() + r.target.size() + r.srv.target.size() + r.ip.size();
  for (const auto& s : r.txt) cost += sizeof s + s.size();
  // The bound is shared by all responders. A refused record is not moved from and leaves bytes_ as
  // it was, so a smaller one may still fit later.
  if (bytes_ + cost > kMaxBytes) return false;
  bytes_ += cost;
  bySource_[from].push_back(std::move(r));
  return true;
}

namespace {

void sortByName(std::vector<Node>& nodes) {
  // Stable, so nodes with equal names keep their order; in Pool::nodes() that is ascending sender
  // address, which makes the result repeatable.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const Node& a, const Node& b) { return a.Name < b.Name; });
}

}  // namespace

std::vector<Node> Pool::nodes() const {
  std::vector<Node> out;
  for (const auto& [from, recs] : bySource_)
    for (auto& n : collect(recs)) out.push_back(std::move(n));
  sortByName(out);
  return out;
}

// Works in two passes, since records may arrive in any order: the first indexes them by owner
// name, the second follows each PTR target to its TXT and SRV records and the SRV target to the
// addresses. Owner names must be lowercase already, as parse() leaves them, because the lookups
// use lowercased names.
std::vector<Node> collect(const std::vector<Record>& pool) {
  std::vector<std::string> instances;
  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> addrs;
  // TXT and SRV records by owner, in arrival order.
  std::map<std::string_view, std::vector<const Record*>> owned;
  static const std::vector<const Record*> kNone;
  for (const auto& r : pool) {
    if (r.rtype == kTypePTR && r.name == kServiceType) {
      // Unlike owner names, a target keeps its case; lowercased, it matches the owners and
      // "Lab-PC" and "lab-pc" count as one instance.
      std::string t = asciiLower(r.target);
      if (seen.insert(t).second) instances.push_back(t);
    } else if (r.rtype == kTypeTXT || r.rtype == kTypeSRV) {
      owned[r.name].push_back(&r);
    } else if (isAddress(r) && !r.ip.empty() && !linkLocal(r.ip)) {
      std::string text = ipText(r.ip);
      auto& list = addrs[r.name];
      if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(text);
    }
  }
  const std::string suffix = std::string(".") + kServiceType;
  std::vector<Node> nodes;
  for (const auto& inst : instances) {
    Node n;
    n.Instance = inst;
    // "lab-pc._velcord._tcp.local." becomes "lab-pc". A target outside the service type is kept
    // whole except for its final dot.
    if (n.Instance.size() >= suffix.size() &&
        n.Instance.compare(n.Instance.size() - suffix.size(), suffix.size(), suffix) == 0)
      n.Instance.resize(n.Instance.size() - suffix.size());
    if (!n.Instance.empty() && n.Instance.back() == '.') n.Instance.pop_back();
    auto own = owned.find(inst);
    for (const Record* r : own == owned.end() ? kNone : own->second) {
      if (r->rtype == kTypeTXT) {
        for (const auto& s : r->txt) {
          // Only the first "=" splits, so a value may contain more of them. Without one, find
          // gives npos and substr takes the whole string: "flag" becomes a key with an empty
          // value.
          size_t eq = s.find('=');
          std::string key = asciiLower(s.substr(0, eq));
          n.TXT[key] = eq == std::string::npos ? "" : s.substr(eq + 1);
        }
      } else {
        // A later SRV record replaces the host and port of an earlier one.
        n.Host = r->srv.target;
        n.Port = r->srv.port;
      }
    }
    auto txt = [&](const char* k) {
      auto it = n.TXT.find(k);
      return it == n.TXT.end() ? std::string() : it->second;
    };
    n.Name = txt("name");
    if (n.Name.empty()) n.Name = n.Instance;
    n.FP = txt("fp");
    n.Role = txt("role");
    n.Version = txt("ver");
    n.Web = txt("web");
    auto it = addrs.find(asciiLower(n.Host));
    if (it != addrs.end()) {
      n.Addrs = it->second;
      // IPv4 first: by length alone a short IPv6 address ("fd00::5")
      // would come before a long IPv4 one.
      std::sort(n.Addrs.begin(), n.Addrs.end(), [](const std::string& a, const std::string& b) {
        bool a6 = a.find(':') != std::string::npos, b6 = b.find(':') != std::string::npos;
        if (a6 != b6) return b6;
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
    }
    // Port 0 means that no SRV record named a port; such an instance cannot be dialled and is
    // dropped.
    if (n.Port != 0) nodes.push_back(std::move(n));
  }
  sortByName(nodes);
  return nodes;
}

std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  // The interface flag and the address are both tested, so a 127.x address set on an ordinary
  // interface is left out too.
  for (const IfAddr& a : interfaceAddrs())
    if (a.up && !a.loopback && !linkLocal(a.ip) && !loopback(a.ip)) out.push_back(a.ip);
  return out;
}

std::vector<LocalNet> localNets() {
  std::vector<LocalNet> out;
  for (const IfAddr& a : interfaceAddrs()) {
    if (!a.up || a.ip.size() != 4 || a.prefix < 0 || a.prefix > 32) continue;
    uint32_t mask = a.prefix == 0 ? 0 : ~uint32_t{0} << (32 - a.prefix);
    auto* b = reinterpret_cast<const unsigned char*>(a.ip.data());
    uint32_t addr = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    out.push_back({addr & mask, mask});
  }
  return out;
}

std::vector<Iface> multicastIfaces() {
  std::vector<Iface> out;
  for (const IfAddr& a : interfaceAddrs()) {
    if (!a.up || a.loopback || !a.multicast || a.iface.empty()) continue;
    // The system list has an entry per address, so entries are grouped by interface name.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Iface& i) { return i.name == a.iface; });
    if (it == out.end()) it = out.insert(out.end(), Iface{a.iface, 0, {}, {}});
    if (a.ip.size() == 4 && a.prefix >= 0 && a.prefix <= 32) {
      uint32_t mask = a.prefix == 0 ? 0 : ~uint32_t{0} << (32 - a.prefix);
      auto* b = reinterpret_cast<const unsigned char*>(a.ip.data());
      uint32_t addr = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
      // Zero marks "no IPv4 address yet", so the first one found stays. It may be link-local: good
      // enough to send from, though the test below keeps it out of ips.
      if (it->addr == 0) it->addr = addr;
      it->nets.push_back({addr & mask, mask});
    }
    if (!linkLocal(a.ip) && !loopback(a.ip)) it->ips.push_back(a.ip);
  }
  // IPv4 multicast needs an IPv4 address to send from.
  std::erase_if(out, [](const Iface& i) { return i.addr == 0; });
  return out;
}

bool onLocalLink(const std::vector<LocalNet>& nets, uint32_t from) {
  return std::any_of(nets.begin(), nets.end(),
                     [from](const LocalNet& n) { return (from & n.mask) == n.addr; });
}

}  // namespace vc::mdns
