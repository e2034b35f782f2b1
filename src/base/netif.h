// This machine's interface addresses and host name, as the system lists
// them.
#pragma once

#include <string>
#include <vector>

namespace vc {

struct IfAddr {
  std::string ip;   // 4 (IPv4) or 16 (IPv6) address bytes
  int prefix = -1;  // network prefix length in bits; -1 when unknown
  bool up = false;
  bool loopback = false;   // of a loopback interface
  bool multicast = false;  // the interface can send and receive multicast
  std::string iface;       // the interface's name, the same for all its addresses
};
// Every address of every interface, in the system's order; empty when the
// list cannot be read.
std::vector<IfAddr> interfaceAddrs();
// The machine's host name; empty when the system gives none.
std::string hostName();

}  // namespace vc
