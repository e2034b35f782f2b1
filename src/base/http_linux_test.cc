// The HTTP client against a POSIX socket pair whose other end is already
// closed: the write of the request fails as the system reports it there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http.h"

namespace vc::http {
namespace {

using namespace std::chrono_literals;

TEST(Http, ClientReadsTheReplyOfARequestItCouldNotFinishSending) {
  // The server's end has answered (or not) and closed before reading
  // anything, so the request's write fails.
  auto exchange = [](const std::string& reply) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (!reply.empty()) {
      EXPECT_EQ(::write(fds[1], reply.data(), reply.size()), ssize_t(reply.size()));
    }
    ::close(fds[1]);
    return roundTrip([&]() -> Result<ConnPtr> { return ConnPtr(new SocketConn(fds[0])); }, "POST",
                     "/settings", "{}", "application/json", Clock::now() + 10s, 1 << 20);
  };
  auto busy = exchange(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
      "too many connections\n");
  ASSERT_TRUE(busy.ok()) << busy.error().text();
  EXPECT_EQ(busy->statusLine, "503 Service Unavailable");
  auto gone = exchange("");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(ErrNetwork));
  EXPECT_EQ(gone.error().text(), "write: broken pipe");
}

}  // namespace
}  // namespace vc::http
