/*
 * Converts the node's configuration to and from JSON and keeps the copy in memory in step with its
 * file. Store::Open reads or creates the file and refuses one that fails the checks. From then on
 * Get hands out copies, while Update edits a copy under the mutex, saves it and goes back to the
 * previous one when the save fails. Names are compared without regard to ASCII case, key
 * fingerprints exactly.
 */
#include "config/config.h"

#include <algorithm>
#include <climits>

#include "base/file.h"
#include "base/text.h"

namespace vc::config {

using json::Json;

// Takes 1 to 63 characters, the first a letter or digit: "pi-2.lan" passes, "-x" does not. The
// ranges are spelled out so that the locale has no say.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A list that has entries overrules the trusted flag both ways: a trusted peer missing from it is
// refused, an untrusted one on it is let in.
bool Share::Allowed(const std::string& peerName, bool peerTrusted) const {
  if (allow.empty()) return peerTrusted;
  for (const auto& a : allow) {
    if (EqualFold(a, peerName)) return true;
  }
  return false;
}

// Returns a copy of the first match; changing it leaves the configuration as it was.
std::optional<Peer> Config::PeerByName(const std::string& n) const {
  for (const auto& p : peers) {
    if (EqualFold(p.name, n)) return p;
  }
  return std::nullopt;
}

std::optional<Peer> Config::PeerByFP(const std::string& fp) const {
  for (const auto& p : peers) {
    if (p.fp == fp) return p;
  }
  return std::nullopt;
}

void Config::RenamePeer(const std::string& fp, const std::string& name) {
  for (auto& p : peers) {
    if (p.fp != fp) continue;
    // A copy, because the next line overwrites the name that both loops below still look for.
    const std::string old = p.name;
    p.name = name;
    std::vector<Attachment> kept;
    for (auto a : attach) {
      if (EqualFold(a.peer, old)) a.peer = name;
      // The new name can make two entries equal: with "desk 1-1" and "study 1-1", renaming desk to
      // study leaves one "study 1-1". The earlier entry stays, with its own listen address and
      // device fields, and the order is kept.
      bool dup = std::any_of(kept.begin(), kept.end(), [&](const Attachment& k) {
        return EqualFold(k.peer, a.peer) && k.device == a.device;
      });
      if (!dup) kept.push_back(std::move(a));
    }
    attach = std::move(kept);
    for (auto& s : shares) {
      std::vector<std::string> allow;
      for (auto n : s.allow) {
        if (EqualFold(n, old)) n = name;
        if (std::find_if(allow.begin(), allow.end(),
                         [&](const std::string& k) { return EqualFold(k, n); }) == allow.end())
          allow.push_back(std::move(n));
      }
      // A list that had entries still has at least one, as the first is always kept. This matters
      // because an empty list would hand the decision to the trusted flag.
      s.allow = std::move(allow);
    }
    return;
  }
}

// Name, listen and the three lists are always written; other fields only when they differ from
// their unset value, so a default is not frozen into the file.
Json toJson(const Config& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["listen"] = c.listen;
  if (c.linkTimeout != 0) j["link_timeout"] = c.linkTimeout;
  // Written whenever it was set, even to true: unset and true act alike but are kept apart.
  if (c.pairedOnly) j["paired_only"] = *c.pairedOnly;
  if (c.maxWaiting != 0) j["max_waiting"] = c.maxWaiting;
  if (!c.onEvent.empty()) j["on_event"] = c.onEvent;
  if (!c.metrics.empty()) j["metrics"] = c.metrics;
  j["shares"] = Json::array();
  for (const auto& s : c.shares) {
    Json o = Json::object();
    o["device"] = s.device;
    if (!s.allow.empty()) o["allow"] = s.allow;
    j["shares"].push_back(o);
  }
  j["peers"] = Json::array();
  for (const auto& p : c.peers) {
    Json o = Json::object();
    o["name"] = p.name;
    o["fingerprint"] = p.fp;
    if (!p.addr.empty()) o["addr"] = p.addr;
    if (p.trusted) o["trusted"] = true;
    if (p.reverse) o["reverse"] = true;
    j["peers"].push_back(o);
  }
  j["attach"] = Json::array();
  for (const auto& a : c.attach) {
    Json o = Json::object();
    o["peer"] = a.peer;
    o["device"] = a.device;
    if (!a.listen.empty()) o["listen"] = a.listen;
    if (!a.key.empty()) o["key"] = a.key;
    if (!a.description.empty()) o["description"] = a.description;
    if (!a.busid.empty()) o["busid"] = a.busid;
    j["attach"].push_back(o);
  }
  return j;
}

namespace {

// Calls each for every object in the list under key and stops at the first error. A missing or
// null key counts as an empty list. Entries handled before an error stay with the caller, which
// has to drop its partial result.
Error listOf(const Json& j, const char* key, const std::function<Error(const Json&)>& each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array())
    return Error::make(std::string("json: cannot unmarshal ") + it->type_name() + " into field " +
                       key + " of type array");
  for (const auto& e : *it) {
    if (!e.is_object())
      return Error::make(std::string("json: cannot unmarshal ") + e.type_name() + " into field " +
                         key + " of type object");
    if (Error err = each(e)) return err;
  }
  return {};
}

Error listOfStrings(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array())
    return Error::make(std::string("json: cannot unmarshal ") + it->type_name() + " into field " +
                       key + " of type array");
  for (const auto& e : *it) {
    if (!e.is_string())
      return Error::make(std::string("json: cannot unmarshal ") + e.type_name() + " into field " +
                         key + " of type string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

}  // namespace

// Checks types and the ranges of the numbers' storage; the name and the exact link_timeout range
// are left to Store::Open. Keys it does not know are passed over, and so are gone after the next
// save.
Result<Config> fromJson(const Json& j) {
  if (!j.is_object())
    return Error::make(std::string("json: cannot unmarshal ") + j.type_name() +
                       " into a configuration object");
  Config c;
  if (Error e = json::getString(j, "name", c.name)) return e;
  if (Error e = json::getString(j, "listen", c.listen)) return e;
  long long lt = 0;
  if (Error e = json::getInt(j, "link_timeout", lt)) return e;
  // Beyond int, out of range all the same; said here, with the file's number.
  if (lt < INT_MIN || lt > INT_MAX)
    return Error::format("link_timeout %lld out of range 20 to 900 seconds", lt);
  // Loses nothing: a value such as 5000000000 was refused just above.
  c.linkTimeout = static_cast<int>(lt);
  long long mw = 0;
  if (Error e = json::getInt(j, "max_waiting", mw)) return e;
  // 0 passes too and means the default, the same as a missing key.
  if (mw < 0 || mw > kMaxWaitingLimit)
    return Error::format("max_waiting %lld out of range 1 to %d", mw, kMaxWaitingLimit);
  c.maxWaiting = static_cast<int>(mw);
  if (Error e = json::getString(j, "on_event", c.onEvent)) return e;
  if (Error e = json::getString(j, "metrics", c.metrics)) return e;
  // Looked up by hand so that a missing or null key leaves the optional unset instead of storing a
  // value.
  auto po = j.find("paired_only");
  if (po != j.end() && !po->is_null()) {
    bool v = true;
    if (Error e = json::getBool(j, "paired_only", v)) return e;
    c.pairedOnly = v;
  }
  if (Error e = listOf(j, "shares", [&](const Json& o) -> Error {
        Share s;
        if (Error e2 = json::getString(o, "device", s.device)) return e2;
        if (Error e2 = listOfStrings(o, "allow", s.allow)) return e2;
        c.shares.push_back(std::move(s));
        return {};
      }))
    return e;
  if (Error e = listOf(j, "peers", [&](const Json& o) -> Error {
        Peer p;
        if (Error e2 = json::getString(o, "name", p.name)) return e2;
        if (Error e2 = json::getString(o, "fingerprint", p.fp)) return e2;
        if (Error e2 = json::getString(o, "addr", p.addr)) return e2;
        if (Error e2 = json::getBool(o, "trusted", p.trusted)) return e2;
        if (Error e2 = json::getBool(o, "reverse", p.reverse)) return e2;
        c.peers.push_back(std::move(p));
        return {};
      }))
    return e;
  if (Error e = listOf(j, "attach", [&](const Json& o) -> Error {
        Attachment a;
        if (Error e2 = json::getString(o, "peer", a.peer)) return e2;
        if (Error e2 = json::getString(o, "device", a.device)) return e2;
        if (Error e2 = json::getString(o, "listen", a.listen)) return e2;
        if (Error e2 = json::getString(o, "key", a.key)) return e2;
        if (Error e2 = json::getString(o, "description", a.description)) return e2;
        if (Error e2 = json::getString(o, "busid", a.busid)) return e2;
        c.attach.push_back(std::move(a));
        return {};
      }))
    return e;
  return c;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const std::string& name) {
  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  auto data = readFile(path);
  if (!data) {
    // Only a missing file leads to a new one. Any other read failure is returned, or the defaults
    // would replace a configuration that is there but could not be read.
    if (!data.error().is(ErrNotExist)) return data.error();
    s->cfg_.name = name;
    s->cfg_.listen = ":3241";
    // Needs no lock yet, as nobody else has this store.
    if (Error e = s->saveLocked()) return e;
  } else {
    auto j = json::decode(*data);
    if (!j) return Error::wrap(path, j.error());
    auto c = fromJson(*j);
    if (!c) return Error::wrap(path, c.error());
    s->cfg_ = std::move(*c);
  }
  Config& c = s->cfg_;
  // Filled in memory only; an existing file is not rewritten until the first Update.
  if (c.name.empty()) c.name = name;
  if (!ValidName(c.name)) return Error::make(path + ": invalid node name " + quote(c.name));
  if (c.listen.empty()) c.listen = ":3241";
  if (c.linkTimeout != 0 && (c.linkTimeout < 20 || c.linkTimeout > 900))
    return Error::format("%s: link_timeout %d out of range 20 to 900 seconds", path.c_str(),
                         c.linkTimeout);
  return s;
}

Config Store::Get() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

// The mutex is held while fn runs, so fn must not call Get, Update or KeyAllowed on this store: it
// would lock itself out.
Error Store::Update(const std::function<Error(Config&)>& fn) {
  std::lock_guard lk(mu_);
  Config next = cfg_;
  if (Error e = fn(next)) return e;
  // saveLocked writes cfg_, so the new configuration has to be in place before the save; prev is
  // the way back.
  Config prev = std::move(cfg_);
  cfg_ = std::move(next);
  if (Error e = saveLocked()) {
    cfg_ = std::move(prev);
    return e;
  }
  return {};
}

// Only an explicit false lets unknown keys in; unset counts as true, as in PairedOnlyOn.
bool Store::KeyAllowed(const std::string& fp) const {
  std::lock_guard lk(mu_);
  if (cfg_.pairedOnly && !*cfg_.pairedOnly) return true;
  for (const auto& p : cfg_.peers) {
    if (p.fp == fp) return true;
  }
  return false;
}

std::string Store::Dir() const {
  return dirName(path_);
}

// Update calls this with mu_ held, so that saves cannot overlap and the file matches cfg_.
Error Store::saveLocked() {
  return writeFileAtomic(path_, json::encode(toJson(cfg_), 2) + "\n", 0600);
}

}  // namespace vc::config
