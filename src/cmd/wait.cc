/*
 * Implements the wait command by polling the local node's status until the named attachment is
 * attached, is missing, or the time runs out. cmdWait() parses the limit with parseWaitDuration()
 * and looks the attachment up afresh with findAttachment() in every round, as each status reply is
 * a new list.
 */
#include "cmd/wait.h"

#include <cctype>
#include <thread>

#include "base/options.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace vc::cmd {

namespace {

// The local node answers at once; this keeps a waiting script's cost
// negligible while it still notices the change well within a second.
constexpr auto kPollEvery = std::chrono::milliseconds(200);
constexpr const char* kDefaultTimeout = "60s";

// Shared by cmdWait() and waitOptionList(), so the help lists the same option and default that the
// command parses.
void addWaitOptions(OptionSet& fs, std::string& timeout) {
  fs.addText("timeout", &timeout, kDefaultTimeout,
             "give up after this long, such as 90s or 5m; 0 waits without a limit");
}

std::string describe(const api::AttachmentStatus& a) {
  std::string s = "it is " + a.State;
  if (!a.LastError.empty()) s += ": " + visible(a.LastError);
  return s;
}

}  // namespace

// Digits alone are seconds, so "90" gives 90000 ms. Otherwise each number needs a unit and the
// parts add up: "1m30s" is 60000 + 30000 = 90000 ms. Empty or malformed text gives none.
std::optional<std::chrono::milliseconds> parseWaitDuration(const std::string& text) {
  using std::chrono::milliseconds;
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), ::isdigit)) {
    // Nine digits always fit, so std::stoll cannot throw and the product cannot overflow.
    if (text.size() > 9) return std::nullopt;
    return milliseconds(std::stoll(text) * 1000);
  }
  long long total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // A limit of about ten days at most per part keeps the sum far from overflow.
    if (i == start || i - start > 9) return std::nullopt;
    long long n = std::stoll(text.substr(start, i - start));
    size_t u = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(u, i - u);
    if (unit == "ms")
      total += n;
    else if (unit == "s")
      total += n * 1000;
    else if (unit == "m")
      total += n * 60 * 1000;
    else if (unit == "h")
      total += n * 3600 * 1000;
    else
      return std::nullopt;
  }
  return milliseconds(total);
}

// The result points into all, so it is valid only while that vector lives unchanged.
const api::AttachmentStatus* findAttachment(const std::vector<api::AttachmentStatus>& all,
                                            const std::string& peer, const std::string& device) {
  auto ofPeer = [&](const api::AttachmentStatus& a) { return config::EqualFold(a.Peer, peer); };
  // An exact spec is sought through the whole list first, so it wins over an earlier entry whose
  // bus id or key happens to match.
  for (const auto& a : all)
    if (ofPeer(a) && a.Device == device) return &a;
  for (const auto& a : all)
    if (ofPeer(a) && ((!a.BusID.empty() && a.BusID == device) ||
                      (!a.Key.empty() && config::EqualFold(a.Key, device))))
      return &a;
  return nullptr;
}

Error cmdWait(const client::Client& c, const std::vector<std::string>& args) {
  std::string timeoutText;
  OptionSet fs("wait");
  addWaitOptions(fs, timeoutText);
  if (Error e = fs.parseAfter(args, 2)) return e;
  if (!fs.rest().empty()) return unexpected("wait", fs.rest()[0]);
  auto timeout = parseWaitDuration(timeoutText);
  if (!timeout)
    return usageError("--timeout " + quote(timeoutText) +
                      ": expected a duration such as 90s or 5m");
  const std::string& peer = args[0];
  const std::string& device = args[1];
  auto start = std::chrono::steady_clock::now();
  // Tells an attachment that vanished during the wait from one that was never there; the two get
  // different errors.
  bool seen = false;
  for (;;) {
    auto s = c.Status();
    // A failed status request ends the wait at once; it is not retried until the time-out.
    if (!s) return s.error();
    const api::AttachmentStatus* a = findAttachment(s->Attachments, peer, device);
    if (!a) {
      if (seen)
        return Error::make("the attachment of " + device + " from " + peer + " was removed");
      return Error::make("not attaching " + device + " from " + peer +
                         " (attach it first: velcord attach " + peer + " " + device + ")");
    }
    seen = true;
    // Tested before the clock, so an attachment that is ready in the last round still succeeds.
    if (a->State == "attached") return {};
    auto waited = std::chrono::steady_clock::now() - start;
    // A limit of 0 never expires. The wait may overrun by about one poll interval.
    if (timeout->count() > 0 && waited >= *timeout)
      return Error::make("timed out after " + formatDuration(*timeout) + " waiting for " + device +
                         " from " + peer + " to be attached; " + describe(*a));
    std::this_thread::sleep_for(kPollEvery);
  }
}

std::string waitOptionList() {
  std::string timeout;
  OptionSet fs("wait");
  addWaitOptions(fs, timeout);
  return fs.listing();
}

}  // namespace vc::cmd
