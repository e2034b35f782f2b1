// Who is at the other end of a loopback TCP connection to this process:
// the web page lets only the users who could use the control socket anyway
// log in with the default password.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vc::ui {

// Whether the client of a TCP connection that this process accepted runs
// on this machine as a user who may use the node's control socket: root
// (an administrator on Windows), the node's own user, or a member of the
// group "velcord". local and remote are the connection's "host:port" as
// this process sees them. An error when the client is not on loopback or
// its socket cannot be found.
Result<bool> LocalClientMayControl(const std::string& local, const std::string& remote);

// One end of a TCP connection; IPv4-mapped IPv6 addresses are kept as
// IPv4, as the system's socket tables know such connections.
struct Endpoint {
  int family = 0;               // AF_INET or AF_INET6
  unsigned char addr[16] = {};  // 4 or 16 used
  uint16_t port = 0;
};
Result<Endpoint> parseEndpoint(const std::string& hostPort);

// The system's part: the owner of the client socket whose own address is
// client and whose peer is server.
Result<bool> clientMayControl(const Endpoint& client, const Endpoint& server);

// Whether a line of `getent group` ("NAME:x:GID:a,b") lists user.
bool groupLineHasMember(const std::string& line, const std::string& user);

}  // namespace vc::ui
