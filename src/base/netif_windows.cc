/*
 * Walks the adapters and their unicast addresses, giving one IfAddr for each IPv4 or IPv6 address
 * with the state of its adapter. The list lives in one buffer that is retried at a larger size
 * when too small.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <windows.h>

#include <memory>

#include "base/netif.h"
#include "base/winstr_windows.h"

namespace vc {

std::vector<IfAddr> interfaceAddrs() {
  std::vector<IfAddr> out;
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list grows between the call that sizes it and the one that fills
  // it when an adapter comes up meanwhile; a few tries cover that.
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buf;
  // Set to the overflow code so that the loop runs a first time.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in size, and the next round allocates that much.
  // Any other result ends the loop.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf = std::make_unique<char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  // Also taken when the system has no addresses to report.
  if (rc != NO_ERROR) return out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); ad; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      IfAddr a;
      if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        a.ip.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a.ip.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
      } else {
        continue;
      }
      a.prefix = u->OnLinkPrefixLength;
      a.up = ad->OperStatus == IfOperStatusUp;
      a.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      // The flag marks adapters without multicast, hence the inverted test.
      a.multicast = (ad->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
      // This is the adapter's permanent name, not the friendly one users can change.
      if (ad->AdapterName) a.iface = ad->AdapterName;
      out.push_back(std::move(a));
    }
  }
  return out;
}

std::string hostName() {
  wchar_t name[256];
  // The size is in characters, not bytes.
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return {};
  // On success n leaves out the terminating null, so it is the name's exact length.
  return narrow(std::wstring(name, n));
}

}  // namespace vc
