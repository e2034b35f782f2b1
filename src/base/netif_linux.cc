/*
 * Turns the getifaddrs list into IfAddr values, one per IPv4 or IPv6 address, and reads the host
 * name. Entries of other families are skipped.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>

#include "base/netif.h"

namespace vc {

namespace {

int prefixOf(const sockaddr* mask) {
  if (!mask) return -1;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

}  // namespace

std::vector<IfAddr> interfaceAddrs() {
  std::vector<IfAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, so this check must precede reading the
    // family.
    if (!i->ifa_addr) continue;
    IfAddr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      a.ip.assign(reinterpret_cast<const char*>(&sa->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      a.ip.assign(reinterpret_cast<const char*>(&sa->sin6_addr), 16);
    } else {
      continue;
    }
    a.prefix = prefixOf(i->ifa_netmask);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    if (i->ifa_name) a.iface = i->ifa_name;
    out.push_back(std::move(a));
  }
  // The strings in out are copies, so the list can go.
  freeifaddrs(list);
  return out;
}

std::string hostName() {
  char host[256] = {};
  // The last byte stays zero, since a truncated name may come back without a terminator.
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace vc
