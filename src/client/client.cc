/*
 * Sends the front ends' requests to the local node as HTTP over a Unix socket. Each public method
 * builds a path and perhaps a JSON body and passes them to Do, whose reply one of the small
 * helpers turns into a record, a list or a bare Error. Requests leave the client's members
 * unchanged; the connection belongs to the single call.
 */
#include "client/client.h"

#include <memory>

#include "base/conn.h"
#include "base/http.h"

namespace vc::client {

// Do attaches this as the cause of a network failure, so a caller can test for it while the text
// still tells what went wrong.
const Error ErrNoDaemon = Error::make(
    "cannot reach the velcord daemon (is it running? are you root or in the velcord group?)");

namespace {
// 16 << 20 is 16,777,216 bytes, the reply limit handed to roundTrip.
constexpr size_t kReplyLimit = 16 << 20;
}

Client::Client(std::string socketPath, Duration timeout, Context stop)
    : path_(std::move(socketPath)), timeout_(timeout), stop_(std::move(stop)) {}

Result<json::Json> Client::Do(const std::string& method, const std::string& path,
                              const json::Json* body) const {
  // A client already cancelled fails here, before dialling.
  if (Error why = stop_.err()) return Error::wrap("control request", why);
  std::string text = body ? json::encode(*body) + "\n" : std::string();
  // Fixed before the connection is made, so time spent dialling counts against it.
  TimePoint deadline = Clock::now() + timeout_;
  // The connection outlives the exchange so that a cancel in progress never
  // finds it freed.
  std::shared_ptr<Conn> conn;
  // Declared after conn and therefore destroyed before it: the callback holds a bare pointer into
  // conn.
  AfterCancel closer;
  auto dial = [&]() -> Result<ConnPtr> {
    auto c = dialUnix(stop_, path_, timeout_);
    if (!c) return c.error();
    conn = std::move(*c);
    // Closing the connection is what ends an exchange that is waiting when stop is cancelled.
    // SharedConn gives roundTrip something to own while conn keeps the connection alive here.
    closer = stop_.afterCancel([c = conn.get()] { c->close(); });
    return ConnPtr(std::make_unique<SharedConn>(conn));
  };
  auto resp = http::roundTrip(dial, method, path, text, "application/json", deadline, kReplyLimit);
  closer.stop();
  if (!resp) {
    // The cancel is checked first, because the close it causes can look like a network failure and
    // would otherwise be reported as an unreachable daemon.
    if (Error why = stop_.err()) return Error::wrap("control request", why);
    if (resp.error().is(http::ErrNetwork))
      return Error::withCause(ErrNoDaemon.text() + ": " + resp.error().text(), ErrNoDaemon);
    return resp.error();
  }
  if (resp->status == 200) {
    // An empty reply becomes JSON null: none accepts it and listOf takes it as an empty list, but
    // a reader that needs an object refuses it.
    if (resp->body.empty()) return json::Json();
    auto j = json::decodeFirst(resp->body);
    if (!j) return j.error();
    return *j;
  }
  // A refusal such as {"error": "no such device"} gives just that text. A body that is not JSON,
  // or has no such text, falls back to the status line.
  auto j = json::decodeFirst(resp->body);
  if (j && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string() && !it->get<std::string>().empty())
      return Error::make(it->get<std::string>());
  }
  return Error::make("daemon returned " + resp->statusLine);
}

namespace {

// T selects the lenient api::fromJson overload, so added keys in a reply do no harm.
template <class T>
Result<T> as(Result<json::Json> r) {
  if (!r) return r.error();
  T out{};
  if (Error e = api::fromJson(*r, out)) return e;
  return out;
}

// One element that cannot be read fails the whole list; no partial list is returned.
template <class T, class F>
Result<std::vector<T>> listOf(Result<json::Json> r, F conv) {
  if (!r) return r.error();
  std::vector<T> out;
  if (r->is_null()) return out;
  if (!r->is_array()) return Error::make("json: cannot unmarshal reply into a list");
  for (const auto& e : *r) {
    T v{};
    if (Error err = conv(e, v)) return err;
    out.push_back(std::move(v));
  }
  return out;
}

Error none(Result<json::Json> r) {
  return r ? Error() : r.error();
}

// Reads the reply's notes when the caller wants them.
Error withNotes(Result<json::Json> r, Notes* notes) {
  // A failed request returns before the notes are looked at. After a success, missing or odd notes
  // are passed over, since they must not turn it into a failure. Texts are appended to what notes
  // already holds.
  if (!r) return r.error();
  if (!notes || !r->is_object()) return {};
  auto it = r->find("notes");
  if (it == r->end() || !it->is_array()) return {};
  for (const auto& n : *it) {
    if (n.is_string()) notes->push_back(n.get<std::string>());
  }
  return {};
}

}  // namespace

Result<api::StatusReply> Client::Status() const {
  return as<api::StatusReply>(Do("GET", "/status", nullptr));
}

Result<std::vector<api::LocalDevice>> Client::Local() const {
  return listOf<api::LocalDevice>(
      Do("GET", "/local", nullptr),
      [](const json::Json& j, api::LocalDevice& d) { return api::fromJson(j, d); });
}

Result<std::vector<wire::RemoteDevice>> Client::Remote(const std::string& peer) const {
  // Escaped so that a character such as & in the name stays part of the value.
  return listOf<wire::RemoteDevice>(
      Do("GET", "/remote?peer=" + http::queryEscape(peer), nullptr),
      [](const json::Json& j, wire::RemoteDevice& d) { return wire::fromJson(j, d); });
}

Result<std::string> Client::Share(const std::string& device, const std::vector<std::string>& allow,
                                  Notes* notes) const {
  json::Json body = api::toJson(api::ShareReq{device, allow});
  auto reply = Do("POST", "/share", &body);
  // This passes a copy, as the reply is needed again below. The notes are delivered even if
  // reading the device then fails.
  if (Error e = withNotes(reply, notes)) return e;
  auto r = as<api::DeviceReq>(std::move(reply));
  if (!r) return r.error();
  return r->Device;
}

Error Client::Unshare(const std::string& device, Notes* notes) const {
  json::Json body = api::toJson(api::DeviceReq{device});
  return withNotes(Do("POST", "/unshare", &body), notes);
}

Result<api::PairCode> Client::PairCode() const {
  return as<api::PairCode>(Do("POST", "/pair-code", nullptr));
}

Result<std::string> Client::Pair(const std::string& addr, const std::string& code, bool reverse,
                                 const std::string& localName) const {
  json::Json body = api::toJson(api::PairReq{addr, code, reverse, localName});
  auto r = as<api::NameReq>(Do("POST", "/pair", &body));
  if (!r) return r.error();
  return r->Name;
}

Error Client::SetReverse(const std::string& peer, bool on) const {
  json::Json body = api::toJson(api::ReverseReq{peer, on});
  return none(Do("POST", "/reverse", &body));
}

Error Client::SetPairedOnly(bool on) const {
  // The optional is set for either value, so false is sent and not left out.
  json::Json body = api::toJson(api::SettingsReq{on});
  return none(Do("POST", "/settings", &body));
}

Error Client::Unpair(const std::string& peer) const {
  json::Json body = api::toJson(api::NameReq{peer});
  return none(Do("POST", "/unpair", &body));
}

Error Client::AttachListen(const std::string& peer, const std::string& device,
                           const std::string& listen, Notes* notes) const {
  // Attach comes through here with listen empty, which toJson leaves out of the body.
  json::Json body = api::toJson(api::AttachReq{peer, device, listen});
  return withNotes(Do("POST", "/attach", &body), notes);
}

Error Client::Detach(const std::string& peer, const std::string& device, Notes* notes) const {
  json::Json body = api::toJson(api::AttachReq{peer, device, ""});
  return withNotes(Do("POST", "/detach", &body), notes);
}

Error Client::Retry(const std::string& peer, const std::string& device) const {
  json::Json body = api::toJson(api::RetryReq{peer, device});
  return none(Do("POST", "/retry", &body));
}

}  // namespace vc::client
