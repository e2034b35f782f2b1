// Serial attachments driven by Linux programs that users run as clients:
// socat on a unix socket and pyserial's RFC 2217 client.
#include "serial_fixture.h"

namespace vc::testing {
namespace {

using namespace std::string_literals;

// socat as users run it for a raw port, here between a local socket the
// test drives and the attachment: the stream is unchanged both ways, whether
// the client starts with a byte other than 0xFF or stays silent past the
// sniff time.
TEST_F(SerialTest, SocatAsRawClient) {
  if (!haveProgram("socat")) GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh)";
  auto a = attach();
  const std::string banner = "boot\r\n";
  Script s = board_->script();
  s.banner = banner;
  board_->setScript(s);
  std::string data;
  for (int i = 0; i < 64; i++)
    for (int b = 0; b < 256; b++) data += static_cast<char>(b);
  struct Case {
    std::string name;
    std::string first;  // sent before the banner is read; empty: silent
  };
  const Case cases[] = {{"data first", "A\xFF\x00 b"s}, {"silent", ""}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string sock = tmp.file("serial.sock");
    Proc socat({"/usr/bin/socat", "UNIX-LISTEN:" + sock, "TCP:" + portOf(*a)},
               tmp.file("socat.log"));
    ConnPtr client;
    ASSERT_TRUE(waitUntil([&] {
      auto conn = dialUnix(Context::background(), sock, std::chrono::seconds(5));
      if (!conn) return false;
      client = std::move(*conn);
      return true;
    })) << socat.log();
    if (!c.first.empty()) {
      ASSERT_FALSE(client->writeAll(c.first));
    }
    n++;
    ASSERT_TRUE(waitUntil([&] { return board_->sessions().size() == n; })) << socat.log();
    EXPECT_EQ(board_->sessions().back().mode, "raw");
    EXPECT_EQ(readN(*client, banner.size()), banner);
    ASSERT_FALSE(client->writeAll(data));
    const std::string want = c.first + data;
    EXPECT_EQ(readN(*client, want.size()), want);
    EXPECT_EQ(board_->sessions().back().data, want);
  }
}

// pyserial's RFC 2217 client, as flashing tools use it, through the node to
// the board.
TEST_F(SerialTest, Rfc2217ClientSetsTheLineAndEchoes) {
  if (run({"/usr/bin/python3", "-c", "import serial.rfc2217"}).status != 0)
    GTEST_SKIP() << "python3-serial is not installed (scripts/install-deps.sh)";
  auto a = attach();
  const std::string script = R"(
import sys, serial
s = serial.serial_for_url(sys.argv[1], baudrate=115200, bytesize=8, parity='N',
                          stopbits=1, timeout=10)
s.dtr = False
s.rts = True
s.dtr = True
s.rts = False
data = bytes(range(256)) * 8
s.write(data)
got = b''
while len(got) < len(data):
    chunk = s.read(len(data) - len(got))
    if not chunk:
        break
    got += chunk
s.close()
if got != data:
    sys.exit('echo differs: %d of %d bytes' % (len(got), len(data)))
print('ok')
)";
  auto r = run({"/usr/bin/python3", "-c", script, "rfc2217://" + portOf(*a)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto ss = board_->sessions();
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].mode, "rfc2217");
  for (const char* want : {"baud=115200\n", "datasize=8\n", "parity=1\n", "stopsize=1\n",
                           "dtr=off\nrts=on\ndtr=on\nrts=off\n"})
    EXPECT_NE(ss[0].settings.find(want), std::string::npos) << want << " in\n" << ss[0].settings;
  std::string data;
  for (int i = 0; i < 8; i++)
    for (int b = 0; b < 256; b++) data += static_cast<char>(b);
  EXPECT_EQ(ss[0].data, data);
}

}  // namespace
}  // namespace vc::testing
