// What admission costs a node: TLS handshakes from unpaired keys that it
// refuses, and connections from a blocked address that it drops before TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "identity/identity.h"
#include "wire/wire.h"

using namespace vc;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_admission: %s\n", what.c_str());
  std::exit(1);
}

// The key exchange group the node picks for a client with OpenSSL's
// configuration on this machine: most of a refused handshake's cost, and
// OpenSSL 3.0 spends about three times as long on P-384 as on X25519.
std::string negotiatedGroup(const std::string& addr) {
  std::string name = "unknown";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return name;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  static const unsigned char alpn[] = "\x09velcord/1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  BIO* b = BIO_new_ssl_connect(ctx);
  SSL* ssl = nullptr;
  if (b && BIO_set_conn_hostname(b, addr.c_str()) == 1 && BIO_get_ssl(b, &ssl) == 1 && ssl &&
      BIO_do_handshake(b) == 1) {
    if (const char* sn = OBJ_nid2sn(SSL_get_negotiated_group(ssl))) name = sn;
  }
  BIO_free_all(b);
  SSL_CTX_free(ctx);
  return name;
}

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU seconds (user and system) of the whole process or the calling thread.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// One connection from src to the node on loopback, kept until the node
// closes it: bare system calls, so that the node's cost is what is measured.
bool dropOnce(int port, const std::string& src) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    char b;
    ssize_t r = ::recv(fd, &b, 1, 0);  // ends when the node closes it
    ok = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const Duration runFor = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;

  char tmpl[] = "/tmp/bench_admission.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  std::string dir = tmpl;
  auto store = config::Store::Open(dir + "/config.json", "bench");
  if (!store) die(store.error().text());
  (*store)->Update([](config::Config& c) {
    c.listen = "127.0.0.1:0";
    c.pairedOnly = true;
    return Error();
  });
  auto id = identity::LoadOrCreateReport(dir, "bench");
  if (!id) die(id.error().text());
  std::filesystem::create_directories(dir + "/client");
  auto key = identity::LoadOrCreateReport(dir + "/client", "client");
  if (!key) die(key.error().text());

  Logger log = Logger::discard();
  daemon::Daemon d(**store, id->id, log);
  Context ctx = Context::background().child();
  Task run([&] { d.Run(ctx); });
  while (d.Addr().empty()) std::this_thread::sleep_for(10ms);
  const std::string addr = d.Addr();
  const int port = std::atoi(splitHostPort(addr)->port.c_str());
  auto settings = wire::ClientTLS(key->id, "");
  if (!settings) die(settings.error().text());

  // 1. Refused handshakes. Every connection comes from a fresh loopback
  // address, so that no address collects enough refusals to be blocked.
  std::atomic<uint64_t> next{0}, refused{0}, other{0};
  // The clients' own CPU time, so that what is left is the node's.
  std::atomic<int64_t> clientCpuUs{0};
  double cpuBefore = cpuSeconds(RUSAGE_SELF);
  TimePoint start = Clock::now();
  {
    std::vector<Task> ts;
    for (int t = 0; t < clients; ++t) {
      ts.emplace_back([&] {
        double mine = cpuSeconds(RUSAGE_THREAD);
        while (Clock::now() - start < runFor) {
          uint64_t i = next++;
          std::string src = "127." + std::to_string(1 + i / 62500) + "." +
                            std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
          auto c = wire::Dial(Context::background(), addr, *settings, src);
          Error e = c ? Error() : c.error();
          if (c) {
            wire::Reply r;
            wire::Hello h;
            h.Op = "list";
            e = wire::RequestContext(Context::background(), **c, h, r);
          }
          if (e.is(wire::ErrRefusedKey))
            ++refused;
          else
            ++other;
        }
        clientCpuUs += static_cast<int64_t>((cpuSeconds(RUSAGE_THREAD) - mine) * 1e6);
      });
    }
  }
  double took = seconds(Clock::now() - start);
  double nodeCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore - clientCpuUs / 1e6;
  std::printf(
      "refused handshakes: %llu in %.2f s = %.0f per second (%d clients, %llu other "
      "results); the node's CPU per refusal %.0f us, %.0f per second of one core; key "
      "exchange %s\n",
      static_cast<unsigned long long>(refused.load()), took, refused / took, clients,
      static_cast<unsigned long long>(other.load()), nodeCpu / refused * 1e6, refused / nodeCpu,
      negotiatedGroup(addr).c_str());

  // 2. A blocked address: connections closed before any TLS work.
  const std::string blockedIP = "127.0.0.9";
  for (int i = 0; i < 5; ++i) {
    auto c = wire::Dial(Context::background(), addr, *settings, blockedIP);
    if (c) {
      wire::Reply r;
      wire::Hello h;
      h.Op = "list";
      wire::RequestContext(Context::background(), **c, h, r);
    }
  }
  uint64_t before = d.RefusalCounts().dropped;
  std::atomic<uint64_t> conns{0};
  start = Clock::now();
  {
    std::vector<Task> ts;
    for (int t = 0; t < clients; ++t) {
      ts.emplace_back([&] {
        while (Clock::now() - start < runFor) {
          if (dropOnce(port, blockedIP)) ++conns;
        }
      });
    }
  }
  took = seconds(Clock::now() - start);
  uint64_t dropped = d.RefusalCounts().dropped - before;
  std::printf(
      "blocked connections dropped: %llu in %.2f s = %.0f per second (%llu connections "
      "made)\n",
      static_cast<unsigned long long>(dropped), took, dropped / took,
      static_cast<unsigned long long>(conns.load()));

  ctx.cancel();
  run.join();
  std::filesystem::remove_all(dir);
  return 0;
}
