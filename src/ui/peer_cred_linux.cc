// The owner of a loopback TCP socket from the kernel's socket table
// (sock_diag), and whether that user may use the control socket.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/getent_linux.h"
#include "paths/paths.h"
#include "ui/peer_cred.h"

namespace vc::ui {

namespace {

// An fd closed on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The uid that owns the established socket with the client's own address
// and the server as its peer.
Result<uid_t> socketUid(const Endpoint& client, const Endpoint& server) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return sysError("sock_diag socket", errno);
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = static_cast<uint8_t>(client.family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_ESTABLISHED;
  // Looked up as a packet from the server to the client would be.
  size_t len = client.family == AF_INET ? 4 : 16;
  req.r.id.idiag_sport = htons(client.port);
  req.r.id.idiag_dport = htons(server.port);
  std::memcpy(req.r.id.idiag_src, client.addr, len);
  std::memcpy(req.r.id.idiag_dst, server.addr, len);
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return sysError("sock_diag request", errno);
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(s.fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return sysError("sock_diag reply", errno);
  const size_t got = static_cast<size_t>(n);
  for (size_t off = 0; off + sizeof(nlmsghdr) <= got;) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) break;
    off += NLMSG_ALIGN(h->nlmsg_len);
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return sysError("sock_diag", e->error < 0 ? -e->error : EPROTO);
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // Only a full socket of that very connection: a closing one's stand-in
    // (TIME_WAIT) reports uid 0, and the kernel may answer with a listener.
    if (m->idiag_state != TCP_ESTABLISHED || m->idiag_inode == 0 ||
        ntohs(m->id.idiag_sport) != client.port || ntohs(m->id.idiag_dport) != server.port)
      continue;
    return static_cast<uid_t>(m->idiag_uid);
  }
  return Error::make("sock_diag: no such connection");
}

// The field of a getent line after `skip` colons.
std::string field(const std::string& line, int skip) {
  size_t at = 0;
  for (int i = 0; i < skip; i++) {
    at = line.find(':', at);
    if (at == std::string::npos) return {};
    at++;
  }
  return line.substr(at, line.find_first_of(":\n", at) - at);
}

bool inVelcordGroup(uid_t uid) {
  int gid = paths::velcordGroup();
  if (gid < 0) return false;
  auto user = getent("passwd", std::to_string(uid));
  if (!user || user->empty()) return false;
  if (field(*user, 3) == std::to_string(gid)) return true;
  auto group = getent("group", std::to_string(gid));
  return group && groupLineHasMember(group->substr(0, group->find('\n')), field(*user, 0));
}

}  // namespace

Result<bool> clientMayControl(const Endpoint& client, const Endpoint& server) {
  auto uid = socketUid(client, server);
  if (!uid) return uid.error();
  return *uid == 0 || *uid == ::geteuid() || inVelcordGroup(*uid);
}

}  // namespace vc::ui
