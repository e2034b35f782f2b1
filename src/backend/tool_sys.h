// The system side of tool.h, one implementation per platform
// (tool_linux.cc, tool_windows.cc). Internal to src/backend.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::backend::sys {

// Once the program has exited, a process it left behind may still hold the
// output pipe; its output is read for this long at most.
inline constexpr auto kOutputGrace = std::chrono::seconds(2);

// A device list is a few KiB; a tool that prints without end must not
// take the node's memory with it.
inline constexpr size_t kOutputLimit = 4 << 20;

struct RunOutcome {
  std::string output;  // both streams as they came, at most kOutputLimit
  Error err;           // cannot start, killed, exit status, too much output
};

// Runs program with args and the process's environment with env set on
// top, standard input empty, until it ends or run fires (then it is killed
// with what it started). Killed by run: the error "signal: killed" with
// run's error as its cause.
RunOutcome runChild(const Context& run, const std::string& program,
                    const std::vector<std::string>& args, const std::vector<std::string>& env);

// The paths at which name is looked for, in order: name itself when it
// names a folder, else name in each absolute folder of searchPath (the
// process's PATH when empty).
std::vector<std::string> searchCandidates(const std::string& name, const std::string& searchPath);

// A regular file that may be run.
bool isExecutable(const std::string& path);

// The command line that hands program and args to a Windows program as
// they are: each argument quoted the way the Microsoft C runtime and
// CommandLineToArgvW read it back. Plain text, so tested everywhere.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace vc::backend::sys
