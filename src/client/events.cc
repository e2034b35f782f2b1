/*
 * Turns one long HTTP response on the control socket into a callback for each newline-ended JSON
 * object. One closure dials and ties the connection to the stop token, another cuts the arriving
 * bytes into lines, and the code after the exchange works out why it ended. A stop outranks every
 * other outcome and counts as success.
 */
#include "client/events.h"

#include <memory>

#include "base/conn.h"
#include "base/http.h"
#include "client/client.h"

namespace vc::client {

const Error ErrStreamEnded = Error::make("the node ended the event stream");

namespace {
// A line longer than this is no event of ours.
constexpr size_t kLineLimit = 1 << 20;
constexpr Duration kHeaderWait = std::chrono::seconds(30);
}  // namespace

Error FollowEvents(const std::string& socketPath, const Context& stop,
                   std::optional<uint64_t> after,
                   const std::function<void(const json::Json&)>& onEvent) {
  if (stop.done()) return {};
  std::string target = "/events";
  if (after) target += "?after=" + std::to_string(*after);
  // The connection outlives the exchange so that a cancel in progress never
  // finds it freed.
  std::shared_ptr<Conn> conn;
  AfterCancel closer;
  auto dial = [&]() -> Result<ConnPtr> {
    auto c = dialUnix(stop, socketPath, kHeaderWait);
    if (!c) return c.error();
    conn = std::move(*c);
    // Holds a raw pointer, so conn must outlive closer; it does, being declared first and
    // destroyed last.
    closer = stop.afterCancel([c = conn.get()] { c->close(); });
    return ConnPtr(std::make_unique<SharedConn>(conn));
  };
  std::string pending;
  Error bad;
  auto onData = [&](std::string_view piece) {
    pending.append(piece);
    // A piece may hold several lines or part of one; an unfinished tail waits in pending for the
    // next piece.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto j = json::decodeFirst(line);
      if (!j || !j->is_object()) {
        bad = Error::make("event stream: not an event: " + line.substr(0, 200));
        return false;
      }
      onEvent(*j);
    }
    if (pending.size() > kLineLimit) {
      bad = Error::make("event stream: line too long");
      return false;
    }
    return true;
  };
  auto resp = http::getStream(dial, target, Clock::now() + kHeaderWait, 1 << 16, onData);
  closer.stop();
  // Comes before bad and resp are looked at, because closing the connection on a stop makes the
  // exchange fail as well.
  if (stop.done()) return {};
  if (bad) return bad;
  if (!resp) {
    if (resp.error().is(http::ErrNetwork))
      return Error::withCause(ErrNoDaemon.text() + ": " + resp.error().text(), ErrNoDaemon);
    return resp.error();
  }
  if (resp->status != 200) {
    auto j = json::decodeFirst(resp->body);
    if (j && j->is_object() && j->contains("error") && (*j)["error"].is_string())
      return Error::make((*j)["error"].get<std::string>());
    return Error::make("daemon returned " + resp->statusLine);
  }
  return ErrStreamEnded;
}

}  // namespace vc::client
