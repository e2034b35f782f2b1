// What the runtime does at the limits of a POSIX system: out of
// descriptors, out of tasks, a unix socket's full queue.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "base/conn.h"
#include "base/spawn.h"
#include "test_util.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

// The lowest descriptor number free now; a file limit at it leaves none.
int lowestFreeFd() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit l = old_;
    l.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &l);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// With one descriptor left a socket can be made but not its wake-ups:
// creating the connection or listener fails rather than leaving close and
// deadline changes to wait for traffic.
TEST(Runtime, NoWakeUpDescriptorIsAnError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  // Results are looked at and dropped only once the limit is back, and
  // errors are made, copied and dropped once before: the sanitizers' first
  // type check of a kind needs descriptors too.
  {
    Error warm = Error::wrap("warm", Error::make("up"));
    Error copy = warm;
    Result<int> r = copy;
    EXPECT_FALSE(r.ok());
  }
  std::optional<Result<std::unique_ptr<SocketConn>>> c;
  std::optional<Result<ListenerPtr>> l;
  {
    FileLimit lim(lowestFreeFd());
    c.emplace(SocketConn::make(sv[0]));
  }
  {
    FileLimit lim(lowestFreeFd() + 1);
    l.emplace(listenTcp("127.0.0.1:0"));
  }
  ASSERT_FALSE(c->ok());
  EXPECT_EQ(c->error().text(), "eventfd: too many open files");
  ASSERT_FALSE(l->ok());
  EXPECT_EQ(l->error().text(), "eventfd: too many open files");
  int after = lowestFreeFd();
  EXPECT_EQ(after, sv[0]) << "the descriptors were given back";
}

// A task that cannot start (here: the process limit of the user) is an
// error for the one piece of work, not the end of the process.
TEST(Runtime, FailedTaskStartIsAnError) {
#ifdef VC_TSAN
  // Its runtime refuses new threads in a child forked from a process that
  // already has several, before the limit is ever reached.
  GTEST_SKIP() << "ThreadSanitizer does not start threads after such a fork";
#endif
  EXPECT_EQ(testing::withoutNewThreads([] {
              WaitGroup wg;
              std::atomic<bool> ran{false};
              Error e = wg.spawn([&] { ran = true; });
              wg.wait();
              return e && !ran &&
                     e.text() == "cannot start a task: resource temporarily unavailable";
            }),
            "");
}

// A unix socket whose queue of new connections is full refuses a connect
// at once with EAGAIN; a dial waits for room within its time limit instead
// of failing as if nobody listened.
TEST(Runtime, UnixDialWaitsForRoomInAFullQueue) {
  testing::TempDir dir;
  const std::string path = dir.file("busy.sock");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  std::vector<int> queued;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 100u);
  }
  // Nobody makes room: the dial's own limit ends it.
  auto full = dialUnix(Context::background(), path, 300ms);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(ErrTimeout)) << full.error().text();

  // Room is made while it waits.
  std::atomic<bool> done{false};
  Result<ConnPtr> got = Error::make("not run");
  Task dial([&] {
    got = dialUnix(Context::background(), path, 20s);
    done = true;
  });
  std::vector<int> accepted;
  EXPECT_TRUE(testing::waitUntil([&] {
    for (int fd; (fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      accepted.push_back(fd);
    return done.load();
  }));
  dial.join();
  EXPECT_TRUE(got.ok()) << got.error().text();
  for (int fd : queued) ::close(fd);
  for (int fd : accepted) ::close(fd);
  ::close(lfd);
}

}  // namespace
}  // namespace vc
