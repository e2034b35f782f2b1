// Shared helpers for tests: temporary folders, bounded polling, running
// programs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Defined in a ThreadSanitizer build, whose runtime starts no threads in a
// child forked from a process that already has several.
#if defined(__SANITIZE_THREAD__)
#define VC_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VC_TSAN 1
#endif
#endif

namespace vc::testing {

// A fresh directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How often what occurs in text (a log, say).
size_t countOf(const std::string& text, const std::string& what);

// Runs check in a forked child at a process limit of 0, where no task can
// start (as nobody when run as root, who is exempt from the limit). Empty
// when check held there, else what went wrong.
std::string withoutNewThreads(const std::function<bool()>& check);

// The calling thread's id as threadSleeps takes it.
long currentThreadId();
// Whether thread tid of this process waits in the system now (blocked in
// a call). Where the system does not tell, true: a caller that waits for a
// call to block then goes on at once.
bool threadSleeps(long tid);

// Whether the tests run under wine, which differs from Windows in places.
bool underWine();
// Whether this system can listen on a unix-domain socket (wine 8.0 cannot).
bool unixSocketsAvailable();

// Polls cond until it holds or limit passes; true when it held.
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
// Runs argv with optional stdin text and extra environment ("K=V"); a
// program still running after limit is killed (status 128+9).
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::vector<std::string>& env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(60));
// Shell command through /bin/sh -c.
RunResult sh(const std::string& cmd, const std::string& input = {});

bool haveProgram(const std::string& name);

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
// Names and contents of every file below dir ("<dir>" for what is not a
// regular file), to show that something left a directory unchanged.
std::map<std::string, std::string> snapshot(const std::string& dir);

}  // namespace vc::testing

namespace vc::testing {

// A velcord program running in the background with its output in files;
// stopped with SIGTERM (then SIGKILL) on destruction. On Windows, SIGTERM is
// Ctrl+Break to the program's process group and SIGKILL is termination.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::string& logPath,
       const std::vector<std::string>& env = {});
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  int pid() const { return pid_; }
  // Sends sig and waits (bounded) for the exit status; -1 on time-out.
  int stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  std::string log() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string logPath_;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE
  void* job_ = nullptr;      // HANDLE of the job holding it and what it starts
#endif
};

// Path of the velcord program under test.
std::string velcordBin();

}  // namespace vc::testing
