/*
 * Turns the two "host:port" ends of an accepted connection into binary endpoints, refuses a client
 * address that is not loopback, and leaves the question of who owns the client socket to the
 * platform's clientMayControl. The group line matcher stands apart and works on text alone.
 */
#include "ui/peer_cred.h"

#include <charconv>
#include <cstring>

#include "base/conn.h"
#include "ui/web.h"

namespace vc::ui {

Result<Endpoint> parseEndpoint(const std::string& hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return hp.error();
  auto ip = parseIP(hp->host);
  const char* first = hp->port.data();
  const char* last = first + hp->port.size();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(first, last, port);
  // The number must fill the whole port text: "80x" stops early at the x, and "70000" parses but
  // exceeds 65535. Port 0 passes.
  if (!ip || ec != std::errc() || end != last || first == last || port > 65535)
    return Error::make("not an address and port: " + hostPort);
  Endpoint e;
  e.family = ip->family;
  std::memcpy(e.addr, ip->bytes, sizeof e.addr);
  e.port = static_cast<uint16_t>(port);
  return e;
}

Result<bool> LocalClientMayControl(const std::string& local, const std::string& remote) {
  auto server = parseEndpoint(local);
  if (!server) return server.error();
  auto client = parseEndpoint(remote);
  if (!client) return client.error();
  IPAddr ip;
  ip.family = client->family;
  std::memcpy(ip.bytes, client->addr, sizeof ip.bytes);
  // Checked before the lookup, which searches only this machine's own sockets.
  if (!ip.loopback()) return Error::make("the client is not on this machine");
  return clientMayControl(*client, *server);
}

bool groupLineHasMember(const std::string& line, const std::string& user) {
  // An empty name would otherwise match the empty member list of "velcord:x:998:".
  if (user.empty()) return false;
  // The members are the fourth field, after three colons.
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    at = line.find(':', at);
    if (at == std::string::npos) return false;
    at++;
  }
  std::string members = line.substr(at);
  while (!members.empty() && (members.back() == '\n' || members.back() == '\r')) members.pop_back();
  size_t start = 0;
  for (;;) {
    size_t comma = members.find(',', start);
    // Compares whole names, so "bob" does not match "bobby". After a trailing comma start equals
    // the size, which compare still accepts.
    if (members.compare(start, comma == std::string::npos ? std::string::npos : comma - start,
                        user) == 0)
      return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace vc::ui
