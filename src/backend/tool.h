// Finding and running the outside programs that the tool-driven backends
// drive (usbipd.exe, usbip.exe).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::backend {

// Where the tools are looked for and what they see. The defaults are the
// process's own; tests point a backend at fake tools without touching the
// process environment.
struct ToolEnv {
  // Directories in PATH form; empty means the PATH of the process, read at
  // every lookup.
  std::string searchPath;
  // "NAME=value" entries set in the tools' environment.
  std::vector<std::string> env;
};

// Identity of every "%s not found" error.
extern const Error ErrToolNotFound;

// The program on the search path, else the first fallback that exists, else
// "NAME not found". Looked up on every call, so a tool installed while the
// node runs is found without a restart.
Result<std::string> findExe(const std::string& name, const std::vector<std::string>& fallbacks,
                            const std::string& searchPath = {});

struct ToolOutput {
  std::string output;  // standard output and error together, trimmed
  Error err;
};

inline constexpr auto kToolTimeLimit = std::chrono::seconds(60);

// Runs program under a child of ctx limited to 60 seconds. The output is
// kept whether or not the run succeeded; a failed run gives
// "BASENAME ARGS: why: output".
ToolOutput runTool(const Context& ctx, const std::string& program,
                   const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// What an error text quotes of a tool's output: its end, where tools say
// why, at most 2 KiB of it.
std::string outputTail(const std::string& output);

// The fallback under %ProgramFiles%, or none when that variable is unset.
std::vector<std::string> programFilesFallback(const std::string& folder, const std::string& file);

}  // namespace vc::backend
