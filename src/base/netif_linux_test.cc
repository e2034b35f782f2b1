#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "base/netif.h"
#include "test_util.h"

namespace vc {
namespace {

using Listing = std::set<std::string>;

// "address/prefix" with " up" and " loopback" as the interface has them.
std::string entry(const std::string& addr, int prefix, bool up, bool loopback) {
  return addr + "/" + std::to_string(prefix) + (up ? " up" : "") + (loopback ? " loopback" : "");
}

Listing fromSystem() {
  Listing out;
  for (const IfAddr& a : interfaceAddrs()) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.ip.size() == 4 ? AF_INET : AF_INET6, a.ip.data(), buf, sizeof buf);
    out.insert(entry(buf, a.prefix, a.up, a.loopback));
  }
  return out;
}

// The same from the ip program: its link flags, then its addresses.
Listing fromIpProgram() {
  std::map<std::string, std::pair<bool, bool>> flags;  // up, loopback
  std::istringstream links(testing::sh("ip -o link show").out);
  for (std::string line; std::getline(links, line);) {
    std::istringstream w(line);
    std::string index, name, fl;
    w >> index >> name >> fl;
    name = name.substr(0, name.find_first_of(":@"));
    auto has = [&](const std::string& f) {
      return fl.find("<" + f + ",") != std::string::npos ||
             fl.find("," + f + ",") != std::string::npos ||
             fl.find("," + f + ">") != std::string::npos || fl == "<" + f + ">";
    };
    flags[name] = {has("UP"), has("LOOPBACK")};
  }
  Listing out;
  std::istringstream addrs(testing::sh("ip -o addr show").out);
  for (std::string line; std::getline(addrs, line);) {
    std::istringstream w(line);
    std::string index, name, family, cidr;
    w >> index >> name >> family >> cidr;
    auto slash = cidr.find('/');
    if (slash == std::string::npos) continue;
    auto [up, loopback] = flags[name];
    out.insert(entry(cidr.substr(0, slash), std::stoi(cidr.substr(slash + 1)), up, loopback));
  }
  return out;
}

// Every address with its prefix and its interface's state, as the ip
// program shows them (taken again while another test changes interfaces).
TEST(Netif, AddressesAsTheIpProgramListsThem) {
  if (!testing::haveProgram("ip")) GTEST_SKIP() << "no ip program";
  Listing ours, theirs;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        ours = fromSystem();
        theirs = fromIpProgram();
        return ours == theirs;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(ours.count("127.0.0.1/8 up loopback")) << testing::sh("ip -o addr show").out;
  EXPECT_FALSE(hostName().empty());
  EXPECT_EQ(hostName() + "\n", testing::sh("hostname").out);
}

}  // namespace
}  // namespace vc
