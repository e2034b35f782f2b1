#include "backend/tool.h"

#include "backend/tool_sys.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"

namespace vc::backend {

const Error ErrToolNotFound = Error::make("executable file not found");

namespace {

// How much of the output an error text quotes: its end, where tools say why.
constexpr size_t kErrorOutputLimit = 2048;

// One argument: as it is when nothing in it needs quotes; else in quotes,
// where backslashes are plain except before a quote, so those before a
// quote (or the closing one) are doubled and the quote escaped.
std::string quoteWindowsArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

}  // namespace

namespace sys {

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program's name is read to the next quote, without escapes; a
  // Windows path holds no quote.
  std::string line = "\"" + program + "\"";
  for (const auto& a : args) line += " " + quoteWindowsArg(a);
  return line;
}

}  // namespace sys

Result<std::string> findExe(const std::string& name, const std::vector<std::string>& fallbacks,
                            const std::string& searchPath) {
  for (const std::string& cand : sys::searchCandidates(name, searchPath)) {
    if (sys::isExecutable(cand)) return cand;
  }
  for (const auto& f : fallbacks) {
    if (fileExists(f)) return f;
  }
  return Error::withCause(name + " not found", ErrToolNotFound);
}

std::vector<std::string> programFilesFallback(const std::string& folder, const std::string& file) {
  std::string pf = getEnv("ProgramFiles");
  if (pf.empty()) return {};
  return {joinPath(joinPath(pf, folder), file)};
}

std::string outputTail(const std::string& out) {
  if (out.size() <= kErrorOutputLimit) return out;
  size_t from = out.size() - kErrorOutputLimit;
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  return "..." + out.substr(from);
}

ToolOutput runTool(const Context& ctx, const std::string& program,
                   const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Context run = ctx.withTimeout(kToolTimeLimit);
  sys::RunOutcome r = sys::runChild(run, program, args, env);
  run.cancel();  // frees the timer's registration with ctx
  std::string out = trimSpace(r.output);
  if (!r.err) return {out, {}};
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::string text = strprintf("%s %s: %s: %s", baseName(program).c_str(), joined.c_str(),
                               r.err.text().c_str(), outputTail(out).c_str());
  return {out, Error::withCause(std::move(text), r.err)};
}

}  // namespace vc::backend
