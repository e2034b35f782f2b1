/*
 * Turns calls on the control API into JSON records and error texts ready for display. A front end
 * uses the methods directly or passes a name and JSON arguments to Call, which finds the name in a
 * static table, checks and decodes the arguments and runs the entry's lambda on the App. Methods
 * that go through api_ pass their errors to wrap, which puts the configured sentence in place of
 * the client's error for a missing daemon. Discover browses mDNS instead and returns its errors as
 * they are.
 */
#include "ui/app.h"

#include <chrono>
#include <functional>
#include <map>

#include "base/context.h"
#include "base/text.h"
#include "identity/identity.h"
#include "mdns/mdns.h"
#include "view/view.h"

namespace vc::ui {

namespace {

// Local time of day of an RFC 3339 time, or empty.
std::string clockOf(const std::string& rfc3339) {
  auto t = view::parseTime(rfc3339);
  // A time that cannot be parsed gives an empty text rather than an error, so PairCode still
  // delivers its code.
  return t ? view::clockText(*t) : std::string();
}

std::string jsonType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Signed, unsigned and floating numbers are separate types in the library; they all land here,
    // so 7 and 7.5 both read as "number".
    default:
      return "number";
  }
}

// Writes out only when the value is a string. On null the caller's initial value stays, which is
// the empty string in Call.
Error decodeText(const Json& v, std::string& out) {
  if (v.is_null()) return {};  // null leaves the zero value, as a decoder would
  if (!v.is_string()) return Error::make("json: cannot unmarshal " + jsonType(v) + " into text");
  out = v.get<std::string>();
  return {};
}

// Strict like decodeText: the string "true" and the number 1 are refused, not converted. Null
// leaves the false that Call starts with.
Error decodeBool(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Error::make("json: cannot unmarshal " + jsonType(v) + " into bool");
  out = v.get<bool>();
  return {};
}

// Fits operations without a result into the table's common return type: success becomes JSON null.
Result<Json> none(const Error& e) {
  if (e) return e;
  return Json(nullptr);
}

// Does the same for operations with a typed result. The result is taken by value so that its
// content can be moved into the JSON.
template <class T>
Result<Json> some(Result<T> r) {
  if (!r) return r.error();
  return Json(std::move(*r));
}

// Decides which decoder Call uses for an argument and which list the value goes to.
enum class Arg { Text, Bool };

// The lambda indexes its lists without a bounds check, so params must announce every text and flag
// that run reads. Call guarantees the lengths by comparing the argument count with params first.
struct Op {
  std::vector<Arg> params;
  std::function<Result<Json>(const App&, const std::vector<std::string>&, const std::vector<bool>&)>
      run;
};

// Arguments reach run in order, texts and flags each in their own list.
const std::map<std::string, Op>& ops() {
  using S = const std::vector<std::string>&;
  using B = const std::vector<bool>&;
  // Built once, on the first use, and constant afterwards. Flags are numbered apart from texts:
  // the second argument of SetReverse is b[0], not b[1].
  static const std::map<std::string, Op> table = {
      {"Attach",
       {{Arg::Text, Arg::Text}, [](const App& a, S s, B) { return none(a.Attach(s[0], s[1])); }}},
      {"Detach",
       {{Arg::Text, Arg::Text}, [](const App& a, S s, B) { return none(a.Detach(s[0], s[1])); }}},
      {"Discover", {{}, [](const App& a, S, B) { return a.Discover(); }}},
      {"GetLocal", {{}, [](const App& a, S, B) { return a.GetLocal(); }}},
      {"GetOverview", {{}, [](const App& a, S, B) { return Result<Json>(a.GetOverview()); }}},
      {"GetRemote", {{Arg::Text}, [](const App& a, S s, B) { return a.GetRemote(s[0]); }}},
      {"Pair",
       {{Arg::Text, Arg::Text, Arg::Bool},
        [](const App& a, S s, B b) { return some(a.Pair(s[0], s[1], b[0])); }}},
      {"PairCode", {{}, [](const App& a, S, B) { return a.PairCode(); }}},
      {"Retry",
       {{Arg::Text, Arg::Text}, [](const App& a, S s, B) { return none(a.Retry(s[0], s[1])); }}},
      {"SetPairedOnly",
       {{Arg::Bool}, [](const App& a, S, B b) { return none(a.SetPairedOnly(b[0])); }}},
      {"SetReverse",
       {{Arg::Text, Arg::Bool},
        [](const App& a, S s, B b) { return none(a.SetReverse(s[0], b[0])); }}},
      {"Share",
       {{Arg::Text, Arg::Text}, [](const App& a, S s, B) { return some(a.Share(s[0], s[1])); }}},
      {"Unpair", {{Arg::Text}, [](const App& a, S s, B) { return none(a.Unpair(s[0])); }}},
      {"Unshare", {{Arg::Text}, [](const App& a, S s, B) { return none(a.Unshare(s[0])); }}},
  };
  return table;
}

}  // namespace

App::App(client::Client api, std::string noDaemon)
    : api_(std::move(api)), noDaemon_(std::move(noDaemon)) {}

// No error passes through unchanged, so a method can wrap any outcome. Other errors are rebuilt
// from their text alone; a caller gets a message to show, not a kind to test.
Error App::wrap(const Error& e) const {
  if (!e) return e;
  if (e.is(client::ErrNoDaemon)) return Error::make(noDaemon_);
  return Error::make(e.text());
}

Json deviceRow(const wire::RemoteDevice& d) {
  // Another node's texts and its devices' own strings: shown escaped, as
  // the command line shows them.
  std::string desc = view::deviceText(d);
  // A lone dash means there is no text to describe the device, so the key takes its place.
  if (desc == "-") desc = visible(d.Key);
  Json r = Json::object();
  r["busid"] = visible(d.BusID);
  r["key"] = visible(d.Key);
  r["description"] = desc;
  r["class"] = d.Class.empty() ? "-" : visible(d.Class);
  r["speed"] = view::speedText(d.Speed);
  r["shared"] = false;
  r["state"] = view::stateText(d);
  r["present"] = d.Present;
  return r;
}

Error App::Attach(const std::string& peer, const std::string& device) const {
  return wrap(api_.Attach(peer, device));
}

Error App::Detach(const std::string& peer, const std::string& device) const {
  return wrap(api_.Detach(peer, device));
}

// The browse is given two seconds, so a caller should expect to wait for it.
Result<Json> App::Discover() const {
  auto nodes = mdns::Browse(Context::background(), std::chrono::seconds(2));
  if (!nodes) return nodes.error();
  Json out = Json::array();
  // Runs parallel to the nodes: entry i belongs to node i.
  std::vector<bool> repeated = view::Repeated(*nodes);
  for (size_t i = 0; i < nodes->size(); ++i) {
    const mdns::Node& n = (*nodes)[i];
    // Anyone on the network can announce these texts.
    Json f = Json::object();
    f["name"] = visible(n.Name);
    f["addr"] = visible(n.Addr());
    f["role"] = visible(n.Role);
    f["key"] = visible(identity::ShortFP(n.FP));
    f["web"] = visible(n.Web);
    f["duplicate"] = repeated[i];
    out.push_back(std::move(f));
  }
  return out;
}

Result<Json> App::GetLocal() const {
  auto devs = api_.Local();
  if (!devs) return wrap(devs.error());
  // An array from the start, so that no devices gives an empty list and not null.
  Json out = Json::array();
  for (const auto& d : *devs) {
    Json r = deviceRow(d.Dev);
    r["shared"] = d.Shared;
    // Replaces the state set by deviceRow with the user of the device, or a dash when nobody is
    // named.
    r["state"] = d.Dev.InUseBy.empty() ? "-" : "in use by " + d.Dev.InUseBy;
    out.push_back(std::move(r));
  }
  return out;
}

Result<Json> App::GetRemote(const std::string& peer) const {
  auto devs = api_.Remote(peer);
  if (!devs) return wrap(devs.error());
  Json out = Json::array();
  for (const auto& d : *devs) out.push_back(deviceRow(d));
  return out;
}

// A failed status call is reported inside the record, with reachable false and the text in error.
// Apart from error, the keys set in that branch are also set on success, so a reader finds them
// either way. The notes, pairingOpen, webFingerprint and refused appear only when they apply.
Json App::GetOverview() const {
  Json o = Json::object();
  auto st = api_.Status();
  if (!st) {
    o["reachable"] = false;
    o["error"] = wrap(st.error()).text();
    o["name"] = "";
    o["key"] = "";
    o["version"] = "";
    o["listen"] = "";
    o["canShare"] = false;
    o["canAttach"] = false;
    o["pairedOnly"] = false;
    o["accepts"] = "";
    o["peers"] = nullptr;
    o["shares"] = nullptr;
    o["sessions"] = nullptr;
    o["attachments"] = nullptr;
    return o;
  }
  const api::StatusReply& s = *st;
  // The reply in its own JSON form, from which sessions and attachments are copied unchanged
  // further down.
  Json raw = api::toJson(s);
  // Stays empty both when no pairing time is given and when it cannot be parsed; pairingOpen is
  // then left out.
  auto until = s.PairingUntil.empty() ? std::nullopt : view::parseTime(s.PairingUntil);
  o["reachable"] = true;
  o["name"] = s.Name;
  o["key"] = identity::ShortFP(s.Fingerprint);
  o["version"] = s.Version;
  o["listen"] = s.Listen;
  o["canShare"] = s.CanShare;
  o["canAttach"] = s.CanAttach;
  if (!s.ShareNote.empty()) o["shareNote"] = s.ShareNote;
  if (!s.AttachNote.empty()) o["attachNote"] = s.AttachNote;
  o["pairedOnly"] = s.PairedOnly;
  o["accepts"] = view::AcceptText(s.PairedOnly, until);
  if (until) o["pairingOpen"] = view::clockText(*until);
  if (!s.WebFingerprint.empty()) o["webFingerprint"] = s.WebFingerprint;
  // With 12 refused and 2 blocked the text is "12 since the service started; 2 address(es) blocked
  // for a while". Blocked addresses are not mentioned while the refused count is zero.
  if (s.Refused != 0) {
    std::string r = strprintf("%llu since the service started", s.Refused);
    if (s.Blocked > 0) r += strprintf("; %lld address(es) blocked for a while", s.Blocked);
    o["refused"] = r;
  }
  // Becomes an array with the first peer, so a node without peers reports null, as an unreachable
  // one does.
  Json peers = nullptr;
  for (const auto& p : s.Peers) {
    bool connectsIn = false;
    for (const auto& l : s.Links) {
      // An incoming link counts only while something waits on it. The sizes must be compared
      // first, because std::equal reads as many characters of the peer's name as the link's name
      // has.
      if (l.Direction == "in" && l.Waiting > 0 && l.Peer.size() == p.name.size() &&
          std::equal(l.Peer.begin(), l.Peer.end(), p.name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        connectsIn = true;
    }
    std::string rel;
    // Without an address, only a waiting incoming link makes the relation two-way. With one, it
    // depends on whether the peer is trusted.
    if (p.addr.empty()) {
      rel = connectsIn ? "Both ways (it connects here)" : "Uses this machine's devices";
    } else {
      rel = p.trusted ? "Both ways" : "This machine uses its devices";
    }
    Json row = Json::object();
    row["name"] = p.name;
    row["addr"] = p.addr;
    row["key"] = identity::ShortFP(p.fp);
    row["relation"] = rel;
    // Listing needs a waiting link or an address; switching reverse needs the address.
    row["canList"] = connectsIn || !p.addr.empty();
    row["reverse"] = p.reverse;
    row["canReverse"] = !p.addr.empty();
    row["link"] = view::LinkText(p, s.Links);
    // Left out for a node that does not report its peers' contact.
    for (const auto& ps : s.PeerStates) {
      if (!config::EqualFold(ps.Peer, p.name)) continue;
      row["online"] = ps.Online;
      if (!ps.LastHeard.empty()) row["lastHeard"] = ps.LastHeard;
      break;
    }
    if (peers.is_null()) peers = Json::array();
    peers.push_back(std::move(row));
  }
  o["peers"] = peers;
  Json shares = nullptr;
  for (const auto& sh : s.Shares) {
    std::string allow;
    // Names are joined for display, "pi" and "lab" giving "pi, lab"; an empty list is worded as
    // all trusted peers.
    for (const auto& a : sh.allow) allow += (allow.empty() ? "" : ", ") + a;
    if (allow.empty()) allow = "all trusted peers";
    if (shares.is_null()) shares = Json::array();
    // The names themselves too, for the page's editor of the list.
    shares.push_back(Json{{"device", sh.device}, {"allow", allow}, {"allowList", sh.allow}});
  }
  o["shares"] = shares;
  o["sessions"] = raw.contains("sessions") ? raw["sessions"] : Json(nullptr);
  o["attachments"] = raw.contains("attachments") ? raw["attachments"] : Json(nullptr);
  return o;
}

Result<std::string> App::Pair(const std::string& addr, const std::string& code,
                              bool reverse) const {
  // Surrounding space is dropped first, so " CODE " is sent as "CODE".
  auto r = api_.Pair(trimSpace(addr), trimSpace(code), reverse);
  if (!r) return wrap(r.error());
  return r;
}

Result<Json> App::PairCode() const {
  auto r = api_.PairCode();
  if (!r) return wrap(r.error());
  return Json{{"code", r->Code}, {"expires", clockOf(r->Expires)}};
}

Error App::Retry(const std::string& peer, const std::string& device) const {
  return wrap(api_.Retry(peer, device));
}

Error App::SetPairedOnly(bool on) const {
  return wrap(api_.SetPairedOnly(on));
}

Error App::SetReverse(const std::string& peer, bool on) const {
  return wrap(api_.SetReverse(peer, on));
}

Result<std::string> App::Share(const std::string& device, const std::string& allow) const {
  auto r = api_.Share(device, view::SplitNames(allow));
  if (!r) return wrap(r.error());
  return r;
}

Error App::Unpair(const std::string& peer) const {
  return wrap(api_.Unpair(peer));
}

Error App::Unshare(const std::string& device) const {
  return wrap(api_.Unshare(device));
}

// Looks in the same table as Call, with exact case: "getOverview" is not known.
bool App::Known(const std::string& method) {
  return ops().count(method) != 0;
}

// Checks the name, then the count, then each argument from the left, and stops at the first
// mistake. The operation runs only after every argument has been decoded.
Result<Json> App::Call(const std::string& method, const std::vector<Json>& args) const {
  auto it = ops().find(method);
  if (it == ops().end()) return Error::make("unknown method " + quote(method));
  const Op& op = it->second;
  if (args.size() != op.params.size())
    return Error::format("%s takes %zu arguments, got %zu", method.c_str(), op.params.size(),
                         args.size());
  std::vector<std::string> texts;
  std::vector<bool> flags;
  for (size_t i = 0; i < args.size(); i++) {
    Error e;
    if (op.params[i] == Arg::Text) {
      // The slot is added before decoding, so a null argument still takes its place as an empty
      // text and later texts keep their index.
      texts.emplace_back();
      e = decodeText(args[i], texts.back());
    } else {
      bool b = false;
      e = decodeBool(args[i], b);
      flags.push_back(b);
    }
    // Arguments are counted from 1 in messages: a string as the third argument of Pair gives "Pair
    // argument 3: json: cannot unmarshal string into bool".
    if (e) return Error::wrap(strprintf("%s argument %zu", method.c_str(), i + 1), e);
  }
  return op.run(*this, texts, flags);
}

}  // namespace vc::ui
