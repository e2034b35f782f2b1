/*
 * Translates the control API's records to JSON and back. The encoders leave out many optional
 * fields when they are empty, and the readers are built from field helpers that report problems as
 * an Error. Request readers first refuse non-objects and unknown keys through one macro, while
 * reply readers skip the key check. A reader writes straight into the caller's record, so after an
 * error that record may be partly filled.
 */
#include "client/api.h"

namespace vc::api {

namespace {

using json::getBool;
using json::getInt;
using json::getString;

Error notObject(const Json& j) {
  return Error::make(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
}

// Appends the texts under key to out. A missing or null field is no error and leaves out as it
// was; on a bad element, those before it have already been added.
Error strings(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Error::make(std::string("json: field ") + key + " is not a list");
  for (const auto& e : *it) {
    if (!e.is_string()) return Error::make(std::string("json: field ") + key + " holds a non-text");
    out.push_back(e.get<std::string>());
  }
  return {};
}

// The counterpart of strings for lists of objects: each reads one element into a fresh T, which
// joins out only if that succeeded. A failure stops the loop and keeps the earlier elements.
template <class T, class F>
Error listOf(const Json& j, const char* key, std::vector<T>& out, F each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Error::make(std::string("json: field ") + key + " is not a list");
  for (const auto& e : *it) {
    if (!e.is_object()) return notObject(e);
    T v;
    if (Error err = each(e, v)) return err;
    out.push_back(std::move(v));
  }
  return {};
}

// The arguments are evaluated before the call, in the order written, so a failing field does not
// stop the later ones from being read. The order decides only which error is reported: with a bad
// "peer" and a bad "device", the one listed first.
Error firstError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return {};
}

// Adds its keys to the object of the attachment or session itself, not to a nested one. The counts
// are written even at 0; the time is left out before the first byte.
void putTraffic(Json& o, const Traffic& t) {
  o["bytes_in"] = t.BytesIn;
  o["bytes_out"] = t.BytesOut;
  if (!t.LastTraffic.empty()) o["last_traffic"] = t.LastTraffic;
}

Error getTraffic(const Json& o, Traffic& t) {
  return firstError({getInt(o, "bytes_in", t.BytesIn), getInt(o, "bytes_out", t.BytesOut),
                     getString(o, "last_traffic", t.LastTraffic)});
}

// For optional texts: an empty value and an absent key mean the same to the reader.
void putIf(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

Json toJson(const StatusReply& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["fingerprint"] = s.Fingerprint;
  j["listen"] = s.Listen;
  j["version"] = s.Version;
  // Shares and peers go through the configuration's own encoder, by way of a temporary Config, so
  // their JSON form is defined in one place. Only these two keys are taken from the result;
  // fromJson below does the reverse.
  config::Config c;
  c.shares = s.Shares;
  c.peers = s.Peers;
  Json cj = config::toJson(c);
  j["shares"] = cj["shares"];
  j["peers"] = cj["peers"];
  // Created before the loop, so that a node without attachments sends an empty list instead of no
  // key. The lists below do the same.
  j["attachments"] = Json::array();
  for (const auto& a : s.Attachments) {
    Json o = Json::object();
    o["peer"] = a.Peer;
    o["device"] = a.Device;
    o["state"] = a.State;
    if (!a.Where.empty()) o["where"] = a.Where;
    if (!a.LastError.empty()) o["last_error"] = a.LastError;
    o["since"] = a.Since;
    o["attempts"] = a.Attempts;
    putIf(o, "key", a.Key);
    putIf(o, "description", a.Description);
    putIf(o, "busid", a.BusID);
    putTraffic(o, a.Live);
    // Sent only when true; the record's default is false.
    if (a.Stalled) o["stalled"] = true;
    putIf(o, "next_try", a.NextTry);
    putIf(o, "path", a.Path);
    j["attachments"].push_back(o);
  }
  j["sessions"] = Json::array();
  for (const auto& x : s.Sessions) {
    Json o{{"peer", x.Peer}, {"busid", x.BusID}, {"started", x.Started}};
    putIf(o, "key", x.Key);
    putIf(o, "description", x.Description);
    putTraffic(o, x.Live);
    putIf(o, "path", x.Path);
    j["sessions"].push_back(o);
  }
  j["peer_status"] = Json::array();
  for (const auto& p : s.PeerStates) {
    Json o{{"peer", p.Peer}, {"online", p.Online}};
    putIf(o, "last_heard", p.LastHeard);
    j["peer_status"].push_back(o);
  }
  j["links"] = Json::array();
  for (const auto& l : s.Links) {
    Json o = Json::object();
    o["peer"] = l.Peer;
    o["direction"] = l.Direction;
    o["waiting"] = l.Waiting;
    if (!l.LastError.empty()) o["last_error"] = l.LastError;
    j["links"].push_back(o);
  }
  j["can_share"] = s.CanShare;
  j["can_attach"] = s.CanAttach;
  if (!s.ShareNote.empty()) j["share_note"] = s.ShareNote;
  if (!s.AttachNote.empty()) j["attach_note"] = s.AttachNote;
  // Sent even when false: the record starts out as true, so leaving the key out could not convey
  // false.
  j["paired_only"] = s.PairedOnly;
  if (!s.PairingUntil.empty()) j["pairing_until"] = s.PairingUntil;
  j["refused"] = s.Refused;
  j["dropped"] = s.Dropped;
  j["blocked"] = s.Blocked;
  putIf(j, "web_fingerprint", s.WebFingerprint);
  return j;
}

// The device's own fields and the two added here share one flat object, which is why the reader
// can hand the same object to wire::fromJson.
Json toJson(const LocalDevice& d) {
  Json j = wire::toJson(d.Dev);
  if (!d.Driver.empty()) j["driver"] = d.Driver;
  j["shared"] = d.Shared;
  return j;
}

Json toJson(const PairCode& p) {
  return Json{{"code", p.Code}, {"expires", p.Expires}};
}

Json toJson(const ShareReq& r) {
  Json j = Json::object();
  j["device"] = r.Device;
  if (!r.Allow.empty()) j["allow"] = r.Allow;
  return j;
}

Json toJson(const DeviceReq& r) {
  return Json{{"device", r.Device}};
}
Json toJson(const NameReq& r) {
  return Json{{"name", r.Name}};
}

// The test is for presence, not for the value: an unset setting gives {}, while one set to false
// gives {"paired_only": false}.
Json toJson(const SettingsReq& r) {
  Json j = Json::object();
  if (r.PairedOnly) j["paired_only"] = *r.PairedOnly;
  return j;
}

// A plain pairing sends just addr and code; reverse appears only when true, and as only when a
// name was chosen.
Json toJson(const PairReq& r) {
  Json j = Json::object();
  j["addr"] = r.Addr;
  j["code"] = r.Code;
  if (r.Reverse) j["reverse"] = true;
  if (!r.As.empty()) j["as"] = r.As;
  return j;
}

Json toJson(const ReverseReq& r) {
  return Json{{"name", r.Name}, {"on", r.On}};
}

// Client::Detach sends this record too, with Listen empty, so its body holds just peer and device.
Json toJson(const AttachReq& r) {
  Json j = Json::object();
  j["peer"] = r.Peer;
  j["device"] = r.Device;
  if (!r.Listen.empty()) j["listen"] = r.Listen;
  return j;
}

Json toJson(const RetryReq& r) {
  return Json{{"peer", r.Peer}, {"device", r.Device}};
}

// Opens a strict reader. It expects the parameter to be called j and returns from the enclosing
// function on failure. The object check comes first, so a list or text is reported as the wrong
// type and not searched for keys. A field added to a request must be added to its key list as
// well, or requests that carry it are refused.
#define VC_STRICT(...)                     \
  if (!j.is_object()) return notObject(j); \
  if (Error e = json::rejectUnknown(j, {__VA_ARGS__})) return e;

Error fromJsonStrict(const Json& j, ShareReq& r) {
  VC_STRICT("device", "allow");
  return firstError({getString(j, "device", r.Device), strings(j, "allow", r.Allow)});
}

Error fromJsonStrict(const Json& j, DeviceReq& r) {
  VC_STRICT("device");
  return getString(j, "device", r.Device);
}

Error fromJsonStrict(const Json& j, NameReq& r) {
  VC_STRICT("name");
  return getString(j, "name", r.Name);
}

// Keeps "not mentioned" apart from false: {} and {"paired_only": null} leave the optional as it
// was, {"paired_only": false} sets it to false. The value passes through a local, so a failed read
// does not set the optional.
Error fromJsonStrict(const Json& j, SettingsReq& r) {
  VC_STRICT("paired_only");
  auto it = j.find("paired_only");
  if (it == j.end() || it->is_null()) return {};
  bool v = false;
  if (Error e = getBool(j, "paired_only", v)) return e;
  r.PairedOnly = v;
  return {};
}

Error fromJsonStrict(const Json& j, PairReq& r) {
  VC_STRICT("addr", "code", "reverse", "as");
  return firstError({getString(j, "addr", r.Addr), getString(j, "code", r.Code),
                     getBool(j, "reverse", r.Reverse), getString(j, "as", r.As)});
}

Error fromJsonStrict(const Json& j, ReverseReq& r) {
  VC_STRICT("name", "on");
  return firstError({getString(j, "name", r.Name), getBool(j, "on", r.On)});
}

Error fromJsonStrict(const Json& j, AttachReq& r) {
  VC_STRICT("peer", "device", "listen");
  return firstError({getString(j, "peer", r.Peer), getString(j, "device", r.Device),
                     getString(j, "listen", r.Listen)});
}

Error fromJsonStrict(const Json& j, RetryReq& r) {
  VC_STRICT("peer", "device");
  return firstError({getString(j, "peer", r.Peer), getString(j, "device", r.Device)});
}

#undef VC_STRICT

Error fromJson(const Json& j, StatusReply& s) {
  if (!j.is_object()) return notObject(j);
  // These two counters are unsigned in the record, so they are read into signed locals and
  // converted after the reads have succeeded. Blocked is signed and is read in place.
  long long refused = 0, dropped = 0;
  if (Error e = firstError(
          {getString(j, "name", s.Name), getString(j, "fingerprint", s.Fingerprint),
           getString(j, "listen", s.Listen), getString(j, "version", s.Version),
           getBool(j, "can_share", s.CanShare), getBool(j, "can_attach", s.CanAttach),
           getString(j, "share_note", s.ShareNote), getString(j, "attach_note", s.AttachNote),
           getBool(j, "paired_only", s.PairedOnly), getString(j, "pairing_until", s.PairingUntil),
           getInt(j, "refused", refused), getInt(j, "dropped", dropped),
           getInt(j, "blocked", s.Blocked), getString(j, "web_fingerprint", s.WebFingerprint)}))
    return e;
  s.Refused = static_cast<unsigned long long>(refused);
  s.Dropped = static_cast<unsigned long long>(dropped);
  // The configuration reader gets an object with just these two keys, not the whole reply. A key
  // the reply lacks is passed as null.
  Json cfg = Json::object();
  cfg["shares"] = j.value("shares", Json());
  cfg["peers"] = j.value("peers", Json());
  auto c = config::fromJson(cfg);
  if (!c) return c.error();
  s.Shares = c->shares;
  s.Peers = c->peers;
  // listOf appends, so s should be a fresh record: reading into a used one would add to its lists.
  // From here on an error leaves the fields read above in place.
  if (Error e = listOf(j, "attachments", s.Attachments, [](const Json& o, AttachmentStatus& a) {
        return firstError({getString(o, "peer", a.Peer), getString(o, "device", a.Device),
                           getString(o, "state", a.State), getString(o, "where", a.Where),
                           getString(o, "last_error", a.LastError), getString(o, "since", a.Since),
                           getInt(o, "attempts", a.Attempts), getString(o, "key", a.Key),
                           getString(o, "description", a.Description),
                           getString(o, "busid", a.BusID), getTraffic(o, a.Live),
                           getBool(o, "stalled", a.Stalled), getString(o, "next_try", a.NextTry),
                           getString(o, "path", a.Path)});
      }))
    return e;
  if (Error e = listOf(j, "sessions", s.Sessions, [](const Json& o, SessionStatus& x) {
        return firstError({getString(o, "peer", x.Peer), getString(o, "busid", x.BusID),
                           getString(o, "started", x.Started), getString(o, "key", x.Key),
                           getString(o, "description", x.Description), getTraffic(o, x.Live),
                           getString(o, "path", x.Path)});
      }))
    return e;
  if (Error e = listOf(j, "peer_status", s.PeerStates, [](const Json& o, PeerStatus& p) {
        return firstError({getString(o, "peer", p.Peer), getString(o, "last_heard", p.LastHeard),
                           getBool(o, "online", p.Online)});
      }))
    return e;
  // The last list's result is the result of the whole read.
  return listOf(j, "links", s.Links, [](const Json& o, LinkStatus& l) {
    return firstError({getString(o, "peer", l.Peer), getString(o, "direction", l.Direction),
                       getInt(o, "waiting", l.Waiting), getString(o, "last_error", l.LastError)});
  });
}

// The device reader runs first on the same flat object; driver and shared are then picked from
// beside its fields, as toJson wrote them.
Error fromJson(const Json& j, LocalDevice& d) {
  if (Error e = wire::fromJson(j, d.Dev)) return e;
  return firstError({getString(j, "driver", d.Driver), getBool(j, "shared", d.Shared)});
}

Error fromJson(const Json& j, PairCode& p) {
  if (!j.is_object()) return notObject(j);
  return firstError({getString(j, "code", p.Code), getString(j, "expires", p.Expires)});
}

// Client::Share reads its reply with this one. A reply may carry "notes" beside "device", which
// the strict reader of the same record would refuse.
Error fromJson(const Json& j, DeviceReq& r) {
  if (!j.is_object()) return notObject(j);
  return getString(j, "device", r.Device);
}

// Reads the reply to a pairing, where the name is the result; the strict overload reads the same
// record as a request.
Error fromJson(const Json& j, NameReq& r) {
  if (!j.is_object()) return notObject(j);
  return getString(j, "name", r.Name);
}

}  // namespace vc::api
