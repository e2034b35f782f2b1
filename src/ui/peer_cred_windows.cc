// The process that owns a loopback TCP connection, from the system's TCP
// tables, and whether its user may use the control pipe: an administrator
// (a member of BUILTIN\Administrators, elevated or not) or the node's own
// user.
// In this order: winsock2.h before windows.h, iphlpapi.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "ui/peer_cred.h"

namespace vc::ui {

namespace {

Error winError(const char* what, DWORD code) {
  return Error::format("%s: Windows error %lu", what, static_cast<unsigned long>(code));
}

// A handle closed on every way out.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// The table of one family's TCP connections with their owning processes.
Result<std::vector<char>> tcpTable(ULONG family) {
  std::vector<char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int i = 0; i < 5 && rc == ERROR_INSUFFICIENT_BUFFER; i++) {
    buf.resize(size ? size : 1);
    rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return winError("GetExtendedTcpTable", rc);
  return buf;
}

uint16_t portOf(DWORD p) {
  return ntohs(static_cast<u_short>(p));
}

// The process whose socket has the client's own address and the server as
// its peer; 0 when there is none.
Result<DWORD> owningProcess(const Endpoint& client, const Endpoint& server) {
  if (client.family == AF_INET) {
    auto buf = tcpTable(AF_INET);
    if (!buf) return buf.error();
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const MIB_TCPROW_OWNER_PID& r = t->table[i];
      if (r.dwState == static_cast<DWORD>(MIB_TCP_STATE_ESTAB) &&
          std::memcmp(&r.dwLocalAddr, client.addr, 4) == 0 &&
          std::memcmp(&r.dwRemoteAddr, server.addr, 4) == 0 &&
          portOf(r.dwLocalPort) == client.port && portOf(r.dwRemotePort) == server.port)
        return r.dwOwningPid;
    }
    return DWORD(0);
  }
  auto buf = tcpTable(AF_INET6);
  if (!buf) return buf.error();
  auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < t->dwNumEntries; i++) {
    const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
    if (r.dwState == static_cast<DWORD>(MIB_TCP_STATE_ESTAB) &&
        std::memcmp(r.ucLocalAddr, client.addr, 16) == 0 &&
        std::memcmp(r.ucRemoteAddr, server.addr, 16) == 0 && portOf(r.dwLocalPort) == client.port &&
        portOf(r.dwRemotePort) == server.port)
      return r.dwOwningPid;
  }
  return DWORD(0);
}

// The token's information of one class, in a buffer of the size it needs.
std::vector<char> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) buf.clear();
  return buf;
}

bool sameUser(HANDLE a, HANDLE b) {
  auto ua = tokenInfo(a, TokenUser), ub = tokenInfo(b, TokenUser);
  return !ua.empty() && !ub.empty() &&
         EqualSid(reinterpret_cast<TOKEN_USER*>(ua.data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(ub.data())->User.Sid);
}

// Listed in the token's groups, enabled or for deny only: an
// administrator's browser runs without elevation, with the group kept
// for deny only.
bool isAdministrator(HANDLE token) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize)) return false;
  auto buf = tokenInfo(token, TokenGroups);
  if (buf.empty()) return false;
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; i++)
    if (EqualSid(groups->Groups[i].Sid, sid)) return true;
  return false;
}

}  // namespace

Result<bool> clientMayControl(const Endpoint& client, const Endpoint& server) {
  auto pid = owningProcess(client, server);
  if (!pid) return pid.error();
  if (*pid == 0) return Error::make("no such connection in the TCP table");
  Handle proc{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid)};
  if (!proc.h) return winError("OpenProcess", GetLastError());
  Handle token, own;
  if (!OpenProcessToken(proc.h, TOKEN_QUERY, &token.h))
    return winError("OpenProcessToken", GetLastError());
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own.h))
    return winError("OpenProcessToken", GetLastError());
  return isAdministrator(token.h) || sameUser(token.h, own.h);
}

}  // namespace vc::ui
