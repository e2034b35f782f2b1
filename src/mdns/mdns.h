// Multicast DNS (RFC 6762) announcer and browser for the DNS-SD service
// type "_velcord._tcp.local.", IPv4 only (224.0.0.251, UDP 5353), on every
// interface that can multicast; each interface is told its own addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "mdns/dns.h"

namespace vc::mdns {

inline constexpr const char* kServiceType = "_velcord._tcp.local.";
inline constexpr const char* kServicesName = "_services._dns-sd._udp.local.";
inline constexpr const char* kGroup = "224.0.0.251";
inline constexpr uint16_t kPort = 5353;
inline constexpr uint32_t kTTL = 120;
// The largest message that RFC 6762 allows.
inline constexpr size_t kMaxMessage = 9000;

// What a node announces.
struct Advert {
  std::string Name;
  int Port = 0;
  std::string FP;
  std::string Role;  // "share", "use" or "both"
  std::string Version;
  std::string Web;  // announced as "web" only when not empty
  // The address (4 or 16 bytes) of a node that listens on that one only;
  // empty: every local address.
  std::string IP;
};

// One node found by browsing.
struct Node {
  std::string Name;
  std::string Host;  // SRV target, with its trailing "."
  int Port = 0;
  std::vector<std::string> Addrs;
  std::string FP;
  std::string Role;
  std::string Version;
  std::string Web;
  std::string Instance;
  std::map<std::string, std::string> TXT;  // keys lowercased

  // The address to dial: the first IPv4 address, else the first address,
  // else the host name without its dot; "[v6]:port" form where needed.
  std::string Addr() const;
  // "WEB://host/" on the host Addr() dials, or "-" without a web page.
  std::string WebPage() const;

 private:
  std::string dialHost() const;
};

// "velcord-" + name lowercased, dots as "-", cut to one label of 63
// bytes, + ".local.".
std::string HostName(const std::string& name);
// name with dots as "-", then "." and the service type.
std::string InstanceName(const std::string& name);

// Announces and answers until ctx is cancelled (no error then), then says
// goodbye. Fails at once when the multicast socket cannot be opened.
Error Serve(const Context& ctx, Logger& log, const Advert& ad);

// Queries for the service for timeout (or until ctx's earlier deadline)
// and returns the nodes found, sorted by name.
Result<std::vector<Node>> Browse(const Context& ctx, Duration timeout);

// Everything a node announces for host and its addresses (4 or 16 bytes
// each), in announcing order: PTR, TXT, SRV, address records.
std::vector<Record> records(const Advert& ad, const std::string& host,
                            const std::vector<std::string>& ips);
// The records that answer query q, without duplicates; empty means no reply.
std::vector<Record> answer(const Advert& ad, const std::vector<Record>& all, const Message& q);
// The nodes described by the records received, sorted by name.
std::vector<Node> collect(const std::vector<Record>& pool);
// What a browse keeps of the responses it receives: the records collect
// reads, by the responder that sent them, up to a bound on their size,
// since anyone on the link may answer with thousands of records per
// datagram.
class Pool {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;
  // Whether r, sent from the IPv4 address from, was kept.
  bool add(Record&& r, uint32_t from = 0);
  // What each responder described, sorted by name: two machines that
  // announce the same name stay two nodes instead of one with the
  // addresses of both and the port and key of either.
  std::vector<Node> nodes() const;

 private:
  std::map<uint32_t, std::vector<Record>> bySource_;
  size_t bytes_ = 0;
};
// The questions of q that answer() would answer, each once: what a one-shot
// reply repeats (a query padded with junk questions gets no larger reply).
std::vector<Question> answeredQuestions(const Advert& ad, const std::vector<Record>& all,
                                        const Message& q);
// Addresses of interfaces that are up and not loopback, link-local left out.
std::vector<std::string> localIPs();

// An IPv4 network of an interface that is up (loopback too), host order.
struct LocalNet {
  uint32_t addr;
  uint32_t mask;
};
std::vector<LocalNet> localNets();
// An interface that multicast DNS runs on: up, multicast-capable, not
// loopback, with an IPv4 address.
struct Iface {
  std::string name;
  uint32_t addr = 0;             // its first IPv4 address, host order: where it sends from
  std::vector<LocalNet> nets;    // its IPv4 networks
  std::vector<std::string> ips;  // what it announces (link-local left out)
};
std::vector<Iface> multicastIfaces();
// Whether from (host order) lies in one of nets.
bool onLocalLink(const std::vector<LocalNet>& nets, uint32_t from);

// Text form of 4 or 16 address bytes; IPv4-mapped addresses in dotted form.
std::string ipText(const std::string& ip);

}  // namespace vc::mdns
