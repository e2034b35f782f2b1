/*
 * Decides which local devices peers may use and keeps the host's export bindings in step with the
 * configured shares. Share and Unshare change the stored configuration first and then prepare or
 * release the device; reconcile repeats that work at intervals, which covers failures and
 * re-plugged devices. bound_ holds the bus ids to give back, and missing_ counts the passes a
 * bound device has been absent. Both are changed under shareMu_, and mu_ is taken inside it just
 * to look at sessions_, so keep that order. releaseBound gives the devices back at stop.
 */
#include "daemon/shares.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "daemon/daemon.h"

namespace vc::daemon {

namespace {

// Ignores allow lists: a device stays bound while some share names it, even one that admits
// nobody.
bool anyShareMatches(const config::Config& c, const wire::RemoteDevice& d) {
  for (const auto& s : c.shares) {
    if (matchDevice(s.device, d)) return true;
  }
  return false;
}

// "desk, lab-bench-07"; "-" alone is what an unpairing leaves of a list.
std::string namesText(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (n != "-") out += (out.empty() ? "" : ", ") + n;
  }
  return out.empty() ? "no node" : out;
}

bool hasName(const std::vector<std::string>& names, const std::string& n) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& x) { return config::EqualFold(x, n); });
}

// What the user should know when a share's allow list is set to allow: who
// can use it now that could not before, and names no paired node has.
std::vector<std::string> allowNotes(const std::optional<std::vector<std::string>>& before,
                                    const std::vector<std::string>& allow,
                                    const std::vector<config::Peer>& peers) {
  std::vector<std::string> notes;
  // Only a widening is noted. A new share has no list before, and an empty list already admitted
  // every paired node. From {desk} to {desk, lab} gives a note; from {desk, lab} to {desk} gives
  // none.
  if (before && !before->empty()) {
    if (allow.empty()) {
      notes.push_back("now usable by every paired node; it was " + namesText(*before));
    } else if (std::any_of(allow.begin(), allow.end(), [&](const std::string& n) {
                 return n != "-" && !hasName(*before, n);
               })) {
      notes.push_back("now usable by " + namesText(allow) + "; it was " + namesText(*before));
    }
  }
  std::vector<std::string> seen;
  for (const auto& n : allow) {
    // Names compare without regard to case, so "Desk" and "desk" lead to one note.
    if (n == "-" || hasName(seen, n)) continue;
    seen.push_back(n);
    bool paired = std::any_of(peers.begin(), peers.end(),
                              [&](const config::Peer& p) { return config::EqualFold(p.name, n); });
    if (!paired)
      notes.push_back(n +
                      " is not a paired node (kept in the allow list: a node of that name can "
                      "use the device once it pairs)");
  }
  return notes;
}

}  // namespace

// A spec without a colon is a bus id; otherwise it is VID:PID with an optional serial. VID and PID
// ignore case, bus id and serial must match exactly. In "1234:5678:A:B" the colons at 4 and 9 give
// "1234", "5678" and the serial "A:B", so a serial may contain colons. "1234:5678:" matches only a
// device with an empty serial.
bool matchDevice(const std::string& raw, const wire::RemoteDevice& d) {
  std::string spec = trimSpace(raw);
  if (spec.empty()) return false;
  auto c1 = spec.find(':');
  if (c1 == std::string::npos) return spec == d.BusID;
  auto c2 = spec.find(':', c1 + 1);
  std::string vid = spec.substr(0, c1);
  std::string pid = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (!config::EqualFold(vid, d.VID) || !config::EqualFold(pid, d.PID)) return false;
  if (c2 == std::string::npos) return true;
  return spec.substr(c2 + 1) == d.Serial;
}

// reconcile skips Prepare for devices on these drivers, and releases an unshared device only while
// it is on one of them.
bool isBoundForExport(const std::string& driver) {
  return driver == "usbip-host" || driver == "shared";
}

// A stream that ended or was closed is the usual end of a session, so it gives an empty text like
// no error at all.
std::string errText(const Error& e) {
  if (!e || e.is(ErrEOF) || e.is(ErrClosed)) return {};
  return e.text();
}

// Stores the share before preparing the device, so an error from Prepare still leaves the share
// configured. Notes are filled in before Prepare and hold in that case too. The result is the spec
// as stored, which can differ from what was typed.
Result<std::string> Daemon::Share(const std::string& device, const std::vector<std::string>& allow,
                                  std::vector<std::string>* notes) {
  if (std::string note = ShareMissing(); !note.empty()) return Error::make(note);
  std::lock_guard share(shareMu_);
  // Tested with shareMu_ held, so a call that waited for the lock while the daemon began to stop
  // does not bind another device.
  if (baseCtx().done()) return Error::make("velcord is stopping");
  const std::string spec = trimSpace(device);
  auto devs = Host->Devices();
  if (!devs) return devs.error();
  const HostDevice* found = nullptr;
  for (const auto& d : *devs) {
    if (!matchDevice(spec, d.Remote)) continue;
    if (found)
      return Error::make(
          quote(spec) + " matches more than one device; use the busid or the full key with serial");
    found = &d;
  }
  if (!found)
    return Error::make("no local device matches " + quote(spec) + " (see 'velcord local')");
  const wire::RemoteDevice& dev = found->Remote;
  // With a serial the share follows the device to any port. Without one it is tied to the bus id,
  // because VID and PID alone can match several devices.
  const std::string stored = dev.Serial.empty() ? dev.BusID : dev.Key;

  std::optional<std::vector<std::string>> before;
  std::vector<config::Peer> peers;
  Error e = Store.Update([&](config::Config& c) -> Error {
    peers = c.peers;
    for (auto& s : c.shares) {
      // An existing share for the device is rewritten, not doubled. This can narrow it:
      // "1234:5678" becomes the stored key, and other devices of that kind are no longer covered.
      if (s.device == stored || matchDevice(s.device, dev)) {
        s.device = stored;
        before = s.allow;
        s.allow = allow;
        return {};
      }
    }
    c.shares.push_back({stored, allow});
    return {};
  });
  if (e) return e;
  if (notes) {
    *notes = allowNotes(before, allow, peers);
    // enforceSessions below ends these; say so while the user is looking.
    const config::Config now = Store.Get();
    // The same rule as allowed(), but on one configuration copy and the device already found, so
    // no device listing runs while mu_ is held.
    auto permits = [&](const std::string& fp) {
      auto p = now.PeerByFP(fp);
      return p && std::any_of(now.shares.begin(), now.shares.end(), [&](const config::Share& s) {
               return matchDevice(s.device, dev) && s.Allowed(p->name, p->trusted);
             });
    };
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s.busid == dev.BusID && !permits(s.fp))
        notes->push_back(s.peer + " was using " + s.busid +
                         " and loses it: the allow list no longer names it");
    }
  }
  std::string allowText;
  for (const auto& a : allow) allowText += (allowText.empty() ? "" : ",") + a;
  Log.info("share added", {{"device", stored},
                           {"busid", dev.BusID},
                           {"allow", allowText.empty() ? "all trusted peers" : allowText}});
  // The share stays configured; the reconcile task keeps trying.
  if (Error pe = Host->Prepare(dev.BusID)) return pe;
  bound_.insert(dev.BusID);
  // The new allow list may exclude a peer that uses the device now.
  bg_.spawn([this] { enforceSessions(); });
  return stored;
}

// Also works for an unplugged device, or when the listing fails, but then the spec must equal the
// stored text. The configuration changes first; the devices are released afterwards, judged by
// what it still shares.
Error Daemon::Unshare(const std::string& device, std::vector<std::string>* notes) {
  if (!Host) return Error::make("sharing is not supported on this platform");
  std::lock_guard share(shareMu_);
  const std::string spec = trimSpace(device);
  std::vector<HostDevice> listed;
  if (auto devs = Host->Devices()) listed = std::move(*devs);
  // Points into listed, which must not change while these are in use.
  std::vector<const wire::RemoteDevice*> matched;
  for (const auto& d : listed) {
    if (matchDevice(spec, d.Remote)) matched.push_back(&d.Remote);
  }

  Error e = Store.Update([&](config::Config& c) -> Error {
    std::vector<config::Share> keep;
    for (auto& s : c.shares) {
      bool drop = s.device == spec;
      // Lets any spec of a present device remove its share: "1-2" finds the device on that port,
      // and the share stored as "1234:5678:A1" matches the same device.
      for (const auto* d : matched) drop = drop || matchDevice(s.device, *d);
      if (!drop) keep.push_back(s);
    }
    if (keep.size() == c.shares.size()) return Error::make(quote(spec) + " is not shared");
    c.shares = std::move(keep);
    return {};
  });
  if (e) return e;
  Log.info("share removed", {{"device", spec}});

  config::Config cfg = Store.Get();
  std::string failed;
  Error first;
  for (const auto& d : listed) {
    const std::string& busid = d.Remote.BusID;
    // Leaves alone devices the daemon does not count as bound and those another share still
    // covers.
    if (!bound_.count(busid) || anyShareMatches(cfg, d.Remote)) continue;
    // Users are collected before cancelSessions, as their entries vanish once the sessions end.
    if (notes) {
      std::vector<std::string> users;
      {
        std::lock_guard lk(mu_);
        for (const auto& [id, s] : sessions_) {
          if (s.busid == busid && !hasName(users, s.peer)) users.push_back(s.peer);
        }
      }
      for (const auto& u : users) notes->push_back(u + " was using " + busid + " and lost it");
    }
    cancelSessions(busid);
    // One failure does not stop the rest. The bus id stays in bound_, so a later reconcile can try
    // again.
    if (Error re = Host->Release(busid)) {
      if (!first) first = re;
      failed += (failed.empty() ? "" : "\n") + re.text();
      continue;
    }
    bound_.erase(busid);
    missing_.erase(busid);
  }
  if (failed.empty()) return {};
  return Error::withCause(failed, first);
}

// Runs a pass at once and then one after each wait until stop is done. lastErr lives here so that
// it lasts from pass to pass.
void Daemon::reconcileLoop(const Context& stop) {
  if (!Host) return;
  std::map<std::string, std::string> lastErr;
  do {
    reconcile(lastErr);
  } while (!stop.waitFor(kReconcileEvery));
}

// Brings each present device in line with the shares, then deals with bound devices that are
// absent.
void Daemon::reconcile(std::map<std::string, std::string>& lastErr) {
  if (!Host) return;
  std::lock_guard share(shareMu_);
  if (baseCtx().done()) return;
  auto devs = Host->Devices();
  if (!devs) return;  // the next pass tries again
  config::Config cfg = Store.Get();
  std::set<std::string> present;
  for (const auto& d : *devs) present.insert(d.Remote.BusID);

  for (const auto& d : *devs) {
    const std::string& busid = d.Remote.BusID;
    const bool shared = anyShareMatches(cfg, d.Remote);
    const bool ready = isBoundForExport(d.Driver);
    if (shared && ready) {
      // Also takes in devices that were ready before this daemon prepared anything, so they are
      // released once no share names them.
      bound_.insert(busid);
      lastErr.erase(busid);
      continue;
    }
    if (shared) {
      Error e = Host->Prepare(busid);
      std::string now = e ? e.text() : std::string();
      auto it = lastErr.find(busid);
      // Logs changes only. The same error on three passes gives one warning, and success after it
      // gives one "ready" line. Success at the first try logs nothing, since both texts are empty.
      if (now != (it == lastErr.end() ? std::string() : it->second)) {
        if (e)
          Log.warn("could not prepare shared device",
                   {{"busid", busid}, {"device", d.Remote.Key}, {"err", e}});
        else
          Log.info("shared device ready", {{"busid", busid}, {"device", d.Remote.Key}});
      }
      if (e) {
        lastErr[busid] = now;
      } else {
        lastErr.erase(busid);
        bound_.insert(busid);
      }
      continue;
    }
    // The bound_ test spares devices that something else put on such a driver. One in use waits
    // for a pass after its session has ended.
    if (ready && bound_.count(busid) && !inSession(busid)) {
      if (Error e = Host->Release(busid)) {
        Log.warn("could not release device", {{"busid", busid}, {"err", e}});
      } else {
        Log.info("released device that is not shared",
                 {{"busid", busid}, {"device", d.Remote.Key}});
        bound_.erase(busid);
        missing_.erase(busid);
      }
    }
  }

  // A device away for one pass may just be re-plugging; two in a row means gone.
  std::vector<std::string> ids(bound_.begin(), bound_.end());
  // ids is a copy because the loop erases from bound_. The first absent pass counts 1 and waits,
  // the second counts 2 and releases; being seen again or in a session resets the count to 0. If
  // Release fails, the count stays and the next pass tries again.
  for (const auto& busid : ids) {
    if (present.count(busid) || inSession(busid)) {
      missing_[busid] = 0;
      continue;
    }
    if (++missing_[busid] < 2) continue;
    if (Error e = Host->Release(busid)) {
      Log.debug("release of absent device failed", {{"busid", busid}, {"err", e}});
      continue;
    }
    bound_.erase(busid);
    missing_.erase(busid);
  }
}

// Does nothing unless the backend asks for release at stop. The deadline is checked between
// devices, so a Release already under way is not cut short.
void Daemon::releaseBound() {
  if (!Host) return;
  ReleaseOnStop* r = Host->releaseOnStop();
  if (!r || !r->releaseOnStop()) return;
  std::lock_guard share(shareMu_);
  const TimePoint deadline = Clock::now() + kReleaseAtStop;
  std::vector<std::string> ids(bound_.begin(), bound_.end());
  for (const auto& busid : ids) {
    if (Clock::now() > deadline) {
      // The number left includes devices whose Release failed earlier in this loop, since they
      // stay in bound_.
      Log.warn("stopping: not all devices given back in time",
               {{"left", static_cast<long>(bound_.size())}});
      return;
    }
    if (Error e = Host->Release(busid)) {
      Log.warn("could not release device at stop", {{"busid", busid}, {"err", e}});
      continue;
    }
    bound_.erase(busid);
    missing_.erase(busid);
  }
}

}  // namespace vc::daemon
